// SPDX-License-Identifier: Apache-2.0
// A rollout's plan: which controllers a firmware upgrade targets, what it
// does to each (upgrade, skip, refuse) and why, and the waves it starts
// them in. Made from the discovered controllers before any is touched, so
// that a dry run and the real run share it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "controller/firmware_manifest.h"

class CControllerNW;

// One discovered controller as the plan sees it.
struct RolloutTarget {
  std::string serial, model, type, address, protocol, port;
  std::string version;                // the discovery reply's detail field
  std::string device;                 // serial controllers: the device path
  std::vector<std::string> warnings;  // discovery's warning codes
  // Why the network would refuse to upgrade it (more than one device
  // answers for its serial number); empty when nothing stands against it.
  std::string conflict;
  // Answers from its boot loader: model is the application's only when
  // known from before (empty otherwise), version is empty, and bootLoader
  // holds the identification it answered with.
  bool inBootLoader = false;
  std::string bootLoader;
};

// Why a controller in its boot loader whose application is not known is
// left out of a selection by model or by a manifest's models.
extern const char* const kModelUnknownReason;

enum class RolloutAction { kUpgrade, kSkip, kRefuse };
const char* RolloutActionName(RolloutAction action);  // "upgrade", "skip", "refuse"

struct RolloutSelection {
  std::vector<std::string> serials;  // named (command line, then inventory), in order
  bool all = false;
  std::vector<std::string> models;  // patterns; with all or alone: the found that match
};

struct RolloutPolicy {
  bool force = false;               // upgrade controllers that already run the version
  int32_t maxParallel = 0;          // controllers in their sequence at once; 0: no limit
  int32_t canary = 0;               // these complete before any other starts
  int32_t maxFailures = -1;         // halt once more fail; -1: no limit
  double maxFailurePercent = -1.0;  // halt once a larger share of the finished fail
  bool allowDowngrade = false;
  // From the fleet memory, by serial: the version last seen installed; a
  // manifest's older version is a downgrade for it too.
  std::map<std::string, std::string> rememberedVersions;
};

struct PlannedController {
  RolloutTarget target;
  RolloutAction action = RolloutAction::kUpgrade;
  std::string reason;      // why skipped or refused
  int32_t wave = -1;       // -1 unless upgraded
  bool downgrade = false;  // refused as one, or let through by allowDowngrade
  bool current = false;    // skipped because it already runs the manifest's version
};

struct RolloutPlan {
  std::vector<PlannedController> controllers;   // named first, then the rest by serial
  std::vector<std::vector<std::string>> waves;  // serials in start order
  size_t Count(RolloutAction action) const;
};

// Named serials that are not among the found, in order.
std::vector<std::string> MissingTargets(const std::vector<RolloutTarget>& found,
                                        const RolloutSelection& selection);

// The plan. manifest may be null: then only conflicts are refused.
// Waves: the canary first when one is asked for, then groups of
// maxParallel in start order (the next controller starts as soon as one
// finishes, so a group is the order of starting, not a barrier).
RolloutPlan MakeRolloutPlan(const std::vector<RolloutTarget>& found,
                            const RolloutSelection& selection, const FirmwareManifest* manifest,
                            const RolloutPolicy& policy);

// Why a rollout started no further controller: facts, which each front
// end words in its own terms (options, dialog fields).
struct RolloutHalt {
  enum class Why {
    kNone,
    kFailures,        // failed > maxFailures
    kFailurePercent,  // failed * 100 > maxFailurePercent * finished
    kStopped,         // stopped: a signal, the user
    kRecords,         // the state file or the audit log could not be written
  };
  Why why = Why::kNone;
  size_t failed = 0, finished = 0;  // upgrades that failed, and that ended, so far
  int32_t maxFailures = -1;
  double maxFailurePercent = -1.0;
};

// Whether the failures cross the policy's limit, with finished controllers
// (succeeded or failed) so far; halt says which limit.
bool FailureLimitCrossed(const RolloutPolicy& policy, size_t failed, size_t finished,
                         RolloutHalt& halt);

// Every listed controller of the network.
std::vector<RolloutTarget> TargetsFromNetwork(CControllerNW& network);

// Serial numbers of an inventory: the JSON list `discover --json` prints or
// the CSV `discover --format csv` prints (header line with a serial column).
bool ReadInventory(const std::string& path, std::vector<std::string>& serials, std::string& error);

// The CSV `discover --format csv` writes: a header line, then one line per
// controller; fields with a comma, quote or line end are quoted.
std::string CsvField(const std::string& text);
std::vector<std::string> ParseCsvLine(const std::string& line);

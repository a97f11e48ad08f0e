// SPDX-License-Identifier: Apache-2.0
// One firmware upgrade of one or many controllers, whichever front end
// asks for it: prepare (the file read once into memory, checked, hashed,
// its manifest), plan (selection, skip rules, waves, the fleet memory),
// run (the wave engine, the state file, the audit trail), stop (each
// controller to its next safe point), and one outcome per controller.
// Reasons are facts; each front end words them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/firmware_manifest.h"
#include "controller/firmware_policy.h"
#include "controller/intel_hex.h"
#include "fleet/fleet_memory.h"
#include "fleet/rollout.h"
#include "fleet/rollout_plan.h"
#include "fleet/rollout_state.h"
#include "support/audit_log.h"

class CFullyFunctionalNW;

// The firmware file as checked, before anything is sent.
struct UpgradeFile {
  std::string path;
  std::string sha256;
  FirmwareFileSummary summary;
  bool ok = false;                             // read and well-formed
  std::shared_ptr<const FirmwareImage> image;  // what every controller loads
  std::optional<FirmwareManifest> manifest;    // read and matched, when one was given
  std::string manifestPath;
  ManifestSignature signature;  // of the very manifest bytes read, against the keys given
  // Checks the front end turned off for this file ("allow-unsigned"), for the audit.
  std::vector<std::string> overrides;
};

// Why the manifest refuses the upgrade; nothing is sent.
struct ManifestRefusal {
  enum class Kind { kNone, kUnreadable, kFileUnreadable, kMismatch };
  Kind kind = Kind::kNone;
  std::string detail;  // the manifest's read error, the file's, or what differs
  explicit operator bool() const { return kind != Kind::kNone; }
};

// Reads the file once; with a manifest path (empty: none), reads the
// manifest and matches it against the file.
// keys: the trusted keys the manifest's signature is checked against; the
// policy (SignatureRefusal) is the front end's, with its options.
ManifestRefusal PrepareUpgradeFile(const std::string& file, const std::string& manifestPath,
                                   UpgradeFile& out, const std::vector<MinisignKey>& keys = {});

// Room set aside in the audit log per controller of a run.
constexpr uint64_t kAuditRoomPerController = 1024;

// The records of a run.
struct UpgradeRecords {
  std::string stateFile;  // empty: none
  // What the state file holds before the run (a resumed run's entries),
  // with the run's arguments; file is the one named in audit lines.
  RolloutState state;
  AuditLog* audit = nullptr;      // may be null or disabled
  FleetMemory* memory = nullptr;  // may be null
  // The reason a controller that was not started gets in the state file.
  std::function<std::string(const RolloutHalt&)> notStartedReason;
};

// What the user does next about one controller.
enum class NextStep {
  kNothing,       // done, or skipped for a reason that stands
  kUpgradeAgain,  // failed, not started or left in its boot loader: the same run again
  kCheckFirst,    // its state is unknown: look at it, then upgrade again
};

NextStep NextStepOf(const RolloutOutcome& outcome);

class UpgradeJob {
 public:
  UpgradeJob(CFullyFunctionalNW& network, UpgradeFile file, RolloutPolicy policy);
  ~UpgradeJob();
  UpgradeJob(const UpgradeJob&) = delete;
  UpgradeJob& operator=(const UpgradeJob&) = delete;

  const UpgradeFile& file() const { return file_; }
  void setStrictRange(bool strict) { strictRange_ = strict; }

  // The plan of the listed controllers. The memory (may be null) notes the
  // application of each that runs one and gives each in its boot loader the
  // model it last ran.
  RolloutPlan& Plan(const RolloutSelection& selection, FleetMemory* memory);
  RolloutPlan& plan() { return plan_; }
  const RolloutPlan& plan() const { return plan_; }

  // Writes the state file and sets aside room in the audit log, then starts
  // the first controllers. When a record cannot be written nothing is sent:
  // false, with error and which record in refusedRecord. onChange gets the
  // plan position of each controller that starts or ends, after the
  // records are written.
  enum class Record { kNone, kStateFile, kAuditLog };
  bool Start(UpgradeRecords records, std::function<void(size_t)> onChange, std::string& error,
             Record& refusedRecord);
  // Ends every controller as not started, with the records' reason: what a
  // front end does after a refusal that still shows every controller.
  void StartNothing(std::function<void(size_t)> onChange);

  // Each controller to its next safe point.
  void Stop();
  void Poll();
  bool started() const { return rollout_ != nullptr; }
  bool done() const { return rollout_ && rollout_->done(); }
  bool stopped() const { return rollout_ && rollout_->stopped(); }
  // The first record that could not be written during the run, or "".
  const std::string& recordError() const { return recordError_; }
  const CRollout& rollout() const { return *rollout_; }
  const std::vector<RolloutOutcome>& outcomes() const { return rollout_->outcomes(); }
  size_t Count(RolloutResult result) const { return rollout_ ? rollout_->Count(result) : 0; }

 private:
  void OnChange(size_t i);
  bool WriteState();
  void RecordFailed(const std::string& error);
  void MakeRollout();

  CFullyFunctionalNW& nw_;
  UpgradeFile file_;
  RolloutPolicy policy_;
  bool strictRange_ = false;
  RolloutPlan plan_;
  UpgradeRecords records_;
  std::vector<size_t> entryOf_;  // plan position -> state file entry
  std::unique_ptr<CRollout> rollout_;
  std::function<void(size_t)> onChange_;
  std::string recordError_;
};

// SPDX-License-Identifier: Apache-2.0
// What this host last saw of each controller, kept between runs: the last
// application model and version it reported, and how its last upgrade
// ended. A controller found in its boot loader tells neither; this memory
// lets selection by model and the manifest's model rules still judge it.
// Shared by the command line and the desktop.
//
//   {"format": 1, "controllers": {"SERIAL": {"model": "...", "version": "...",
//    "highest_version": "...", "outcome": "...", "controller_state": "...",
//    "updated": "..."}}}
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fleet/rollout_plan.h"

class CControllerNW;

struct FleetMemoryEntry {
  std::string model, version;  // the application's, as last reported
  // The newest version seen on it under that model: a file older than this
  // is a downgrade even after a deliberate one.
  std::string highest;
  std::string outcome;  // the last upgrade's result ("success", "failed", ...)
  std::string state;    // where it left the controller (ConditionCode)
  std::string updated;  // ISO 8601 UTC
};

class FleetMemory {
 public:
  // $XDG_STATE_HOME/brixmond/fleet.json, or ~/.local/state/... without it.
  static std::string DefaultPath();

  // An empty path keeps nothing.
  explicit FleetMemory(std::string path = DefaultPath());

  const std::string& path() const { return path_; }
  // A missing file is an empty memory; an unreadable one is an error.
  bool Load(std::string& error);
  // Written whole into a new file beside it, then renamed: a reader sees
  // the old memory or the new. What another front end saved since the load
  // stays; this one's notes go on top. The folder is made private when made.
  bool Save(std::string& error);

  const FleetMemoryEntry* Find(const std::string& serial) const;
  // The application answered with this identification.
  void NoteApplication(const std::string& serial, const std::string& model,
                       const std::string& version);
  void NoteOutcome(const std::string& serial, const std::string& outcome, const std::string& state);

 private:
  std::string path_;
  std::map<std::string, FleetMemoryEntry> entries_;
  // What was noted of each serial since the load or the save.
  enum Noted { kApplication = 1, kOutcome = 2 };
  std::map<std::string, int> changed_;
};

// Notes the application of each target that answered from it; gives each
// one in its boot loader the model it last ran, when known.
void RecallApplications(FleetMemory& memory, std::vector<RolloutTarget>& targets);

// Notes the application model and version of each listed controller that
// answers from its application into the memory at path, so that one
// stranded later is still known by its model. The memory is read and
// written only when a controller differs from what this object noted last:
// a front end may call it at every look at the list. False with error when
// the memory could not be read or written (tried again at the next change).
class ListedApplications {
 public:
  explicit ListedApplications(std::string path) : path_(std::move(path)) {}
  bool Note(CControllerNW& network, std::string& error);

 private:
  std::string path_;
  std::map<std::string, std::pair<std::string, std::string>> noted_;  // serial -> model, version
};

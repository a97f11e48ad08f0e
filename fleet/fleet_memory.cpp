// SPDX-License-Identifier: Apache-2.0
#include "fleet/fleet_memory.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "controller/controller.h"
#include "controller/firmware_policy.h"
#include "network/controller_nw.h"
#include "platform/files.h"
#include "support/audit_log.h"
#include "support/whole_file.h"

// Keeps notes on each controller in a JSON file and works on a copy of them in memory. Load fills
// entries_, the Note methods change it and mark in changed_ which half of an entry is new, and
// Save merges just the marked halves into a fresh reading of the file before replacing it.
// RecallApplications feeds it from rollout targets, and ListedApplications from the controller
// list, with a cache of its own in front.
std::string FleetMemory::DefaultPath() {
  const std::string audit = AuditLog::DefaultPath();
  // The folder is kept up to its slash; without a slash, npos + 1 wraps to 0 and the bare file
  // name remains.
  return audit.substr(0, audit.rfind('/') + 1) + "fleet.json";
}

FleetMemory::FleetMemory(std::string path) : path_(std::move(path)) {}

bool FleetMemory::Load(std::string& error) {
  entries_.clear();
  changed_.clear();
  if (path_.empty()) return true;
  platform::FileInfo st;
  if (!platform::StatLink(path_, st) && errno == ENOENT) return true;
  // A regular file of at most 16 MiB: far more than the largest fleet needs.
  std::string text;
  if (!ReadWholeFile(path_, "the fleet memory", text, error)) return false;
  // With exceptions off, a syntax error gives a discarded value, which the next test catches.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("controllers") ||
      !j["controllers"].is_object()) {
    error = "fleet memory " + path_ + ": not a fleet memory (remove it to start afresh)";
    return false;
  }
  auto text_of = [](const nlohmann::json& o, const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  // One odd entry does not spoil the rest: a non-object is passed over, and a missing or
  // non-string member reads as empty.
  for (const auto& [serial, o] : j["controllers"].items()) {
    if (!o.is_object()) continue;
    FleetMemoryEntry e;
    e.model = text_of(o, "model");
    e.version = text_of(o, "version");
    e.highest = text_of(o, "highest_version");
    if (e.highest.empty()) e.highest = e.version;  // a memory written before it was kept
    e.outcome = text_of(o, "outcome");
    e.state = text_of(o, "controller_state");
    e.updated = text_of(o, "updated");
    entries_[serial] = e;
  }
  return true;
}

bool FleetMemory::Save(std::string& error) {
  if (path_.empty() || changed_.empty()) return true;
  // A listing beside a rollout may have saved since this memory was loaded.
  // Unreadable now, the file is written over as before: the notes are kept.
  FleetMemory now(path_);
  std::string unread;
  if (now.Load(unread)) {
    for (const auto& [serial, noted] : changed_) {
      const FleetMemoryEntry& mine = entries_[serial];
      FleetMemoryEntry& e = now.entries_[serial];
      // Each half is copied only when noted here, so an outcome saved by another program survives
      // a version noted by this one.
      if (noted & kApplication) {
        const bool sameModel = e.model == mine.model;
        const std::string highest = e.highest;
        e.model = mine.model;
        e.version = mine.version;
        e.highest = mine.highest;
        // For the same model the higher of the two stays: 3.0 in the file against 2.9 here keeps
        // 3.0. Versions that cannot be compared count as equal, and this memory's value stands.
        if (sameModel && CompareVersions(highest, mine.highest).value_or(0) > 0)
          e.highest = highest;
      }
      if (noted & kOutcome) {
        e.outcome = mine.outcome;
        e.state = mine.state;
      }
      e.updated = mine.updated;
    }
    entries_ = std::move(now.entries_);
  }
  nlohmann::json controllers = nlohmann::json::object();
  for (const auto& [serial, e] : entries_)
    controllers[serial] = {
        {"model", e.model},     {"version", e.version},        {"highest_version", e.highest},
        {"outcome", e.outcome}, {"controller_state", e.state}, {"updated", e.updated}};
  // The replace handler turns invalid UTF-8 in a reported string into a replacement character; the
  // default one would throw.
  const std::string text = nlohmann::json{{"format", 1}, {"controllers", controllers}}.dump(
                               1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
  const size_t slash = platform::LastPathSeparator(path_);
  if (slash != std::string::npos && slash > 0 && !MakePrivateFolders(path_.substr(0, slash), error))
    return false;
  // A private temporary of unpredictable name, renamed over; never a link.
  if (!WriteFileAtomically(path_, text, error, "the fleet memory")) return false;
  // Cleared only after the write succeeded, so a failed Save can be called again with the same
  // marks.
  changed_.clear();
  return true;
}

// The pointer leads into entries_: a Load, or a Save that merges, makes it invalid.
const FleetMemoryEntry* FleetMemory::Find(const std::string& serial) const {
  auto it = entries_.find(serial);
  return it == entries_.end() ? nullptr : &it->second;
}

void FleetMemory::NoteApplication(const std::string& serial, const std::string& model,
                                  const std::string& version) {
  FleetMemoryEntry& e = entries_[serial];
  if (e.model == model && e.version == version) return;
  // Another application model on that serial starts its history afresh.
  if (e.model != model || e.highest.empty() || CompareVersions(version, e.highest).value_or(0) > 0)
    e.highest = version;
  e.model = model;
  e.version = version;
  e.updated = IsoUtcNow();
  changed_[serial] |= kApplication;
}

void FleetMemory::NoteOutcome(const std::string& serial, const std::string& outcome,
                              const std::string& state) {
  FleetMemoryEntry& e = entries_[serial];
  e.outcome = outcome;
  e.state = state;
  e.updated = IsoUtcNow();
  changed_[serial] |= kOutcome;
}

void RecallApplications(FleetMemory& memory, std::vector<RolloutTarget>& targets) {
  for (RolloutTarget& t : targets) {
    if (!t.inBootLoader) {
      if (!t.model.empty()) memory.NoteApplication(t.serial, t.model, t.version);
    } else if (const FleetMemoryEntry* e = memory.Find(t.serial)) {
      // Only the model is filled in; a serial that is not in the memory leaves the target as it
      // was.
      t.model = e->model;
    }
  }
}

bool ListedApplications::Note(CControllerNW& network, std::string& error) {
  if (path_.empty()) return true;
  struct Seen {
    std::string serial, model, version;
  };
  std::vector<Seen> seen;
  bool changed = false;
  for (int32_t i = 0; i < network.getControllerCount(); ++i) {
    Seen s{network.getSerialNumber(i), network.getModel(i), {}};
    // Its boot loader's identification is not its application's.
    if (s.model.empty() || IsBootLoaderIdentification(s.model)) continue;
    if (network.getControllerType(i) == CMS_COMMSTYPE_ETHERNET)
      if (const CController* record = network.FindFromSerial(s.serial);
          record && record->getControllerType() == CMS_COMMSTYPE_ETHERNET)
        s.version = record->getDiscoveryDetail();
    auto it = noted_.find(s.serial);
    // One new or differing controller is enough to open the file for the whole list.
    changed = changed || it == noted_.end() || it->second.first != s.model ||
              it->second.second != s.version;
    seen.push_back(std::move(s));
  }
  if (!changed) return true;
  // Recorded before the file is touched, so a memory that fails is tried again at the next change
  // and not at every call.
  for (const Seen& s : seen) noted_[s.serial] = {s.model, s.version};
  FleetMemory memory(path_);
  // An unreadable memory is left as it is, never written over.
  if (!memory.Load(error)) return false;
  // Entries the file already holds unchanged are not marked, and with none marked Save writes
  // nothing.
  for (const Seen& s : seen) memory.NoteApplication(s.serial, s.model, s.version);
  return memory.Save(error);
}

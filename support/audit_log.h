// SPDX-License-Identifier: Apache-2.0
// The audit trail: one JSON object per line for every action on a
// controller (upgrade, IP change, command sent), appended with one write()
// so that several programs may share the file. Holds who, where and what,
// never a command's text or anything else that may be secret.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AuditEntry {
  std::string action;  // "upgrade", "set-ip", "send"
  std::string serial, model, address;
  std::string versionBefore, versionAfter;
  std::string file, sha256;
  std::string result;  // as the front end reports it: "success", "failed", ...
  std::string reason;
  std::string settings = {};                // set-ip: the settings asked for; other actions none
  std::string signedBy = {};                // key id of a verified manifest signature
  std::vector<std::string> overrides = {};  // checks turned off: "allow-unsigned", ...
};

class AuditLog {
 public:
  // tool: the program's name ("brixmond-cli", "brixmond"). An empty path
  // turns the log off.
  AuditLog(std::string path, std::string tool);

  // $XDG_STATE_HOME/brixmond/audit.jsonl, or ~/.local/state/... without it.
  static std::string DefaultPath();

  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Creates the folders of the default place and checks the file can be
  // appended to; false with a reason.
  bool Prepare(std::string& error);
  // Sets aside room for bytes more of lines where the file system can,
  // so that a full disk refuses the run before it starts rather than
  // losing its lines; false with a reason when the room is not there.
  bool Reserve(uint64_t bytes, std::string& error);
  // One line; false with a reason when it could not be written whole.
  bool Append(const AuditEntry& entry, std::string& error);
  // The line Append writes, without its line end.
  std::string Line(const AuditEntry& entry) const;

 private:
  std::string path_;
  std::string tool_;
  std::string user_, host_;
};

// Now in UTC, ISO 8601 with seconds ("2026-12-15T14:03:07Z").
std::string IsoUtcNow();

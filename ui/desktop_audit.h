// SPDX-License-Identifier: Apache-2.0
// The desktop's record of actions on controllers, in the audit log the
// command-line front end writes too. A command is recorded once its wait
// ends, with how it ended; upgrades and IP changes when the caller saw
// their result.
#pragma once

#include <string>
#include <vector>

#include "support/audit_log.h"

class CControllerNW;

namespace ui {

class DesktopAudit {
 public:
  // "" turns the record off.
  explicit DesktopAudit(std::string path);

  void setPath(std::string path);
  const std::string& path() const { return path_; }

  // False with the reason on the first failure only: the user hears of it
  // once and the work goes on without its record.
  bool Record(const AuditEntry& entry, std::string& error);

  // A command the controller took; recorded by Poll once it ends.
  void CommandSent(AuditEntry entry);
  bool Poll(CControllerNW& network, std::string& error);
  size_t commandsWaiting() const { return sent_.size(); }

 private:
  std::string path_;
  bool failed_ = false;
  std::vector<AuditEntry> sent_;
};

}  // namespace ui

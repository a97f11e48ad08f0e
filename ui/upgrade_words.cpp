// SPDX-License-Identifier: Apache-2.0
#include "ui/upgrade_words.h"

#include "controller/controller.h"
#include "network/fully_functional_nw.h"
#include "support/format.h"
#include "ui/fleet_upgrade.h"

namespace ui {

namespace {

constexpr const char* kSucceeded = "Firmware Upgrade Successful";
constexpr const char* kFailed = "Firmware Upgrade Failed - please check log for results";

// A fact from outside on one line of the box: a line break inside it would
// read as a line of the box's own. The box shows the rest by the escaping
// rule.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string VersionLine(const RolloutOutcome& r) {
  const std::string before = OneLine(r.versionBefore), after = OneLine(r.versionAfter);
  if (!before.empty() && !after.empty()) return "Version: " + before + " before, " + after + " now";
  if (!after.empty()) return "Version now: " + after;
  if (!before.empty()) return "Version before the upgrade: " + before;
  return "";
}

// Sent, not loaded, unless the upgrade succeeded: the controller may not
// have taken them.
std::string DataLine(const RolloutOutcome& r) {
  if (r.refused || r.started.empty()) return "";
  const char* verb = r.result == RolloutResult::kSuccess ? "loaded" : "sent";
  if (r.dataBytesSent == 0) return std::string("No data of the file was ") + verb;
  if (r.dataBytesSent == r.fileDataBytes)
    return StrPrintf("All %llu data bytes of the file were %s",
                     static_cast<unsigned long long>(r.fileDataBytes), verb);
  return StrPrintf("%llu of the file's %llu data bytes were %s",
                   static_cast<unsigned long long>(r.dataBytesSent),
                   static_cast<unsigned long long>(r.fileDataBytes), verb);
}

bool Running(const RolloutOutcome& r) {
  return r.result == RolloutResult::kRunning || r.result == RolloutResult::kVerifying;
}

}  // namespace

std::string UpgradeResultText(const RolloutOutcome& r, const std::string& who,
                              const std::string& auditError) {
  const bool ok = r.result == RolloutResult::kSuccess;
  std::vector<std::string> lines = {ok ? kSucceeded : kFailed};
  if (!ok) lines.push_back(OneLine(r.reason.empty() ? "the upgrade stopped" : r.reason));
  lines.push_back(who);
  // Every failure says where it left the controller and what to do.
  if (!ok) {
    // Loaded and started, it runs what was loaded, not what it ran before.
    const bool loaded = r.condition == ControllerCondition::kRunning && r.dataBytesSent > 0;
    lines.push_back(loaded ? std::string("The controller is running the application loaded "
                                         "from this file: check it before upgrading it again.")
                           : std::string("The controller is ") + ConditionText(r.condition) + ".");
  }
  lines.push_back(VersionLine(r));
  lines.push_back(DataLine(r));
  // A boot loader that came up at a new address was followed there.
  if (!r.addressChange.empty()) lines.push_back(OneLine(r.addressChange));
  if (r.linesSkipped > 0)
    lines.push_back(StrPrintf(
        "%lld data lines (%lld bytes) of the file lie outside the boot loader's range and were "
        "not loaded",
        static_cast<long long>(r.linesSkipped), static_cast<long long>(r.bytesSkipped)));
  if (!auditError.empty()) lines.push_back("Audit log not written: " + OneLine(auditError));
  std::string text;
  for (const std::string& line : lines)
    if (!line.empty()) text += (text.empty() ? "" : "\n") + line;
  return text;
}

std::string NotPlannedText(const PlannedController& p) {
  std::string reason = OneLine(p.reason);
  // The desktop has no such option.
  if (const size_t at = reason.find("; --allow-downgrade"); at != std::string::npos)
    reason.erase(at);
  if (p.action == RolloutAction::kSkip && p.current)
    return "not upgraded: it " + reason +
           "; nothing was sent. Upgrade Selected Controllers with Force installs it again";
  if (p.action == RolloutAction::kSkip) return "not upgraded: " + reason + "; nothing was sent";
  return reason + "; nothing was sent";
}

std::string StopLeavesText(const RolloutOutcome& r, const CController* record) {
  if (!record) return "no longer listed: its state is unknown";
  if (r.result == RolloutResult::kVerifying)
    return "upgraded; its new version is not confirmed yet, it runs its new application";
  bool finishing = false;
  switch (record->ConditionIfStopped(&finishing)) {
    case ControllerCondition::kRunning:
      return finishing ? "past the checksum: it is finished and runs its new application"
                       : "not erased yet: its previous application is started again, untouched";
    case ControllerCondition::kBootLoaderAppErased:
      return "it stops after the step under way and stays in its boot loader, without its "
             "application, until it is upgraded again";
    case ControllerCondition::kBootLoaderAppIntact:
    case ControllerCondition::kUnknown:
      break;
  }
  return std::string("it is left ") + ConditionText(record->ConditionIfStopped());
}

std::string QuitQuestion(FleetUpgrade* upgrade) {
  if (!upgrade || !upgrade->started() || upgrade->done()) return {};
  std::string lines;
  size_t waiting = 0;
  for (const RolloutOutcome& r : upgrade->rollout()->outcomes()) {
    waiting += r.result == RolloutResult::kPending;
    if (!Running(r)) continue;
    lines += OneLine(r.serial) + ": " +
             StopLeavesText(r, upgrade->network().FindFromSerial(r.serial)) + "\n";
  }
  if (lines.empty()) return {};
  std::string text =
      "A firmware upgrade is running.\n\nQuitting stops it at its next safe point, and the "
      "window closes once it has:\n" +
      lines;
  if (waiting > 0)
    text += StrPrintf("%llu more waiting their turn are not started.\n",
                      static_cast<unsigned long long>(waiting));
  return text + "\nQuit anyway?";
}

}  // namespace ui

// SPDX-License-Identifier: Apache-2.0
// How a failed boot-loader step ends: the whole upgrade when one runs,
// otherwise back to boot mode so the user can try the step again. Each
// failed upgrade or IP change keeps one reason, in plain words.
#include <string>

#include "controller/controller.h"
#include "support/format.h"

namespace {

// An answer as the user can read it: one line, no control characters.
std::string AnswerText(const std::string& reply) {
  const size_t prompt = reply.rfind('>');
  std::string out;
  bool gap = false;
  for (char c : reply.substr(0, prompt)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  constexpr size_t kLongest = 100;
  if (out.size() > kLongest) out = out.substr(0, kLongest) + "...";
  return out;
}

}  // namespace

void CController::NoAnswerReason(const char* what, int32_t tries) {
  // An answer that was refused says more than the silence after it.
  if (!answerTrouble.empty()) {
    failureReason = answerTrouble;
    return;
  }
  failureReason = StrPrintf("no answer to %s after %d %s", what, static_cast<int>(tries),
                            tries == 1 ? "try" : "tries");
}

void CController::NoteRejectedAnswer(const std::string& reply, const char* who) {
  answerTrouble = StrPrintf("%s answered '%s'", who, AnswerText(reply).c_str());
}

bool CController::TakeReplyLine(const std::string& reply, bool checkEcho, std::string& replyLine,
                                std::string& answer) {
  if (ParseReplyLine(reply, checkEcho, replyLine, answer)) return true;
  NoteRejectedAnswer(reply);
  return false;
}

void CController::RefuseUpgrade(const std::string& reason) {
  // A refused second request must not overwrite the running upgrade's.
  if (upgradeInProgress) return;
  lastFirmwareUpgradeFailureReason = reason;
  // Nothing was sent: it is as it was found.
  run.checked = commsType == CMS_COMMSTYPE_ETHERNET && IsBootLoaderIdentification(model)
                    ? ControllerCondition::kBootLoaderAppErased
                    : ControllerCondition::kRunning;
}

void CController::RefuseIPChange(const std::string& reason) {
  if (!ipChangeInProgress) lastIPChangeFailureReason = reason;
}

void CController::PreferBreachReason() {
  if (holdBreach.empty() || failureReason.find(holdBreach) != std::string::npos ||
      failureReason.rfind("could not confirm ", 0) == 0)
    return;
  // Another device answering for it explains the rest.
  failureReason =
      holdBreach + (run.eraseSent ? "; the upgrade was stopped" : "; nothing was erased");
}

void CController::UpgradeFailed(const char* idleLine) {
  // Whatever step noticed it, the port that went away is the reason.
  if (portVanished && upgradeInProgress) failureReason = vanishedReason;
  if (upgradeInProgress && !run.restoring) PreferBreachReason();
  if (RestoreInstead()) return;
  KillTimer(vanishTimerId);
  KillTimer(msgTimerId);
  StopReplyWatch();
  Log(ERROR, "Firmware Upgrade Failed");
  lastFirmwareUpgradeFailureReason = EndingReason(!failureReason.empty()   ? failureReason
                                                  : !answerTrouble.empty() ? answerTrouble
                                                                           : "the upgrade stopped");
  if (upgradeInProgress && !run.restoring && !run.eraseDone && run.eraseSent && !run.eraseRefused &&
      Condition() == ControllerCondition::kBootLoaderAppIntact)
    run.checked = ControllerCondition::kUnknown;
  run.restoring = false;
  run.stopRequested = false;
  failureReason.clear();
  answerTrouble.clear();
  upgradeInProgress = false;
  lastFirmwareUpgradeSuccessful = false;
  CloseFirmwareFile();
  if (idleLine) Log(INFO, idleLine);
  mainState = MSM_MAINSTATE_IDLE;
}

void CController::StepFailed(const char* bootModeLine) {
  if (upgradeInProgress) {
    UpgradeFailed("Moving Into Idle Mode State");
    return;
  }
  failureReason.clear();
  answerTrouble.clear();
  KillTimer(msgTimerId);
  if (bootModeLine) Log(INFO, bootModeLine);
  mainState = MSM_MAINSTATE_BOOT_MODE;
}

void CController::LoadFailed(const std::string& errorText) {
  CloseFirmwareFile();
  LogSkippedSummary();
  if (!errorText.empty()) Log(ERROR, errorText);
  StepFailed("Moving Back Into Boot Mode State");
}

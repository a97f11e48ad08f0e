// SPDX-License-Identifier: Apache-2.0
// How an upgrade ends for the controller: what the host knows of its state,
// the restart of an untouched application after a refusal before the
// erase, the check that the application runs after "DG", and the stop
// the user asks for.
#include <iterator>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "support/format.h"

namespace {

// Only boot loaders report these (the range table's rows).
constexpr const char* kBootTokens[] = {"BOOT_MX", "BOOT_ZEL", "B_QD16",  "BOOT_WUNF", "B_QD8",
                                       "B_QD4/5", "BOOT_HO",  "BOOT_SY", "BOOT_GE",   "BOOT_KA"};

constexpr const char* kInterrupted = "the upgrade was interrupted";

}  // namespace

const char* ConditionCode(ControllerCondition condition) {
  switch (condition) {
    case ControllerCondition::kRunning:
      return "running";
    case ControllerCondition::kBootLoaderAppIntact:
      return "boot-loader-app-intact";
    case ControllerCondition::kBootLoaderAppErased:
      return "boot-loader-app-erased";
    case ControllerCondition::kUnknown:
      break;
  }
  return "unknown";
}

const char* ConditionText(ControllerCondition condition) {
  switch (condition) {
    case ControllerCondition::kRunning:
      return "running its application, untouched";
    case ControllerCondition::kBootLoaderAppIntact:
      return "in its boot loader, application intact: run the upgrade again";
    case ControllerCondition::kBootLoaderAppErased:
      return "in its boot loader, application erased: run the upgrade again";
    case ControllerCondition::kUnknown:
      break;
  }
  return "in an unknown state and may have lost its application: check it and run the upgrade "
         "again";
}

std::vector<std::string> BootLoaderTokens() {
  return std::vector<std::string>(std::begin(kBootTokens), std::end(kBootTokens));
}

bool IsBootLoaderIdentification(const std::string& model) {
  for (const char* token : kBootTokens)
    if (model.find(token) != std::string::npos) return true;
  return false;
}

ControllerCondition CController::Condition() const {
  if (run.checked) return *run.checked;
  if (run.markedValid) return ControllerCondition::kBootLoaderAppIntact;
  if (run.eraseDone || run.foundInBootLoader) return ControllerCondition::kBootLoaderAppErased;
  if (run.enteredBootLoader) return ControllerCondition::kBootLoaderAppIntact;
  return ControllerCondition::kRunning;
}

ControllerCondition CController::ConditionIfLeftNow() const {
  const ControllerCondition now = Condition();
  if (!upgradeInProgress) return now;
  // An erase asked for and not answered, or a boot request that may still
  // reach it: nobody can say.
  if (run.eraseSent && !run.eraseDone && !run.eraseRefused) return ControllerCondition::kUnknown;
  if (now == ControllerCondition::kRunning && run.bootRequestSent)
    return ControllerCondition::kUnknown;
  return now;
}

ControllerCondition CController::ConditionIfStopped(bool* finishing) const {
  if (finishing) *finishing = false;
  const ControllerCondition now = Condition();
  if (!upgradeInProgress) return now;
  // A restart of the previous application is under way already.
  if (run.restoring) return ControllerCondition::kRunning;
  switch (mainState) {
    case MSM_MAINSTATE_CHECKSUM_REQ:
    case MSM_MAINSTATE_APP_VALID_REQ:
    case MSM_MAINSTATE_RUN_APP_REQ:
    case MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY:
    case MSM_MAINSTATE_RUN_APP_IP_REFRESH:
      if (finishing) *finishing = true;
      return ControllerCondition::kRunning;
    default:
      break;
  }
  // The stop waits for an erase in flight to answer.
  if (run.eraseDone || run.foundInBootLoader || (run.eraseSent && !run.eraseRefused))
    return ControllerCondition::kBootLoaderAppErased;
  // Before the erase the previous application is started again.
  return ControllerCondition::kRunning;
}

void CController::BeginEndings() {
  // Found in its boot loader, the application cannot be vouched for: only
  // a whole upgrade brings it back, never a restart.
  run.foundInBootLoader = commsType == CMS_COMMSTYPE_ETHERNET && IsBootLoaderIdentification(model);
}

void CController::EnteredBootMode() {
  if (!upgradeInProgress || run.restoring || run.foundInBootLoader) return;
  const ControllerCondition now = Condition();
  if (now != ControllerCondition::kRunning && now != ControllerCondition::kUnknown) return;
  run.enteredBootLoader = true;
  run.checked.reset();
}

void CController::EraseAnswered(bool acknowledged) {
  if (!upgradeInProgress || run.restoring) return;
  if (acknowledged) {
    run.eraseDone = true;
    run.checked.reset();
  } else {
    run.eraseRefused = true;
  }
}

bool CController::RestoreInstead() {
  if (!upgradeInProgress || run.restoring || run.foundInBootLoader || portVanished) return false;
  if (Condition() != ControllerCondition::kBootLoaderAppIntact || run.eraseDone) return false;
  // An erase that never answered may have run: marking that valid would
  // start an empty application.
  if (run.eraseSent && !run.eraseRefused) return false;
  // Two devices answer for its serial number: "DK1" and "DG" could reach
  // the wrong one. It stays in its boot loader, application intact.
  if (!SourcesConflict().empty()) return false;
  run.restoreReason = !failureReason.empty()   ? failureReason
                      : !answerTrouble.empty() ? answerTrouble
                                               : "the upgrade stopped";
  failureReason.clear();
  answerTrouble.clear();
  KillTimer(msgTimerId);
  CloseFirmwareFile();
  run.versionBeforeErase = false;
  run.restoring = true;
  Logf(WARNING, "Upgrade stopped before the erase (%s): restarting the application",
       run.restoreReason.c_str());
  Log(INFO, "Moving Back Into Boot Mode State");
  mainState = MSM_MAINSTATE_BOOT_MODE;
  chainIndex = 1;  // application valid, then run
  chainLink = 0;
  HandleChainedCommand();
  return true;
}

std::string CController::EndingReason(const std::string& reason) {
  if (!run.restoring) return reason;
  return run.restoreReason +
         "; the controller could not be restarted with its previous application (" + reason + ")";
}

bool CController::RunConfirmed(std::string& why) {
  if (commsType != CMS_COMMSTYPE_ETHERNET) return true;
  if (!holdBreach.empty()) {
    why = ConfirmationTrouble(answersBeforeRunRefresh);
    // Only what came from its own address tells its state.
    run.checked = discoveryAnswers == answersBeforeRunRefresh ? ControllerCondition::kUnknown
                  : IsBootLoaderIdentification(model) ? ControllerCondition::kBootLoaderAppIntact
                                                      : ControllerCondition::kRunning;
    return false;
  }
  if (discoveryAnswers == answersBeforeRunRefresh) {
    why = "the controller did not start its application: it did not answer discovery";
    run.checked = ControllerCondition::kUnknown;
    return false;
  }
  if (IsBootLoaderIdentification(model)) {
    why = "the controller did not start its application: it still answers as its boot loader (" +
          model + ")";
    run.checked = ControllerCondition::kBootLoaderAppIntact;
    return false;
  }
  return true;
}

void CController::SucceedOrEndRestore() {
  if (!run.restoring && !holdBreach.empty()) {
    // The "DG" echo came from its address, but another device answers for
    // it: that its application runs is not known.
    run.checked = ControllerCondition::kUnknown;
    SetFailureReason(holdBreach + "; the upgrade cannot be confirmed");
    UpgradeFailed(nullptr);
    return;
  }
  run.checked = ControllerCondition::kRunning;
  run.stopRequested = false;
  if (run.restoring) {
    run.restoring = false;
    Log(ERROR, "Firmware Upgrade Failed");
    lastFirmwareUpgradeFailureReason =
        run.restoreReason + "; the controller was restarted with its previous application";
    upgradeInProgress = false;
    lastFirmwareUpgradeSuccessful = false;
    return;
  }
  Log(INFO, "Firmware Upgrade Completed Successfully");
  upgradeInProgress = false;
  lastFirmwareUpgradeSuccessful = true;
}

void CController::RequestStopUpgrade() {
  if (!upgradeInProgress || run.stopRequested) return;
  run.stopRequested = true;
  Log(WARNING, "Upgrade stop requested: ending at the next safe point");
}

bool CController::StopAtLink(int32_t link) {
  const bool breached = !holdBreach.empty();
  if (!(run.stopRequested || breached) || !upgradeInProgress || run.restoring || chainIndex != 0)
    return false;
  // With the image loaded and checked, finishing is the quickest way back
  // to a running controller: "DK1" and "DG" go to the held address only,
  // and a broken hold still ends in failure.
  if (link == MSM_MAINSTATE_APP_VALID_REQ || link == MSM_MAINSTATE_RUN_APP_REQ) return false;
  SetFailureReason(!breached ? std::string(kInterrupted)
                             : holdBreach + (run.eraseSent ? "; the upgrade was stopped"
                                                           : "; nothing was erased"));
  UpgradeFailed("Moving Into Idle Mode State");
  return true;
}

bool CController::StopBeforeNextBatch() {
  const bool breached = !holdBreach.empty();
  if (!(run.stopRequested || breached) || !upgradeInProgress || run.restoring) return false;
  SetFailureReason(breached ? holdBreach + "; the load was stopped" : std::string(kInterrupted));
  LoadFailed("");
  return true;
}

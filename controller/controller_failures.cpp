// How a failed boot-loader step ends: the whole upgrade when one runs,
// otherwise back to boot mode so the user can try the step again.
#include "controller/controller.h"

void CController::UpgradeFailed(const char* idleLine) {
  KillTimer(msgTimerId);
  Log(ERROR, "Firmware Upgrade Failed");
  upgradeInProgress = false;
  lastFirmwareUpgradeSuccessful = false;
  if (idleLine) Log(INFO, idleLine);
  mainState = MSM_MAINSTATE_IDLE;
}

void CController::StepFailed(const char* bootModeLine) {
  if (upgradeInProgress) {
    UpgradeFailed("Moving Into Idle Mode State");
    return;
  }
  KillTimer(msgTimerId);
  if (bootModeLine) Log(INFO, bootModeLine);
  mainState = MSM_MAINSTATE_BOOT_MODE;
}

void CController::LoadFailed(const std::string& errorText) {
  CloseFirmwareFile();
  if (!errorText.empty()) Log(ERROR, errorText);
  StepFailed("Moving Back Into Boot Mode State");
}

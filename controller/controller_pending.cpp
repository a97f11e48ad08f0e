// Operations not built yet: each section goes away as its real
// implementation lands in its own file.
#include "controller/controller.h"

// ==== section: upgrade and IP configuration sequences ====
bool CController::RequestUpgradeFirmware() { return false; }
bool CController::RequestBootMode() { return false; }
bool CController::RequestEraseApp() { return false; }
bool CController::RequestLoadApp() { return false; }
bool CController::RequestAppValid() { return false; }
bool CController::RequestRunApp() { return false; }
bool CController::BootModeStep() { return false; }
bool CController::EraseAppStep() { return false; }
bool CController::LoadAppStep() { return false; }
bool CController::AppValidStep() { return false; }
bool CController::RunAppStep() { return false; }
void CController::ProcessMessageInBOOT_REQ(const std::string&) {}
void CController::ProcessMessageInAPP_VALID_REQ(const std::string&) {}
void CController::ProcessMessageInERASE_APP_REQ(const std::string&) {}
void CController::ProcessMessageInRUN_APP_REQ(const std::string&) {}
void CController::UpgradeStateTimeout() {}
bool CController::RequestIPFixedCommand(const std::string&, const std::string&,
                                        const std::string&) {
  return false;
}
bool CController::RequestIPDynamicCommand() { return false; }
void CController::ProcessMessageInSEND_IP_CMD(const std::string&) {}
void CController::IPStateTimeout() {}
// ==== end section: sequences ====

// Operations not built yet: each section goes away as its real
// implementation lands in its own file.
#include "controller/controller.h"

// ==== section: firmware image, load and checksum exchange ====
uint8_t CController::FromAsciiHex(const char*) { return 0; }
bool CController::ParseLoadLine(LoadLine&, const std::string&) { return false; }
int32_t CController::AccumulateChecksum(const std::string&) { return 0; }
void CController::SetAddressRange(uint32_t low, uint32_t high) {
  addressRangeLow = low;
  addressRangeHigh = high;
}
void CController::SetModelAndAddressRange(const std::string&, int32_t) {}
int32_t CController::GetVersionNumber(const std::string&) { return 1000; }
void CController::ProcessMessageInLOAD_APP_REQ(const std::string&) {}
void CController::ProcessMessageInLOAD_APP_DATA(const std::string&) {}
void CController::ProcessMessageInCHECKSUM_REQ(const std::string&) {}
void CController::LoadStateTimeout() {}
bool CController::CheckFirmwareFile(const std::string&, FirmwareFileSummary&) { return false; }
// ==== end section: image ====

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

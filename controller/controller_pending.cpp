// Operations not built yet: each section goes away as its real
// implementation lands in its own file.
#include "controller/controller.h"

// ==== section: record, data channel, framing, state machine, status ====
bool CController::skipEmptyReply = false;
CController::CController() {}
CController::~CController() = default;
CController& CController::operator=(const CController&) { return *this; }
void CController::initialise(const std::string&) {}
bool CController::setProtocol(const std::string&) { return true; }
std::string CController::getProtocol() const { return "UNKNOWN"; }
void CController::setFirmwareFileName(const std::string& name) { firmwareFileName = name; }
bool CController::modelContains(const std::string&) const { return false; }
bool CController::serialNumberStartsWith(const std::string&) const { return false; }
bool CController::CheckSocketConnected() { return false; }
bool CController::ConfigureTCPSocket(std::unique_ptr<CAAsyncSocket>&, bool) { return false; }
bool CController::ConfigureUDPSocket(std::unique_ptr<CAAsyncSocket>&, const std::string&, bool) {
  return false;
}
bool CController::CloseOrRemoveSocket(std::unique_ptr<CAAsyncSocket>&, uint32_t&, bool) {
  return false;
}
bool CController::DisconnectFromController() { return false; }
void CController::ProcessSocketClosureTimer(uint32_t, uint32_t) {}
bool CController::SendControllerDataMessage(const std::string&, uint32_t, int32_t, bool) {
  return false;
}
void CController::OnSocketReceive(std::string&, std::string&, uint32_t&, std::string&) {}
void CController::ProcessSerialCommsTimer(uint32_t, uint32_t) {}
bool CController::CheckMessageNotNull(std::string) { return false; }
bool CController::CheckMessageFormat(std::string, int32_t&) { return false; }
bool CController::RequestSendCommand(int32_t&, const std::string&, uint32_t, int32_t) {
  return false;
}
bool CController::RequestReceiveMessage(int32_t&, std::string&, bool&) { return false; }
void CController::ProcessMessageIn(std::string&, std::string&, uint32_t&) {}
void CController::ProcessTimer(uint32_t, uint32_t) {}
void CController::ProcessMainStateTimer(uint32_t, uint32_t) {}
void CController::HandleChainedCommand() {}
void CController::setControllerState(int32_t) {}
bool CController::getControllerStatusValues(std::string&, std::string&, std::string&, int32_t&,
                                            bool&) {
  return false;
}
bool CController::getControllerCMDStatusValues(std::string&, std::string&, std::string&, bool&) {
  return false;
}
bool CController::ParseReplyLine(const std::string&, bool, std::string&, std::string&) {
  return false;
}
bool CController::ResendStep(bool&) { return false; }
void CController::EnterTimingFallback(const std::string&, uint32_t, int32_t) {}
void CController::StartChainLink(int32_t) {}
void CController::ProcessMessageInSEND_CMD_DATA(const std::string&) {}
// ==== end section: record ====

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

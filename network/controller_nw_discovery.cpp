// Discovery: Ethernet broadcasts and their replies, the serial scan of the
// COM ports and its poll.
#include <cerrno>

#include "network/controller_nw.h"
#include "platform/broadcast.h"
#include "platform/serial_port.h"
#include "support/format.h"

namespace {

constexpr char kDiscoveryRequest[] = "Vantorell Search";  // sent with its zero byte
constexpr int kDiscoveryRequestLength = 17;
static_assert(sizeof(kDiscoveryRequest) == kDiscoveryRequestLength);

constexpr char kSerialNumberTag[] = "Serial number ";
constexpr long kSerialNumberTagLength = sizeof(kSerialNumberTag) - 1;
constexpr long kSerialNumberLength = 6;

}  // namespace

bool CControllerNW::RefreshControllerList() {
  try {
    Log(INFO, "Refreshing Controller List");
    RemoveAllControllers();
    ethernetRefreshesLeft = 2;
    serialRefreshesLeft = 2;
    const bool serial = SendRefreshMessage(CMS_COMMSTYPE_SERIAL);
    const bool ethernet = SendRefreshMessage(CMS_COMMSTYPE_ETHERNET);
    return serial && ethernet;
  } catch (...) {
    Log(ERROR, "CControllerNW::RefreshControllerList - Error Detected");
    return false;
  }
}

bool CControllerNW::RemoveAllControllers() {
  try {
    KillTimer(serialCommsTimerId);
    for (auto& probe : serialProbeList) probe->DisconnectFromController();
    for (auto& record : controllerList) record->DisconnectFromController();
    controllerList.clear();
    serialProbeList.clear();
    return true;
  } catch (...) {
    Log(ERROR, "CControllerNW::RemoveAllControllers - Error Detected");
    return false;
  }
}

bool CControllerNW::SendRefreshMessage(int32_t commsType) {
  try {
    switch (commsType) {
      case CMS_COMMSTYPE_NONE:
        Log(ERROR, "CControllerNW::SendRefreshMessage - No Comms Type Requested");
        return false;
      case CMS_COMMSTYPE_ETHERNET:
        return SendEthernetRefresh();
      case CMS_COMMSTYPE_SERIAL:
        return SendSerialRefresh();
      default:
        Log(ERROR, "CControllerNW::SendRefreshMessage - Invalid Comms Type");
        return false;
    }
  } catch (...) {
    Log(ERROR, "CControllerNW::SendRefreshMessage - Error Detected");
    return false;
  }
}

bool CControllerNW::SendEthernetRefresh() {
  --ethernetRefreshesLeft;
  Log(INFO, "Refreshing CMS_COMMSTYPE_ETHERNET");
  for (int i = 0; i < controlSocketCount; ++i) {
    // Restarted for every socket: the repeat is timed from the last one.
    settimer(kRefreshSocketInterval, refreshSocketTimerId);
    CAAsyncSocket* socket = controlSockets[i].get();
    const int sent = socket ? platform::SendBroadcastFrom(socket->Handle(), kDiscoveryRequest,
                                                          kDiscoveryRequestLength, kDiscoveryPort,
                                                          socket->getAddress())
                            : -1;
    if (sent == platform::kSocketError || sent != kDiscoveryRequestLength) {
      const int err = socket ? errno : EBADF;
      Logf(ERROR, "CControllerNW::SendRefreshMessage - %i", err);
      return false;
    }
  }
  return true;
}

bool CControllerNW::SendSerialRefresh() {
  --serialRefreshesLeft;
  Log(INFO, "Refreshing CMS_COMMSTYPE_SERIAL");
  for (int n = kFirstComPort; n <= kLastComPort; ++n) {
    const std::string port = StrPrintf("COM%i", n);
    if (FindFromCommsPort(port) || ProbeHoldsPort(port)) continue;
    // The platform port is opened raw at 115200 8N1 and never waits on a
    // read, which is what serialTimeouts asks for.
    const int handle = platform::OpenComPort(port);
    if (handle == platform::kInvalidHandle) {
      const int err = errno;
      Logf(WARNING, "CControllerNW::SendRefreshMessage - CreateFile Error - %i on %s", err,
           port.c_str());
      continue;
    }
    Log(INFO, "Refreshing - " + port);
    if (!platform::WriteComPort(handle, "ES\r\n", 4)) {
      const int err = errno;
      Logf(ERROR, "CControllerNW::SendRefreshMessage - WriteFile Error - %i on %s", err,
           port.c_str());
    }
    CController probe;
    probe.setSerialHandle(handle);
    probe.setCommsPort(port);
    probe.setSerialPolls(kSerialPolls);
    probe.setControllerState(1);
    probe.setControllerType(CMS_COMMSTYPE_SERIAL);
    probe.setReceived("");
    auto stored = std::make_unique<CController>();
    *stored = probe;
    serialProbeList.push_back(std::move(stored));
  }
  if (!serialProbeList.empty()) settimer(kSerialPollInterval, serialCommsTimerId);
  return true;
}

void CControllerNW::OnSocketReceive(std::string& message, std::string& /*senderAddress*/,
                                    uint32_t& /*senderPort*/, std::string& socketAddress) {
  try {
    Log(DEBUG, "Comms Host Control Port Message - " + message);
    CController reply;
    reply.initialise(message);
    // A reply that did not split into its fields names no controller: it
    // is logged by initialise and not listed.
    if (reply.getSerialNumber().empty()) return;
    reply.setControllerType(CMS_COMMSTYPE_ETHERNET);
    reply.setProtocol("UDP");
    reply.setHostAddress(socketAddress);

    CController* listed = FindFromSerial(reply.getSerialNumber());
    if (!listed) {
      auto stored = std::make_unique<CController>();
      *stored = reply;
      controllerList.push_back(std::move(stored));
      Logf(INFO, "%7s - Added Controller Details - %s - %s - %s", reply.getSerialNumber().c_str(),
           DottedAddress(reply.getIPAddress()).c_str(), reply.getModel().c_str(),
           reply.getDiscoveryDetail().c_str());
    } else if (listed->getControllerType() != CMS_COMMSTYPE_ETHERNET) {
      Log(ERROR,
          "CControllerNW::OnSocketReceive - Attempt to Change Serial Controller to Ethernet");
    } else {
      listed->setIPAddress(reply.getIPAddress());
      listed->setModel(reply.getModel());
      listed->setDiscoveryDetail(reply.getDiscoveryDetail());
      Logf(INFO, "%7s - Changed Controller Details - %s - %s - %s",
           listed->getSerialNumber().c_str(), DottedAddress(listed->getIPAddress()).c_str(),
           listed->getModel().c_str(), listed->getDiscoveryDetail().c_str());
    }
  } catch (...) {
    Log(ERROR, "Error in - OnSocketReceive");
  }
}

void CControllerNW::ProcessTimer(uint32_t id, uint32_t time) {
  try {
    if (id == serialCommsTimerId) {
      serialCommsTimerId = 0;
      ProcessSerialCommsTimer(id, time);
    } else if (id == refreshSocketTimerId) {
      refreshSocketTimerId = 0;
      ProcessRefreshSocketTimer(id, time);
    }
  } catch (...) {
    Log(ERROR, "Error in CControllerNW::ProcessTimer()");
  }
}

void CControllerNW::ProcessRefreshSocketTimer(uint32_t /*id*/, uint32_t /*time*/) {
  try {
    refreshSocketTimerId = 0;
    if (ethernetRefreshesLeft > 0 && !SendRefreshMessage(CMS_COMMSTYPE_ETHERNET))
      Log(ERROR, "CControllerNW::ProcessRefreshSocketTimer - Failed Refresh");
  } catch (...) {
    Log(ERROR, "Error in CControllerNW::ProcessRefreshSocketTimer()");
  }
}

void CControllerNW::ProcessSerialCommsTimer(uint32_t /*id*/, uint32_t /*time*/) {
  try {
    serialCommsTimerId = 0;
    size_t i = 0;
    while (i < serialProbeList.size()) {
      if (PollProbe(i)) continue;  // the probe left: the next one stands at i
      CController& probe = *serialProbeList[i];
      probe.decrementSerialPolls();
      if (probe.getSerialPolls() > 0) {
        ++i;
        continue;
      }
      const std::string port = probe.getCommsPort();
      Logf(WARNING, "Removing Com Port from Refresh - %s", port.c_str());
      const int handle = probe.getSerialHandle();
      if (handle != kInvalidSerialHandle) {
        if (!platform::CloseComPort(handle)) {
          const int err = errno;
          Logf(ERROR, "CloseHandle Error - %i on %s", err, port.c_str());
        }
        probe.setSerialHandle(kInvalidSerialHandle);
      }
      serialProbeList.erase(serialProbeList.begin() + static_cast<long>(i));
      if (serialProbeList.empty() && serialRefreshesLeft > 0) {
        if (!SendRefreshMessage(CMS_COMMSTYPE_SERIAL))
          Log(ERROR, "CControllerNW::ProcessSerialCommsTimer - failed refresh");
        KillTimer(serialCommsTimerId);
        i = 0;  // the new probes get their first read in this tick
      }
    }
    // Nothing left to probe: an idle program must not wake every 50 ms.
    if (!serialProbeList.empty()) settimer(kSerialPollInterval, serialCommsTimerId);
  } catch (...) {
    Log(ERROR, "Error in CControllerNW::ProcessSerialCommsTimer()");
  }
}

bool CControllerNW::PollProbe(size_t index) {
  CController& probe = *serialProbeList[index];
  const std::string port = probe.getCommsPort();
  char buffer[kSerialReadSize];
  const int n = platform::ReadComPort(probe.getSerialHandle(), buffer, kSerialReadSize);
  if (n < 0) {
    const int err = errno;
    Logf(ERROR, "ReadFile Error - %i on %s", err, port.c_str());
    return false;
  }
  if (n == 0) return false;
  probe.appendReceived(std::string(buffer, static_cast<size_t>(n)));
  std::string received = probe.getReceived();
  if (received.size() > kMaxProbeBuffer) {
    received.erase(0, received.size() - kMaxProbeBuffer);
    probe.setReceived(received);
  }
  Logf(INFO, "Com Buffer of Com Port - %s = %s", port.c_str(), received.c_str());

  const size_t prompt = received.find('>');
  if (prompt == std::string::npos) return false;
  const long p = static_cast<long>(prompt);

  switch (probe.getControllerState()) {
    case 1: {
      const size_t tag = received.find(kSerialNumberTag);
      if (tag == std::string::npos) return false;
      const long s = static_cast<long>(tag);
      if (!(s + kSerialNumberTagLength < p - kSerialNumberLength)) return false;
      probe.setSerialNumber(received.substr(static_cast<size_t>(s + kSerialNumberTagLength),
                                            static_cast<size_t>(kSerialNumberLength)));
      if (!platform::WriteComPort(probe.getSerialHandle(), "VR\r\n", 4)) {
        const int err = errno;
        Logf(ERROR, "WriteFile Error - %i on %s", err, port.c_str());
      }
      probe.setControllerState(2);
      probe.setReceived("");
      return false;
    }
    case 2: {
      probe.SetModelAndAddressRange(received, static_cast<int32_t>(p));
      auto stored = std::make_unique<CController>();
      *stored = probe;
      // The range is not part of a record's copy; keep the one just chosen.
      stored->SetAddressRange(probe.getAddressRangeLow(), probe.getAddressRangeHigh());
      CController& listed = *stored;
      controllerList.push_back(std::move(stored));
      Logf(INFO, "%7s - Added Controller Details - %s - %s", listed.getSerialNumber().c_str(),
           listed.getModel().c_str(), listed.getCommsPort().c_str());
      // The port's handle now belongs to the listed record.
      serialProbeList.erase(serialProbeList.begin() + static_cast<long>(index));
      listed.setControllerState(4);
      return true;
    }
    default:
      return false;
  }
}

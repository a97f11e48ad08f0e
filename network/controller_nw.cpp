// SPDX-License-Identifier: Apache-2.0
// Bring-up and teardown: control sockets, serial set-up, destruction.
#include "network/controller_nw.h"

#include <cerrno>
#include <cstring>

#include "platform/broadcast.h"
#include "platform/event_loop.h"
#include "platform/ipv4_text.h"
#include "platform/local_addresses.h"
#include "platform/message_box.h"
#include "platform/serial_port.h"
#include "support/format.h"

namespace {

// A failure raised inside an operation, logged where the operation ends.
struct Failure {
  std::string text;
  std::string reason;  // for the user: what failed, in words
  bool whole = false;  // the reason names the address itself
};

std::string Reason(const std::string& step, int err) { return step + ": " + std::strerror(err); }

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

}  // namespace

CControllerNW::CControllerNW() {
  // Sockets report through the event loop; without one they cannot work.
  if (!platform::HasLoop()) {
    platform::ShowMessageBox("Failed to Initialise Sockets");
    throw NetworkError("ERROR - CControllerNW::CControllerNW - Failed to Initialise Sockets");
  }
  controllerList.clear();
  serialProbeList.clear();
  for (auto& slot : controlSockets) slot.reset();
  serialTimeouts = {kMaxDword, 0, 0, 0, 0};
  controlSocketCount = 0;
  ethernetRefreshesLeft = 0;
  serialRefreshesLeft = 0;
  refreshSocketTimerId = 0;
  serialCommsTimerId = 0;

  if (!SetUpEthernet()) platform::ShowMessageBox("Unable to Set Up Ethernet Communications");
  if (!SetUpSerial()) platform::ShowMessageBox("Unable to Set Up Serial Communications");
}

CControllerNW::~CControllerNW() {
  DestroyAllSockets();
  // Listed records and probes still own their open COM ports; nothing else
  // will close them once the records are gone.
  for (auto* list : {&controllerList, &serialProbeList}) {
    for (auto& record : *list) {
      if (record && record->getSerialHandle() != kInvalidSerialHandle) {
        platform::CloseComPort(record->getSerialHandle());
        record->setSerialHandle(kInvalidSerialHandle);
      }
    }
  }
  serialIndex.clear();
  controllerList.clear();
  serialProbeList.clear();
}

bool CControllerNW::SetUpEthernet() {
  try {
    Log(INFO, "Setting Up Ethernet Communications");
    DestroyAllSockets();
    netmasks.clear();
    const std::vector<std::string> addresses = platform::LocalIPv4Addresses();
    controlSocketCount = 0;
    ethernetSetUpFailure = addresses.empty() ? "no usable local IPv4 address" : "";
    for (size_t i = 0; i < addresses.size() && i < static_cast<size_t>(kMaxControlSockets); ++i) {
      localAddresses[i] = addresses[i];
      const unsigned number = static_cast<unsigned>(i + 1);
      if (!ConfigureUDPSocket(controlSockets[i], kControlPort, localAddresses[i])) {
        Logf(ERROR, "Unable to create Ethernet socket [%u] for %s", number,
             localAddresses[i].c_str());
        ethernetSetUpFailure = socketSetUpFailureNamesAddress
                                   ? socketSetUpFailure
                                   : localAddresses[i] + ": " + socketSetUpFailure;
        return false;
      }
      Logf(INFO, "Ethernet socket [%u] successfully created for %s", number,
           localAddresses[i].c_str());
      ++controlSocketCount;
    }
    return true;
  } catch (const Failure& failure) {
    Log(ERROR, failure.text);
  } catch (...) {
  }
  Log(ERROR, "CControllerNW::SetUpEthernet - Error Detected");
  if (ethernetSetUpFailure.empty()) ethernetSetUpFailure = "Ethernet set-up failed";
  return false;
}

bool CControllerNW::ConfigureUDPSocket(std::unique_ptr<CAAsyncSocket>& slot, uint32_t port,
                                       const std::string& localAddress) {
  socketSetUpFailure.clear();
  socketSetUpFailureNamesAddress = false;
  try {
    slot = std::make_unique<CAAsyncSocket>();
    Log(DEBUG, "Attempting to set up UDP Socket");
    slot->registerReceiver(this);
    slot->setProtocol(AAS_PROTOCOL_UDP);
    // Each step names its failure twice: the log's text and, for the user,
    // what could not be done.
    int err = 0;
    if (!slot->Socket(platform::kDatagramSocket, platform::kSocketRead | platform::kSocketClose)) {
      err = platform::CAsyncSocket::GetLastError();
      throw Failure{StrPrintf("Socket Error - %i", err), Reason("cannot create a UDP socket", err)};
    }
    // No SO_REUSEADDR: with it a second program, or another user, could bind
    // the same port and take the replies meant for this one.
    if (!slot->Bind(port, localAddress)) {
      err = platform::CAsyncSocket::GetLastError();
      if (err == EADDRINUSE)
        throw Failure{
            StrPrintf("Bind Error - %i", err),
            StrPrintf("another program uses UDP port %u on %s", port, localAddress.c_str()), true};
      throw Failure{StrPrintf("Bind Error - %i", err),
                    Reason(StrPrintf("cannot bind UDP port %u", port), err)};
    }
    slot->setAddress(localAddress);
    if (slot->SetOption(platform::SocketOption::kBroadcast, 1) == platform::kSocketError) {
      err = platform::CAsyncSocket::GetLastError();
      throw Failure{StrPrintf("SetSockOpt SO_BROADCAST Error - %i", err),
                    Reason("cannot set SO_BROADCAST", err)};
    }
    // Thousands of controllers answer one broadcast at once; the default
    // buffer holds a few hundred replies.
    platform::SetReplyReceiveOptions(slot->Handle(), kControlReceiveBuffer, receiveBufferCap);
    Log(DEBUG, "UDP Socket Set Up");
    slot->setState(AAS_STATE_ACTIVE);
    return true;
  } catch (const Failure& failure) {
    Log(ERROR, failure.text);
    socketSetUpFailure = failure.reason;
    socketSetUpFailureNamesAddress = failure.whole;
  } catch (...) {
  }
  if (socketSetUpFailure.empty()) socketSetUpFailure = "cannot set up the control socket";
  Log(ERROR, "Error in - ConfigureUDPSocket");
  Log(INFO, "Destroying Old Socket");
  if (slot) slot->unregisterReceiver(this);
  slot.reset();
  return false;
}

bool CControllerNW::SetUpSerial() {
  try {
    // Ports are opened by the serial scan, not here.
    Log(INFO, "Setting Up Serial Communications");
    return true;
  } catch (...) {
    Log(ERROR, "Error in - SetUpSerial");
    return false;
  }
}

void CControllerNW::DestroyAllSockets() {
  for (auto& slot : controlSockets) {
    if (!slot) continue;
    slot->unregisterReceiver(this);
    slot.reset();
  }
  controlDrops.fill(0);
  controlSocketCount = 0;
}

const CAAsyncSocket* CControllerNW::getControlSocket(int slot) const {
  if (slot < 0 || slot >= kMaxControlSockets) return nullptr;
  return controlSockets[slot].get();
}

std::string CControllerNW::getLocalAddress(int slot) const {
  if (slot < 0 || slot >= kMaxControlSockets) return {};
  return localAddresses[slot];
}

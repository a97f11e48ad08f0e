// SPDX-License-Identifier: Apache-2.0

#include <vector>

#include "controller/controller.h"
#include "controller/controller_internal.h"
#include "platform/ipv4_text.h"
#include "platform/serial_port.h"
#include "support/app.h"
#include "support/format.h"

using controller_detail::TextFailure;

namespace {

// How long a shut-down TCP socket may take to close before ProcessSocketClosureTimer destroys it.
constexpr uint32_t kSocketClosureWaitMs = 5000;
const char kBroadcastAddress[] = "255.255.255.255";

int LastSocketError() { return platform::CAsyncSocket::GetLastError(); }

void SetOption(CAAsyncSocket& socket, platform::SocketOption option, int value,
               const char* failureFormat) {
  if (socket.SetOption(option, value) == platform::kSocketError)
    throw TextFailure(StrPrintf(failureFormat, LastSocketError()));
}

// No lingering on close: pending data is dropped instead of holding the
// handle open.
void SetNoLinger(CAAsyncSocket& socket) {
  if (socket.SetOption(platform::SocketOption::kNoLinger, 1) == platform::kSocketError)
    throw TextFailure(StrPrintf("SetSockOpt SO_DONTLINGER Error - %i", LastSocketError()));
}

// Would-block is accepted because the socket is non-blocking; any other error throws, so a caller
// marks the socket as closing only after a shutdown that was taken.
void ShutdownBoth(CAAsyncSocket& socket) {
  if (socket.ShutdownBoth() == platform::kSocketError) {
    int err = LastSocketError();
    if (!platform::IsWouldBlock(err)) throw TextFailure(StrPrintf("Connect Error - %i", err));
  }
}

}  // namespace

namespace controller_detail {

const std::string& HeldDottedAddress(uint32_t networkOrder) {
  // One slot per low ten bits of the address: a fleet's controllers, served
  // in turn, each find their own text instead of evicting one another's.
  struct Held {
    uint32_t address = 0;
    std::string text;
  };
  static std::vector<Held> held(1024);
  Held& slot = held[platform::NetworkToHost(networkOrder) & 1023u];
  if (slot.text.empty() || slot.address != networkOrder) {
    slot.text = platform::DottedAddress(networkOrder);
    slot.address = networkOrder;
  }
  return slot.text;
}

}  // namespace controller_detail

namespace {

// Returned by reference, as HeldDottedAddress does, so choosing between the two for a send copies
// no string.
const std::string& BroadcastText() {
  static const std::string text = kBroadcastAddress;
  return text;
}

}  // namespace

using controller_detail::DottedAddress;

// True means the socket is usable or its TCP connect has been started, not that the controller has
// accepted. False covers a failure and also an old TCP socket that is still closing; in that
// second case a later call can succeed. Every protocol value other than TCP takes the UDP path,
// bound to hostAddress.
bool CController::CheckSocketConnected() {
  try {
    if (protocol == AAS_PROTOCOL_TCP) {
      if (!ConfigureTCPSocket(dataSocket, true))
        throw TextFailure("CController::CheckSocketConnected - Failed to Set Data Socket to TCP");
    } else {
      if (!ConfigureUDPSocket(dataSocket, hostAddress, true))
        throw TextFailure("CController::CheckSocketConnected - Failed to Set Data Socket to UDP");
    }
    return true;
  } catch (const TextFailure& failure) {
    Log(ERROR, failure.what());
    Log(ERROR, "CController::CheckSocketConnected - Error Detected");
    return false;
  } catch (...) {
    Log(ERROR, "CController::CheckSocketConnected - Error Detected");
    throw;
  }
}

// A TCP socket in the slot when a configure wants another socket: shut a
// live one down and wait, or say it may be replaced.
bool CController::RetireTcpSocket(CAAsyncSocket& socket, const char* awaitingClosureLine) {
  // True means the caller may replace the socket now, false that it must wait. The first call on
  // an active socket shuts it down and starts the 5000 ms timer; calls during the wait only log
  // and do not restart the timer.
  switch (socket.getState()) {
    case AAS_STATE_ACTIVE:
      ShutdownBoth(socket);
      socket.setState(AAS_STATE_CLOSE_REQUESTED);
      settimer(kSocketClosureWaitMs, socketClosureTimerId);
      Log(INFO, awaitingClosureLine);
      return false;
    case AAS_STATE_CLOSE_REQUESTED:
      Log(INFO, "Close Already Requested on This Socket - Awaiting Closure");
      return false;
    // Logged as unexpected but handled like a closed socket, since there is no connection to wait
    // for.
    case AAS_STATE_NOTINIT:
      Log(ERROR, "Socket Should Not Be In AAS_STATE_NOTINIT State");
      [[fallthrough]];
    case AAS_STATE_CLOSED:
      // The timer acts on whatever dataSocket holds when it fires, so it must not outlive the
      // socket it was started for.
      KillTimer(socketClosureTimerId);
      return true;
    default:
      throw TextFailure(StrPrintf("Socket With State Value - %i", socket.getState()));
  }
}

// Replacement step of both configures: false when not allowed here.
bool CController::ReplaceSocket(std::unique_ptr<CAAsyncSocket>& slot, bool allowReplace) {
  if (!allowReplace) {
    Log(INFO, "Not Allowed To Delete Socket From Here");
    return false;
  }
  slot = std::make_unique<CAAsyncSocket>();
  Log(INFO, "Old Socket Destroyed New instance of Socket Created");
  return true;
}

// Failure ending of both configures; the caller has logged the text.
bool CController::ConfigureFailed(std::unique_ptr<CAAsyncSocket>& slot, bool allowReplace,
                                  const char* errorLine) {
  Log(ERROR, errorLine);
  // Without permission to replace, the socket stays in the slot even though its setup failed, and
  // the caller still gets false.
  if (allowReplace) {
    if (slot) {
      Log(INFO, "Destroying Old Socket");
      // The closure timer watches the socket in this slot, or none.
      if (&slot == &dataSocket) KillTimer(socketClosureTimerId);
      slot.reset();
    }
  } else {
    Log(INFO, "Not Allowed To Delete Socket From Here");
  }
  return false;
}

namespace {

// Only TextFailure carries a text written for the log. Other exceptions, such as a failed
// allocation, are covered by the general error line the caller logs next.
void LogFailureText(CController& record, const std::exception& failure) {
  if (dynamic_cast<const TextFailure*>(&failure)) record.Log(ERROR, failure.what());
}

}  // namespace

bool CController::ConfigureTCPSocket(std::unique_ptr<CAAsyncSocket>& slot, bool allowReplace) {
  try {
    if (!slot) slot = std::make_unique<CAAsyncSocket>();
    bool replace = false;
    switch (slot->getProtocol()) {
      case AAS_PROTOCOL_NOTINIT:
        break;
      case AAS_PROTOCOL_UDP:
        KillTimer(socketClosureTimerId);
        replace = true;
        break;
      case AAS_PROTOCOL_TCP:
        if (slot->getState() == AAS_STATE_ACTIVE &&
            slot->getAddress() == DottedAddress(ipAddress) &&
            slot->getPort() == kControllerDataPort) {
          Log(INFO, "ConfigureTCPSocket - Reusing Socket - Already Set up as TCP");
          return true;
        }
        // Connected to an address the controller no longer has, or closing.
        if (!RetireTcpSocket(*slot,
                             "TCP Configure Requested on Active TCP Socket - Awaiting Closure"))
          return false;
        replace = true;
        break;
      default:
        throw TextFailure(StrPrintf("Error Unknown Protocol Setting - %i", slot->getProtocol()));
    }
    if (replace && !ReplaceSocket(slot, allowReplace)) return false;

    Log(DEBUG, "Attempting to set up TCP Socket");
    tcpRx.clear();
    slot->registerReceiver(this);
    slot->setProtocol(AAS_PROTOCOL_TCP);
    if (!slot->Socket(platform::kStreamSocket,
                      platform::kSocketRead | platform::kSocketConnect | platform::kSocketClose))
      throw TextFailure(StrPrintf("Socket Error - %i", LastSocketError()));
    SetOption(*slot, platform::SocketOption::kReuseAddress, 1,
              "SetSockOpt SO_REUSEADDR Error - %i");
    SetOption(*slot, platform::SocketOption::kNoDelay, 1, "SetSockOpt TCP_NODELAY Error - %i");
    SetOption(*slot, platform::SocketOption::kKeepAlive, 0, "SetSockOpt SO_KEEPALIVE Error - %i");
    SetNoLinger(*slot);
    std::string address = DottedAddress(ipAddress);
    slot->setAddress(address);
    slot->setPort(kControllerDataPort);
    if (!slot->Connect(address, kControllerDataPort)) {
      int err = LastSocketError();
      if (!platform::IsWouldBlock(err)) throw TextFailure(StrPrintf("Connect Error - %i", err));
    }
    Log(DEBUG, "TCP Socket Set Up");
    return true;
  } catch (const std::exception& failure) {
    LogFailureText(*this, failure);
  } catch (...) {
  }
  return ConfigureFailed(slot, allowReplace, "Error in - ConfigureTCPSocket");
}

bool CController::ConfigureUDPSocket(std::unique_ptr<CAAsyncSocket>& slot,
                                     const std::string& localAddress, bool allowReplace) {
  try {
    if (!slot) slot = std::make_unique<CAAsyncSocket>();
    bool replace = false;
    switch (slot->getProtocol()) {
      case AAS_PROTOCOL_NOTINIT:
        break;
      case AAS_PROTOCOL_UDP:
        Log(INFO, "ConfigureUDPSocket - Reusing Socket - Already Set up as UDP");
        return true;
      case AAS_PROTOCOL_TCP:
        if (!RetireTcpSocket(*slot,
                             "UDP Configure Requested on Active TCP Socket - Awaiting Closure"))
          return false;
        replace = true;
        break;
      default:
        throw TextFailure(StrPrintf("Error Unknown Protocol Setting - %i", slot->getProtocol()));
    }
    if (replace && !ReplaceSocket(slot, allowReplace)) return false;

    Log(DEBUG, "Attempting to set up UDP Socket");
    slot->registerReceiver(this);
    slot->setProtocol(AAS_PROTOCOL_UDP);
    if (!slot->Socket(platform::kDatagramSocket, platform::kSocketRead | platform::kSocketClose))
      throw TextFailure(StrPrintf("Socket Error - %i", LastSocketError()));
    // No SO_REUSEADDR: bound to any free port, the socket needs none, and
    // with it another socket could share the port and take this
    // controller's replies.
    if (!slot->Bind(0, localAddress))
      throw TextFailure(StrPrintf("Bind Error - %i", LastSocketError()));
    SetOption(*slot, platform::SocketOption::kBroadcast, 1, "SetSockOpt SO_BROADCAST Error - %i");
    Log(DEBUG, "UDP Socket Set Up");
    slot->setState(AAS_STATE_ACTIVE);
    return true;
  } catch (const std::exception& failure) {
    LogFailureText(*this, failure);
  } catch (...) {
  }
  return ConfigureFailed(slot, allowReplace, "Error in - ConfigureUDPSocket");
}

// True means the socket is destroyed or its closure is under way, so the slot may still be filled
// afterwards. False means an empty slot (not logged), a removal that allowDelete forbids, or an
// error.
bool CController::CloseOrRemoveSocket(std::unique_ptr<CAAsyncSocket>& slot,
                                      uint32_t& closureTimerId, bool allowDelete) {
  try {
    if (!slot) return false;
    if (slot->getProtocol() != AAS_PROTOCOL_TCP) {
      KillTimer(closureTimerId);
      // Marked closed before the permission check, so a socket that may not be deleted here stays
      // in the slot as closed.
      slot->setState(AAS_STATE_CLOSED);
      if (!allowDelete) {
        Log(INFO, "Not Allowed To Delete Socket From Here");
        return false;
      }
      slot.reset();
      Log(INFO, "CloseOrRemoveSocket - Socket Destroyed");
      return true;
    }
    switch (slot->getState()) {
      case AAS_STATE_NOTINIT:
      case AAS_STATE_CLOSED:
        if (!allowDelete) {
          Log(INFO, "Not Allowed To Delete Socket From Here");
          return false;
        }
        // Left running, the timer would destroy whatever socket the slot
        // holds when it expires.
        KillTimer(closureTimerId);
        slot.reset();
        Log(INFO, "CloseOrRemoveSocket - Socket Destroyed");
        return true;
      case AAS_STATE_ACTIVE:
        // Started before the shutdown: if the shutdown throws, the timer is still running and the
        // socket is removed when it expires.
        settimer(kSocketClosureWaitMs, closureTimerId);
        ShutdownBoth(*slot);
        slot->setState(AAS_STATE_CLOSE_REQUESTED);
        Log(INFO, "CloseOrRemoveSocket - Socket Close Requested");
        return true;
      case AAS_STATE_CLOSE_REQUESTED:
        Log(INFO, "CloseOrRemoveSocket - Socket Close Already Requested");
        return true;
      default:
        throw TextFailure(StrPrintf("Error Socket With Invalid State - %i", slot->getState()));
    }
  } catch (const std::exception& failure) {
    if (dynamic_cast<const TextFailure*>(&failure)) Log(ERROR, failure.what());
  } catch (...) {
  }
  Log(ERROR, "Error in - CController::CloseOrRemoveSocket");
  return false;
}

// Ends the exchange and releases the channel. The result is true even when closing the port failed
// or a TCP socket is still winding down; only an exception gives false. Of the exchange's states
// only mainState is reset here.
bool CController::DisconnectFromController() {
  try {
    // Stopped first, so no reply time-out can trigger a resend on a channel that is being closed.
    KillTimer(msgTimerId);
    mainState = MSM_MAINSTATE_IDLE;
    if (commsType == CMS_COMMSTYPE_SERIAL) {
      if (serialHandle != kInvalidSerialHandle) {
        // Reading a closed handle could read from whatever reuses its number.
        StopSerialInput();
        if (!platform::CloseComPort(serialHandle)) {
          // errno is saved before logging, which may overwrite it.
          int err = errno;
          Logf(ERROR, "CControllerNW::DisconnectFromController() - Error - %i on %s", err,
               commsPort.c_str());
        }
        // Dropped even after a failed close, so a second disconnect does not close the same number
        // again when something else may own it.
        serialHandle = kInvalidSerialHandle;
        controllerState = 3;
      }
    } else if (commsType == CMS_COMMSTYPE_ETHERNET) {
      CloseOrRemoveSocket(dataSocket, socketClosureTimerId, true);
    }
    return true;
  } catch (...) {
    Log(ERROR, "CControllerNW::DisconnectFromController() - Error Detected");
    return false;
  }
}

void CController::ProcessSocketClosureTimer(uint32_t id, uint32_t) {
  try {
    if (id != socketClosureTimerId) {
      Logf(ERROR, "CControllerNW::ProcessSocketClosureTimer() Fired For Unknown Timer - %u", id);
      return;
    }
    Logf(INFO, "CController::ProcessSocketClosureTimer() Closing Data Socket After Timer - %u", id);
    // Cleared before the socket is touched, so a repeated firing with the old id is reported as
    // unknown and cannot destroy a newer socket.
    socketClosureTimerId = 0;
    if (dataSocket) {
      dataSocket->unregisterReceiver(this);
      dataSocket.reset();
    } else {
      Log(ERROR, "CController::ProcessSocketClosureTimer() Fired For NULL Socket");
    }
  } catch (...) {
    Log(ERROR, "CControllerNW::ProcessSocketClosureTimer() - Error Detected");
  }
}

void CController::TieDataSocket() {
  if (!dataSocket || dataSocket->getProtocol() != AAS_PROTOCOL_UDP || broadcast ||
      commsType != CMS_COMMSTYPE_ETHERNET)
    return;
  // Untied, it still works: only slower, and the source check alone
  // keeps others' datagrams out.
  if (!dataSocket->Connect(controller_detail::HeldDottedAddress(ipAddress), kControllerDataPort))
    Logf(DEBUG, "Data Socket Not Tied to the Controller - %i", LastSocketError());
}

void CController::UntieDataSocket() {
  if (dataSocket && dataSocket->DatagramConnected() && !dataSocket->DisconnectDatagram())
    Logf(DEBUG, "Data Socket Not Untied From the Controller - %i", LastSocketError());
}

bool CController::SendControllerDataMessage(const std::string& message, uint32_t timeout,
                                            int32_t retries, bool broadcastMessage) {
  // The timer of the message answered (a batch's, say) runs on until this
  // one is sent, then is moved on to it (RestartTimer); stopped if it fails.
  try {
    if (timeout == 0) KillTimer(msgTimerId);
    switch (commsType) {
      case CMS_COMMSTYPE_NONE:
        KillTimer(msgTimerId);
        Log(ERROR, "Error - No Comms Type Set Up");
        return false;
      case CMS_COMMSTYPE_SERIAL:
        // The message may be lastSentMessage itself (a resend); assigning a
        // string to itself keeps it.
        lastSentMessage = message;
        broadcast = broadcastMessage;
        if (!platform::WriteComPort(serialHandle, lastSentMessage.data(),
                                    static_cast<int>(lastSentMessage.size()))) {
          int err = errno;
          NoteSerialFailure(err);
          throw TextFailure(StrPrintf("WriteFile Error - %i on %s", err, commsPort.c_str()));
        }
        // The reply is collected from here on.
        rxBuffer.clear();
        rxBufferCut = false;
        break;
      case CMS_COMMSTYPE_ETHERNET: {
        // Tied only for the batches and their resends.
        if (mainState != MSM_MAINSTATE_LOAD_APP_DATA) UntieDataSocket();
        lastSentMessage = message;
        broadcast = broadcastMessage;
        if (!dataSocket ||
            dataSocket->SendTo(lastSentMessage.data(), static_cast<int>(lastSentMessage.size()),
                               kControllerDataPort,
                               broadcastMessage ? BroadcastText()
                                                : controller_detail::HeldDottedAddress(ipAddress),
                               0) == platform::kSocketError) {
          int err = dataSocket ? LastSocketError() : EBADF;
          throw TextFailure(StrPrintf("Error SendControllerDataMessage - %i", err));
        }
        // As on a COM port: what came after the last prompt answers nothing.
        tcpRx.clear();
        break;
      }
      default:
        KillTimer(msgTimerId);
        Log(ERROR, "Error - Invalid Comms Type");
        return false;
    }
    CBrixmondApp::Log(INFO, "Sent Message - ", lastSentMessage);
    if (cmdMsgState != CMD_MSGSTATE_SENT_WITH_TIMEOUT) cmdMsgState = CMD_MSGSTATE_SENT;
    if (timeout != 0) {
      RestartTimer(timeout, msgTimerId);
      retriesLeft = retries;
      cmdMsgState = CMD_MSGSTATE_SENT_WITH_TIMEOUT;
      sendTimeout = timeout;
    }
    if (mainState == MSM_MAINSTATE_SEND_CMD_DATA) userCmdMsgState = cmdMsgState;
    return true;
  } catch (const std::exception& failure) {
    KillTimer(msgTimerId);
    if (dynamic_cast<const TextFailure*>(&failure)) Log(ERROR, failure.what());
  } catch (...) {
    KillTimer(msgTimerId);
  }
  Log(ERROR, "Error in - SendControllerDataMessage");
  return false;
}

void CController::NoteSerialFailure(int error) {
  if (portVanished || commsType != CMS_COMMSTYPE_SERIAL) return;
  const std::string path = platform::ComDevicePath(commsPort);
  const bool gone = platform::ComDeviceGone(path);
  if (!gone && error != EIO && error != ENXIO && error != ENODEV) return;
  portVanished = true;
  vanishedReason = "the serial port " + (path.empty() ? commsPort : path) + " disappeared";
  Log(ERROR, vanishedReason);
  // Ended from the loop, not from inside the send or read that found it.
  if (upgradeInProgress) settimer(0, vanishTimerId);
}

void CController::EndForVanishedPort() {
  if (!upgradeInProgress || !portVanished) return;
  KillTimer(msgTimerId);
  UpgradeFailed("Moving Into Idle Mode State");
}

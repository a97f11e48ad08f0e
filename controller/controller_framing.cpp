// SPDX-License-Identifier: Apache-2.0

#include <algorithm>
#include <cerrno>
#include <utility>

#include "controller/controller.h"
#include "controller/controller_internal.h"
#include "platform/event_loop.h"
#include "platform/ipv4_text.h"
#include "platform/serial_port.h"
#include "support/app.h"
#include "support/format.h"

bool CController::skipEmptyReply = false;

namespace {

constexpr uint32_t kSerialPollMs = 50;
constexpr int kSerialReadMax = 200;
// A line that never sends a prompt must not grow the buffer (and the log
// line that shows it) without bound.
constexpr size_t kSerialBufferMax = 8192;

}  // namespace

void CController::OnSocketReceive(std::string& message, std::string& senderAddress,
                                  uint32_t& senderPort, std::string&) {
  try {
    CBrixmondApp::Log(DEBUG, "Comms Host Data Port Message - ", message);
    // While the address is held nothing from elsewhere is taken, not even
    // an answer to a broadcast, and it ends the sequence.
    if (held && dataSocket && dataSocket->getProtocol() == AAS_PROTOCOL_UDP) {
      uint32_t source = 0;
      if (!platform::ParseDottedIPv4(senderAddress, source)) source = 0;
      if (!HeldAccepts(source, source)) {
        Logf(ERROR, "Message From Unexpected Sender Dropped - %s:%u", senderAddress.c_str(),
             senderPort);
        const StatusMark before = Mark();
        NoteHoldBreach(source, source);
        NoteChange(before);
        return;
      }
    }
    // A datagram answering a message sent to the controller itself must come
    // from the controller; replies to broadcasts may come from anywhere.
    if (dataSocket && dataSocket->getProtocol() == AAS_PROTOCOL_UDP && !broadcast &&
        senderAddress != controller_detail::HeldDottedAddress(ipAddress)) {
      Logf(ERROR, "Message From Unexpected Sender Dropped - %s:%u", senderAddress.c_str(),
           senderPort);
      return;
    }
    if (dataSocket && dataSocket->getProtocol() == AAS_PROTOCOL_TCP) {
      // A stream: a reply may come in pieces, and ends at its prompt.
      tcpRx += message;
      size_t prompt;
      while ((prompt = tcpRx.find('>')) != std::string::npos) {
        std::string reply = tcpRx.substr(0, prompt + 1);
        tcpRx.erase(0, prompt + 1);
        ProcessMessageIn(reply, senderAddress, senderPort);
      }
      if (tcpRx.size() > kSerialBufferMax) tcpRx.erase(0, tcpRx.size() - kSerialBufferMax);
      return;
    }
    ProcessMessageIn(message, senderAddress, senderPort);
  } catch (...) {
    Log(INFO, "CController::OnSocketReceive - Error Detected");
  }
}

void CController::ProcessSerialCommsTimer(uint32_t, uint32_t) {
  try {
    serialPollTimerId = 0;
    ReadSerialInput();
    settimer(kSerialPollMs, serialPollTimerId);
  } catch (...) {
    Log(ERROR, "CControllerNW::ProcessSerialCommsTimer() - Error Detected");
  }
}

bool CController::ReadSerialInput() {
  char buffer[kSerialReadMax + 1];
  int count = platform::ReadComPort(serialHandle, buffer, kSerialReadMax);
  if (count < 0) {
    int err = errno;
    Logf(ERROR, "ReadFile Error - %i on %s", err, commsPort.c_str());
    NoteSerialFailure(err);
    return false;
  }
  if (count == 0) return true;
  // Zero bytes on the line are noise; dropping them keeps the rest.
  std::string received(buffer, static_cast<size_t>(count));
  std::erase(received, '\0');
  rxBuffer += received;
  Logf(INFO, "Com Buffer of Com Port - %s = %s", commsPort.c_str(), rxBuffer.c_str());
  size_t prompt;
  while ((prompt = rxBuffer.find('>')) != std::string::npos) {
    std::string reply = rxBuffer.substr(0, prompt + 1);
    rxBuffer.erase(0, prompt + 1);
    // The first reply after an overflow has lost its beginning.
    const bool cut = std::exchange(rxBufferCut, false);
    if (!CheckMessageNotNull(reply) && !skipEmptyReply) {
      skipEmptyReply = true;
      continue;
    }
    skipEmptyReply = false;
    Logf(DEBUG, "Processing Command - %s", reply.c_str());
    std::string sender;
    uint32_t port = 0;
    replyCut = cut;
    ProcessMessageIn(reply, sender, port);
    replyCut = false;
  }
  if (rxBuffer.size() > kSerialBufferMax) {
    size_t dropped = rxBuffer.size() - kSerialBufferMax;
    rxBuffer.erase(0, dropped);
    rxBufferCut = true;
    Logf(WARNING, "Com Buffer of Com Port - %s Overflowed - %zu Bytes Dropped", commsPort.c_str(),
         dropped);
  }
  return true;
}

void CController::StartSerialInput() {
  StopSerialInput();
  // A handle that is not open (or a loop that cannot watch) is polled: the
  // poll reports its failures, as it always has.
  if (platform::HasLoop() && platform::CanWatchComPort(serialHandle)) {
    serialWatchFd = serialHandle;
    platform::Loop().Watch(serialWatchFd, platform::kReadable,
                           [this](int, unsigned) { OnSerialReadable(); });
    return;
  }
  settimer(kSerialPollMs, serialPollTimerId);
}

void CController::StopSerialInput() {
  KillTimer(serialPollTimerId);
  if (serialWatchFd >= 0) {
    if (platform::HasLoop()) platform::Loop().Unwatch(serialWatchFd);
    serialWatchFd = -1;
  }
}

void CController::OnSerialReadable() {
  try {
    if (ReadSerialInput()) return;
    // A line that hung up stays readable: polled instead, it cannot spin.
    StopSerialInput();
    settimer(kSerialPollMs, serialPollTimerId);
  } catch (...) {
    Log(ERROR, "CControllerNW::ProcessSerialCommsTimer() - Error Detected");
    StopSerialInput();
  }
}

bool CController::CheckMessageNotNull(std::string reply) {
  try {
    std::erase(reply, '\n');
    std::erase(reply, '\r');
    size_t firstPrompt = reply.find('>');
    size_t firstDouble = reply.find(">>");
    if (firstDouble == std::string::npos || firstPrompt < firstDouble) std::erase(reply, '>');
    return !reply.empty();
  } catch (...) {
    Log(ERROR, "CController::CheckMessageNotNull - Error Detected");
    return false;
  }
}

bool CController::CheckMessageFormat(const std::string& reply, int32_t& promptPosition) {
  try {
    size_t prompt = reply.find('>');
    promptPosition = prompt == std::string::npos ? -1 : static_cast<int32_t>(prompt);
    if (prompt != std::string::npos && reply.find("ERR") == std::string::npos) return true;
    Log(ERROR, "Error in Controller Message - " + reply);
    return false;
  } catch (...) {
    Log(ERROR, "CControllerNW::CheckMessageFormat - Error Detected");
    return false;
  }
}

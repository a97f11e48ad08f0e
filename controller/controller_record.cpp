// SPDX-License-Identifier: Apache-2.0

#include <algorithm>
#include <vector>

#include "controller/controller.h"
#include "controller/controller_internal.h"
#include "platform/event_loop.h"
#include "platform/ipv4_text.h"
#include "support/printable.h"

CController::CController() { SetAddressRange(0, 0x1EFFFE); }

CController::~CController() {
  if (dataSocket) {
    dataSocket->unregisterReceiver(this);
    dataSocket.reset();
  }
  if (serialWatchFd >= 0 && platform::HasLoop()) platform::Loop().Unwatch(serialWatchFd);
  // The timer base stops whatever timers are still ours.
}

// The socket, the firmware file and the timer ids stay with the target:
// a timer belongs to the object that started it, and the sources are fresh
// records that own none of them anyway.
CController& CController::operator=(const CController& other) {
  if (this == &other) return *this;
  serialHandle = other.serialHandle;
  serialNumber = other.serialNumber;
  model = other.model;
  ipAddress = other.ipAddress;
  commsPort = other.commsPort;
  discoveryDetail = other.discoveryDetail;
  serialPollsLeft = other.serialPollsLeft;
  commsType = other.commsType;
  controllerState = other.controllerState;
  mainState = other.mainState;
  protocol = other.protocol;
  // Both command states start idle instead of being copied, because the timer that would end a
  // wait stays with the source object.
  cmdMsgState = CMD_MSGSTATE_IDLE;
  lastSentMessage = other.lastSentMessage;
  userCmdMsgState = CMD_MSGSTATE_IDLE;
  lastReply = other.lastReply;
  replyInError = other.replyInError;
  broadcast = other.broadcast;
  hostAddress = other.hostAddress;
  chainIndex = other.chainIndex;
  chainLink = other.chainLink;
  upgradeInProgress = other.upgradeInProgress;
  ipChangeInProgress = other.ipChangeInProgress;
  lastFirmwareUpgradeSuccessful = other.lastFirmwareUpgradeSuccessful;
  lastIPChangeSuccessful = other.lastIPChangeSuccessful;
  refreshRequested = other.refreshRequested;
  return *this;
}

namespace {

// Separators collapse and the ends yield nothing, so no token is empty.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    // For example, ",a,,b," yields "a" and "b"; when only commas remain, the search finds nothing
    // and the loop ends.
    size_t start = text.find_first_not_of(',', pos);
    if (start == std::string::npos) break;
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    tokens.push_back(text.substr(start, end - start));
    pos = end;
  }
  return tokens;
}

// Up to eight leading hex digits; stops at the first other character.
uint32_t LeadingHex(const std::string& token) {
  uint32_t value = 0;
  for (size_t i = 0; i < token.size() && i < 8; ++i) {
    char c = token[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 0x1F. Eight digits fill
    // the 32 bits, so no digit is shifted out.
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

bool ValidSerialNumber(const std::string& serial) {
  if (serial.empty() || serial.size() > kMaxSerialNumberLength) return false;
  return std::all_of(serial.begin(), serial.end(),
                     [](char c) { return c > ' ' && c < 0x7F && c != ','; });
}

bool ValidDiscoveryField(const std::string& text) {
  // Characters, not bytes: well-formed UTF-8 without C0 or C1 controls or
  // DEL (what may still turn text around is escaped where it is shown).
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++characters) {
    if (characters == kMaxDiscoveryFieldLength) return false;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;  // C1
    i += length;
  }
  return true;
}

bool CController::initialise(const std::string& reply, bool* malformed) {
  try {
    if (malformed) *malformed = false;
    std::vector<std::string> tokens = SplitAtCommas(reply);
    if (tokens.size() != 5) {
      Log(ERROR, "Invalid Number of Tokens Received - " + reply);
      return false;
    }
    if (!ValidSerialNumber(tokens[2]) || !ValidDiscoveryField(tokens[1]) ||
        !ValidDiscoveryField(tokens[3])) {
      // Its text stays out of the log too: it may be kilobytes of anything.
      Logf(ERROR, "Malformed Discovery Reply Dropped - %zu bytes", reply.size());
      if (malformed) *malformed = true;
      return false;
    }
    model = tokens[1];
    serialNumber = tokens[2];
    discoveryDetail = tokens[3];
    ipAddress = platform::HostToNetwork(LeadingHex(tokens[4]));
    return true;
  } catch (...) {
    Log(ERROR, "Error in - initialise");
    throw;
  }
}

// The match is exact and case-sensitive; any other text is logged and leaves the protocol as it
// was.
bool CController::setProtocol(const std::string& protocolText) {
  if (protocolText == "TCP") {
    Log(DEBUG, "TCP Protocol Requested");
    protocol = AAS_PROTOCOL_TCP;
  } else if (protocolText == "UDP") {
    Log(DEBUG, "UDP Protocol Requested");
    protocol = AAS_PROTOCOL_UDP;
  } else {
    Log(ERROR, "Error - Invalid Protocol Requested");
  }
  return true;
}

std::string CController::getProtocol() const {
  if (protocol == AAS_PROTOCOL_UDP) return "UDP";
  if (protocol == AAS_PROTOCOL_TCP) return "TCP";
  return "UNKNOWN";
}

void CController::setFirmwareFileName(const std::string& name) {
  firmwareFileName = name;
  Logf(INFO, "Firmware File Name Now - %s", name.c_str());
}

bool CController::modelContains(const std::string& text) const {
  return model.find(text) != std::string::npos;
}

bool CController::serialNumberStartsWith(const std::string& text) const {
  return serialNumber.starts_with(text);
}

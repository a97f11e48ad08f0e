// SPDX-License-Identifier: Apache-2.0
// Indexed access to the listed controllers and the look-ups by key.
#include "network/controller_nw.h"

namespace {

// Logs text and throws it.
[[noreturn]] void Fail(CControllerNW& nw, const char* text) {
  // Called from catch (...) handlers, so whatever was thrown there reaches the caller as a
  // NetworkError with this fixed text.
  nw.Log(ERROR, text);
  throw NetworkError(text);
}

}  // namespace

bool CControllerNW::IndexValid(int32_t index) const {
  // The sign test comes first because callers index the vector with this value; with an empty list
  // no index passes.
  return index >= 0 && index < getControllerCount();
}

bool CControllerNW::ProbeHoldsPort(const std::string& commsPort) const {
  for (const auto& probe : serialProbeList)
    if (probe->getCommsPort() == commsPort) return true;
  return false;
}

int32_t CControllerNW::getControllerCount() const {
  // Signed, so that it compares directly with the int32_t indexes callers pass in.
  return static_cast<int32_t>(controllerList.size());
}

// Looks up through a hash index that is brought up to date on demand, so appending a record needs
// no index work and a lookup costs no full scan.
CController* CControllerNW::FindFromSerial(const std::string& serialNumber) {
  try {
    // A list shorter than the indexed part means records were removed, and their pointers in the
    // index can no longer be used. Size is the only sign checked: a list emptied and refilled to
    // the same length would pass, so code that removes records has to reset the index itself.
    if (indexedCount > controllerList.size()) {
      serialIndex.clear();
      indexedCount = 0;
    }
    // Continues where the last call stopped: with 3 records indexed and 5 listed, only positions 3
    // and 4 are added.
    for (; indexedCount < controllerList.size(); ++indexedCount) {
      CController* record = controllerList[indexedCount].get();
      // emplace leaves an existing key alone, so of two records with the same serial number the
      // earlier one is found. The key is the serial number as it reads now; a later change to the
      // record would not move its entry.
      serialIndex.emplace(record->getSerialNumber(), record);
    }
    auto it = serialIndex.find(serialNumber);
    return it == serialIndex.end() ? nullptr : it->second;
  } catch (...) {
    Fail(*this, "Error in - FindFromSerial");
  }
}

CController* CControllerNW::FindFromCommsPort(const std::string& commsPort) {
  try {
    // A plain scan in list order, so the first record on that port wins.
    for (auto& record : controllerList)
      if (record->getCommsPort() == commsPort) return record.get();
    return nullptr;
  } catch (...) {
    Fail(*this, "Error in - FindFromCommsPort");
  }
}

std::string CControllerNW::getSerialNumber(int32_t index) {
  try {
    // An index out of range gives an empty string without a log entry; only an exception becomes a
    // NetworkError.
    if (!IndexValid(index)) return {};
    return controllerList[index]->getSerialNumber();
  } catch (...) {
    Fail(*this, "Error in - getSerialNumber");
  }
}

std::string CControllerNW::getModel(int32_t index) {
  try {
    if (!IndexValid(index)) return {};
    return controllerList[index]->getModel();
  } catch (...) {
    Fail(*this, "Error in - getModel");
  }
}

std::string CControllerNW::getCommsPort(int32_t index) {
  try {
    if (!IndexValid(index)) return {};
    return controllerList[index]->getCommsPort();
  } catch (...) {
    Fail(*this, "Error in - getCommsPort");
  }
}

uint32_t CControllerNW::getIPAddress(int32_t index) {
  try {
    // Zero also stands for an index out of range, so callers cannot tell that from a record whose
    // address is 0.0.0.0.
    if (!IndexValid(index)) return 0;
    return controllerList[index]->getIPAddress();
  } catch (...) {
    Fail(*this, "Error in - getIPAddress");
  }
}

// Unlike the getters above, failures are logged and returned as -1 instead of being thrown.
int32_t CControllerNW::getControllerType(int32_t index) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CControllerNW::getControllerType - Controller Index Out of Range");
      return -1;
    }
    return controllerList[index]->getControllerType();
  } catch (...) {
    Log(ERROR, "CControllerNW::getControllerType - Error Detected");
    return -1;
  }
}

std::string CControllerNW::getProtocol(int32_t index) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CControllerNW::getProtocol - Controller Index Out of Range");
      // The same text is returned for a bad index and for an exception; only the log tells them
      // apart.
      return "FAILED";
    }
    return controllerList[index]->getProtocol();
  } catch (...) {
    Log(ERROR, "CControllerNW::getProtocol - Error Detected");
    return "FAILED";
  }
}

bool CControllerNW::setProtocol(int32_t index, const std::string& protocolText) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CControllerNW::setProtocol - Controller Index Out of Range");
      return false;
    }
    // False from here can also be the record's own answer, not just a bad index or an exception.
    return controllerList[index]->setProtocol(protocolText);
  } catch (...) {
    Log(ERROR, "CControllerNW::setProtocol - Error Detected");
    return false;
  }
}

bool CControllerNW::getControllerCMDStatusValues(int32_t index, std::string& cmdStateText,
                                                 std::string& command, std::string& reply,
                                                 bool& inError) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CControllerNW::getControllerCMDStatusValues - Controller Index Out of Range");
      // The output arguments are left untouched on this path, so callers must test the result
      // before reading them.
      return false;
    }
    return controllerList[index]->getControllerCMDStatusValues(cmdStateText, command, reply,
                                                               inError);
  } catch (...) {
    Log(ERROR, "CControllerNW::getControllerCMDStatusValues - Error Detected");
    return false;
  }
}

bool CControllerNW::RequestSendCommand(int32_t index, int32_t& cmdState, const std::string& command,
                                       uint32_t timeout, int32_t retries) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CControllerNW::RequestSendCommand - Controller Index Out of Range");
      return false;
    }
    // Two devices answer for this serial number: the command could reach
    // either.
    if (const std::string conflict = controllerList[index]->SourcesConflict(); !conflict.empty()) {
      // The refusal comes before the record sees the command, so cmdState keeps the caller's
      // value.
      Log(ERROR, conflict + "; nothing was sent");
      return false;
    }
    return controllerList[index]->RequestSendCommand(cmdState, command, timeout, retries);
  } catch (...) {
    Log(ERROR, "CControllerNW::RequestSendCommand - Error Detected");
    // Rethrows the original exception, so callers may see types other than NetworkError.
    throw;
  }
}

bool CControllerNW::RequestReceivedMessage(int32_t index, int32_t& cmdState, std::string& reply,
                                           bool& inError) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CControllerNW::RequestReceivedMessage - Controller Index Out of Range");
      return false;
    }
    return controllerList[index]->RequestReceiveMessage(cmdState, reply, inError);
  } catch (...) {
    Log(ERROR, "CControllerNW::RequestReceivedMessage - Error Detected");
    throw;
  }
}

std::string CControllerNW::getSourcesConflict(int32_t index) {
  // An empty string means either no conflict or no such record.
  return IndexValid(index) ? controllerList[index]->SourcesConflict() : std::string();
}

std::string CControllerNW::getCommsDevice(int32_t index) {
  if (!IndexValid(index)) return {};
  const CController& record = *controllerList[index];
  if (record.getControllerType() != CMS_COMMSTYPE_SERIAL) return {};
  // Keyed by COM name, so this gives the device noted at that port's last open, or nothing if none
  // was noted.
  auto it = probedDevices.find(record.getCommsPort());
  return it == probedDevices.end() ? std::string() : it->second;
}

std::vector<AddressWarning> CControllerNW::getAddressWarnings(int32_t index) {
  if (!IndexValid(index)) return {};
  // The warnings run parallel to controllerList. Comparing sizes catches records added since the
  // last computation even if the flag was not set, and keeps the index check above meaningful for
  // the lookup below.
  if (addressWarningsDirty || addressWarnings.size() != controllerList.size())
    ComputeAddressWarnings();
  // Returned by value, so a later recomputation does not disturb what the caller holds.
  return addressWarnings[index];
}

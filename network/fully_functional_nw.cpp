// SPDX-License-Identifier: Apache-2.0
#include "network/fully_functional_nw.h"

// Polls the controller records for refresh requests and gives callers access to single records by
// index. A repeating timer, first set in the constructor, drives the poll: ProcessTimer answers
// the flagged records with one shared broadcast, spaced by a tick counter, and sets the timer
// again. The request operations go through ForwardRequest, which checks the index, logs a failure
// and passes the exception on. The value getters and setters check the index themselves, and those
// with a try block turn an exception into false or an empty string. Both halves work on the
// inherited controllerList.
CFullyFunctionalNW::CFullyFunctionalNW() {
  refreshPollTimerId = 0;
  settimer(kRefreshPollInterval, refreshPollTimerId);
}

CFullyFunctionalNW::~CFullyFunctionalNW() = default;

void CFullyFunctionalNW::ProcessTimer(uint32_t id, uint32_t time) {
  try {
    // Timers other than the poll's belong to the base class; without this hand-over its own timed
    // work would stop.
    if (id != refreshPollTimerId) {
      CControllerNW::ProcessTimer(id, time);
      return;
    }
    refreshPollTimerId = 0;
    // The count stops at kRefreshPollSpacingTicks, so a long idle time cannot overflow it. It also
    // starts there, so the first request after construction is served on the first tick. After a
    // broadcast sets it to 0, the next four ticks count 1 to 4 and the fifth reaches 5: at 200 ms
    // a tick, about 1000 ms between broadcasts.
    if (ticksSincePollBroadcast < kRefreshPollSpacingTicks) ++ticksSincePollBroadcast;
    const bool mayBroadcast = ticksSincePollBroadcast >= kRefreshPollSpacingTicks;
    bool broadcastSent = false;
    for (auto& record : controllerList) {
      // Leaving before any flag is read keeps the requests pending for a later tick.
      if (!mayBroadcast) break;
      if (!record->getRefreshRequested()) continue;
      if (!broadcastSent) {
        // SendRefreshMessage takes one off again: a refresh still under way
        // keeps its repeat.
        ++ethernetRefreshesLeft;
        // The spacing restarts only when the send succeeds. After a failure the count stays at its
        // limit, so a record flagged later can be tried on the very next tick.
        if (SendRefreshMessage(CMS_COMMSTYPE_ETHERNET))
          ticksSincePollBroadcast = 0;
        else
          Log(ERROR, "CFullyFunctionalNW::ProcessTimer - Failed Refresh");
        // Set after a failed send too, so one tick makes one attempt however many records are
        // flagged.
        broadcastSent = true;
      }
      // Each flagged record is cleared, not just the first: with three flagged, one broadcast goes
      // out and all three flags drop, since the controllers all answer the same broadcast.
      record->setRefreshRequested(false);
    }
    settimer(kRefreshPollInterval, refreshPollTimerId);
  } catch (...) {
    Log(ERROR, "CFullyFunctionalNW::ProcessTimer() - Error Detected");
  }
}

// The name is used for log text only. The template's body is in this source file, so a call with a
// new lambda from another source file would not link.
template <typename Action>
bool CFullyFunctionalNW::ForwardRequest(int32_t index, const char* name, Action action) {
  try {
    if (!IndexValid(index)) {
      Logf(ERROR, "CFullyFunctionalNW::%s - Controller Index Out of Range", name);
      return false;
    }
    // The result is the record's own answer, so a caller cannot tell its false from that of a bad
    // index except by the log.
    return action(*controllerList[index]);
  } catch (...) {
    Logf(ERROR, "CFullyFunctionalNW::%s - Error Detected", name);
    throw;
  }
}

bool CFullyFunctionalNW::RequestBootMode(int32_t index) {
  return ForwardRequest(index, "RequestBootMode",
                        [](CController& c) { return c.RequestBootMode(); });
}

bool CFullyFunctionalNW::RequestEraseApp(int32_t index) {
  return ForwardRequest(index, "RequestEraseApp",
                        [](CController& c) { return c.RequestEraseApp(); });
}

bool CFullyFunctionalNW::RequestLoadApp(int32_t index) {
  return ForwardRequest(index, "RequestLoadApp", [](CController& c) { return c.RequestLoadApp(); });
}

bool CFullyFunctionalNW::RequestAppValid(int32_t index) {
  return ForwardRequest(index, "RequestAppValid",
                        [](CController& c) { return c.RequestAppValid(); });
}

bool CFullyFunctionalNW::RequestRunApp(int32_t index) {
  return ForwardRequest(index, "RequestRunApp", [](CController& c) { return c.RequestRunApp(); });
}

bool CFullyFunctionalNW::RequestUpgradeFirmware(int32_t index) {
  return ForwardRequest(index, "RequestUpgradeFirmware",
                        [](CController& c) { return c.RequestUpgradeFirmware(); });
}

bool CFullyFunctionalNW::RequestIPDynamicCommand(int32_t index) {
  return ForwardRequest(index, "RequestIPDynamicCommand",
                        [](CController& c) { return c.RequestIPDynamicCommand(); });
}

bool CFullyFunctionalNW::RequestIPFixedCommand(int32_t index, const std::string& address,
                                               const std::string& mask,
                                               const std::string& gateway) {
  // Capturing by reference is sound because ForwardRequest runs the action before it returns. An
  // action kept for later would need copies of the three strings.
  return ForwardRequest(index, "RequestIPFixedCommand", [&](CController& c) {
    return c.RequestIPFixedCommand(address, mask, gateway);
  });
}

// False may come from a bad index, an exception or the record itself. After an exception, the
// outputs may already be partly written.
bool CFullyFunctionalNW::getControllerStatusValues(int32_t index, std::string& mainText,
                                                   std::string& subText, std::string& progressText,
                                                   int32_t& percent, bool& busy) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CFullyFunctionalNW::getControllerStatusValues - Controller Index Out of Range");
      return false;
    }
    return controllerList[index]->getControllerStatusValues(mainText, subText, progressText,
                                                            percent, busy);
  } catch (...) {
    Log(ERROR, "CFullyFunctionalNW::getControllerStatusValues - Error Detected");
    return false;
  }
}

// Unlike its neighbours, this one does not log a bad index; the return value is the sole sign that
// the outputs were not set.
bool CFullyFunctionalNW::getControllerStates(int32_t index, int32_t& mainState, int32_t& subState) {
  if (!IndexValid(index)) return false;
  mainState = controllerList[index]->getMainState();
  subState = controllerList[index]->getSubState();
  return true;
}

// An empty result may also mean a bad index or a caught exception, which the log tells apart.
std::string CFullyFunctionalNW::getFirmwareFileName(int32_t index) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CFullyFunctionalNW::getFirmwareFileName - Controller Index Out of Range");
      return {};
    }
    return controllerList[index]->getFirmwareFileName();
  } catch (...) {
    Log(ERROR, "CFullyFunctionalNW::getFirmwareFileName - Error Detected");
    return {};
  }
}

// True means the record took the name without throwing; nothing here checks that the file exists
// or can be read.
bool CFullyFunctionalNW::setFirmwareFileName(int32_t index, const std::string& fileName) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CFullyFunctionalNW::setFirmwareFileName - Controller Index Out of Range");
      return false;
    }
    controllerList[index]->setFirmwareFileName(fileName);
    return true;
  } catch (...) {
    Log(ERROR, "CFullyFunctionalNW::setFirmwareFileName - Error Detected");
    return false;
  }
}

// False does not prove that an upgrade failed: a bad index and a caught exception give the same
// answer.
bool CFullyFunctionalNW::getLastFirmwareUpgradeSuccessful(int32_t index) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR,
          "CFullyFunctionalNW::getLastFirmwareUpgradeSuccessful - Controller Index Out of Range");
      return false;
    }
    return controllerList[index]->getLastFirmwareUpgradeSuccessful();
  } catch (...) {
    Log(ERROR, "CFullyFunctionalNW::getLastFirmwareUpgradeSuccessful - Error Detected");
    return false;
  }
}

bool CFullyFunctionalNW::getLastIPChangeSuccessful(int32_t index) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR, "CFullyFunctionalNW::getLastIPChangeSuccessful - Controller Index Out of Range");
      return false;
    }
    return controllerList[index]->getLastIPChangeSuccessful();
  } catch (...) {
    Log(ERROR, "CFullyFunctionalNW::getLastIPChangeSuccessful - Error Detected");
    return false;
  }
}

// A caught exception also gives an empty reason, so empty text alone is no proof of success;
// getLastFirmwareUpgradeSuccessful gives the outcome.
std::string CFullyFunctionalNW::getLastFirmwareUpgradeFailureReason(int32_t index) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR,
          "CFullyFunctionalNW::getLastFirmwareUpgradeFailureReason - Controller Index Out of "
          "Range");
      return {};
    }
    return controllerList[index]->getLastFirmwareUpgradeFailureReason();
  } catch (...) {
    Log(ERROR, "CFullyFunctionalNW::getLastFirmwareUpgradeFailureReason - Error Detected");
    return {};
  }
}

// As with the upgrade reason, judge success by getLastIPChangeSuccessful and use this text just
// for the explanation.
std::string CFullyFunctionalNW::getLastIPChangeFailureReason(int32_t index) {
  try {
    if (!IndexValid(index)) {
      Log(ERROR,
          "CFullyFunctionalNW::getLastIPChangeFailureReason - Controller Index Out of Range");
      return {};
    }
    return controllerList[index]->getLastIPChangeFailureReason();
  } catch (...) {
    Log(ERROR, "CFullyFunctionalNW::getLastIPChangeFailureReason - Error Detected");
    return {};
  }
}

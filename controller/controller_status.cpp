// SPDX-License-Identifier: Apache-2.0
#include "controller/controller.h"
#include "support/format.h"

namespace {

// Turns a controller record's raw state numbers into texts and figures for display. One method
// describes the running operation with its main state, detail text and load progress, and the
// other describes the last user command and its reply. Both only read the record's fields and copy
// them into the caller's variables. The tables are indexed by the state value itself, so their
// order must match the numbering of the state constants.
const char* const kMainStateTexts[] = {
    "Main State Idle",
    "Main State Command Send",
    "Main State Boot Request Sent",
    "Main State Boot Pre-Refresh Delay",
    "Main State Boot Awaiting Controller IP Refresh",
    "Main State Boot Awaiting Socket Closure",
    "Main State Boot Mode",
    "Main State App Valid Request Sent",
    "Main State Run App Request Sent",
    "Main State Run App Pre-Refresh Delay",
    "Main State Run App Awaiting Controller IP Refresh",
    "Main State Erase App Request Sent",
    "Main State Load App Request Sent",
    "Main State Loading App",
    "Main State Checksum Request Sent",
    "Main State IP Change Request Sent",
};

const char* const kCmdMsgStateTexts[] = {
    "Command Message State Idle",
    "Command Message State Sent",
    "Command Message State Sent with Timeout",
    "Command Message State Timed Out",
    "Command Message State Received",
};

// The closure text stands twice because two separate states share it; dropping one would shift
// every later text by one place.
const char* const kSubStateTexts[] = {
    "Sub State Idle",
    "Sub State Sent DHCP Command",
    "Sub State Sent Execute Command",
    "Sub State Sent Fixed IP Command",
    "Sub State Sent IP Address",
    "Sub State Sent IP Mask",
    "Sub State Sent Gateway",
    "Sub State Awaiting IP Refresh",
    "Sub State Awaiting Socket Closure",
    "Sub State Awaiting Socket Closure",
    "Sub State Pre-Refresh Delay",
};

// Empty for a value outside the table.
template <size_t N>
std::string TextOf(const char* const (&table)[N], int32_t value) {
  // The sign is tested before the cast, since a negative value would turn into a huge size_t.
  if (value < 0 || static_cast<size_t>(value) >= N) return {};
  return table[value];
}

}  // namespace

bool CController::getControllerStatusValues(std::string& mainText, std::string& subText,
                                            std::string& progressText, int32_t& percent,
                                            bool& busy) {
  try {
    mainText.clear();
    subText.clear();
    progressText.clear();
    percent = 0;
    // Only these two flags make the record busy; a main state other than idle does not do so by
    // itself.
    busy = upgradeInProgress || ipChangeInProgress;
    mainText = TextOf(kMainStateTexts, mainState);
    // The sub text has two sources, message state or IP sub state, and stays empty in all other
    // main states.
    if (mainState == MSM_MAINSTATE_SEND_CMD_DATA) subText = TextOf(kCmdMsgStateTexts, cmdMsgState);
    if (mainState == MSM_MAINSTATE_LOAD_APP_DATA) {
      progressText = StrPrintf("Transferred %llu bytes of %llu",
                               static_cast<unsigned long long>(bytesTransferred),
                               static_cast<unsigned long long>(firmwareFileLength));
      if (firmwareFileLength != 0) {
        // The ratio is taken in single precision, as the progress bar has
        // always shown it.
        float ratio = static_cast<float>(static_cast<double>(bytesTransferred) /
                                         static_cast<double>(firmwareFileLength));
        // The cast cuts off the fraction: 50 of 200 bytes gives 25, and 199 of 200 gives 99. An
        // empty file leaves percent at 0 and avoids a division by zero.
        percent = static_cast<int32_t>(static_cast<double>(ratio) * 100.0);
      }
    }
    if (mainState == MSM_MAINSTATE_SEND_IP_CMD) subText = TextOf(kSubStateTexts, subState);
    return true;
  } catch (...) {
    Log(INFO, "CController::getControllerStatusValues - Error Detected");
    return false;
  }
}

bool CController::getControllerCMDStatusValues(std::string& cmdStateText, std::string& command,
                                               std::string& reply, bool& inError) {
  try {
    // The range test guards the table index. A value outside it leaves cmdStateText as the caller
    // passed it.
    if (userCmdMsgState >= CMD_MSGSTATE_IDLE && userCmdMsgState <= CMD_MSGSTATE_RECEIVED)
      cmdStateText = kCmdMsgStateTexts[userCmdMsgState];
    command = lastCommand;
    reply = lastReply;
    inError = replyInError;
    return true;
  } catch (...) {
    Log(INFO, "CController::getControllerCMDStatusValues - Error Detected");
    return false;
  }
}

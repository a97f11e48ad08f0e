// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "controller/controller.h"
#include "support/format.h"

namespace {

// Width of a row. Unused places must be filled with -1 explicitly, since a short initialiser would
// leave zeros there, and zero does not end a chain.
constexpr int kChainLinks = 10;
// Each row lists the main states of the steps a chain runs, -1 ending it.
constexpr int32_t kRequestChains[][kChainLinks] = {
    // firmware upgrade: boot mode, erase, load, application valid, run
    {MSM_MAINSTATE_BOOT_MODE, MSM_MAINSTATE_ERASE_APP_REQ, MSM_MAINSTATE_LOAD_APP_REQ,
     MSM_MAINSTATE_APP_VALID_REQ, MSM_MAINSTATE_RUN_APP_REQ, -1, -1, -1, -1, -1},
    // restart of an untouched application after an upgrade stopped before
    // the erase: application valid, run
    {MSM_MAINSTATE_APP_VALID_REQ, MSM_MAINSTATE_RUN_APP_REQ, -1, -1, -1, -1, -1, -1, -1, -1},
};
// Taken from the table, so a new row is within the bounds check of HandleChainedCommand without
// further edits.
constexpr int32_t kChainCount = sizeof kRequestChains / sizeof kRequestChains[0];

// A plain scan: find_first_of searches its set once per character, and
// every data batch passes here as the echo.
std::string_view CutAtLineEnd(std::string_view text) {
  const auto end =
      std::find_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
  return text.substr(0, static_cast<size_t>(end - text.begin()));
}

}  // namespace

bool CController::RequestSendCommand(int32_t& cmdState, const std::string& command,
                                     uint32_t timeout, int32_t retries) {
  try {
    if (mainState != MSM_MAINSTATE_IDLE && mainState != MSM_MAINSTATE_BOOT_MODE) {
      cmdState = cmdMsgState;
      Log(ERROR, "Command Only Available From Idle State");
      return false;
    }
    const std::string message = command + "\r\n";
    // Any count may arrive here: fewer than none is none, and the try that
    // a failed transmission gives back must not overflow.
    const int32_t tries = std::max(retries, 0);
    const int32_t triesAfterFailure = tries == INT32_MAX ? tries : tries + 1;
    if (commsType == CMS_COMMSTYPE_ETHERNET && !CheckSocketConnected()) {
      Log(INFO, "Moving Back Into Idle State");
      mainState = MSM_MAINSTATE_IDLE;
      cmdState = cmdMsgState;
      return false;
    }
    mainState = MSM_MAINSTATE_SEND_CMD_DATA;
    cmdMsgState = CMD_MSGSTATE_IDLE;
    HoldAddress();
    lastCommand = command;
    lastReply.clear();
    Log(INFO, "Moving Into Send Command Request State");
    if (SendControllerDataMessage(message, timeout, tries, false)) {
      if (cmdMsgState != CMD_MSGSTATE_SENT_WITH_TIMEOUT) {
        // No time-out: nothing is waited for.
        Log(INFO, "Moving Back Into Idle State");
        mainState = MSM_MAINSTATE_IDLE;
      }
      cmdState = cmdMsgState;
      return true;
    }
    // The failed transmission does not count as one of the tries.
    mainState = MSM_MAINSTATE_SEND_CMD_DATA;
    lastReply.clear();
    EnterTimingFallback(message, timeout, triesAfterFailure);
    cmdState = cmdMsgState;
    return true;
  } catch (...) {
    Log(ERROR, "Error in - RequestSendCommand");
    throw;
  }
}

// Hands out a snapshot without waiting or clearing anything, so it can be polled; cmdState tells
// whether the reply has come.
bool CController::RequestReceiveMessage(int32_t& cmdState, std::string& reply, bool& inError) {
  try {
    reply = lastReply;
    inError = replyInError;
    cmdState = cmdMsgState;
    return true;
  } catch (...) {
    Log(ERROR, "Error in - RequestReceiveMessage");
    throw;
  }
}

void CController::NoteChange(const StatusMark& before) {
  if (Mark() == before) return;
  if (observer) observer->ControllerChanged(*this);
}

// Hands the reply to the handler for the current main state. Exceptions end here, so the change
// check below still runs after a handler fails halfway.
void CController::ProcessMessageIn(std::string& message, std::string&, uint32_t&) {
  const StatusMark before = Mark();
  try {
    // A reply cut at the serial buffer's cap may look whole; only the free
    // text command takes it, as a reply in error.
    if (replyCut && mainState != MSM_MAINSTATE_SEND_CMD_DATA) {
      Log(ERROR, "Error in Controller Message - " + message);
      return;
    }
    switch (mainState) {
      case MSM_MAINSTATE_SEND_CMD_DATA:
        ProcessMessageInSEND_CMD_DATA(message);
        break;
      case MSM_MAINSTATE_BOOT_REQ:
      // A boot answer may come again during the pause, so it goes to the same handler, which
      // starts the pause afresh if it accepts it.
      case MSM_MAINSTATE_BOOT_PRE_REFRESH_DELAY:
        ProcessMessageInBOOT_REQ(message);
        break;
      case MSM_MAINSTATE_APP_VALID_REQ:
        ProcessMessageInAPP_VALID_REQ(message);
        break;
      case MSM_MAINSTATE_RUN_APP_REQ:
        ProcessMessageInRUN_APP_REQ(message);
        break;
      case MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY:
        // The application restarts; whatever it still says is of no interest.
        break;
      case MSM_MAINSTATE_ERASE_APP_REQ:
        ProcessMessageInERASE_APP_REQ(message);
        break;
      case MSM_MAINSTATE_LOAD_APP_REQ:
        ProcessMessageInLOAD_APP_REQ(message);
        break;
      case MSM_MAINSTATE_LOAD_APP_DATA:
        ProcessMessageInLOAD_APP_DATA(message);
        break;
      case MSM_MAINSTATE_CHECKSUM_REQ:
        ProcessMessageInCHECKSUM_REQ(message);
        break;
      case MSM_MAINSTATE_SEND_IP_CMD:
        ProcessMessageInSEND_IP_CMD(message);
        break;
      default:
        Log(ERROR, "Error in Controller Message - " + message);
        break;
    }
  } catch (...) {
    Log(ERROR, "Error in - ProcessTimer()");
  }
  NoteChange(before);
}

void CController::ProcessTimer(uint32_t id, uint32_t time) {
  const StatusMark before = Mark();
  try {
    if (id == serialPollTimerId) {
      serialPollTimerId = 0;
      ProcessSerialCommsTimer(id, time);
    } else if (id == msgTimerId) {
      msgTimerId = 0;
      ProcessMainStateTimer(id, time);
    } else if (id == socketClosureTimerId) {
      ProcessSocketClosureTimer(id, time);
    } else if (id == vanishTimerId) {
      vanishTimerId = 0;
      EndForVanishedPort();
    }
  } catch (...) {
    Log(ERROR, "CController::ProcessTimer() - Error Detected");
  }
  NoteChange(before);
}

void CController::ProcessMainStateTimer(uint32_t, uint32_t) {
  try {
    switch (mainState) {
      case MSM_MAINSTATE_SEND_CMD_DATA: {
        bool retriesUsedUp = false;
        // True means the message went out again and its wait goes on. False means no retries were
        // left or the resend failed, and the command ends below.
        if (ResendStep(retriesUsedUp)) {
          if (sendTimeout == 0) {
            // A resend after a failed first try, without a time-out: as for
            // a first send without one, nothing is waited for.
            Log(INFO, "Moving Back Into Idle State");
            mainState = MSM_MAINSTATE_IDLE;
            cmdMsgState = CMD_MSGSTATE_SENT;
            userCmdMsgState = CMD_MSGSTATE_SENT;
          }
          return;
        }
        if (retriesUsedUp) Log(ERROR, "Retries Exhausted in Send Command State");
        Log(INFO, "Moving Into Idle State");
        mainState = MSM_MAINSTATE_IDLE;
        // Only a command still waiting becomes timed out; a state already past that is kept.
        if (cmdMsgState == CMD_MSGSTATE_SENT_WITH_TIMEOUT) {
          cmdMsgState = CMD_MSGSTATE_TIMED_OUT;
          userCmdMsgState = CMD_MSGSTATE_TIMED_OUT;
        }
        break;
      }
      case MSM_MAINSTATE_BOOT_REQ:
      case MSM_MAINSTATE_BOOT_PRE_REFRESH_DELAY:
      case MSM_MAINSTATE_BOOT_IP_REFRESH:
      case MSM_MAINSTATE_BOOT_SOCKET_WAIT:
      case MSM_MAINSTATE_APP_VALID_REQ:
      case MSM_MAINSTATE_RUN_APP_REQ:
      case MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY:
      case MSM_MAINSTATE_RUN_APP_IP_REFRESH:
      case MSM_MAINSTATE_ERASE_APP_REQ:
      case MSM_MAINSTATE_LOAD_APP_REQ:
        UpgradeStateTimeout();
        break;
      case MSM_MAINSTATE_LOAD_APP_DATA:
      case MSM_MAINSTATE_CHECKSUM_REQ:
        LoadStateTimeout();
        break;
      case MSM_MAINSTATE_SEND_IP_CMD:
        IPStateTimeout();
        break;
      default:
        Logf(ERROR, "Timeout in Unsupported State %d", mainState);
        break;
    }
  } catch (...) {
    Log(ERROR, "CController::ProcessMainStateTimer - Error Detected");
  }
}

// Starts the next step of the running chain, if there is one. Reply and time-out handlers call it
// once the controller is back in boot mode; an index of -1 marks a step asked for on its own, with
// nothing to follow.
void CController::HandleChainedCommand() {
  try {
    if (chainIndex == -1) return;
    if (chainIndex < 0 || chainIndex >= kChainCount || chainLink < 0 || chainLink >= kChainLinks)
      return;
    int32_t link = kRequestChains[chainIndex][chainLink];
    if (link == -1) return;
    if (StopAtLink(link)) return;
    // Move on before starting, so the call made after this step's answer finds the next one. At
    // link 1 of the upgrade row, the erase starts with chainLink already 2, and its answer leads
    // to the load.
    ++chainLink;
    StartChainLink(link);
  } catch (...) {
    Log(ERROR, "Error in CController::HandleChainedCommand()");
  }
}

// The step's own failure handling ends the upgrade when it fails.
void CController::StartChainLink(int32_t link) {
  switch (link) {
    case MSM_MAINSTATE_BOOT_MODE:
      BootModeStep();
      break;
    case MSM_MAINSTATE_APP_VALID_REQ:
      AppValidStep();
      break;
    case MSM_MAINSTATE_RUN_APP_REQ:
      RunAppStep();
      break;
    case MSM_MAINSTATE_ERASE_APP_REQ:
      EraseAppStep();
      break;
    case MSM_MAINSTATE_LOAD_APP_REQ:
      LoadAppStep();
      break;
    default:
      Log(ERROR, "CController::HandleChainedCommand - Unhandled Link.");
      break;
  }
}

void CController::setControllerState(int32_t value) {
  try {
    controllerState = value;
    // Input is stopped for each new value and started again only for 4, so setting 4 twice
    // restarts it instead of starting it double.
    StopSerialInput();
    if (value == 4) StartSerialInput();
  } catch (...) {
    Log(INFO, "CController::setControllerState - Error Detected");
  }
}

// Splits a reply into its first line and what follows the echo of the last command. After
// "DK1\r\n" was sent, the line "DK1VL1" gives the answer "VL1". False means a bad format or, with
// checkEcho, a missing echo.
bool CController::ParseReplyLine(const std::string& reply, bool checkEcho, std::string& replyLine,
                                 std::string& answer) {
  int32_t prompt = -1;
  if (!CheckMessageFormat(reply, prompt)) return false;
  replyLine = CutAtLineEnd(std::string_view(reply).substr(0, static_cast<size_t>(prompt)));
  // A data batch's answer line is empty: its echo need not be looked for.
  if (!checkEcho && replyLine.empty()) {
    answer.clear();
    return true;
  }
  const std::string_view echo = CutAtLineEnd(lastSentMessage);
  if (checkEcho && replyLine.find(echo) == std::string::npos) {
    Log(ERROR, "Error in Controller Message - " + reply);
    return false;
  }
  // Without the echo check the line may be shorter than the echo; the limit then gives an empty
  // answer, where a start past the end would make substr throw.
  answer = replyLine.substr(std::min(echo.size(), replyLine.size()));
  return true;
}

// Repeats the last message. On false, retriesUsedUp separates the two causes: true for no tries
// left, false for a failed transmission. With retriesLeft 2, two calls resend and the third
// reports used up.
bool CController::ResendStep(bool& retriesUsedUp) {
  retriesUsedUp = retriesLeft <= 0;
  if (retriesUsedUp) return false;
  --retriesLeft;
  // A copy, so that the argument does not refer to the member that records the last message sent.
  const std::string message = lastSentMessage;
  return SendControllerDataMessage(message, sendTimeout, retriesLeft, broadcast);
}

// Sets up by hand the wait that follows a sent message, for one whose transmission failed. The
// given retries are then the resends the timer may still make.
void CController::EnterTimingFallback(const std::string& message, uint32_t timeout,
                                      int32_t retries) {
  cmdMsgState = CMD_MSGSTATE_SENT_WITH_TIMEOUT;
  // Upgrade steps come through here too; their waits must not show up as the state of the user's
  // own command.
  if (mainState == MSM_MAINSTATE_SEND_CMD_DATA) userCmdMsgState = cmdMsgState;
  Log(INFO, "Moving Into Send Command Timing State");
  lastSentMessage = message;
  broadcast = false;
  settimer(timeout, msgTimerId);
  sendTimeout = timeout;
  retriesLeft = retries;
}

void CController::ProcessMessageInSEND_CMD_DATA(const std::string& reply) {
  try {
    // Assume an error until the format check passes, so a cut or malformed reply is still handed
    // over, but marked.
    replyInError = true;
    lastReply = reply;
    int32_t prompt = -1;
    if (replyCut) {
      Log(ERROR, "Error in Controller Message - " + reply);
    } else if (CheckMessageFormat(reply, prompt)) {
      replyInError = false;
      Log(INFO, "Successful Message Receipt");
      Log(INFO, "Moving Into Idle State");
      mainState = MSM_MAINSTATE_IDLE;
      cmdMsgState = CMD_MSGSTATE_RECEIVED;
      userCmdMsgState = CMD_MSGSTATE_RECEIVED;
      // Stop the time-out, or it would fire in the idle state, which the timer handler logs as
      // unsupported.
      KillTimer(msgTimerId);
      return;
    }
    // Answered, if not well: the command is over, so its time-out must not
    // go on to report it unanswered.
    KillTimer(msgTimerId);
    cmdMsgState = CMD_MSGSTATE_RECEIVED;
    userCmdMsgState = CMD_MSGSTATE_RECEIVED;
    Log(INFO, "Moving Into Idle State");
    mainState = MSM_MAINSTATE_IDLE;
  } catch (...) {
    Log(ERROR, "CController::ProcessMessageInSEND_CMD_DATA - Error Detected()");
  }
}

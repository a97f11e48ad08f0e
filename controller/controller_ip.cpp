// SPDX-License-Identifier: Apache-2.0
// IP configuration: fixed address or DHCP, set by a short dialogue of
// broadcast commands that name the controller by its serial number.

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "controller/controller.h"
#include "platform/ipv4_text.h"
#include "support/format.h"

namespace {

// Changes the controller's address one command at a time, with subState as the shared place in the
// sequence. A request method checks its input, sets the data socket to UDP and sends the mode
// command. From then on ProcessMessageInSEND_IP_CMD moves on at each VL1 answer, while
// IPStateTimeout deals with silence and with the planned waits. A fixed change sends mode,
// address, mask, gateway and execute; a DHCP change sends only mode and execute. Both then wait,
// ask for a fresh listing and wait again before the change counts as done.
constexpr uint32_t kSocketWaitMs = 2000;
// Used for the fixed mode command only when the socket had to be waited for; the direct path takes
// SendIPCommand's defaults.
constexpr uint32_t kFixedAfterWaitTimeoutMs = 1000;
constexpr int32_t kFixedAfterWaitRetries = 2;
// With kRefreshWaitMs this puts success 10 + 3 = 13 seconds after the execute command is
// acknowledged.
constexpr uint32_t kPreRefreshDelayMs = 10000;
constexpr uint32_t kRefreshWaitMs = 3000;

// Only whether the text parses matters here; the parsed value is dropped.
bool IsDottedQuad(const std::string& text) {
  uint32_t parsed = 0;
  return platform::ParseDottedIPv4(text, parsed);
}

// The controller takes the four numbers separated by commas.
std::string WireForm(std::string dotted) {
  std::replace(dotted.begin(), dotted.end(), '.', ',');
  return dotted;
}

// What each command is called in a reason.
const char* CommandName(int32_t subState) {
  switch (subState) {
    case MSM_SUBSTATE_SENT_FIXED_IP:
      return "the fixed address mode command";
    case MSM_SUBSTATE_SENT_DHCP:
      return "the DHCP mode command";
    case MSM_SUBSTATE_SENT_IP_ADDRESS:
      return "the IP address command";
    case MSM_SUBSTATE_SENT_IP_MASK:
      return "the subnet mask command";
    case MSM_SUBSTATE_SENT_GATEWAY:
      return "the gateway command";
    case MSM_SUBSTATE_SENT_EXECUTE:
      return "the execute command";
    default:
      return "the IP command";
  }
}

}  // namespace

// Must run before ipChangeInProgress is set, because RefuseIPChange keeps no reason while a change
// is running.
bool CController::RefuseIPChangeForSources() {
  const std::string conflict = SourcesConflict();
  if (conflict.empty()) return false;
  Log(ERROR, conflict + "; nothing was changed");
  RefuseIPChange(conflict + "; nothing was changed");
  return true;
}

// A refused answer noted in answerTrouble wins over the caller's reason. It is cleared afterwards
// so that it cannot be reported for a later operation.
void CController::IPChangeFailed(const std::string& reason) {
  StopReplyWatch();
  HoldAddress();
  lastIPChangeFailureReason = !answerTrouble.empty() ? answerTrouble : reason;
  answerTrouble.clear();
  ipChangeInProgress = false;
  lastIPChangeSuccessful = false;
  Log(INFO, "Moving Back Into Idle State");
  mainState = MSM_MAINSTATE_IDLE;
}

// False means IPChangeFailed has already run and the main state is idle, so a caller must not move
// the sequence on after it.
bool CController::SendIPCommand(int32_t nextSubState, const char* infoLine, uint32_t timeout,
                                int32_t retries) {
  std::string command;
  switch (nextSubState) {
    case MSM_SUBSTATE_SENT_FIXED_IP:
      command = "ED" + serialNumber + ",0\r\n";
      break;
    case MSM_SUBSTATE_SENT_DHCP:
      command = "ED" + serialNumber + ",1\r\n";
      break;
    case MSM_SUBSTATE_SENT_IP_ADDRESS:
      command = "EP" + serialNumber + "," + newIPAddress + "\r\n";
      break;
    case MSM_SUBSTATE_SENT_IP_MASK:
      command = "EM" + serialNumber + "," + newIPMask + "\r\n";
      break;
    case MSM_SUBSTATE_SENT_GATEWAY:
      command = "EG" + serialNumber + "," + newGateway + "\r\n";
      break;
    case MSM_SUBSTATE_SENT_EXECUTE:
      command = "EX" + serialNumber + "\r\n";
      break;
    default:
      // Thrown before the hold, subState or the wire is touched.
      throw std::logic_error("no IP command for this sub state");
  }
  // The first command holds the address; another device answering for
  // the controller since stops the change before the next one.
  const bool first =
      nextSubState == MSM_SUBSTATE_SENT_FIXED_IP || nextSubState == MSM_SUBSTATE_SENT_DHCP;
  if (first) {
    HoldAddress();
    // A fixed change knows its target from the start, so the move is allowed before the address is
    // sent. A DHCP change has no target yet and gets this only once the execute command is
    // acknowledged.
    if (nextSubState == MSM_SUBSTATE_SENT_FIXED_IP) AllowHeldMove(ipChangeTarget);
  } else if (!holdBreach.empty()) {
    IPChangeFailed(holdBreach +
                   StrPrintf("; the IP change was stopped before %s", CommandName(nextSubState)));
    return false;
  }
  // The serial number is put into the command text as it stands, so one that fails the check ends
  // the change before anything of this step is sent.
  if (!ValidSerialNumber(serialNumber)) {
    IPChangeFailed("the serial number cannot be sent in a command");
    return false;
  }
  // Set before the send, so that the next answer or time-out is judged against this command.
  subState = nextSubState;
  Log(INFO, infoLine);
  StopReplyWatch();
  if (SendControllerDataMessage(command, timeout, retries, true)) return true;
  IPChangeFailed(StrPrintf("%s could not be sent", CommandName(nextSubState)));
  return false;
}

// True means the change was taken up, not that it worked: the outcome is left in
// lastIPChangeSuccessful and lastIPChangeFailureReason. The refusals come before any field of the
// change is written, so a refused request leaves a running operation as it was.
bool CController::RequestIPFixedCommand(const std::string& address, const std::string& mask,
                                        const std::string& gateway) {
  try {
    if (commsType != CMS_COMMSTYPE_ETHERNET) {
      Log(ERROR, "CController::RequestIPFixedCommand - Only Available For Ethernet Controllers");
      RefuseIPChange("the controller is not on Ethernet");
      return false;
    }
    if (mainState != MSM_MAINSTATE_IDLE && mainState != MSM_MAINSTATE_BOOT_MODE) {
      Log(ERROR, "Command Only Available From Boot Mode or Idle States");
      RefuseIPChange("the controller is busy with another operation");
      return false;
    }
    // The texts go onto the wire as they are: anything but an address
    // (a line break above all) would reach the controller as a command.
    if (!IsDottedQuad(address) || !IsDottedQuad(mask) ||
        (!gateway.empty() && !IsDottedQuad(gateway))) {
      Log(ERROR, "CController::RequestIPFixedCommand - Invalid Address, Mask or Gateway - " +
                     address + " / " + mask + " / " + gateway);
      RefuseIPChange("the address, mask or gateway is not a dotted IPv4 address");
      return false;
    }
    if (RefuseIPChangeForSources()) return false;
    // The same text has just passed IsDottedQuad, so this parse succeeds. The number serves the
    // address hold, while the comma form below goes into the command.
    uint32_t target = 0;
    platform::ParseDottedIPv4(address, target);
    ipChangeTarget = target;
    newIPAddress = WireForm(address);
    newIPMask = WireForm(mask);
    newGateway = WireForm(gateway);
    // From here RefuseIPChange leaves the reason alone, so a second request that is refused cannot
    // overwrite this change's outcome.
    ipChangeInProgress = true;
    lastIPChangeFailureReason.clear();
    answerTrouble.clear();
    // When the socket is not ready yet, nothing is sent: the timer brings the sequence to
    // IPStateTimeout, which tries the socket once more after two seconds.
    if (!ConfigureUDPSocket(dataSocket, hostAddress, true)) {
      settimer(kSocketWaitMs, msgTimerId);
      StartReplyWatch();
      mainState = MSM_MAINSTATE_SEND_IP_CMD;
      subState = MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE;
      Log(INFO, "Moving Into IP Config Socket Wait State");
      return true;
    }
    // Must come before the send: a failed send sets the main state to idle, and setting it
    // afterwards would leave the controller in a sequence that has already ended.
    mainState = MSM_MAINSTATE_SEND_IP_CMD;
    SendIPCommand(MSM_SUBSTATE_SENT_FIXED_IP, "Moving Into Send IP Fixed Request State");
    return true;
  } catch (const std::exception&) {
    Log(ERROR, "Error in - RequestIPFixedCommand");
    return false;
  } catch (...) {
    Log(ERROR, "Error in - RequestIPFixedCommand");
    throw;
  }
}

// Follows the fixed request's path without the address checks, since no address, mask or gateway
// is sent.
bool CController::RequestIPDynamicCommand() {
  try {
    if (commsType != CMS_COMMSTYPE_ETHERNET) {
      Log(ERROR, "CController::RequestIPDynamicCommand - Only Available For Ethernet Controllers");
      RefuseIPChange("the controller is not on Ethernet");
      return false;
    }
    if (mainState != MSM_MAINSTATE_IDLE && mainState != MSM_MAINSTATE_BOOT_MODE) {
      Log(ERROR, "Command Only Available From Boot Mode or Idle States");
      RefuseIPChange("the controller is busy with another operation");
      return false;
    }
    if (RefuseIPChangeForSources()) return false;
    // Zero marks a change without a known target; the execute acknowledgement tests it to decide
    // whether the move must still be allowed.
    ipChangeTarget = 0;
    ipChangeInProgress = true;
    lastIPChangeFailureReason.clear();
    answerTrouble.clear();
    if (!ConfigureUDPSocket(dataSocket, hostAddress, true)) {
      settimer(kSocketWaitMs, msgTimerId);
      StartReplyWatch();
      mainState = MSM_MAINSTATE_SEND_IP_CMD;
      // A waiting step of its own, so that IPStateTimeout knows to send the DHCP mode command and
      // not the fixed one.
      subState = MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE_DHCP;
      Log(INFO, "Moving Into IP Config Socket Wait State");
      return true;
    }
    mainState = MSM_MAINSTATE_SEND_IP_CMD;
    SendIPCommand(MSM_SUBSTATE_SENT_DHCP, "Moving Into Send IP Dynamic Request State");
    return true;
  } catch (const std::exception&) {
    Log(ERROR, "Error in - RequestIPDynamicCommand");
    return false;
  } catch (...) {
    Log(ERROR, "Error in - RequestIPDynamicCommand");
    throw;
  }
}

// Takes only an echoed reply whose answer is VL1. Anything else is noted as the likely reason and
// leaves the timer and subState alone, so the time-out decides whether to send again, go on or
// give up.
void CController::ProcessMessageInSEND_IP_CMD(const std::string& reply) {
  try {
    std::string line, answer;
    // A reply without the echo has been logged by the parse.
    if (!ParseReplyLine(reply, true, line, answer)) {
      NoteRejectedAnswer(reply, "the controller");
      return;
    }
    if (answer != "VL1") {
      NoteRejectedAnswer(reply, "the controller");
      Logf(ERROR, "Error in Controller Message - %s", reply.c_str());
      return;
    }
    // Stopped before the switch, because the next command or the refresh delay starts the timer
    // anew and a later stop would end that one.
    KillTimer(msgTimerId);
    answerTrouble.clear();
    switch (subState) {
      case MSM_SUBSTATE_SENT_DHCP:
        SendIPCommand(MSM_SUBSTATE_SENT_EXECUTE, "Moving Into IP Execute Command State");
        break;
      case MSM_SUBSTATE_SENT_FIXED_IP:
        SendIPCommand(MSM_SUBSTATE_SENT_IP_ADDRESS, "Moving Into Send IP Address State");
        break;
      case MSM_SUBSTATE_SENT_IP_ADDRESS:
        SendIPCommand(MSM_SUBSTATE_SENT_IP_MASK, "Moving Into Send IP Mask State");
        break;
      case MSM_SUBSTATE_SENT_IP_MASK:
        SendIPCommand(MSM_SUBSTATE_SENT_GATEWAY, "Moving Into Send IP Gateway State");
        break;
      case MSM_SUBSTATE_SENT_GATEWAY:
        SendIPCommand(MSM_SUBSTATE_SENT_EXECUTE, "Moving Into IP Execute Command State");
        break;
      case MSM_SUBSTATE_SENT_EXECUTE:
        // The controller applies the settings and restarts its interface;
        // a DHCP change learns its new address from the refresh.
        if (!ipChangeTarget) AllowHeldMove(0);
        subState = MSM_SUBSTATE_PRE_REFRESH_DELAY;
        Log(INFO, "Moving Into Pre Refresh IP Delay State");
        settimer(kPreRefreshDelayMs, msgTimerId);
        break;
      default:
        // Reached by a VL1 in a step that expects no answer, such as the refresh delay. The timer
        // is already stopped, so the change has to end here or nothing would move it on.
        Logf(ERROR, "ProcessMessageInSEND_IP_CMD - Error In Substate - %i",
             static_cast<int>(subState));
        IPChangeFailed("the controller acknowledged a command it had not been sent");
        break;
    }
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInSEND_IP_CMD");
  }
}

// Only the mode and address commands are sent again after silence. The mask, gateway and execute
// commands end in the default case at their first time-out.
void CController::IPStateTimeout() {
  bool usedUp = false;
  switch (subState) {
    case MSM_SUBSTATE_SENT_DHCP:
    case MSM_SUBSTATE_SENT_FIXED_IP:
    case MSM_SUBSTATE_SENT_IP_ADDRESS:
      if (retriesLeft > 0) {
        if (!ResendStep(usedUp))
          IPChangeFailed(StrPrintf("%s could not be sent again", CommandName(subState)));
        return;
      }
      // Silence after the address command ends the change, unlike silence after a mode command:
      // mask, gateway and execute are not sent.
      if (subState == MSM_SUBSTATE_SENT_IP_ADDRESS) {
        // The controller may have taken the address and moved: look again.
        RequestFreshListing();
        IPChangeFailed("no answer to the IP address command after 1 try");
        return;
      }
      // Some controllers take the mode command without answering it: go on
      // as if it had been acknowledged. A DHCP change carries no address,
      // so it goes on with the execute command.
      if (subState == MSM_SUBSTATE_SENT_DHCP)
        SendIPCommand(MSM_SUBSTATE_SENT_EXECUTE, "Moving Into IP Execute Command State");
      else
        SendIPCommand(MSM_SUBSTATE_SENT_IP_ADDRESS, "Moving Into Send IP Address State");
      return;

    case MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE:
    case MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE_DHCP:
      // The refusal leaves its text in failureReason. It is cleared only after IPChangeFailed has
      // copied it, so no later failure inherits it.
      if (ReplyWatchRefuses("nothing was changed")) {
        IPChangeFailed(failureReason);
        failureReason.clear();
      } else if (!ConfigureUDPSocket(dataSocket, hostAddress, true)) {
        // This second failure is final; there is no further wait for the socket.
        StopReplyWatch();
        Log(ERROR, "Failed to Set Data Socket to UDP");
        IPChangeFailed("the data socket could not be set to UDP");
      } else if (subState == MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE) {
        // Two retries mean up to three sends before the sequence goes on without an
        // acknowledgement.
        SendIPCommand(MSM_SUBSTATE_SENT_FIXED_IP, "Moving Into Send IP Fixed Request State",
                      kFixedAfterWaitTimeoutMs, kFixedAfterWaitRetries);
      } else {
        SendIPCommand(MSM_SUBSTATE_SENT_DHCP, "Moving Into Send IP Dynamic Request State");
      }
      return;

    case MSM_SUBSTATE_PRE_REFRESH_DELAY:
      // Taken before the listing is requested, so that answers to it can be told from earlier ones
      // if the confirmation fails.
      answersBeforeRunRefresh = discoveryAnswers;
      RequestFreshListing();
      settimer(kRefreshWaitMs, msgTimerId);
      Log(INFO, "Moving Into IP Allow Refresh State");
      subState = MSM_SUBSTATE_AWAITING_IP_REFRESH;
      return;

    case MSM_SUBSTATE_AWAITING_IP_REFRESH:
      // The result rests on holdBreach: a breach noted by the end of this wait fails the change,
      // otherwise it is reported as done.
      if (!holdBreach.empty()) {
        IPChangeFailed(ConfirmationTrouble(answersBeforeRunRefresh));
        return;
      }
      HoldAddress();
      ipChangeInProgress = false;
      lastIPChangeSuccessful = true;
      Log(INFO, "IP Change Completed Successfully");
      Log(INFO, "Moving Into Idle State");
      mainState = MSM_MAINSTATE_IDLE;
      return;

    default:
      Logf(ERROR, "Timeout in Unsupported Substate for MSM_MAINSTATE_SEND_IP_CMD : %d",
           static_cast<int>(subState));
      // Relies on the numeric order of the substates, with execute lowest and gateway highest
      // among the commands. A substate added between them would be reported as a command that got
      // no answer.
      IPChangeFailed(subState >= MSM_SUBSTATE_SENT_EXECUTE && subState <= MSM_SUBSTATE_SENT_GATEWAY
                         ? StrPrintf("no answer to %s", CommandName(subState))
                         : std::string("the IP change stopped in an unexpected step"));
      return;
  }
}

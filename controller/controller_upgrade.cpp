// SPDX-License-Identifier: Apache-2.0
// Firmware upgrade: the boot-loader steps, their replies and time-outs, and
// the refresh pauses around the restarts of an Ethernet controller.
#include <stdexcept>
#include <string>

#include "controller/controller.h"
#include "support/format.h"

// The steps that start from boot mode differ only in these.
struct BootStep {
  // State held while the command waits for its answer. It is also the key FindBootStep searches
  // by, so each value may stand only once in kBootSteps.
  int32_t waitState;
  const char* command;
  uint32_t timeout;
  // Resends after the first transmission: 2 allows three sends, which is why the time-out reasons
  // count retries + 1.
  int32_t retries;
  const char* infoLine;
  // The two refusals are logged without changing the state: the first while the boot request is
  // still pending, the second in any other state that is not boot mode.
  const char* bootRequestRefusal;
  const char* bootModeRefusal;
  const char* catchAll;
};

namespace {

// With 20 resends after the first send, the boot request goes out up to 21 times. At 500 ms each
// that is about 10.5 seconds of asking.
constexpr uint32_t kBootRequestTimeoutMs = 500;
constexpr int32_t kBootRequestRetries = 20;
constexpr uint32_t kSocketWaitMs = 2000;
// Used twice around a restart: once as the pause before the refresh is asked for, and again as the
// time given to its answers, so entering boot mode over Ethernet takes at least 6 seconds after
// the reply.
constexpr uint32_t kRefreshDelayMs = 3000;
// Refreshes after the run command asked for again when none was answered.
constexpr int32_t kRunRefreshRetries = 2;
// Serial waits this long for the answer to the run command. Over Ethernet the value is used only
// when the first transmission failed.
constexpr uint32_t kSerialRunTimeoutMs = 2000;
constexpr int32_t kSerialRunRetries = 2;
// Resends allowed when the first transmission of a step already failed.
constexpr int32_t kFallbackRetries = 2;

constexpr const char* kRunCommand = "DG\r\n";

// The erase has by far the longest window, 15000 ms, so three unanswered sends take about 45
// seconds before the step fails.
constexpr BootStep kBootSteps[] = {
    {MSM_MAINSTATE_APP_VALID_REQ, "DK1\r\n", 1500, 2, "Moving Into App Valid Request State",
     "CController::RequestAppValid - Still in Boot Mode Request State",
     "CController::RequestAppValid - Command Only Available From Boot Mode State",
     "CController::RequestAppValid - Error Detected"},
    {MSM_MAINSTATE_ERASE_APP_REQ, "DE\r\n", 15000, 2, "Moving Into Erase App Request State",
     "CController::RequestEraseApp - Still in Boot Mode Request State",
     "CController::RequestEraseApp - Command Only Available From Boot Mode State",
     "CController::RequestEraseApp - Error Detected"},
    {MSM_MAINSTATE_LOAD_APP_REQ, "VR\r\n", 500, 2, "Moving Into Load App Request State",
     "CController::RequestLoadApp - Still in Boot Mode Request State",
     "CController::RequestLoadApp - Command Only Available From Boot Mode State",
     "CController::RequestLoadApp - Error Detected"},
};

// The boot loader's range is asked for before the erase, so that a file
// the load would refuse costs the controller nothing.
constexpr BootStep kVersionBeforeErase = {
    MSM_MAINSTATE_LOAD_APP_REQ,
    "VR\r\n",
    500,
    2,
    "Moving Into Version Before Erase Request State",
    "CController::RequestEraseApp - Still in Boot Mode Request State",
    "CController::RequestEraseApp - Command Only Available From Boot Mode State",
    "CController::RequestEraseApp - Error Detected"};

// Throws for a state outside kBootSteps, so callers may pass only the three states listed there.
// kVersionBeforeErase is not found here; its state leads to the load entry, which has the same
// command, time-out and retries.
const BootStep& FindBootStep(int32_t waitState) {
  for (const BootStep& step : kBootSteps)
    if (step.waitState == waitState) return step;
  throw std::logic_error("no boot-loader step for this state");
}

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Checks everything that can be checked without the controller, then resets the run's records and
// starts the chain of steps. True means that the chain was started, not that the upgrade worked:
// replies and time-outs carry it on, and the result ends up in the lastFirmwareUpgrade fields.
bool CController::RequestUpgradeFirmware() {
  try {
    if (mainState != MSM_MAINSTATE_IDLE) {
      Log(ERROR, "CController::RequestUpgradeFirmware - Command Only Available From Idle State");
      RefuseUpgrade("the controller is busy with another operation");
      return false;
    }
    // A file the load would stop on must not cost the controller its
    // application: the erase comes before the first line is sent. The
    // image is kept from here to the end of the load, so that what was
    // checked is what is loaded; the boot loader's range is only known in
    // boot mode, where the image is checked again before the erase.
    CloseFirmwareFile();
    portVanished = false;
    vanishedReason.clear();
    if (!TakeImage()) {
      Log(ERROR, "CController::RequestUpgradeFirmware - Firmware File Refused");
      // failureReason is read here before the reset further down clears it.
      RefuseUpgrade(failureReason);
      return false;
    }
    // A serial number heard from two devices: the erase could reach the
    // wrong one.
    if (const std::string conflict = SourcesConflict(); !conflict.empty()) {
      Log(ERROR, conflict + "; nothing was erased");
      RefuseUpgrade(conflict + "; nothing was erased");
      // The image has already been taken at this point, so this refusal has to release it again.
      CloseFirmwareFile();
      return false;
    }
    // A fresh record drops everything the previous run noted, such as an erase sent or a known
    // range. It has to come before the first field of the new run is filled in.
    run = UpgradeRun{};
    run.fileDataBytes = firmwareImage->summary().dataBytes;
    bytesTransferred = 0;
    // Makes EraseAppStep ask for the boot loader's range before it erases; checkedWithRange stays
    // false because that range is not known yet.
    firmwareFileChecked = true;
    checkedWithRange = false;
    failureReason.clear();
    answerTrouble.clear();
    lastFirmwareUpgradeFailureReason.clear();
    chainIndex = 0;
    chainLink = 0;
    Log(INFO, "Request Upgrade Firmware");
    // Set before the first step starts, because EndUpgradeAsFailed records a failure only while
    // this flag is true.
    upgradeInProgress = true;
    BeginEndings();
    HoldAddress();
    StartReplyWatch();
    HandleChainedCommand();
    return true;
  } catch (...) {
    Log(ERROR, "CController::RequestUpgradeFirmware - Error Detected");
    return false;
  }
}

// An upgrade sets chainIndex to 0, while the requests for a single step set it to -1. This is done
// before the step starts, since its answer can lead to HandleChainedCommand.
bool CController::RequestBootMode() {
  chainIndex = -1;
  chainLink = 0;
  return BootModeStep();
}

// Outside an upgrade, EraseAppStep skips the reply watch and the range question, so the erase
// command goes out directly from boot mode.
bool CController::RequestEraseApp() {
  chainIndex = -1;
  chainLink = 0;
  return EraseAppStep();
}

bool CController::RequestLoadApp() {
  chainIndex = -1;
  chainLink = 0;
  return LoadAppStep();
}

bool CController::RequestAppValid() {
  chainIndex = -1;
  chainLink = 0;
  return AppValidStep();
}

bool CController::RequestRunApp() {
  chainIndex = -1;
  chainLink = 0;
  return RunAppStep();
}

// Ends a running upgrade and keeps its reason for later display. The reason must be set before the
// call, as it is copied and then cleared here. Without a running upgrade only the reply watch is
// stopped, so a second call does no harm. mainState is not touched; the callers move it.
void CController::EndUpgradeAsFailed() {
  StopReplyWatch();
  if (!upgradeInProgress) return;
  // Must come before the reason is copied below, or its choice would be lost.
  PreferBreachReason();
  Log(ERROR, "Firmware Upgrade Failed");
  lastFirmwareUpgradeFailureReason = failureReason.empty() ? "the upgrade stopped" : failureReason;
  failureReason.clear();
  answerTrouble.clear();
  upgradeInProgress = false;
  lastFirmwareUpgradeSuccessful = false;
  run.stopRequested = false;
  // Never asked, it still runs; asked and silent, nobody knows.
  if (!run.foundInBootLoader)
    run.checked =
        run.bootRequestSent ? ControllerCondition::kUnknown : ControllerCondition::kRunning;
  CloseFirmwareFile();
}

bool CController::SendBootRequest() {
  // The serial number goes onto the wire inside a command.
  if (!ValidSerialNumber(serialNumber)) return false;
  // The serial number picks the controller addressed: an accepted number 12345 goes out as
  // DV12345,0 followed by CR LF.
  const bool sent = SendControllerDataMessage("DV" + serialNumber + ",0\r\n", kBootRequestTimeoutMs,
                                              kBootRequestRetries, true);
  // Stays true once a request has gone out, even if a later send fails. EndUpgradeAsFailed relies
  // on it to tell a controller that was never asked from one whose condition is unknown.
  run.bootRequestSent = run.bootRequestSent || sent;
  return sent;
}

// Starts the way into boot mode and returns before it is reached. True covers three cases: the
// mode or its request is already there, the socket needs a pause first, or the request was sent.
// Only a request that cannot be sent ends the upgrade here.
bool CController::BootModeStep() {
  try {
    // The boot request's own timer keeps running: stopping it here would
    // leave the state without a time-out.
    if (mainState == MSM_MAINSTATE_BOOT_REQ) {
      Log(INFO, "CController::RequestBootMode - Already in Boot Mode Request State");
      return true;
    }
    KillTimer(msgTimerId);
    if (mainState == MSM_MAINSTATE_BOOT_MODE) {
      Log(INFO, "CController::RequestBootMode - Already in Boot Mode State");
      return true;
    }
    // The boot request always goes over UDP; later steps go back to the
    // record's protocol.
    if (commsType == CMS_COMMSTYPE_ETHERNET && !ConfigureUDPSocket(dataSocket, hostAddress, true)) {
      // The socket gets one more try: when this timer expires, UpgradeStateTimeout configures it
      // again and gives up if that fails too.
      settimer(kSocketWaitMs, msgTimerId);
      Log(INFO, "Moving Into Boot Socket Wait State");
      mainState = MSM_MAINSTATE_BOOT_SOCKET_WAIT;
      return true;
    }
    mainState = MSM_MAINSTATE_BOOT_REQ;
    Log(INFO, "Moving Into Boot Mode Request State");
    if (SendBootRequest()) return true;
    // Set before EndUpgradeAsFailed, which copies the reason into the lasting result.
    SetFailureReason("the boot request could not be sent");
    EndUpgradeAsFailed();
    Log(INFO, "Moving Back Into Idle State");
    mainState = MSM_MAINSTATE_IDLE;
    return false;
  } catch (...) {
    Log(ERROR, "Error in - CController::RequestBootMode");
    return false;
  }
}

bool CController::StepFromBootMode(int32_t waitState) {
  return RunStepFromBootMode(FindBootStep(waitState));
}

// Common path of the commands that need boot mode. The state moves first, then the socket is
// checked and the command sent. True means that an answer or a time-out will decide the step, even
// when the first transmission failed.
bool CController::RunStepFromBootMode(const BootStep& step) {
  try {
    if (mainState == MSM_MAINSTATE_BOOT_REQ) {
      Log(ERROR, step.bootRequestRefusal);
      return false;
    }
    if (mainState != MSM_MAINSTATE_BOOT_MODE) {
      Log(ERROR, step.bootModeRefusal);
      return false;
    }
    mainState = step.waitState;
    Log(INFO, step.infoLine);
    // Trouble noted during an earlier step must not be reported as the cause of this one.
    answerTrouble.clear();
    if (commsType == CMS_COMMSTYPE_ETHERNET && !CheckSocketConnected()) {
      SetFailureReason("the data socket to the controller could not be set up");
      StepFailed("Moving Back Into Boot Mode State");
      return false;
    }
    // Noted before the send, because the fallback may still get the command through after a failed
    // first try. From here on the old application can no longer be counted on.
    if (step.waitState == MSM_MAINSTATE_ERASE_APP_REQ && upgradeInProgress) run.eraseSent = true;
    // A failed send does not fail the step: the state stays, and the fallback is given the same
    // command to try again.
    if (!SendControllerDataMessage(step.command, step.timeout, step.retries, false))
      EnterTimingFallback(step.command, step.timeout, kFallbackRetries);
    return true;
  } catch (...) {
    Log(ERROR, step.catchAll);
    return false;
  }
}

bool CController::AppValidStep() { return StepFromBootMode(MSM_MAINSTATE_APP_VALID_REQ); }

// Last gate before the erase during an upgrade. It refuses if the reply watch objects, asks for
// the boot loader's range if that is still unknown, and only then erases. The range question comes
// back through ProcessVersionBeforeErase, which starts the erase itself.
bool CController::EraseAppStep() {
  if (upgradeInProgress && ReplyWatchRefuses("nothing was erased")) {
    StepFailed("Moving Back Into Boot Mode State");
    return false;
  }
  if (upgradeInProgress && firmwareFileChecked && !run.bootRangeKnown)
    return VersionBeforeEraseStep();
  // The watch has served its purpose once the erase is about to go out.
  StopReplyWatch();
  return StepFromBootMode(MSM_MAINSTATE_ERASE_APP_REQ);
}

bool CController::VersionBeforeEraseStep() {
  // The question waits in the same state as the load's own request, so this flag alone tells their
  // answers apart. It is set before the send so that it is in place when the answer comes.
  run.versionBeforeErase = true;
  const bool sent = RunStepFromBootMode(kVersionBeforeErase);
  // The step was refused or failed, so no answer is due; a flag left standing would make a later
  // load answer look like this one.
  if (mainState != MSM_MAINSTATE_LOAD_APP_REQ) run.versionBeforeErase = false;
  return sent;
}

// Goes on from the answer to the range question. The kept image is checked against the range, the
// reply watch is asked once more, and then the erase is sent, unless StopAtLink ends the run
// first.
void CController::ProcessVersionBeforeErase() {
  run.versionBeforeErase = false;
  run.bootRangeKnown = true;
  if (!RecheckKeptFile() || ReplyWatchRefuses("nothing was erased")) {
    StepFailed("Moving Back Into Boot Mode State");
    return;
  }
  StopReplyWatch();
  // The state has to be boot mode again before the erase starts, since RunStepFromBootMode refuses
  // it anywhere else.
  Log(INFO, "Moving Back Into Boot Mode State");
  mainState = MSM_MAINSTATE_BOOT_MODE;
  if (StopAtLink(MSM_MAINSTATE_ERASE_APP_REQ)) return;
  // The chain has already moved past the erase link: start it here.
  StepFromBootMode(MSM_MAINSTATE_ERASE_APP_REQ);
}

bool CController::LoadAppStep() {
  // Tested before anything is sent, so a missing file name leaves the state as it was.
  if (firmwareFileName.empty()) {
    Log(ERROR, "CController::RequestLoadApp - No App Selected");
    return false;
  }
  return StepFromBootMode(MSM_MAINSTATE_LOAD_APP_REQ);
}

// Starts the application in one of two ways. Over Ethernet the command is sent without waiting for
// an answer, and two timed pauses around a refresh follow. Over serial the step stays in the
// request state until ProcessMessageInRUN_APP_REQ sees the reply or the resends run out.
bool CController::RunAppStep() {
  try {
    if (mainState == MSM_MAINSTATE_BOOT_REQ) {
      Log(ERROR, "CController::RequestRunApp - Still in Boot Mode Request State");
      return false;
    }
    if (mainState != MSM_MAINSTATE_BOOT_MODE) {
      Log(ERROR, "CController::RequestRunApp - Command Only Available From Boot Mode State");
      return false;
    }
    mainState = MSM_MAINSTATE_RUN_APP_REQ;
    Log(INFO, "Moving Into Run App Request State");
    if (commsType == CMS_COMMSTYPE_ETHERNET) {
      if (!CheckSocketConnected()) {
        SetFailureReason("the data socket to the controller could not be set up");
        StepFailed("Moving Back Into Boot Mode State");
        return false;
      }
      // The application restarts the network interface: no answer is
      // waited for, the refresh finds the controller again.
      if (SendControllerDataMessage(kRunCommand, 0, 0, false)) {
        mainState = MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY;
        Log(INFO, "Moving Into Delay Before Refresh State");
        // The command went out with a time-out of 0, so this timer is what moves the state on.
        settimer(kRefreshDelayMs, msgTimerId);
      } else {
        EnterTimingFallback(kRunCommand, kSerialRunTimeoutMs, kFallbackRetries);
      }
      return true;
    }
    if (SendControllerDataMessage(kRunCommand, kSerialRunTimeoutMs, kSerialRunRetries, false))
      return true;
    // Serial gives up at once when the first send fails, while the Ethernet path still has its
    // fallback.
    SetFailureReason("the run command could not be sent");
    StepFailed("Moving Back Into Boot Mode State");
    return false;
  } catch (...) {
    Log(ERROR, "CController::RequestRunApp - Error Detected");
    return false;
  }
}

void CController::ProcessMessageInBOOT_REQ(const std::string& reply) {
  try {
    std::string line, answer;
    if (!TakeReplyLine(reply, true, line, answer)) return;
    // An empty answer is passed over without a note while resends are left; the timer keeps
    // running and asks again.
    if (answer.empty() && retriesLeft > 0) return;
    // In the last window any answer after the echo is taken.
    if (answer != "VL0" && retriesLeft > 0) {
      NoteRejectedAnswer(reply);
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    // Example: VL0 is accepted at once. Any other answer with 3 resends left is noted and the
    // request is repeated, while the same answer with 0 left gets through to here.
    KillTimer(msgTimerId);
    if (commsType == CMS_COMMSTYPE_ETHERNET) {
      settimer(kRefreshDelayMs, msgTimerId);
      Log(INFO, "Moving Into boot PRE refresh delay State");
      mainState = MSM_MAINSTATE_BOOT_PRE_REFRESH_DELAY;
    } else {
      Log(INFO, "Moving Into Boot Mode State");
      mainState = MSM_MAINSTATE_BOOT_MODE;
      // Runs before the chain goes on, since HandleChainedCommand may send the next command
      // straight away.
      EnteredBootMode();
      HandleChainedCommand();
    }
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInBOOT_REQ");
  }
}

void CController::ProcessMessageInAPP_VALID_REQ(const std::string& reply) {
  try {
    std::string line, answer;
    if (!TakeReplyLine(reply, true, line, answer)) return;
    // Any answer but VL1 leaves the state and the timer alone, so the command is sent again when
    // the window ends.
    if (answer != "VL1") {
      NoteRejectedAnswer(reply);
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    Log(INFO, "Successful App Valid Message Response");
    // The new image is valid now: it can be run again from the boot loader.
    if (upgradeInProgress && run.eraseDone && !run.restoring) {
      run.markedValid = true;
      run.checked.reset();
    }
    Log(INFO, "Moving Back Into Boot Mode State");
    mainState = MSM_MAINSTATE_BOOT_MODE;
    // Stopped before HandleChainedCommand, because the next step may start the same timer for its
    // own command.
    KillTimer(msgTimerId);
    HandleChainedCommand();
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInAPP_VALID_REQ");
  }
}

void CController::ProcessMessageInERASE_APP_REQ(const std::string& reply) {
  try {
    std::string line, answer;
    if (!TakeReplyLine(reply, true, line, answer)) {
      // "DE" then an error: the boot loader says it did not erase.
      if (StartsWith(reply, "DE")) EraseAnswered(false);
      return;
    }
    // Here an empty answer is the success: the boot loader repeats the command and adds nothing.
    // Any text after it counts as a refusal, and the step stays open for a resend.
    if (!answer.empty()) {
      NoteRejectedAnswer(reply);
      EraseAnswered(false);
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    EraseAnswered(true);
    Log(INFO, "Successful Erase App Message Response");
    Log(INFO, "Moving Back Into Boot Mode State");
    mainState = MSM_MAINSTATE_BOOT_MODE;
    KillTimer(msgTimerId);
    HandleChainedCommand();
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInERASE_APP_REQ");
  }
}

void CController::ProcessMessageInRUN_APP_REQ(const std::string& reply) {
  try {
    std::string line, answer;
    if (!TakeReplyLine(reply, false, line, answer)) return;
    // The start of the line is enough; what follows DG is not looked at.
    if (!StartsWith(line, "DG")) {
      NoteRejectedAnswer(reply);
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    Log(INFO, "Successful Run App Message Response");
    Log(INFO, "Moving Into Idle State");
    // The run command is the last step, so the upgrade is settled here and no chained command
    // follows.
    if (upgradeInProgress) SucceedOrEndRestore();
    mainState = MSM_MAINSTATE_IDLE;
    KillTimer(msgTimerId);
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInRUN_APP_REQ");
  }
}

// Handles the expiry of the one timer that all steps share; mainState tells what was being waited
// for. In the request states it means a missing answer and leads to a resend or a failure, in the
// delay and refresh states it is simply the end of a planned pause.
void CController::UpgradeStateTimeout() {
  // Set by ResendStep to tell its two failures apart: all resends used up without an answer, or a
  // resend that could not be sent. The reason given to the user depends on it.
  bool usedUp = false;
  switch (mainState) {
    case MSM_MAINSTATE_BOOT_SOCKET_WAIT:
      if (!ConfigureUDPSocket(dataSocket, hostAddress, true)) {
        SetFailureReason("the data socket could not be set to UDP for the boot request");
        EndUpgradeAsFailed();
        Log(ERROR, "Error - Boot Mode Failed to Set Data Socket to UDP");
        Log(INFO, "Moving Back Into Idle State");
        mainState = MSM_MAINSTATE_IDLE;
      } else if (SendBootRequest()) {
        Log(INFO, "Moving Into Boot Mode Request State");
        mainState = MSM_MAINSTATE_BOOT_REQ;
      } else {
        SetFailureReason("the boot request could not be sent");
        EndUpgradeAsFailed();
        Log(ERROR, "Error - Failed to Send Boot Message");
        Log(INFO, "Moving Back Into Idle State");
        mainState = MSM_MAINSTATE_IDLE;
      }
      return;

    case MSM_MAINSTATE_BOOT_REQ:
      // Answered from elsewhere: asking again could only hear more of it.
      if (!holdBreach.empty()) {
        EndUpgradeAsFailed();
        Log(INFO, "Moving Into Idle State");
        mainState = MSM_MAINSTATE_IDLE;
        return;
      }
      if (ResendStep(usedUp)) return;
      if (usedUp) Log(ERROR, "Retries Exhausted in Boot Mode Request State");
      if (usedUp)
        NoAnswerReason("the boot request", kBootRequestRetries + 1);
      else
        SetFailureReason("the boot request could not be sent again");
      Log(INFO, "Moving Into Idle State");
      EndUpgradeAsFailed();
      mainState = MSM_MAINSTATE_IDLE;
      return;

    case MSM_MAINSTATE_BOOT_PRE_REFRESH_DELAY:
      RequestFreshListing();
      settimer(kRefreshDelayMs, msgTimerId);
      Log(INFO, "Moving Into Boot IP Refresh State");
      mainState = MSM_MAINSTATE_BOOT_IP_REFRESH;
      return;

    // Boot mode is taken as reached once the pause is over, whereas the refresh after the run
    // command has to be confirmed by RunConfirmed.
    case MSM_MAINSTATE_BOOT_IP_REFRESH:
      Log(INFO, "Moving Into Boot Mode State");
      mainState = MSM_MAINSTATE_BOOT_MODE;
      EnteredBootMode();
      HandleChainedCommand();
      return;

    case MSM_MAINSTATE_APP_VALID_REQ:
    case MSM_MAINSTATE_ERASE_APP_REQ:
    case MSM_MAINSTATE_LOAD_APP_REQ:
      if (ResendStep(usedUp)) return;
      if (usedUp) {
        Log(ERROR, mainState == MSM_MAINSTATE_APP_VALID_REQ ? "Timeout in App Valid Request State"
                   : mainState == MSM_MAINSTATE_ERASE_APP_REQ
                       ? "Timeout in Erase App Request State"
                       : "Timeout in Load App Request State");
      }
      {
        // The name is chosen while mainState still shows the step that failed, before StepFailed
        // is called.
        const char* what = mainState == MSM_MAINSTATE_APP_VALID_REQ
                               ? "the application-valid command"
                           : mainState == MSM_MAINSTATE_ERASE_APP_REQ ? "the erase command"
                                                                      : "the version request";
        if (usedUp)
          NoAnswerReason(what, FindBootStep(mainState).retries + 1);
        else
          SetFailureReason(StrPrintf("%s could not be sent again", what));
      }
      // The range question may be what timed out. Clearing the flag keeps a later load request
      // from being taken for it.
      run.versionBeforeErase = false;
      StepFailed("Moving Into Boot Mode State");
      return;

    case MSM_MAINSTATE_RUN_APP_REQ:
      // Checked here and not left to ResendStep, because the Ethernet branch below sends without
      // it and would otherwise ignore the count.
      if (retriesLeft == 0) {
        Log(ERROR, "Retries Exhausted in Run App Request State");
        NoAnswerReason("the run command", kSerialRunRetries + 1);
        StepFailed("Moving Into Boot Mode State");
        return;
      }
      if (commsType == CMS_COMMSTYPE_ETHERNET) {
        // One more try, again without waiting for an answer.
        const std::string message = lastSentMessage;
        if (SendControllerDataMessage(message, 0, 0, false)) {
          settimer(kRefreshDelayMs, msgTimerId);
          Log(INFO, "Moving Into Run App Refresh Delay State");
          mainState = MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY;
        } else {
          SetFailureReason("the run command could not be sent");
          StepFailed("Moving Into Boot Mode State");
        }
        return;
      }
      if (!ResendStep(usedUp)) {
        SetFailureReason("the run command could not be sent again");
        StepFailed("Moving Into Boot Mode State");
      }
      return;

    case MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY:
      // The count is taken before the refresh is asked for, so that any rise afterwards can only
      // come from later replies.
      answersBeforeRunRefresh = discoveryAnswers;
      runRefreshesLeft = kRunRefreshRetries;
      RequestFreshListing();
      settimer(kRefreshDelayMs, msgTimerId);
      Log(INFO, "Moving Into Run App IP Refresh State");
      mainState = MSM_MAINSTATE_RUN_APP_IP_REFRESH;
      return;

    case MSM_MAINSTATE_RUN_APP_IP_REFRESH:
      // Example: with 4 answers before the refresh and still 4 now, it is asked for again, at most
      // twice, so silence lasts about 9 seconds before it counts. A fifth answer or a breach of
      // the held address ends the asking at once.
      if (upgradeInProgress && discoveryAnswers == answersBeforeRunRefresh && holdBreach.empty() &&
          runRefreshesLeft > 0) {
        // No reply yet: ask again before calling the application not started.
        --runRefreshesLeft;
        RequestFreshListing();
        settimer(kRefreshDelayMs, msgTimerId);
        Log(INFO, "No Reply to the Refresh - Asking Again");
        return;
      }
      // A run command requested on its own goes to idle without this confirmation.
      if (upgradeInProgress) {
        // The refresh hears whether the application took over.
        std::string why;
        if (!RunConfirmed(why)) {
          SetFailureReason(why);
          UpgradeFailed("Moving Into Idle State");
          return;
        }
        SucceedOrEndRestore();
      }
      Log(INFO, "Moving Into Idle State");
      mainState = MSM_MAINSTATE_IDLE;
      return;

    default:
      Logf(ERROR, "Timeout in Unsupported State %d", static_cast<int>(mainState));
      return;
  }
}

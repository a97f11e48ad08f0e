// SPDX-License-Identifier: Apache-2.0
// Who answers discovery for this serial number, and whether an upgrade or
// an IP change may trust the address the record holds.
#include <string>

#include "controller/controller.h"
#include "controller/controller_internal.h"
#include "support/format.h"

using controller_detail::DottedAddress;

bool CController::NoteDiscoveryReply(uint32_t source, uint32_t claimed, bool badClaim) {
  discoverySources.Heard(source, claimed, badClaim);
  if (watchingReplies) watchedSources.Heard(source, claimed, badClaim);
  if (!held || HeldAccepts(source, claimed)) return true;
  NoteHoldBreach(source, claimed);
  return false;
}

std::string CController::SourcesConflict() const {
  if (commsType != CMS_COMMSTYPE_ETHERNET) return "";
  const std::string listed = discoverySources.ConflictText(serialNumber);
  if (!listed.empty()) return listed;
  if (!holdBreach.empty()) return holdBreach;
  return watchingReplies ? watchedSources.ConflictText(serialNumber) : "";
}

void CController::HoldAddress() {
  if (commsType != CMS_COMMSTYPE_ETHERNET) return;
  held = true;
  heldAddress = ipAddress;
  moveAllowed = false;
  allowedAddress = 0;
}

void CController::AllowHeldMove(uint32_t allowed) {
  if (!held) return;
  moveAllowed = true;
  allowedAddress = allowed;
}

bool CController::HeldAccepts(uint32_t source, uint32_t claimed) {
  if (source != claimed) return false;
  if (source == heldAddress) return true;
  if (!moveAllowed) return false;
  // A DHCP change: the first new address that answers for itself.
  if (allowedAddress == 0) allowedAddress = source;
  return source == allowedAddress;
}

void CController::NoteHoldBreach(uint32_t source, uint32_t claimed) {
  // The first one names what happened; the sequence ends on it.
  if (!holdBreach.empty()) return;
  breachSource = source;
  const bool fromHeld = source == heldAddress || (moveAllowed && source == allowedAddress);
  holdBreach = fromHeld ? StrPrintf("controller %s answered from %s claiming the address %s",
                                    serialNumber.c_str(), DottedAddress(source).c_str(),
                                    DottedAddress(claimed).c_str())
                        : StrPrintf("controller %s answered from %s, not from its address %s",
                                    serialNumber.c_str(), DottedAddress(source).c_str(),
                                    DottedAddress(heldAddress).c_str());
  Log(ERROR, holdBreach + " - Reply Not Taken, Address Held");
  if (mainState == MSM_MAINSTATE_SEND_CMD_DATA) EndSendForBreach();
}

void CController::EndSendForBreach() {
  KillTimer(msgTimerId);
  Log(INFO, "Moving Into Idle State");
  mainState = MSM_MAINSTATE_IDLE;
  lastReply.clear();
  replyInError = true;
  cmdMsgState = CMD_MSGSTATE_TIMED_OUT;
  userCmdMsgState = CMD_MSGSTATE_TIMED_OUT;
}

std::string CController::ConfirmationTrouble(uint32_t answersBefore) const {
  if (holdBreach.empty()) return "";
  if (discoveryAnswers == answersBefore && breachSource != heldAddress)
    return StrPrintf("could not confirm %s: the answer came from %s, not %s", serialNumber.c_str(),
                     DottedAddress(breachSource).c_str(), DottedAddress(heldAddress).c_str());
  return holdBreach + "; its answer cannot be trusted";
}

void CController::StartReplyWatch() {
  addressChangeNote.clear();
  if (commsType != CMS_COMMSTYPE_ETHERNET) return;
  watchingReplies = true;
  watchedSources.Clear();
  watchStartAddress = ipAddress;
}

bool CController::ReplyWatchRefuses(const char* nothingDone) {
  if (!watchingReplies) return false;
  const std::string conflict = SourcesConflict();
  if (!conflict.empty()) {
    const std::string reason = conflict + "; " + nothingDone;
    Log(ERROR, reason);
    SetFailureReason(reason);
    watchingReplies = false;
    return true;
  }
  const uint32_t now = watchedSources.LastSource();
  if (watchedSources.Count() > 0 && now != watchStartAddress && addressChangeNote.empty()) {
    // One new address, and only that one since: its boot loader or DHCP
    // gave the controller a new one. The list starts afresh from it.
    addressChangeNote = "address changed from " +
                        controller_detail::DottedAddress(watchStartAddress) + " to " +
                        controller_detail::DottedAddress(now);
    Logf(INFO, "Controller %s - %s", serialNumber.c_str(), addressChangeNote.c_str());
    discoverySources.Clear();
    discoverySources.Heard(now, now, false);
  }
  return false;
}

// Who answers discovery for this serial number, and whether an upgrade or
// an IP change may trust the address the record holds.
#include <string>

#include "controller/controller.h"
#include "controller/controller_internal.h"
#include "support/format.h"

void CController::NoteDiscoveryReply(uint32_t source, uint32_t claimed, bool badClaim) {
  discoverySources.Heard(source, claimed, badClaim);
  if (watchingReplies) watchedSources.Heard(source, claimed, badClaim);
}

std::string CController::SourcesConflict() const {
  if (commsType != CMS_COMMSTYPE_ETHERNET) return "";
  const std::string listed = discoverySources.ConflictText(serialNumber);
  if (!listed.empty()) return listed;
  return watchingReplies ? watchedSources.ConflictText(serialNumber) : "";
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

// SPDX-License-Identifier: Apache-2.0
#include "ui/desktop_audit.h"

#include "controller/controller.h"
#include "network/controller_nw.h"

namespace ui {

// Commands are queued when sent and written to the audit log once their controller stops working
// on them. CommandSent fills the queue; Poll, which must be called repeatedly, finds each
// controller by serial, derives the outcome and passes it to Record. The first failed write sets
// failed_, which silences Record until setPath supplies a path.
DesktopAudit::DesktopAudit(std::string path) : path_(std::move(path)) {}

void DesktopAudit::setPath(std::string path) {
  path_ = std::move(path);
  failed_ = false;
}

bool DesktopAudit::Record(const AuditEntry& entry, std::string& error) {
  // True here means there is nothing to report, not that an entry was written.
  if (path_.empty() || failed_) return true;
  AuditLog log(path_, "brixmond");
  if (log.Prepare(error) && log.Append(entry, error)) return true;
  failed_ = true;
  return false;
}

void DesktopAudit::CommandSent(AuditEntry entry) {
  entry.action = "send";
  sent_.push_back(std::move(entry));
}

bool DesktopAudit::Poll(CControllerNW& network, std::string& error) {
  bool ok = true;
  for (auto it = sent_.begin(); it != sent_.end();) {
    AuditEntry& e = *it;
    const CController* c = network.FindFromSerial(e.serial);
    if (c && (c->getMainState() == MSM_MAINSTATE_SEND_CMD_DATA ||
              c->getCmdMsgState() == CMD_MSGSTATE_SENT_WITH_TIMEOUT)) {
      ++it;
      continue;
    }
    // The same words as the command-line front end's outcome.
    const int32_t state = c ? c->getCmdMsgState() : CMD_MSGSTATE_IDLE;
    const bool inError = c && c->getReplyInError();
    // Without a time-out nothing is waited for: sent is done.
    if ((state == CMD_MSGSTATE_RECEIVED && !inError) || state == CMD_MSGSTATE_SENT) {
      e.result = "success";
    } else {
      e.result = "failed";
      e.reason = !c                                ? "controller no longer listed"
                 : state == CMD_MSGSTATE_RECEIVED  ? "reply in error"
                 : state == CMD_MSGSTATE_TIMED_OUT ? "no reply (timed out)"
                                                   : "no reply";
    }
    if (!Record(e, error)) ok = false;
    // Erased even when the write failed, so no entry is tried twice.
    it = sent_.erase(it);
  }
  return ok;
}

}  // namespace ui

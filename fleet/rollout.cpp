// SPDX-License-Identifier: Apache-2.0
#include "fleet/rollout.h"

#include "network/fully_functional_nw.h"
#include "platform/event_loop.h"
#include "support/audit_log.h"

// Drives the planned upgrades as a polled state machine on one thread. The constructor turns the
// waves into order_, Start settles the skipped and refused entries, and each Poll moves the active
// ones on through CheckRunning and CheckVerifying before StartNext fills the free places. An
// upgrade that was begun ends in Finish, which also tests the failure limit; a halt ends those not
// yet begun. Notify may call back into this object, so state is updated before it is called.
const char* RolloutResultName(RolloutResult result) {
  switch (result) {
    case RolloutResult::kSuccess:
      return "success";
    case RolloutResult::kFailed:
      return "failed";
    case RolloutResult::kSkipped:
      return "skipped";
    case RolloutResult::kNotStarted:
      return "not-started";
    default:
      return "pending";
  }
}

CRollout::CRollout(CFullyFunctionalNW& network, RolloutPlan plan, RolloutPolicy policy,
                   std::string firmwareFile, std::optional<FirmwareManifest> manifest)
    : nw_(network),
      plan_(std::move(plan)),
      policy_(policy),
      file_(std::move(firmwareFile)),
      manifest_(std::move(manifest)) {
  // These vectors share the plan's positions: index i means the same controller in each of them.
  outcomes_.resize(plan_.controllers.size());
  indexes_.assign(plan_.controllers.size(), -1);
  verify_.resize(plan_.controllers.size());
  for (size_t i = 0; i < plan_.controllers.size(); ++i) {
    const PlannedController& c = plan_.controllers[i];
    outcomes_[i].serial = c.target.serial;
    outcomes_[i].action = c.action;
    outcomes_[i].versionBefore = c.target.version;
    // Found in its boot loader, as a refused request would leave it. A
    // serial controller answers as its boot loader whether its application
    // runs or not: as its record, nothing is said against it.
    if (c.target.inBootLoader && c.target.type == "ethernet")
      outcomes_[i].condition = ControllerCondition::kBootLoaderAppErased;
    outcomes_[i].controllerState = ConditionCode(outcomes_[i].condition);
    // The first listing with this serial wins; the index stays -1 when there is none.
    for (int32_t n = 0; n < nw_.getControllerCount(); ++n)
      if (nw_.getSerialNumber(n) == c.target.serial) {
        indexes_[i] = n;
        break;
      }
  }
  // The plan's waves give the start order.
  for (const auto& wave : plan_.waves)
    for (const auto& serial : wave)
      for (size_t i = 0; i < plan_.controllers.size(); ++i)
        if (plan_.controllers[i].target.serial == serial &&
            plan_.controllers[i].action == RolloutAction::kUpgrade) {
          // Only upgrades enter the order, so skipped and refused entries never reach StartOne.
          order_.push_back(i);
          break;
        }
  if (policy_.canary > 0 && !plan_.waves.empty()) canaryLeft_ = plan_.waves.front().size();
}

CRollout::~CRollout() = default;

size_t CRollout::Count(RolloutResult result) const {
  size_t n = 0;
  for (const auto& o : outcomes_) n += o.result == result;
  return n;
}

bool CRollout::done() const {
  for (const auto& o : outcomes_)
    if (!o.Finished()) return false;
  // False before Start, even for an empty plan.
  return started_;
}

void CRollout::Notify(size_t i) {
  if (onChange_) onChange_(i);
}

void CRollout::Start() {
  if (started_) return;
  started_ = true;
  for (size_t i = 0; i < outcomes_.size(); ++i) {
    const PlannedController& c = plan_.controllers[i];
    if (c.action == RolloutAction::kSkip) {
      outcomes_[i].result = RolloutResult::kSkipped;
      outcomes_[i].reason = c.reason;
      Notify(i);
    } else if (c.action == RolloutAction::kRefuse) {
      outcomes_[i].result = RolloutResult::kFailed;
      outcomes_[i].reason = c.reason;
      Notify(i);
    }
  }
  // Hold or Stop may have come before Start. Halt then only recorded the reason, and the waiting
  // controllers are ended here.
  if (halted()) EndUnstarted();
  StartNext();
  Poll();
}

void CRollout::StartNext() {
  // Polled every turn or so: nothing left to start costs no count.
  if (halted() || nextToStart_ >= order_.size()) return;
  auto running = [&] {
    size_t n = 0;
    for (const auto& o : outcomes_)
      n += o.result == RolloutResult::kRunning || o.result == RolloutResult::kVerifying;
    return n;
  };
  size_t inFlight = running();
  while (!halted() && nextToStart_ < order_.size()) {
    // The canary completes before the rest begin.
    if (canaryLeft_ > 0 && nextToStart_ >= plan_.waves.front().size()) break;
    // A maxParallel of 0 or less sets no limit.
    if (policy_.maxParallel > 0 && inFlight >= static_cast<size_t>(policy_.maxParallel)) break;
    // The position moves on before StartOne runs, so a callback that halts the rollout ends only
    // those behind it. A start that fails takes up no place.
    if (StartOne(order_[nextToStart_++])) ++inFlight;
  }
}

bool CRollout::StartOne(size_t i) {
  RolloutOutcome& o = outcomes_[i];
  o.started = IsoUtcNow();
  const int32_t index = indexes_[i];
  // The index dates from the constructor and the list may have changed since, so the serial is
  // compared again.
  if (index < 0 || nw_.getSerialNumber(index) != o.serial) {
    Finish(i, RolloutResult::kFailed, "no longer listed");
    return false;
  }
  nw_.setFirmwareFileName(index, file_);
  // The record needs its range rule and image before the request below begins the upgrade.
  if (CController* record = nw_.FindFromSerial(o.serial)) {
    record->setStrictRange(strictRange_);
    record->setFirmwareImage(image_);
  }
  bool accepted = false;
  try {
    accepted = nw_.RequestUpgradeFirmware(index);
  } catch (const std::exception&) {
    // An exception counts as a refusal, so one controller cannot break off the whole rollout.
    accepted = false;
  }
  if (!accepted) {
    o.refused = true;
    // Where the refusal left it: as it was found.
    if (const CController* record = nw_.FindFromSerial(o.serial)) {
      o.condition = record->getControllerCondition();
      o.controllerState = ConditionCode(o.condition);
    }
    std::string reason = nw_.getLastFirmwareUpgradeFailureReason(index);
    Finish(i, RolloutResult::kFailed,
           reason.empty() ? "the controller refused the upgrade: it is busy" : reason);
    return false;
  }
  o.result = RolloutResult::kRunning;
  Notify(i);
  return true;
}

void CRollout::CheckRunning(size_t i) {
  RolloutOutcome& o = outcomes_[i];
  CController* record = nw_.FindFromSerial(o.serial);
  if (!record) {
    Finish(i, RolloutResult::kFailed, "no longer listed");
    return;
  }
  o.bytes = record->getBytesTransferred();
  o.checksum = record->getChecksum();
  o.addressChange = record->getAddressChangeNote();
  o.condition = record->getControllerCondition();
  o.controllerState = ConditionCode(o.condition);
  o.linesSkipped = record->getLinesSkipped();
  o.bytesSkipped = static_cast<int64_t>(record->getBytesSkipped());
  o.dataBytesSent = record->getDataBytesSent();
  o.fileDataBytes = record->getFileDataBytes();
  // Tested after the copying above, so the outcome also holds the final figures of an upgrade that
  // has just ended.
  if (record->getUpgradeInProgress()) return;
  if (!record->getLastFirmwareUpgradeSuccessful()) {
    Finish(i, RolloutResult::kFailed, record->getLastFirmwareUpgradeFailureReason());
    return;
  }
  if (record->getControllerType() != CMS_COMMSTYPE_ETHERNET) {
    // A serial line carries no discovery reply to read a version from.
    Finish(i, RolloutResult::kSuccess, "");
    return;
  }
  Verify& v = verify_[i];
  // The request made here is the first of three tries, which leaves two.
  v.triesLeft = kVerifyTries - 1;
  // The baseline for CheckVerifying: an answer counts as new only when the record's count differs
  // from this one.
  v.answersAtRequest = record->getDiscoveryAnswers();
  v.deadlineMs = platform::Loop().TickMs() + kVerifyTryMs;
  record->setRefreshRequested(true);
  o.result = RolloutResult::kVerifying;
}

void CRollout::CheckVerifying(size_t i) {
  RolloutOutcome& o = outcomes_[i];
  Verify& v = verify_[i];
  CController* record = nw_.FindFromSerial(o.serial);
  if (!record) {
    Finish(i, RolloutResult::kFailed, "no longer listed");
    return;
  }
  // Only the address it had may confirm it.
  if (const std::string trouble = record->ConfirmationTrouble(v.answersAtRequest);
      !trouble.empty()) {
    Finish(i, RolloutResult::kFailed, trouble);
    return;
  }
  if (record->getDiscoveryAnswers() != v.answersAtRequest) {
    o.versionAfter = record->getDiscoveryDetail();
    if (manifest_ && o.versionAfter != manifest_->version)
      Finish(i, RolloutResult::kFailed,
             "reports version " + o.versionAfter + " after the upgrade, not the manifest's " +
                 manifest_->version);
    else
      Finish(i, RolloutResult::kSuccess, "");
    return;
  }
  const uint32_t now = platform::Loop().TickMs();
  // The signed difference stays right when the tick count wraps: now 0xFFFFFF00 against a deadline
  // of 0x100 gives -512, still waiting.
  if (static_cast<int32_t>(now - v.deadlineMs) < 0) return;
  // Each try lasts 2000 ms, so silence is accepted as final after about 6 seconds.
  if (v.triesLeft > 0) {
    --v.triesLeft;
    v.deadlineMs = now + kVerifyTryMs;
    record->setRefreshRequested(true);
    return;
  }
  // Without a manifest there is no version to compare, so silence still ends as a success, with
  // versionAfter empty.
  if (manifest_)
    Finish(i, RolloutResult::kFailed,
           "no answer to discovery after the upgrade: its version is unknown");
  else
    Finish(i, RolloutResult::kSuccess, "");
}

void CRollout::Finish(size_t i, RolloutResult result, const std::string& reason) {
  RolloutOutcome& o = outcomes_[i];
  o.result = result;
  o.reason = reason;
  o.finished = IsoUtcNow();
  if (o.started.empty()) o.started = o.finished;
  // Failures count down too: the canary wave is over when each of its upgrades has ended, however
  // it ended.
  if (canaryLeft_ > 0 && plan_.controllers[i].wave == 0) --canaryLeft_;
  Notify(i);
  if (halted()) return;
  // Refusals fail the run but say nothing of how upgrades go.
  size_t failed = 0, finished = 0;
  // Only upgrades that have ended are weighed: two successes, one failure and one still running
  // give failed 1 and finished 3.
  for (const auto& other : outcomes_) {
    if (other.action != RolloutAction::kUpgrade) continue;
    failed += other.result == RolloutResult::kFailed;
    finished += other.result == RolloutResult::kFailed || other.result == RolloutResult::kSuccess;
  }
  // With nothing left to start there is nothing to halt.
  RolloutHalt why;
  if (nextToStart_ < order_.size() && FailureLimitCrossed(policy_, failed, finished, why))
    Halt(why);
}

void CRollout::Halt(const RolloutHalt& halt) {
  // The first reason stays: a Stop after the failure limit was crossed does not replace it.
  if (halted()) return;
  halt_ = halt;
  if (started_) EndUnstarted();
}

void CRollout::EndUnstarted() {
  const size_t from = nextToStart_;
  // Before the callbacks: one may turn the loop and poll again.
  nextToStart_ = order_.size();
  for (size_t k = from; k < order_.size(); ++k) {
    const size_t i = order_[k];
    if (outcomes_[i].result != RolloutResult::kPending) continue;
    outcomes_[i].result = RolloutResult::kNotStarted;
    outcomes_[i].reason.clear();
    Notify(i);
  }
}

void CRollout::Hold() {
  RolloutHalt halt;
  halt.why = RolloutHalt::Why::kRecords;
  Halt(halt);
}

void CRollout::Stop() {
  if (stopped_) return;
  stopped_ = true;
  RolloutHalt halt;
  halt.why = RolloutHalt::Why::kStopped;
  Halt(halt);
  // Runs even when Halt returned early because of an earlier halt. Controllers being verified are
  // not asked to stop, as their upgrade is already over.
  for (size_t i = 0; i < outcomes_.size(); ++i)
    if (outcomes_[i].result == RolloutResult::kRunning)
      if (CController* record = nw_.FindFromSerial(outcomes_[i].serial))
        record->RequestStopUpgrade();
}

void CRollout::Poll() {
  if (!started_ || polling_) return;
  // Finish may call back into the front end, which may turn the loop.
  polling_ = true;
  for (size_t i = 0; i < outcomes_.size(); ++i) {
    if (outcomes_[i].result == RolloutResult::kRunning) CheckRunning(i);
    // Tests the result afresh, so a controller that CheckRunning has just moved on is looked at in
    // the same pass.
    if (outcomes_[i].result == RolloutResult::kVerifying) CheckVerifying(i);
  }
  StartNext();
  polling_ = false;
  // Armed only when none is pending, so extra calls from the front end do not pile up timers.
  if (!done() && pollTimerId_ == 0) settimer(kPollMs, pollTimerId_);
}

void CRollout::ProcessTimer(uint32_t id, uint32_t) {
  if (id != pollTimerId_) return;
  // Cleared before Poll, which would otherwise take the timer for pending and not arm the next
  // one.
  pollTimerId_ = 0;
  Poll();
}

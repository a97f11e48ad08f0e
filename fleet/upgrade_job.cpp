// SPDX-License-Identifier: Apache-2.0
#include "fleet/upgrade_job.h"

#include <map>

#include "network/fully_functional_nw.h"

// Carries a firmware upgrade from the file on disk to recorded outcomes. PrepareUpgradeFile checks
// the file and its manifest; an UpgradeJob then plans from the network, and Start builds the
// rollout from that plan, so Plan has to come first. Poll drives the rollout, whose changes come
// back through OnChange into the state, the fleet memory and the audit log. The first failure to
// write a record is kept in recordError_, which ends state writing and holds back further boot
// requests.
ManifestRefusal PrepareUpgradeFile(const std::string& file, const std::string& manifestPath,
                                   UpgradeFile& out, const std::vector<MinisignKey>& keys) {
  out = {};
  out.path = file;
  // Read once: what is hashed and checked is what every controller loads.
  out.ok = CheckFirmwareFile(file, 0, intel_hex::kDefaultRangeHigh, out.summary, &out.image);
  // Of that one read, a refused file's too: a device or a FIFO is never
  // opened again to hash it.
  out.sha256 = out.summary.sha256;
  std::string error;
  // Without a manifest there is nothing to refuse, even if the file failed its check; callers must
  // look at out.ok as well.
  if (manifestPath.empty()) return {};
  out.manifestPath = manifestPath;
  FirmwareManifest m;
  if (!ReadSignedManifest(manifestPath, keys, m, out.signature, error))
    return {ManifestRefusal::Kind::kUnreadable, error};
  if (!out.ok)
    return {ManifestRefusal::Kind::kFileUnreadable,
            out.summary.error.empty() ? "cannot read " + file : out.summary.error};
  std::string reason;
  if (!CheckManifestAgainst(m, out.sha256, out.summary.checksum, reason))
    return {ManifestRefusal::Kind::kMismatch, reason};
  // Set only after the manifest was read and matched the file, so Plan never applies one that was
  // refused.
  out.manifest = m;
  return {};
}

NextStep NextStepOf(const RolloutOutcome& o) {
  // Comes first because it overrides the result: after a failure that leaves the condition
  // unknown, the advice is to check, not to upgrade again.
  if (o.condition == ControllerCondition::kUnknown) return NextStep::kCheckFirst;
  if (o.result == RolloutResult::kFailed || o.result == RolloutResult::kNotStarted ||
      o.condition != ControllerCondition::kRunning)
    return NextStep::kUpgradeAgain;
  return NextStep::kNothing;
}

UpgradeJob::UpgradeJob(CFullyFunctionalNW& network, UpgradeFile file, RolloutPolicy policy)
    : nw_(network), file_(std::move(file)), policy_(policy) {}

UpgradeJob::~UpgradeJob() = default;

RolloutPlan& UpgradeJob::Plan(const RolloutSelection& selection, FleetMemory* memory) {
  std::vector<RolloutTarget> targets = TargetsFromNetwork(nw_);
  // The newest the memory saw installed before this discovery: older is a
  // downgrade.
  policy_.rememberedVersions.clear();
  if (memory)
    for (const auto& t : targets)
      if (const FleetMemoryEntry* seen = memory->Find(t.serial); seen && !seen->highest.empty())
        policy_.rememberedVersions[t.serial] = seen->highest;
  // Has to run before the planning, which skips an unnamed controller in its boot loader while its
  // model is empty.
  if (memory) RecallApplications(*memory, targets);
  plan_ = MakeRolloutPlan(targets, selection, file_.manifest ? &*file_.manifest : nullptr, policy_);
  return plan_;
}

void UpgradeJob::MakeRollout() {
  // The state: the earlier run's entries, this run's controllers updated.
  RolloutState& state = records_.state;
  // Maps serials to positions in the state. If an earlier run left A, B, C and this plan holds C,
  // D, then C is reset to pending at 2, D is appended at 3 and entryOf_ becomes 2, 3. A and B keep
  // their earlier results.
  std::map<std::string, size_t> entry;
  for (size_t i = 0; i < state.controllers.size(); ++i) entry[state.controllers[i].serial] = i;
  entryOf_.clear();
  for (const auto& p : plan_.controllers) {
    auto it = entry.find(p.target.serial);
    if (it == entry.end()) {
      it = entry.emplace(p.target.serial, state.controllers.size()).first;
      state.controllers.push_back({p.target.serial, "pending", ""});
    } else {
      state.controllers[it->second] = {p.target.serial, "pending", ""};
    }
    entryOf_.push_back(it->second);
  }
  rollout_ = std::make_unique<CRollout>(nw_, plan_, policy_, file_.path, file_.manifest);
  rollout_->setFirmwareImage(file_.image);
  rollout_->setStrictRange(strictRange_);
  // The callback captures this, so the job must stay at its address while the rollout can report
  // changes.
  rollout_->setOnChange([this](size_t i) { OnChange(i); });
}

bool UpgradeJob::WriteState() {
  // True here means nothing had to be written: no state file was asked for, or an earlier record
  // error has already ended the writing.
  if (records_.stateFile.empty() || !recordError_.empty()) return true;
  std::string error;
  if (WriteRolloutState(records_.stateFile, records_.state, error)) return true;
  RecordFailed(error);
  return false;
}

void UpgradeJob::RecordFailed(const std::string& error) {
  // Keeps the first error, the one that caused the hold; later ones would hide it.
  if (!recordError_.empty()) return;
  recordError_ = error;
  // No further boot request; the running finish.
  if (rollout_) rollout_->Hold();
}

bool UpgradeJob::Start(UpgradeRecords records, std::function<void(size_t)> onChange,
                       std::string& error, Record& refusedRecord) {
  refusedRecord = Record::kNone;
  // A rollout is built once per job, so a repeated call changes neither the records nor the
  // callback.
  if (rollout_) return true;
  records_ = std::move(records);
  onChange_ = std::move(onChange);
  MakeRollout();
  // Both records are written before the first boot request, or nothing is sent.
  if (!WriteState()) {
    error = recordError_;
    refusedRecord = Record::kStateFile;
    return false;
  }
  if (AuditLog* audit = records_.audit; audit && audit->enabled()) {
    // Room is reserved for the whole plan in advance: with 20 controllers, 20 times
    // kAuditRoomPerController. A full log thus shows up before any controller is touched.
    if (!audit->Prepare(error) ||
        !audit->Reserve(kAuditRoomPerController * plan_.controllers.size(), error)) {
      recordError_ = error;
      refusedRecord = Record::kAuditLog;
      return false;
    }
  }
  rollout_->Start();
  // Saves changes that OnChange put only into memory, such as unfinished or not-started results. A
  // failure is already handled in RecordFailed, so the result is not needed.
  WriteState();
  return true;
}

void UpgradeJob::StartNothing(std::function<void(size_t)> onChange) {
  // After a refused Start the rollout already exists and is used again, along with its recorded
  // error.
  if (!rollout_) {
    onChange_ = std::move(onChange);
    MakeRollout();
  }
  // A non-empty error also makes WriteState do nothing, so an existing state file is not
  // overwritten by a run that sends nothing.
  if (recordError_.empty()) recordError_ = "not started";
  // The hold must precede Start, or boot requests could go out.
  rollout_->Hold();
  rollout_->Start();
}

void UpgradeJob::Stop() {
  if (rollout_) rollout_->Stop();
}

void UpgradeJob::Poll() {
  if (!rollout_) return;
  rollout_->Poll();
  WriteState();
}

void UpgradeJob::OnChange(size_t i) {
  // The index i is shared by the outcomes, plan_.controllers and entryOf_; only the last leads to
  // the state entry, whose position can differ after a resume.
  const RolloutOutcome& r = rollout_->outcomes()[i];
  RolloutStateEntry& entry = records_.state.controllers[entryOf_[i]];
  entry.result = RolloutResultName(r.result);
  // The reason stays empty until the controller finishes, and on success. For one not started, the
  // front end's wording of the halt is used if it supplied any.
  entry.reason = !r.Finished() || r.result == RolloutResult::kSuccess ? ""
                 : r.result == RolloutResult::kNotStarted && records_.notStartedReason
                     ? records_.notStartedReason(rollout_->halt())
                     : r.reason;
  // Written before the next controller can get its boot request.
  if (r.Finished() && r.result != RolloutResult::kNotStarted) WriteState();
  // Skipped and not-started controllers were not upgraded, so they reach neither the fleet memory
  // nor the audit log.
  if (r.Finished() && r.result != RolloutResult::kSkipped &&
      r.result != RolloutResult::kNotStarted) {
    if (records_.memory) {
      records_.memory->NoteOutcome(r.serial, entry.result, r.controllerState);
      // What the look-up after it found running: the newest version it ran
      // until the next listing notes it.
      const std::string& model = plan_.controllers[i].target.model;
      if (r.result == RolloutResult::kSuccess && !r.versionAfter.empty() && !model.empty())
        records_.memory->NoteApplication(r.serial, model, r.versionAfter);
    }
    if (records_.audit && records_.audit->enabled()) {
      const RolloutTarget& t = plan_.controllers[i].target;
      AuditEntry e{"upgrade",
                   r.serial,
                   t.model.empty() ? t.bootLoader : t.model,
                   t.address.empty() ? t.port : t.address,
                   r.versionBefore,
                   r.versionAfter,
                   records_.state.file.empty() ? file_.path : records_.state.file,
                   file_.sha256,
                   entry.result,
                   r.reason,
                   "",
                   file_.signature.state == SignatureState::kVerified ? file_.signature.check.keyId
                                                                      : std::string(),
                   file_.overrides};
      if (plan_.controllers[i].downgrade) e.overrides.push_back("allow-downgrade");
      std::string why;
      // A failed append holds the rollout just as a failed state write does.
      if (!records_.audit->Append(e, why)) RecordFailed(why);
    }
  }
  // Called last, so the listener finds the records already updated.
  if (onChange_) onChange_(i);
}

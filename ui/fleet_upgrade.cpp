// SPDX-License-Identifier: Apache-2.0
#include "ui/fleet_upgrade.h"

#include <sys/stat.h>

#include <cctype>
#include <sstream>

#include "controller/controller.h"
#include "network/fully_functional_nw.h"

namespace ui {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const RolloutPlan kNoPlan;
const std::string kNone;
const std::optional<FirmwareManifest> kNoManifest;

}  // namespace

FleetUpgrade::FleetUpgrade(CFullyFunctionalNW& network, std::vector<std::string> serials,
                           std::string auditPath, std::string memoryPath)
    : network_(network),
      serials_(std::move(serials)),
      audit_(std::move(auditPath), "brixmond"),
      memory_(std::move(memoryPath)) {}

FleetUpgrade::~FleetUpgrade() = default;

const RolloutPlan& FleetUpgrade::plan() const { return job_ ? job_->plan() : kNoPlan; }

const std::string& FleetUpgrade::manifestPath() const {
  return job_ ? job_->file().manifestPath : kNone;
}

const std::optional<FirmwareManifest>& FleetUpgrade::manifest() const {
  return job_ ? job_->file().manifest : kNoManifest;
}

bool FleetUpgrade::MakePlan(const FleetSettings& settings, std::string& error) {
  if (started()) return false;
  settings_ = settings;
  job_.reset();
  const std::string& file = settings.file;
  // A manifest named must be there; the one beside the file only may be.
  std::string manifest =
      settings.manifestPath.empty() ? ManifestPathFor(file) : settings.manifestPath;
  if (settings.useManifest && !settings.manifestPath.empty() && !Exists(manifest)) {
    error = "Manifest " + manifest + " not found";
    return false;
  }
  if (!settings.useManifest || !Exists(manifest)) manifest.clear();
  // The same signature policy as the command line's, without its option.
  std::vector<MinisignKey> keys;
  if (!LoadTrustedKeys({}, TrustedKeyFolders(), keys, error)) return false;
  UpgradeFile checked;
  const ManifestRefusal refusal = PrepareUpgradeFile(file, manifest, checked, keys);
  if (!checked.ok) {
    error =
        !checked.summary.error.empty()
            ? checked.summary.error
            : "Firmware file " + file + " refused: " +
                  (checked.summary.reason.empty() ? "it cannot be read" : checked.summary.reason);
    return false;
  }
  switch (refusal.kind) {
    case ManifestRefusal::Kind::kNone:
      break;
    case ManifestRefusal::Kind::kUnreadable:
    case ManifestRefusal::Kind::kFileUnreadable:
      error = refusal.detail;
      return false;
    case ManifestRefusal::Kind::kMismatch:
      error = file + " does not match its manifest " + manifest + ": " + refusal.detail;
      return false;
  }
  std::string warning;
  error = SignatureRefusal(checked.signature, file, !keys.empty(), false, warning);
  if (const size_t at = error.find("; --allow-unsigned"); at != std::string::npos) error.erase(at);
  if (!error.empty()) return false;
  RolloutSelection selection;
  selection.serials = serials_;
  // A memory that cannot be read is only a loss of what it knew.
  std::string unread;
  memory_.Load(unread);
  job_ = std::make_unique<UpgradeJob>(network_, std::move(checked), settings.policy);
  job_->Plan(selection, &memory_);
  return true;
}

void FleetUpgrade::Start(std::function<void(size_t)> onChange) {
  if (!job_ || started()) return;
  UpgradeRecords records;
  records.state.file = settings_.file;
  records.audit = &audit_;
  records.memory = &memory_;
  auto changed = [this, onChange = std::move(onChange)](size_t i) {
    if (auditError_.empty() && !job_->recordError().empty()) auditError_ = job_->recordError();
    if (job_->done()) {
      std::string unsaved;
      memory_.Save(unsaved);
    }
    if (onChange) onChange(i);
  };
  std::string error;
  UpgradeJob::Record refused = UpgradeJob::Record::kNone;
  if (!job_->Start(std::move(records), changed, error, refused)) {
    // A trail that cannot be written starts nothing; the list still shows each.
    auditError_ = error;
    job_->StartNothing(changed);
  }
}

void FleetUpgrade::Stop() {
  if (job_) job_->Stop();
}

std::string FleetUpgrade::HaltText(const RolloutHalt& h) {
  std::ostringstream text;
  switch (h.why) {
    case RolloutHalt::Why::kNone:
      break;
    case RolloutHalt::Why::kFailures:
      text << "rollout halted: " << h.failed << " failed, more than the halt limit of "
           << h.maxFailures;
      break;
    case RolloutHalt::Why::kFailurePercent:
      text << "rollout halted: " << h.failed << " of " << h.finished
           << " finished failed, more than the halt limit of " << h.maxFailurePercent << "%";
      break;
    case RolloutHalt::Why::kStopped:
      text << "not started: the upgrade was stopped";
      break;
    case RolloutHalt::Why::kRecords:
      text << "not started: the audit log could not be written";
      break;
  }
  return text.str();
}

std::string FleetUpgrade::ReasonText(size_t i) const {
  if (!started() || i >= job_->outcomes().size()) return {};
  const RolloutOutcome& r = job_->outcomes()[i];
  return r.result == RolloutResult::kNotStarted ? HaltText(job_->rollout().halt()) : r.reason;
}

std::string FleetUpgrade::Summary() const {
  if (!started()) return {};
  std::string text = std::to_string(job_->Count(RolloutResult::kSuccess)) + " succeeded, " +
                     std::to_string(job_->Count(RolloutResult::kFailed)) + " failed, " +
                     std::to_string(job_->Count(RolloutResult::kSkipped)) + " skipped, " +
                     std::to_string(job_->Count(RolloutResult::kNotStarted)) + " not started";
  const CRollout& rollout = job_->rollout();
  if (rollout.stopped()) {
    text += "\nStopped: each upgrade ended at its next safe point";
  } else if (rollout.halt().why == RolloutHalt::Why::kFailures ||
             rollout.halt().why == RolloutHalt::Why::kFailurePercent) {
    std::string why = HaltText(rollout.halt());
    why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    text += "\n" + why;
  }
  return text;
}

std::string FleetUpgrade::PlanSummary() const {
  const std::optional<FirmwareManifest>& m = manifest();
  const std::string text = m ? "Manifest " + manifestPath() + ", version " + m->version
                             : std::string("No manifest: versions are not compared");
  const RolloutPlan& p = plan();
  const std::string signer = job_ ? SignerText(job_->file().signature) : std::string();
  return "Plan: " + std::to_string(p.Count(RolloutAction::kUpgrade)) + " to upgrade in " +
         std::to_string(p.waves.size()) + " wave(s), " +
         std::to_string(p.Count(RolloutAction::kSkip)) + " skipped, " +
         std::to_string(p.Count(RolloutAction::kRefuse)) + " refused. " + text + ". " +
         (signer.empty() ? std::string("Not signed by a trusted key.")
                         : "Signed by " + signer + ".");
}

}  // namespace ui

#include "ui/fleet_upgrade.h"

#include <sys/stat.h>

#include <cctype>

#include "controller/controller.h"
#include "network/fully_functional_nw.h"
#include "support/sha256.h"

namespace ui {

namespace {
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

FleetUpgrade::FleetUpgrade(CFullyFunctionalNW& network, std::vector<std::string> serials,
                           std::string auditPath, std::string memoryPath)
    : network_(network),
      serials_(std::move(serials)),
      audit_(std::move(auditPath), "brixmond"),
      memory_(std::move(memoryPath)) {}

FleetUpgrade::~FleetUpgrade() = default;

bool FleetUpgrade::MakePlan(const FleetSettings& settings, std::string& error) {
  settings_ = settings;
  manifestPath_.clear();
  manifest_.reset();
  plan_ = {};
  const std::string& file = settings.file;
  FirmwareFileSummary summary;
  const bool fileOk = CheckFirmwareFile(file, 0, intel_hex::kDefaultRangeHigh, summary, &image_);
  sha256_ = image_ ? image_->sha256() : std::string();
  if (!fileOk) {
    error = !summary.error.empty()
                ? summary.error
                : "Firmware file " + file + " refused: " +
                      (summary.reason.empty() ? "it cannot be read" : summary.reason);
    return false;
  }
  // A manifest named must be there; the one beside the file only may be.
  const std::string manifest =
      settings.manifestPath.empty() ? ManifestPathFor(file) : settings.manifestPath;
  if (settings.useManifest && !settings.manifestPath.empty() && !Exists(manifest)) {
    error = "Manifest " + manifest + " not found";
    return false;
  }
  if (settings.useManifest && Exists(manifest)) {
    manifestPath_ = manifest;
    FirmwareManifest m;
    if (!ReadManifest(manifestPath_, m, error)) return false;
    std::string reason;
    if (!CheckManifestAgainst(m, sha256_, summary.checksum, reason)) {
      error = file + " does not match its manifest " + manifestPath_ + ": " + reason;
      return false;
    }
    manifest_ = m;
  }
  RolloutSelection selection;
  selection.serials = serials_;
  // A memory that cannot be read is only a loss of what it knew.
  std::string unread;
  memory_.Load(unread);
  std::vector<RolloutTarget> targets = TargetsFromNetwork(network_);
  RecallApplications(memory_, targets);
  plan_ = MakeRolloutPlan(targets, selection, manifest_ ? &*manifest_ : nullptr, settings.policy);
  return true;
}

void FleetUpgrade::Start(std::function<void(size_t)> onChange) {
  if (rollout_) return;
  std::string error;
  if (audit_.enabled() && !audit_.Prepare(error)) auditError_ = error;
  rollout_ =
      std::make_unique<CRollout>(network_, plan_, settings_.policy, settings_.file, manifest_);
  rollout_->setFirmwareImage(image_);
  // A trail that cannot be written starts nothing.
  if (!auditError_.empty()) rollout_->Hold("not started: the audit log could not be written");
  rollout_->setOnChange([this, onChange = std::move(onChange)](size_t i) {
    const RolloutOutcome& r = rollout_->outcomes()[i];
    if (r.Finished() && r.result != RolloutResult::kSkipped &&
        r.result != RolloutResult::kNotStarted && auditError_.empty() && audit_.enabled()) {
      const RolloutTarget& t = plan_.controllers[i].target;
      const AuditEntry entry{"upgrade",
                             r.serial,
                             t.model,
                             t.address.empty() ? t.port : t.address,
                             r.versionBefore,
                             r.versionAfter,
                             settings_.file,
                             sha256_,
                             RolloutResultName(r.result),
                             r.reason};
      std::string why;
      if (!audit_.Append(entry, why)) {
        auditError_ = why;
        rollout_->Hold("not started: the audit log could not be written");
      }
    }
    if (r.Finished() && r.result != RolloutResult::kSkipped &&
        r.result != RolloutResult::kNotStarted)
      memory_.NoteOutcome(r.serial, RolloutResultName(r.result), r.controllerState);
    if (rollout_->done()) {
      std::string unsaved;
      memory_.Save(unsaved);
    }
    if (onChange) onChange(i);
  });
  rollout_->Start();
}

void FleetUpgrade::Stop() {
  if (rollout_) rollout_->Stop("not started: the upgrade was stopped");
}

std::string FleetUpgrade::Summary() const {
  if (!rollout_) return {};
  std::string text = std::to_string(rollout_->Count(RolloutResult::kSuccess)) + " succeeded, " +
                     std::to_string(rollout_->Count(RolloutResult::kFailed)) + " failed, " +
                     std::to_string(rollout_->Count(RolloutResult::kSkipped)) + " skipped, " +
                     std::to_string(rollout_->Count(RolloutResult::kNotStarted)) + " not started";
  if (rollout_->stopped()) {
    text += "\nStopped: each upgrade ended at its next safe point";
  } else if (rollout_->halted()) {
    std::string why = DesktopWords(rollout_->haltReason());
    if (!why.empty()) why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    text += "\n" + why;
  }
  return text;
}

std::string FleetUpgrade::DesktopWords(std::string text) {
  static const std::string kCount = "--max-failures ", kPercent = "--max-failure-percent ";
  for (size_t at; (at = text.find(kCount)) != std::string::npos;)
    text.replace(at, kCount.size(), "the halt limit of ");
  for (size_t at; (at = text.find(kPercent)) != std::string::npos;) {
    text.replace(at, kPercent.size(), "the halt limit of ");
    size_t end = at + std::string("the halt limit of ").size();
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
      ++end;
    text.insert(end, "%");
  }
  return text;
}

std::string FleetUpgrade::PlanSummary() const {
  const std::string manifest = manifest_
                                   ? "Manifest " + manifestPath_ + ", version " + manifest_->version
                                   : std::string("No manifest: versions are not compared");
  return "Plan: " + std::to_string(plan_.Count(RolloutAction::kUpgrade)) + " to upgrade in " +
         std::to_string(plan_.waves.size()) + " wave(s), " +
         std::to_string(plan_.Count(RolloutAction::kSkip)) + " skipped, " +
         std::to_string(plan_.Count(RolloutAction::kRefuse)) + " refused. " + manifest + ".";
}

}  // namespace ui

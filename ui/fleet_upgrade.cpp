#include "ui/fleet_upgrade.h"

#include <sys/stat.h>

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
                           std::string auditPath)
    : network_(network), serials_(std::move(serials)), audit_(std::move(auditPath), "brixmond") {}

FleetUpgrade::~FleetUpgrade() = default;

bool FleetUpgrade::MakePlan(const FleetSettings& settings, std::string& error) {
  settings_ = settings;
  manifestPath_.clear();
  manifest_.reset();
  plan_ = {};
  const std::string& file = settings.file;
  std::string why;
  if (!Sha256OfFile(file, sha256_, why)) sha256_.clear();
  CController scratch;
  FirmwareFileSummary summary;
  const bool fileOk = scratch.CheckFirmwareFile(file, summary);
  if (!fileOk) {
    error = !summary.error.empty()
                ? summary.error
                : "Firmware file " + file + " refused: " +
                      (summary.reason.empty() ? "it cannot be read" : summary.reason);
    return false;
  }
  if (settings.useManifest && Exists(ManifestPathFor(file))) {
    manifestPath_ = ManifestPathFor(file);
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
  plan_ = MakeRolloutPlan(TargetsFromNetwork(network_), selection,
                          manifest_ ? &*manifest_ : nullptr, settings.policy);
  return true;
}

void FleetUpgrade::Start(std::function<void(size_t)> onChange) {
  if (rollout_) return;
  std::string error;
  if (audit_.enabled() && !audit_.Prepare(error)) auditError_ = error;
  rollout_ =
      std::make_unique<CRollout>(network_, plan_, settings_.policy, settings_.file, manifest_);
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
      if (!audit_.Append(entry, why)) auditError_ = why;
    }
    if (onChange) onChange(i);
  });
  rollout_->Start();
}

std::string FleetUpgrade::Summary() const {
  if (!rollout_) return {};
  std::string text = std::to_string(rollout_->Count(RolloutResult::kSuccess)) + " succeeded, " +
                     std::to_string(rollout_->Count(RolloutResult::kFailed)) + " failed, " +
                     std::to_string(rollout_->Count(RolloutResult::kSkipped)) + " skipped, " +
                     std::to_string(rollout_->Count(RolloutResult::kNotStarted)) + " not started";
  if (rollout_->halted()) text += "\nHalted: " + rollout_->haltReason();
  return text;
}

}  // namespace ui

// SPDX-License-Identifier: Apache-2.0
// An upgrade of one or several controllers from the desktop, on the upgrade job
// the command line runs: the file and its manifest checked, the plan made
// before anything starts, the waves run on the event loop, each
// controller's end written to the audit log and the fleet memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/firmware_manifest.h"
#include "fleet/fleet_memory.h"
#include "fleet/rollout.h"
#include "fleet/rollout_plan.h"
#include "fleet/upgrade_job.h"
#include "support/audit_log.h"

class CFullyFunctionalNW;

namespace ui {

struct FleetSettings {
  std::string file;
  bool useManifest = true;
  // Empty: FILE.hex.json beside the file, when there is one.
  std::string manifestPath;
  RolloutPolicy policy;
};

class FleetUpgrade {
 public:
  // serials: the controllers chosen, in the list's order.
  FleetUpgrade(CFullyFunctionalNW& network, std::vector<std::string> serials, std::string auditPath,
               std::string memoryPath = FleetMemory::DefaultPath());
  ~FleetUpgrade();

  // Checks the file (and its manifest) and makes the plan. False with the
  // reason when the file or the manifest is refused: nothing can start.
  bool MakePlan(const FleetSettings& settings, std::string& error);
  const RolloutPlan& plan() const;
  // The manifest used, empty when none.
  const std::string& manifestPath() const;
  const std::optional<FirmwareManifest>& manifest() const;
  size_t upgrades() const { return plan().Count(RolloutAction::kUpgrade); }

  // Runs the plan; onChange gets the plan position of each controller that
  // starts or ends. An audit log that cannot be written starts none.
  void Start(std::function<void(size_t)> onChange);
  bool started() const { return job_ && job_->started(); }
  bool done() const { return job_ && job_->done(); }
  // Ends the run at each controller's next safe point, as a signal ends
  // the command line's: no further boot request, each running upgrade
  // asked to stop (one past its checksum completes).
  void Stop();
  bool stopped() const { return job_ && job_->stopped(); }
  const CRollout* rollout() const { return started() ? &job_->rollout() : nullptr; }
  CFullyFunctionalNW& network() { return network_; }
  // "N succeeded, N failed, N skipped, N not started", and why it halted.
  std::string Summary() const;
  // Why controller i (plan position) failed, was skipped or not started,
  // in the dialog's words.
  std::string ReasonText(size_t i) const;
  // A halt in the dialog's words: the limits are fields here, not options.
  static std::string HaltText(const RolloutHalt& halt);
  // "Plan: N to upgrade in N wave(s), ..." with the manifest used.
  std::string PlanSummary() const;
  // Why the audit log could not be written, empty while it could.
  const std::string& auditError() const { return auditError_; }

 private:
  CFullyFunctionalNW& network_;
  std::vector<std::string> serials_;
  AuditLog audit_;
  std::string auditError_;
  FleetMemory memory_;
  FleetSettings settings_;
  std::unique_ptr<UpgradeJob> job_;
};

}  // namespace ui

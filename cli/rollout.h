// SPDX-License-Identifier: Apache-2.0
// The upgrade command: selection, plan, dry run, waves, state file, resume
// and audit trail, on the rollout library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "controller/controller.h"
#include "controller/firmware_manifest.h"
#include "controller/firmware_policy.h"
#include "fleet/fleet_memory.h"
#include "fleet/rollout_state.h"
#include "fleet/upgrade_job.h"
#include "support/audit_log.h"

namespace cli {

// What an upgrade knows before it sends anything.
struct UpgradeContext {
  Options options;                 // the effective ones: those of the state file on --resume
  UpgradeFile file;                // read once, checked, with its manifest
  std::vector<std::string> named;  // serials on the line, then the inventory's
  std::optional<RolloutState> resumed;
  std::string signedBy;  // the verifying key's id, or empty
};

// Reads the state file, the firmware, its manifest and the inventory.
// Returns an exit code when the upgrade ends here, or -1 to go on.
int PrepareUpgrade(const Options& o, const Output& io, UpgradeContext& context);
int RunUpgrade(Session& s, const Output& io, UpgradeContext& context, AuditLog& audit);

// Whether the upgrade needs the rollout (any of its options, or a
// manifest); without, it runs as it always did.
bool IsRollout(const UpgradeContext& context);

// The audit log the options ask for.
AuditLog MakeAuditLog(const Options& o);
// The fleet memory the options ask for (not yet loaded).
FleetMemory MakeFleetMemory(const Options& o);

// The numbers of one outcome, as both upgrade paths print them.
// The load stopped before the end of the file's data: its checksum is of
// the part sent, not the file's.
bool ChecksumPartial(const RolloutOutcome& r);
// The table's cell: "-" when nothing was sent, "N (partial)" after a load
// that stopped.
std::string ChecksumCell(const RolloutOutcome& r);
// "SERIAL: sent N of M data bytes" (with the partial checksum after a
// load that stopped), or "" when the upgrade never began its load.
std::string SentLine(const RolloutOutcome& r);

}  // namespace cli

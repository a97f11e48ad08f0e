// SPDX-License-Identifier: Apache-2.0
// The desktop's words for the facts of an upgrade job: the result box of a
// single upgrade, and the question quitting asks while upgrades run, with
// where stopping (or leaving) each controller puts it.
#pragma once

#include <string>
#include <vector>

#include "fleet/rollout.h"

class CController;

namespace ui {

class FleetUpgrade;

// The box shown when a single upgrade has ended: its caption, after a
// failure why, then who and which file (`who`), then the outcome's facts a
// line each: where the controller is left, its versions, the data bytes
// loaded, a move to another address, data the boot loader's range left
// out, and an audit log that could not be written (auditError).
std::string UpgradeResultText(const RolloutOutcome& outcome, const std::string& who,
                              const std::string& auditError);

// Why a single upgrade was not started, for its refusal box: the plan's
// skip or refusal, worded.
std::string NotPlannedText(const PlannedController& planned);

// Where a stop asked for now leaves the controller of this outcome;
// record may be null (no longer listed).
std::string StopLeavesText(const RolloutOutcome& outcome, const CController* record);

// The question quitting asks while an upgrade runs: each controller in it
// with where stopping it leaves it. Empty when none runs (null too), so
// that a question shown then closes. Once Yes is given it is not asked
// again: the window waits for the stop.
std::string QuitQuestion(FleetUpgrade* upgrade);

}  // namespace ui

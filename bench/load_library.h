// SPDX-License-Identifier: Apache-2.0
// The library and serial cases: the data phase of one record against the simulator.
#pragma once

#include "bench/load_common.h"

namespace bench::load {

// One load of fileName by the host's own code against the simulator. The
// measured window is the data phase: from the first batch sent to the
// checksum request. baud 0: over UDP; otherwise over a pseudo-terminal whose
// far end the simulator paces at baud.
Result MeasureLoad(const std::string& fileName, unsigned baud = 0,
                   Placement placement = Placement::kAny);

// The batches the host will make of a file: their number and mean size.
void PlanBatches(const std::string& fileName, uint32_t rangeHigh, uint64_t& batches,
                 double& meanBytes);

}  // namespace bench::load

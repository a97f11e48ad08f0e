// The whole front end against simulator processes: one controller, and fleets at once.
#pragma once

#include "bench/load_common.h"

namespace bench::load {

// With --keep, what the front end said and logged stays beside the images.
extern bool keepFleetLogs;

// One controller upgraded by the whole front end, for the per-batch case.
Result MeasureCli(const std::string& binDir, const std::string& fileName, uint64_t batches);

// A fleet upgraded at once by one brixmond-cli, each count a run; prints
// its table and verdicts and returns whether they passed.
bool RunFleet(const std::string& binDir, const std::string& path, const Size& size,
              const std::vector<int>& counts, int rounds);

}  // namespace bench::load

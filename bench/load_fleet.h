// SPDX-License-Identifier: Apache-2.0
// The whole front end against simulator processes: one controller, and fleets at once.
#pragma once

#include "bench/load_common.h"

namespace bench::load {

// With --keep, what the front end said and logged stays beside the images.
extern bool keepFleetLogs;

// One controller upgraded by the whole front end, for the per-batch case.
Result MeasureCli(const std::string& binDir, const std::string& fileName, uint64_t batches);

// The fleet cases: what to run and what to compare with.
struct FleetPlan {
  std::string path;  // the image
  Size size;
  uint64_t batchesPerController = 0;
  std::vector<int> counts;  // at once, each a run per round
  int rounds = 2;
  // The bare client run after each round, with the batches' sizes.
  uint64_t floorRequests = 20000;
  size_t requestBytes = 178, replyBytes = 7;
  // Runs with every answer delayMs late (0: none), at these counts.
  int delayMs = 2;
  std::vector<int> delayCounts = {1, 1000};
  // One run of this many at once with a normal user's stock limits (0: none).
  int stockCount = 5000;
};

// Fleets upgraded at once by one brixmond-cli; prints the tables and the
// verdicts with their per-run figures and returns whether they passed.
bool RunFleet(const std::string& binDir, const FleetPlan& plan);

}  // namespace bench::load

// SPDX-License-Identifier: Apache-2.0
// Discovery that completes within the receive buffer a normal user gets:
// when the system drops replies to a broadcast, ask again (replies merge by
// serial number) until a round loses none, a bounded number of times. The
// refresh's own repeat 10 s after its first broadcast stays as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "network/controller_nw.h"

struct DiscoveryRounds {
  int rounds = 0;           // rounds waited for, the first broadcast's included
  uint64_t lostInLast = 0;  // replies the system dropped in the last round
  uint64_t lostInAll = 0;
  bool complete() const { return lostInLast == 0; }
};

inline constexpr int kMaxDiscoveryRounds = 6;

// run(pred, ms) runs the loop until pred holds (never, when it is empty) or
// ms have passed, and returns pred(). Each round waits roundMs after its
// broadcast; done, when given, ends a round early and stops asking.
using RunLoopFor = std::function<bool(const std::function<bool()>&, uint32_t)>;
DiscoveryRounds RunDiscoveryRounds(CControllerNW& nw, const RunLoopFor& run, uint32_t roundMs,
                                   const std::function<bool()>& done = {},
                                   int maxRounds = kMaxDiscoveryRounds);

// For people: "discovery took 3 rounds: ..." after rounds that completed;
// "" after one round.
std::string DiscoveryRoundsNote(const DiscoveryRounds& r);
// Why replies are missing and what to do, after rounds that did not
// complete: names net.core.rmem_max and --max-controllers.
std::string DiscoveryIncompleteText(const DiscoveryRounds& r);

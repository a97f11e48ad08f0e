// SPDX-License-Identifier: Apache-2.0
#include "network/discovery_rounds.h"

#include "support/format.h"

DiscoveryRounds RunDiscoveryRounds(CControllerNW& nw, const RunLoopFor& run, uint32_t roundMs,
                                   const std::function<bool()>& done, int maxRounds) {
  DiscoveryRounds r;
  for (;;) {
    const uint64_t before = nw.getRepliesDropped();
    const bool enough = run(done, roundMs);
    // Drops after the last reply read show only in the counters.
    nw.CheckControlDrops();
    ++r.rounds;
    r.lostInLast = nw.getRepliesDropped() - before;
    r.lostInAll += r.lostInLast;
    if (enough || r.lostInLast == 0 || r.rounds >= maxRounds) return r;
    nw.Logf(WARNING, "Discovery Round %d Lost %llu Replies - Asking Again", r.rounds,
            static_cast<unsigned long long>(r.lostInLast));
    if (!nw.SendDiscoveryRound()) return r;
  }
}

std::string DiscoveryRoundsNote(const DiscoveryRounds& r) {
  if (r.rounds <= 1 || !r.complete()) return "";
  return StrPrintf(
      "discovery took %d rounds: the system's receive buffer was full and %llu replies were "
      "lost, so it asked again until a round lost none",
      r.rounds, static_cast<unsigned long long>(r.lostInAll));
}

std::string DiscoveryIncompleteText(const DiscoveryRounds& r) {
  return StrPrintf(
      "%llu discovery replies lost in the last of %d rounds: the system's receive buffer was "
      "full, so controllers may be missing; raise its limit (sysctl net.core.rmem_max) or list "
      "fewer controllers (--max-controllers)",
      static_cast<unsigned long long>(r.lostInLast), r.rounds);
}

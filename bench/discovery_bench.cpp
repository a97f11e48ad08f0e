// SPDX-License-Identifier: Apache-2.0
// brixmond-bench-discovery: time from the discovery broadcast until every
// one of N emulated controllers is listed, for fleets of 1000 and 5000. The
// controllers are brixmond-sim in a process of its own, on 127.0.x.y; the
// host searches from 127.0.0.1 only. Run it inside a network namespace that
// has only loopback (see README); it refuses to run anywhere else.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/processes.h"
#include "network/controller_nw.h"
#include "platform/event_loop.h"
#include "platform/local_addresses.h"
#include "platform/poll_loop.h"
#include "platform/serial_port.h"
#include "support/app.h"
#include "support/format.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLogLines = 10000;
// Applies to one search, not the whole run. A search that reaches it still returns its time and
// the number listed so far, but it is not complete, so the program ends with exit code 1.
constexpr int kGiveUpMs = 20000;
// The simulator must not be what is measured: a process per this many.
constexpr int kControllersPerSimulator = 1000;
constexpr int kFirstSerial = 100001;

struct Search {
  bool complete = false;
  int listed = 0;
  double ms = 0;
  bool dropsWarned = false;
};

// Runs one search with a logger and a network object of its own, so that neither the list nor the
// log of an earlier run can count towards this one. The caller must have set the loop already.
Search OneSearch(platform::PollLoop& loop, int n) {
  CBrixmondApp::SetLogger(std::make_unique<CLogger>(kLogLines));
  Search result;
  {
    // The inner scope ends the network while the logger is still in place; the log is read only
    // after that.
    CControllerNW network;
    // Taken after the network is constructed, so its set-up is not part of the time.
    const auto start = Clock::now();
    network.RefreshControllerList();
    const auto deadline = start + std::chrono::milliseconds(kGiveUpMs);
    while (network.getControllerCount() < n && Clock::now() < deadline) loop.RunOnce(50);
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    result.listed = network.getControllerCount();
    result.complete = result.listed == n;
  }
  // The logger belongs to CBrixmondApp, so this pointer must not be used after SetLogger(nullptr)
  // below. Lost replies are recognised by the warning's text: if its wording changes, the search
  // here must change with it.
  const CLogger* log = CBrixmondApp::GetLogger();
  for (int i = 0; i < log->GetCount(); ++i)
    if (log->GetEntry(i)->find("Discovery replies lost") != std::string::npos)
      result.dropsWarned = true;
  CBrixmondApp::SetLogger(nullptr);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {1000, 5000};
  int repeat = 5;
  std::string sim = bench::BesideMe("brixmond-sim");
  CLI::App app(
      "Times one search against brixmond-sim processes, from the broadcast until every\n"
      "controller is listed. Only inside a network namespace with loopback alone.",
      "brixmond-bench-discovery");
  app.add_option("--counts", counts, "controllers per run (default 1000,5000)")
      ->delimiter(',')
      ->check(CLI::Range(1, 60000));
  app.add_option("--repeat", repeat, "searches per count (default 5)")->check(CLI::Range(1, 1000));
  app.add_option("--sim", sim, "the simulator program (default: beside this one)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // a usage error is 2, as everywhere here
  }
  if (!platform::OnlyLoopbackUp()) {
    std::fprintf(stderr,
                 "brixmond-bench-discovery: broadcasts only inside a network namespace with "
                 "loopback alone:\n  unshare -n sh -c 'ip link set lo up && %s'\n",
                 argv[0]);
    return 2;
  }

  // Real time, since the searches are timed against a steady clock. One loop serves all the
  // searches and is unset before main returns.
  platform::PollLoop loop(platform::PollLoop::Clock::kReal);
  platform::SetLoop(&loop);
  CBrixmondApp::SetTimerDispatchEnabled(true);
  platform::SetLocalIPv4Addresses({"127.0.0.1"});
  platform::DisableSerialPorts();

  std::printf("%-8s %-10s %10s %10s %10s  %s\n", "N", "listed", "best ms", "median ms", "worst ms",
              "kernel drops");
  bool allComplete = true;
  for (int n : counts) {
    std::vector<bench::SimProcess> processes;
    std::string error;
    if (!bench::StartFleet(sim, n, kControllersPerSimulator, kFirstSerial, {}, processes, error)) {
      std::fprintf(stderr, "brixmond-bench-discovery: %s\n", error.c_str());
      return 1;
    }
    std::vector<Search> runs;
    // All repeats search the same running fleet; only the host's side is new each time.
    for (int r = 0; r < repeat; ++r) runs.push_back(OneSearch(loop, n));
    // Lets go of this fleet before the next count starts one, which begins at the same first
    // serial number again.
    processes.clear();
    std::vector<double> ms;
    // The worst run decides the column: with 1000 controllers and runs that list 1000, 998 and
    // 1000, the row shows 998 instead of "all".
    int fewest = n;
    bool drops = false;
    for (const Search& s : runs) {
      ms.push_back(s.ms);
      fewest = std::min(fewest, s.listed);
      drops = drops || s.dropsWarned;
      allComplete = allComplete && s.complete;
    }
    // Sorted for best, median and worst. Five runs give index 2, the middle one; four also give
    // index 2, the upper of the middle two. At least one run is certain, as --repeat starts at 1.
    std::sort(ms.begin(), ms.end());
    std::printf("%-8d %-10s %10.1f %10.1f %10.1f  %s\n", n,
                fewest == n ? "all" : StrPrintf("%d", fewest).c_str(), ms.front(),
                ms[ms.size() / 2], ms.back(), drops ? "yes" : "none");
    std::fflush(stdout);
  }
  platform::SetLoop(nullptr);
  return allComplete ? 0 : 1;
}

#include "bench/load_fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/hex_writer.h"
#include "bench/processes.h"
#include "bench/ring_client.h"
#include "controller/controller.h"
#include "platform/poll_loop.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "support/format.h"


namespace bench::load {

// The whole command-line front end upgrading controllers of the simulator,
// each a program in its own process (simulator processes as
// SimulatorProcesses() gives, so that the simulator is never what is
// measured). CPU and peak RSS are the front end's, over its whole run.
struct FleetRun {
  bool ok = false;    // the front end ran to its end
  int upgraded = 0;   // controllers that reported success
  std::string error;  // why it did not run, or its last words
  double wallSeconds = 0;
  long stallMs = -1;  // the longest its loop went without looking at its sockets
  bench::Usage usage;
  double simCpuSeconds = 0;  // the simulator processes' together
};

constexpr int kControllersPerSimulator = 100;
constexpr int kFirstFleetSerial = 100001;

// A simulator process per kControllersPerSimulator controllers, but no more
// of them than the cores beside the front end's one: with more processes
// than cores the front end shares its core with simulators and pays for the
// switching, and the data phase, which it bounds, takes longer.
int MostSimulatorProcesses() {
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) - 1));
}
int SimulatorProcesses(int count) {
  return std::max(1, std::min((count + kControllersPerSimulator - 1) / kControllersPerSimulator,
                              MostSimulatorProcesses()));
}

// With --keep, what the front end said and logged stays beside the images.
bool keepFleetLogs = false;

FleetRun RunCli(const std::string& binDir, const std::vector<std::string>& args, int count,
                const std::string& scratch) {
  FleetRun run;
  std::vector<bench::SimProcess> simulators;
  const int processes = SimulatorProcesses(count);
  if (!bench::StartFleet(binDir + "/brixmond-sim", count, (count + processes - 1) / processes,
                         kFirstFleetSerial, {"--boot-text", kCliBootText}, simulators, run.error)) {
    run.error = "brixmond-sim did not start: " + run.error;
    return run;
  }
  // What it says goes to files, to be read when it is done.
  const std::string outPath = scratch + ".out", errPath = scratch + ".err",
                    logPath = scratch + ".log";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> all = {"--local-address",
                                  kHostAddress,
                                  "--no-serial",
                                  "--discovery-wait",
                                  StrPrintf("%d", 2000 + count * 4),
                                  "--log-file",
                                  logPath};
  all.insert(all.end(), args.begin(), args.end());
  const double wall0 = Now();
  const pid_t cli = bench::Spawn(binDir + "/brixmond-cli", all, out, err);
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  const bool waited = cli > 0 && bench::Wait(cli, run.usage);
  run.wallSeconds = Now() - wall0;
  for (bench::SimProcess& simulator : simulators) {
    simulator.Stop();
    run.simCpuSeconds += simulator.usage().cpuSeconds;
  }
  simulators.clear();
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string said = slurp(outPath), complained = slurp(errPath), log = slurp(logPath);
  if (!keepFleetLogs) {
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    std::filesystem::remove(logPath);
  }
  const char kStall[] = "Longest event loop stall ";
  if (const size_t at = log.find(kStall); at != std::string::npos)
    run.stallMs = std::atol(log.c_str() + at + sizeof kStall - 1);
  for (size_t at = said.find("\"success\""); at != std::string::npos;
       at = said.find("\"success\"", at + 1))
    ++run.upgraded;
  run.ok = waited && run.usage.exited;
  if (const size_t failed = said.find("\"result\": \"failed\""); failed != std::string::npos) {
    // The first failed upgrade's own reason, not the last progress line.
    const size_t newline = said.rfind('\n', failed);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const size_t end = said.find('\n', failed);
    run.error = said.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  } else if (!run.ok || run.usage.exitCode != 0) {
    // The last line it wrote says why.
    std::string last = complained;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    run.error = StrPrintf(
        "exit %d: %s", run.usage.exitCode,
        last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1).c_str());
  }
  return run;
}

std::vector<std::string> FleetSerials(int count) {
  std::vector<std::string> serials;
  for (int i = 0; i < count; ++i) serials.push_back(StrPrintf("%06d", kFirstFleetSerial + i));
  return serials;
}

// One controller upgraded by the whole front end, for the per-batch case.
Result MeasureCli(const std::string& binDir, const std::string& fileName, uint64_t batches) {
  Result result;
  std::vector<std::string> args = {"--json", "upgrade", fileName};
  for (const std::string& serial : FleetSerials(1)) args.push_back(serial);
  const FleetRun run = RunCli(binDir, args, 1, fileName + ".cli");
  if (!run.ok || run.upgraded != 1) {
    SetError(result, "brixmond-cli upgrade failed: " + run.error);
    return result;
  }
  result.ok = true;
  result.batches = batches;
  result.wallSeconds = run.wallSeconds;
  result.userSeconds = run.usage.userSeconds;
  result.cpuSeconds = run.usage.cpuSeconds;
  result.rssGrowthKiB = run.usage.peakRssKiB;  // peak, not growth: the process starts from nothing
  return result;
}

// A fleet upgraded at once by one brixmond-cli: each count a run, the
// counts interleaved round by round so that a change in the machine's load
// moves them all. The verdicts compare runs of the same benchmark.
bool RunFleet(const std::string& binDir, const std::string& path, const Size& size,
              const std::vector<int>& counts, int rounds) {
  struct Runs {
    int count = 0;
    std::vector<double> cpuPerController, wall, simCpuPerController;
    long peakRssKiB = 0, listedRssKiB = 0, stallMs = -1;
    int failures = 0;
    std::string firstError;
  };
  std::vector<Runs> runs;
  for (int n : counts) {
    Runs r;
    r.count = n;
    runs.push_back(r);
  }
  for (int round = 0; round < rounds; ++round)
    for (Runs& r : runs) {
      std::fprintf(stderr, "fleet round %d: %d at once\n", round + 1, r.count);
      std::vector<std::string> args = {"--json", "upgrade", path};
      for (const std::string& serial : FleetSerials(r.count)) args.push_back(serial);
      const FleetRun run = RunCli(binDir, args, r.count,
                                  StrPrintf("%s.fleet%d-%d", path.c_str(), r.count, round + 1));
      r.failures += r.count - run.upgraded;
      if (run.upgraded != r.count && r.firstError.empty())
        r.firstError = run.error.empty() ? "some upgrades failed" : run.error;
      if (!run.ok) continue;
      r.cpuPerController.push_back(run.usage.cpuSeconds / r.count);
      r.simCpuPerController.push_back(run.simCpuSeconds / r.count);
      r.wall.push_back(run.wallSeconds);
      r.peakRssKiB = std::max(r.peakRssKiB, run.usage.peakRssKiB);
      r.stallMs = std::max(r.stallMs, run.stallMs);
      if (round == 0) {
        // The same fleet only listed, for the memory of a listed controller.
        const FleetRun listed = RunCli(binDir, {"--json", "discover"}, r.count, path + ".list");
        if (listed.ok) r.listedRssKiB = listed.usage.peakRssKiB;
      }
    }

  std::printf(
      "\nfleet: one brixmond-cli upgrading N controllers at once (%s image), brixmond-sim\n"
      "as a process per %d controllers, at most %d (the cores less the front end's);\n"
      "medians of %d rounds, the counts interleaved\n",
      size.label.c_str(), kControllersPerSimulator, MostSimulatorProcesses(), rounds);
  std::printf("%-8s %12s %8s %7s %13s %15s %14s %16s\n", "at once", "CPU ms/ctrl", "wall s",
              "failed", "peak RSS KiB", "listed RSS KiB", "worst stall ms", "sim CPU ms/ctrl");
  for (const Runs& r : runs) {
    std::printf("%-8d %12.2f %8.1f %7d %13ld %15ld %14ld %16.2f\n", r.count,
                Median(r.cpuPerController) * 1e3, Median(r.wall), r.failures, r.peakRssKiB,
                r.listedRssKiB, r.stallMs, Median(r.simCpuPerController) * 1e3);
    if (!r.firstError.empty()) std::printf("         %s\n", r.firstError.c_str());
  }
  auto find = [&](int n) -> const Runs* {
    for (const Runs& r : runs)
      if (r.count == n && !r.wall.empty()) return &r;
    return nullptr;
  };
  bool ok = true;
  std::printf("\nfleet verdicts:\n");
  const Runs *ten = find(10), *many = find(300), *one = find(1);
  if (ten && many) {
    const double ratio = Median(many->cpuPerController) / Median(ten->cpuPerController);
    std::printf("  CPU per controller, 300 at once vs 10 at once   %5.2fx (goal 1.2x)   %s\n",
                ratio, ratio <= 1.2 ? "PASS" : "FAIL");
    ok = ok && ratio <= 1.2;
  }
  if (one && many) {
    const double ratio = Median(many->wall) / Median(one->wall);
    std::printf("  wall, 300 at once vs one controller             %5.2fx (goal 2x)     %s\n",
                ratio, ratio <= 2.0 ? "PASS" : "FAIL");
    ok = ok && ratio <= 2.0;
  }
  int failures = 0;
  for (const Runs& r : runs) failures += r.failures;
  std::printf("  failed upgrades, every count                    %5d              %s\n", failures,
              failures == 0 ? "PASS" : "FAIL");
  ok = ok && failures == 0;
  // Memory: the slope between the smallest and the largest fleet.
  const Runs* small = nullptr;
  const Runs* large = nullptr;
  for (const Runs& r : runs) {
    if (r.wall.empty()) continue;
    if (!small || r.count < small->count) small = &r;
    if (!large || r.count > large->count) large = &r;
  }
  if (small && large && small != large) {
    const double span = large->count - small->count;
    std::printf("  memory per controller in an upgrade             %.1f KiB\n",
                (large->peakRssKiB - small->peakRssKiB) / span);
    if (small->listedRssKiB > 0 && large->listedRssKiB > 0)
      std::printf("  memory per listed controller                    %.2f KiB\n",
                  (large->listedRssKiB - small->listedRssKiB) / span);
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace bench::load

// SPDX-License-Identifier: Apache-2.0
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
#include "bench/load_floors.h"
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
  int listed = 0;     // controllers the document names
  std::string error;  // why it did not run, or its last words
  double wallSeconds = 0;
  long stallMs = -1;  // the longest its loop went without looking at its sockets
  bench::Usage usage;
  double simCpuSeconds = 0;  // the simulator processes' together
};

constexpr int kControllersPerSimulator = 100;
constexpr int kFirstFleetSerial = 100001;

// A simulator process per kControllersPerSimulator controllers, but no more
// of them than the processors beside the front end's one (of those this
// process may use, as taskset or a container gives them): with more
// processes than processors the front end shares its processor with
// simulators and pays for the switching, and the data phase, which it
// bounds, takes longer.
int MostSimulatorProcesses() {
  return std::max(1, static_cast<int>(bench::UsableCpus().size()) - 1);
}
int SimulatorProcesses(int count) {
  return std::max(1, std::min((count + kControllersPerSimulator - 1) / kControllersPerSimulator,
                              MostSimulatorProcesses()));
}

// How a fleet run differs from the plain one: what the simulators are told
// besides the fleet, and how the front end is started.
struct FleetSetting {
  std::vector<std::string> simulatorArgs;
  bench::SpawnSetting cli;
  // The front end on the first usable processor, the simulators on the
  // others, so that runs compare alike whatever the scheduler would do.
  bool pinned = true;
};

// With --keep, what the front end said and logged stays beside the images.
bool keepFleetLogs = false;

FleetRun RunCli(const std::string& binDir, const std::vector<std::string>& args, int count,
                const std::string& scratch, const FleetSetting& setting = {}) {
  FleetRun run;
  std::vector<bench::SimProcess> simulators;
  const int processes = SimulatorProcesses(count);
  std::vector<std::string> simulatorArgs = {"--boot-text", kCliBootText};
  simulatorArgs.insert(simulatorArgs.end(), setting.simulatorArgs.begin(),
                       setting.simulatorArgs.end());
  bench::SpawnSetting simulatorSpawn, cliSpawn = setting.cli;
  const std::vector<int> cpus = bench::UsableCpus();
  if (setting.pinned && cpus.size() > 1) {
    cliSpawn.cpus = {cpus.front()};
    simulatorSpawn.cpus.assign(cpus.begin() + 1, cpus.end());
  }
  if (!bench::StartFleet(binDir + "/brixmond-sim", count, (count + processes - 1) / processes,
                         kFirstFleetSerial, simulatorArgs, simulators, run.error, simulatorSpawn)) {
    run.error = "brixmond-sim did not start: " + run.error;
    return run;
  }
  // What it says goes to files, to be read when it is done.
  const std::string outPath = scratch + ".out", errPath = scratch + ".err",
                    logPath = scratch + ".log";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> all = {"--local-address", kHostAddress, "--no-serial",
                                  "--discovery-wait", StrPrintf("%d", 2000 + count * 4),
                                  "--log-file", logPath,
                                  // The user's audit log is no place for a benchmark's runs.
                                  "--audit-log", ""};
  all.insert(all.end(), args.begin(), args.end());
  const double wall0 = Now();
  const pid_t cli = bench::Spawn(binDir + "/brixmond-cli", all, out, err, cliSpawn);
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
  for (size_t at = said.find("\"serial\""); at != std::string::npos;
       at = said.find("\"serial\"", at + 1))
    ++run.listed;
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

namespace {

struct Runs {
  int count = 0;
  std::vector<double> cpuPerController, wall, simCpuPerController;
  long peakRssKiB = 0, listedRssKiB = 0, stallMs = -1;
  int failures = 0, listed = -1;
  std::string firstError;
};

std::string Figures(const std::vector<double>& values, const char* format) {
  std::string text;
  for (double v : values) text += (text.empty() ? "" : " ") + StrPrintf(format, v);
  return text;
}

// One run of count controllers at once; its figures into r.
void FleetRound(const std::string& binDir, const std::string& path, Runs& r, const char* tag,
                int round, const FleetSetting& setting, bool listToo) {
  std::fprintf(stderr, "%s round %d: %d at once\n", tag, round + 1, r.count);
  std::vector<std::string> args = {"--json", "upgrade", path};
  for (const std::string& serial : FleetSerials(r.count)) args.push_back(serial);
  const FleetRun run =
      RunCli(binDir, args, r.count, StrPrintf("%s.%s%d-%d", path.c_str(), tag, r.count, round + 1),
             setting);
  r.failures += r.count - run.upgraded;
  if (run.upgraded != r.count && r.firstError.empty())
    r.firstError = run.error.empty() ? "some upgrades failed" : run.error;
  if (!run.ok) return;
  r.cpuPerController.push_back(run.usage.cpuSeconds / r.count);
  r.simCpuPerController.push_back(run.simCpuSeconds / r.count);
  r.wall.push_back(run.wallSeconds);
  r.peakRssKiB = std::max(r.peakRssKiB, run.usage.peakRssKiB);
  r.stallMs = std::max(r.stallMs, run.stallMs);
  if (listToo) {
    // The same fleet only listed, for the memory of a listed controller.
    const FleetRun listed =
        RunCli(binDir, {"--json", "discover"}, r.count, path + ".list", setting);
    if (listed.ok) {
      r.listedRssKiB = listed.usage.peakRssKiB;
      r.listed = listed.listed;
    }
  }
}

void PrintRuns(const std::vector<Runs>& runs) {
  std::printf("%-8s %12s %8s %7s %13s %15s %14s %16s\n", "at once", "CPU ms/ctrl", "wall s",
              "failed", "peak RSS KiB", "listed RSS KiB", "worst stall ms", "sim CPU ms/ctrl");
  for (const Runs& r : runs) {
    std::printf("%-8d %12.2f %8.1f %7d %13ld %15ld %14ld %16.2f\n", r.count,
                Median(r.cpuPerController) * 1e3, Median(r.wall), r.failures, r.peakRssKiB,
                r.listedRssKiB, r.stallMs, Median(r.simCpuPerController) * 1e3);
    std::vector<double> ms;
    for (double seconds : r.cpuPerController) ms.push_back(seconds * 1e3);
    std::printf("         runs: CPU ms/ctrl %s; wall s %s\n", Figures(ms, "%.2f").c_str(),
                Figures(r.wall, "%.1f").c_str());
    if (!r.firstError.empty()) std::printf("         %s\n", r.firstError.c_str());
  }
}

const Runs* Find(const std::vector<Runs>& runs, int n) {
  for (const Runs& r : runs)
    if (r.count == n && !r.wall.empty()) return &r;
  return nullptr;
}

// Peak memory a controller adds, from the one-controller run to this one.
double KiBPerController(const Runs& one, const Runs& many, long Runs::*field) {
  return many.count > one.count
             ? static_cast<double>(many.*field - one.*field) / (many.count - one.count)
             : 0;
}

const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

}  // namespace

// Fleets upgraded at once by one brixmond-cli: each count a run, the counts
// interleaved round by round so that a change in the machine's load moves
// them all, a floor run after each round. The verdicts compare runs of the
// same benchmark, and print the per-run figures they are computed from.
bool RunFleet(const std::string& binDir, const FleetPlan& plan) {
  const std::vector<int> cpus = bench::UsableCpus();
  std::vector<Runs> runs;
  for (int n : plan.counts) {
    Runs r;
    r.count = n;
    runs.push_back(r);
  }
  // The bare client in the same placement as the front end and its
  // simulators: on processors of their own.
  std::vector<double> floorMicros;
  for (int round = 0; round < plan.rounds; ++round) {
    for (Runs& r : runs) FleetRound(binDir, plan.path, r, "fleet", round, {}, round == 0);
    const Result floor =
        MeasureFloor(plan.floorRequests, plan.requestBytes, plan.replyBytes, Placement::kCross);
    if (floor.ok) floorMicros.push_back(MicrosPerBatch(floor.cpuSeconds, floor));
  }
  std::printf(
      "\nfleet: one brixmond-cli upgrading N controllers at once (%s image, %llu batches\n"
      "each), brixmond-sim as a process per %d controllers, at most %d (the usable processors\n"
      "less the front end's: %zu usable); the front end pinned to one processor, the\n"
      "simulators to the others; medians of %d rounds, the counts interleaved\n",
      plan.size.label.c_str(), static_cast<unsigned long long>(plan.batchesPerController),
      kControllersPerSimulator, MostSimulatorProcesses(), cpus.size(), plan.rounds);
  PrintRuns(runs);

  // Slower answers, as a controller writing flash gives them.
  std::vector<Runs> delayed;
  FleetSetting delay;
  delay.simulatorArgs = {"--reply-delay", std::to_string(plan.delayMs)};
  if (plan.delayMs > 0) {
    for (int n : plan.delayCounts) {
      Runs r;
      r.count = n;
      delayed.push_back(r);
    }
    for (int round = 0; round < plan.rounds; ++round)
      for (Runs& r : delayed) FleetRound(binDir, plan.path, r, "delayed", round, delay, false);
    std::printf("\nfleet with every answer %d ms late (--reply-delay %d):\n", plan.delayMs,
                plan.delayMs);
    PrintRuns(delayed);
  }

  // What a normal user has on a stock system: 1024 open files before the
  // program raises its own soft limit (to a stock hard limit), and receive
  // buffers of at most 212992 bytes (an LD_PRELOAD shim caps what the
  // sockets ask for and refuses SO_RCVBUFFORCE, as the kernel does for a
  // user).
  Runs stock;
  stock.count = plan.stockCount;
  const std::string shim = binDir + "/brixmond-bench-stock-shim.so";
  if (plan.stockCount > 0) {
    FleetSetting limits;
    limits.cli.environment = {"LD_PRELOAD=" + shim};
    limits.cli.openFilesSoft = 1024;
    limits.cli.openFilesHard = 524288;
    FleetRound(binDir, plan.path, stock, "stock", 0, limits, true);
    std::printf(
        "\n%d at once with a normal user's stock limits (open files 1024 soft, 524288 hard;\n"
        "receive buffers capped at 212992 bytes), one run:\n",
        plan.stockCount);
    PrintRuns({stock});
    std::printf("         listed by discover under the same limits: %d of %d\n", stock.listed,
                stock.count);
  }

  bool ok = true;
  std::printf("\nfleet verdicts:\n");
  if (const Runs* many = Find(runs, 300); many && !floorMicros.empty()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < many->cpuPerController.size() && i < floorMicros.size(); ++i)
      ratios.push_back(many->cpuPerController[i] * 1e6 / plan.batchesPerController /
                       floorMicros[i]);
    const double ratio = Median(ratios);
    std::printf(
        "  CPU per batch, 300 at once vs the bare client's per round trip   %5.2fx (goal 0.55x)  "
        "%s\n"
        "    runs: front end %s us/batch; bare client %s us; ratios %s\n",
        ratio, Verdict(ratio <= 0.55),
        Figures(
            [&] {
              std::vector<double> v;
              for (double c : many->cpuPerController)
                v.push_back(c * 1e6 / plan.batchesPerController);
              return v;
            }(),
            "%.2f")
            .c_str(),
        Figures(floorMicros, "%.2f").c_str(), Figures(ratios, "%.2f").c_str());
    ok = ok && ratio <= 0.55;
  }
  const Runs* slowOne = Find(delayed, 1);
  const int delayedMany = plan.delayCounts.empty() ? 0 : plan.delayCounts.back();
  if (const Runs* slowMany = Find(delayed, delayedMany);
      slowOne && slowMany && slowMany != slowOne) {
    std::vector<double> ratios;
    for (size_t i = 0; i < slowMany->wall.size() && i < slowOne->wall.size(); ++i)
      ratios.push_back(slowMany->wall[i] / slowOne->wall[i]);
    const double ratio = Median(ratios);
    std::printf(
        "  wall, %d at once vs one controller, answers %d ms late        %5.2fx (goal 1.2x)   "
        "%s\n"
        "    runs: ratios %s\n",
        delayedMany, plan.delayMs, ratio, Verdict(ratio <= 1.2), Figures(ratios, "%.2f").c_str());
    ok = ok && ratio <= 1.2;
  }
  if (plan.stockCount > 0) {
    const bool all = stock.failures == 0 && stock.listed == stock.count && !stock.wall.empty();
    std::printf(
        "  %d at once, stock limits: listed, upgraded, failed            %d, %d, %d  "
        "       %s\n",
        plan.stockCount, stock.listed, stock.count - stock.failures, stock.failures, Verdict(all));
    ok = ok && all;
  }
  int failures = stock.failures;
  for (const Runs& r : runs) failures += r.failures;
  for (const Runs& r : delayed) failures += r.failures;
  std::printf(
      "  failed upgrades, every run                                     %5d  "
      "             %s\n",
      failures, Verdict(failures == 0));
  ok = ok && failures == 0;
  // Memory: what a controller adds, from one controller to 300 and to the
  // largest fleet, the stock one included.
  const Runs* one = Find(runs, 1);
  const Runs* mid = Find(runs, 300);
  const Runs* large = stock.wall.empty() ? nullptr : &stock;
  for (const Runs& r : runs)
    if (!r.wall.empty() && (!large || r.count > large->count)) large = &r;
  if (one && mid) {
    // A listing of a few hundred stays inside what the process has at its
    // start, so the listed memory is stated from one to the largest fleet.
    const double upgradeMid = KiBPerController(*one, *mid, &Runs::peakRssKiB);
    std::printf("  memory per controller in an upgrade, 300 at once              %.1f KiB\n",
                upgradeMid);
    if (large && large != mid && large->count > mid->count) {
      const double upgradeLarge = KiBPerController(*one, *large, &Runs::peakRssKiB);
      const double listedLarge = KiBPerController(*one, *large, &Runs::listedRssKiB);
      const bool flat = upgradeLarge <= upgradeMid * 1.25 + 1;
      std::printf(
          "  memory per controller in an upgrade, %d at once             %.1f KiB (flat: within "
          "1.25x of 300's)   %s\n"
          "  memory per listed controller, 1 to %d                          %.2f KiB\n",
          large->count, upgradeLarge, Verdict(flat), large->count, listedLarge);
      ok = ok && flat;
    }
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace bench::load

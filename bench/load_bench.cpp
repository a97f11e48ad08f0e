// SPDX-License-Identifier: Apache-2.0
// brixmond-bench-load: the host's cost of a firmware load against the
// simulator, beside the floor that one request in flight allows: a bare
// blocking request/reply client and echo server, each in a process of its
// own, with the same message sizes. Floor and load runs alternate (floor,
// load, floor, ...) so that a change in the machine's load moves both, and
// the verdicts rest on CPU per batch as well as on wall time.
//
//   library  the data phase of the host's own code over UDP, the simulator
//            in a process of its own (host CPU and RSS measured alone)
//   cli      the whole brixmond-cli process upgrading against brixmond-sim
//            (start, discovery, file check, load and checksum)
//   serial   the data phase over a pseudo-terminal against the simulator
//            pacing its line at a baud rate, beside the line time
//
// Binds to 127.0.0.x only; run it inside a network namespace that has only
// loopback (see README).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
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
#include "bench/load_common.h"
#include "bench/load_fleet.h"
#include "bench/load_floors.h"
#include "bench/load_library.h"
#include "bench/processes.h"
#include "bench/ring_client.h"
#include "controller/controller.h"
#include "platform/poll_loop.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "support/format.h"

using namespace bench::load;

namespace {

// One case: its image, its runs, and the floor runs on either side of each.
struct Case {
  std::string name;
  std::string memoryNote;
  std::string path;
  uint64_t batches = 0;  // planned
  double meanRequestBytes = 0;
  std::function<Result()> run;
  std::vector<Result> runs;
  std::vector<double> cpuRatios, wallRatios;  // against the neighbouring floors
  std::vector<double> loopRatios;             // CPU, against the neighbouring loop floors
  std::vector<double> epollPeerRatios;        // the same, the loop floor's peer in epoll
  bool serial = false;
};

const Result* BestRun(const Case& c) {
  const Result* best = nullptr;
  for (const Result& r : c.runs)
    if (r.ok && (!best || r.cpuSeconds / r.batches < best->cpuSeconds / best->batches)) best = &r;
  return best;
}

const Result* FirstFailure(const Case& c) {
  for (const Result& r : c.runs)
    if (!r.ok) return &r;
  return nullptr;
}

void PrintRow(const std::string& name, const Result& r, const std::string& memoryNote) {
  if (!r.ok) {
    std::printf("%-36s  FAILED: %s\n", name.c_str(), r.error);
    return;
  }
  std::printf(
      "%-36s %8llu %9.1f %10.1f %9.1f %9ld%s%s\n", name.c_str(),
      static_cast<unsigned long long>(r.batches), MicrosPerBatch(r.wallSeconds, r),
      MicrosPerBatch(r.cpuSeconds, r), MicrosPerBatch(r.userSeconds, r), r.rssGrowthKiB,
      memoryNote.c_str(),
      r.resends ? StrPrintf("  (%llu resends)", static_cast<unsigned long long>(r.resends)).c_str()
                : "");
}

// Where the cases being run are placed (their run() reads it).
Placement currentPlacement = Placement::kAny;

// The library case's goal against the project's event-loop floor.
constexpr double kLoopGoal = 1.10;

std::string Figures(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += (text.empty() ? "" : " ") + StrPrintf("%.2f", v);
  return text;
}

// The library, front-end and serial cases and their floors, all placed
// alike; prints the tables and verdicts.
bool RunPlacement(std::vector<Case> cases, Placement placement, uint64_t floorRequests,
                  size_t requestBytes, size_t replyBytes, int repeat, unsigned baud) {
  // Each floor run is followed by a run of the loop floor and one of the
  // ring client, each compared with it the same way.
  std::vector<Result> loopFloors, epollPeerFloors, ringFloors;
  std::vector<double> loopRatios, ringRatios;
  auto floorRun = [&] {
    Result bare = MeasureFloor(floorRequests, requestBytes, replyBytes, placement);
    Result inLoop = MeasureLoopFloor(floorRequests, requestBytes, replyBytes, placement);
    // The same loop floor with its peer waking as the simulator does: is
    // the loop floor like-for-like with the library case?
    epollPeerFloors.push_back(
        MeasureLoopFloor(floorRequests, requestBytes, replyBytes, placement, true));
    Result ring = MeasureRingFloor(floorRequests, requestBytes, replyBytes, placement);
    auto ratio = [&bare](const Result& other) {
      return MicrosPerBatch(other.cpuSeconds, other) / MicrosPerBatch(bare.cpuSeconds, bare);
    };
    if (bare.ok && inLoop.ok) loopRatios.push_back(ratio(inLoop));
    if (bare.ok && ring.ok) ringRatios.push_back(ratio(ring));
    loopFloors.push_back(inLoop);
    ringFloors.push_back(ring);
    return bare;
  };
  std::vector<Result> floors;
  bool allOk = true;
  currentPlacement = placement;
  Result before = floorRun();
  floors.push_back(before);
  for (int round = 0; round < repeat; ++round) {
    for (Case& c : cases) {
      std::fprintf(stderr, "round %d: %s\n", round + 1, c.name.c_str());
      Result r = c.run();
      if (!r.ok) allOk = false;
      c.runs.push_back(r);
      if (c.serial) continue;  // measured against the line, not the floor
      const Result after = floorRun();
      floors.push_back(after);
      if (r.ok && before.ok && after.ok) {
        const double floorCpu =
            (MicrosPerBatch(before.cpuSeconds, before) + MicrosPerBatch(after.cpuSeconds, after)) /
            2;
        const double floorWall = (MicrosPerBatch(before.wallSeconds, before) +
                                  MicrosPerBatch(after.wallSeconds, after)) /
                                 2;
        c.cpuRatios.push_back(MicrosPerBatch(r.cpuSeconds, r) / floorCpu);
        c.wallRatios.push_back(MicrosPerBatch(r.wallSeconds, r) / floorWall);
        const Result& loopBefore = loopFloors[loopFloors.size() - 2];
        const Result& loopAfter = loopFloors.back();
        auto between = [&r](const std::vector<Result>& runs) {
          const Result& a = runs[runs.size() - 2];
          const Result& b = runs.back();
          return MicrosPerBatch(r.cpuSeconds, r) /
                 ((MicrosPerBatch(a.cpuSeconds, a) + MicrosPerBatch(b.cpuSeconds, b)) / 2);
        };
        if (loopBefore.ok && loopAfter.ok) c.loopRatios.push_back(between(loopFloors));
        if (epollPeerFloors[epollPeerFloors.size() - 2].ok && epollPeerFloors.back().ok)
          c.epollPeerRatios.push_back(between(epollPeerFloors));
      }
      before = after;
    }
  }
  std::printf(
      "\n%s: the measured process and its peer %s; floor: bare blocking client and echo\n"
      "server in processes of their own, %zu-byte requests, %zu-byte replies, one in flight;\n"
      "%zu runs between the cases\n",
      PlacementName(placement),
      placement == Placement::kSame    ? "on one processor"
      : placement == Placement::kCross ? "each on a processor of its own"
                                       : "where the scheduler puts them",
      requestBytes, replyBytes, floors.size());
  std::printf("%-36s %8s %9s %10s %9s %9s\n", "case (best CPU of the runs)", "batches", "us/batch",
              "CPU us/b", "user", "RSS KiB");
  // The first failed run of a case, or else its best.
  auto printBest = [](const std::string& name, const Case& c, const std::string& note) {
    const Result* failed = FirstFailure(c);
    if (const Result* shown = failed ? failed : BestRun(c)) PrintRow(name, *shown, note);
    return failed == nullptr;
  };
  Case floorCase;
  floorCase.runs = floors;
  if (!printBest("floor, bare client", floorCase, "")) allOk = false;
  Case loopCase;
  loopCase.runs = loopFloors;
  printBest("floor, event loop", loopCase, "");
  Case epollPeerCase;
  epollPeerCase.runs = epollPeerFloors;
  printBest("floor, event loop, peer in epoll", epollPeerCase, "  (not judged)");
  Case ringCase;
  ringCase.runs = ringFloors;
  printBest("floor, ring client", ringCase, "");
  for (const Case& c : cases) printBest(c.name, c, c.memoryNote);

  const double goal = 1.3;
  auto verdict = [goal](double ratio) { return ratio <= goal ? "PASS" : "FAIL"; };
  std::printf(
      "\nverdicts (goal: within %.1fx; medians of the runs, each against the floor runs\n"
      "on either side of it; wall time is shown, CPU decides for the Ethernet cases):\n",
      goal);
  const Case* smallestLibrary = nullptr;
  const Case* largestLibrary = nullptr;
  const Case* smallestCli = nullptr;
  const Case* largestCli = nullptr;
  for (const Case& c : cases) {
    if (FirstFailure(c)) continue;
    if (c.serial) {
      // Every acknowledged batch crossed the line once each way.
      const double linePerBatch = (c.meanRequestBytes + replyBytes) * 10.0 * 1e6 / baud;
      std::vector<double> ratios;
      for (const Result& r : c.runs)
        ratios.push_back(MicrosPerBatch(r.wallSeconds, r) / linePerBatch);
      const double ratio = Median(ratios);
      std::printf("  %-40s wall per batch %5.2fx the line time (%.0f us)   %s\n", c.name.c_str(),
                  ratio, linePerBatch, verdict(ratio));
      std::printf("    runs: ratios %s\n", Figures(ratios).c_str());
      if (ratio > goal) allOk = false;
      continue;
    }
    if (c.cpuRatios.empty()) continue;
    const bool isLibrary = c.name.rfind("library", 0) == 0;
    std::vector<double> perRun;
    for (const Result& r : c.runs)
      if (r.ok) perRun.push_back(MicrosPerBatch(r.cpuSeconds, r));
    if (isLibrary && !c.loopRatios.empty()) {
      // The host's own code per batch against the project's own loop with
      // nothing of a controller: what the record adds to the loop.
      const double ratio = Median(c.loopRatios);
      std::printf("  %-40s CPU per batch %5.2fx the event loop's   %s   (goal %.2fx)\n",
                  c.name.c_str(), ratio, ratio <= kLoopGoal ? "PASS" : "FAIL", kLoopGoal);
      std::printf("    runs: %s us/batch; ratios to the loop floor %s; to the bare client %s\n",
                  Figures(perRun).c_str(), Figures(c.loopRatios).c_str(),
                  Figures(c.cpuRatios).c_str());
      if (ratio > kLoopGoal) allOk = false;
      if (!c.epollPeerRatios.empty())
        std::printf(
            "    CPU per batch %.2fx the event loop's with its peer in epoll   (not judged)\n"
            "    runs: ratios %s\n",
            Median(c.epollPeerRatios), Figures(c.epollPeerRatios).c_str());
    } else {
      const double cpu = Median(c.cpuRatios);
      std::printf("  %-40s CPU per batch %5.2fx the bare client's   %s\n", c.name.c_str(), cpu,
                  verdict(cpu));
      std::printf("    runs: %s us/batch; ratios %s\n", Figures(perRun).c_str(),
                  Figures(c.cpuRatios).c_str());
      if (cpu > goal) allOk = false;
    }
    const bool isCli = c.name.rfind("brixmond-cli", 0) == 0;
    const Case*& small = isCli ? smallestCli : smallestLibrary;
    const Case*& large = isCli ? largestCli : largestLibrary;
    if (!small || c.batches < small->batches) small = &c;
    if (!large || c.batches > large->batches) large = &c;
  }
  if (!loopRatios.empty())
    std::printf("  %-40s CPU per batch %5.2fx the bare client's   (not judged)\n    runs: %s\n",
                "floor, event loop", Median(loopRatios), Figures(loopRatios).c_str());
  if (!ringRatios.empty())
    std::printf("  %-40s CPU per batch %5.2fx the bare client's   (not judged)\n",
                "floor, ring client", Median(ringRatios));
  // Memory: holding the image would cost at least its data size.
  auto memory = [&](const Case* small, const Case* large, const char* what) {
    if (!small || !large || small == large) return;
    long smallKiB = 0, largeKiB = 0;
    for (const Result& r : small->runs) smallKiB = std::max(smallKiB, r.rssGrowthKiB);
    for (const Result& r : large->runs) largeKiB = std::max(largeKiB, r.rssGrowthKiB);
    // The image is held in memory once, whatever the controllers: what a
    // larger one adds is shown, not judged.
    std::printf(
        "  %-40s %ld KiB (%llu batches) vs %ld KiB (%llu batches)   (not judged: the\n"
        "  %-40s image is held in memory once)\n",
        what, smallKiB, static_cast<unsigned long long>(small->batches), largeKiB,
        static_cast<unsigned long long>(large->batches), "");
  };
  memory(smallestLibrary, largestLibrary, "host RSS growth, library");
  memory(smallestCli, largestCli, "peak RSS, brixmond-cli");
  return allOk;
}

// Instructions counted by callgrind: this program again under valgrind,
// measuring one thing (--instructions-of), instrumented only in the
// measured window. Repeatable for the same binary, inputs and environment,
// whatever else the machine does.
struct Instructions {
  bool ok = false;
  double perBatch = 0;
  uint64_t batches = 0;
  std::string error;
};

Instructions CountInstructions(const std::string& what, const std::string& size,
                               uint64_t floorRequests, const std::string& dir) {
  Instructions counted;
  const std::string out = dir + "/callgrind." + what;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> args = {"--tool=callgrind",
                                         "--instr-atstart=no",
                                         "--callgrind-out-file=" + out + ".%p",
                                         self,
                                         "--instructions-of",
                                         what,
                                         "--sizes",
                                         size,
                                         "--floor-requests",
                                         std::to_string(floorRequests)};
  const std::string batchesPath = out + ".batches";
  const int said = open(batchesPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bench::Usage usage;
  const pid_t pid = bench::Spawn("/usr/bin/valgrind", args, said, -1);
  if (said >= 0) close(said);
  if (pid < 0 || !bench::Wait(pid, usage) || usage.exitCode != 0) {
    counted.error = "valgrind did not run (is it installed?)";
    return counted;
  }
  std::ifstream batchesIn(batchesPath);
  batchesIn >> counted.batches;
  std::filesystem::remove(batchesPath);
  // The measured process's file holds the window; the others hold none.
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("callgrind." + what + ".", 0) != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("totals: ", 0) == 0) total += std::strtoull(line.c_str() + 8, nullptr, 10);
    std::filesystem::remove(entry.path());
  }
  if (counted.batches == 0 || total == 0) {
    counted.error = "callgrind counted nothing";
    return counted;
  }
  counted.perBatch = static_cast<double>(total) / static_cast<double>(counted.batches);
  counted.ok = true;
  return counted;
}

// Under valgrind: one measurement, its batch count on stdout.
int MeasureForCallgrind(const std::string& what, const Size& size, uint64_t floorRequests,
                        const std::string& dir) {
  if (what == "loop") {
    const Result r = MeasureLoopFloor(floorRequests, 178, 7);
    if (!r.ok) return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(r.batches));
    return 0;
  }
  const std::string path = dir + "/callgrind-image.hex";
  bench::HexFileInfo info;
  if (!bench::WriteHexFile(path, size.bytes, info)) return 1;
  const Result r = MeasureLoad(path);
  std::filesystem::remove(path);
  if (!r.ok) return 1;
  std::printf("%llu\n", static_cast<unsigned long long>(r.batches));
  return 0;
}

// The budget of user-space instructions per batch of the data phase.
constexpr double kInstructionBudget = 5000;

// "64K", "4M": a size; a bad one is a usage error.
CLI::Validator SizeText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        Size size;
        return ParseSize(text, size) ? "" : "not a size (N, NK or NM): " + text;
      },
      "SIZE");
}

Size SizeOf(const std::string& text) {
  Size size;
  ParseSize(text, size);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  // Just under 4 MiB for the whole front end: the whole image inside the
  // widest boot-loader range, so that every line is sent; 1 MiB beside it is
  // large enough to fill the log ring, as the large image does.
  std::vector<std::string> sizeTexts = {"64K", "4M"};
  std::string cliText = "3968K", cliSmallText = "1M", serialText = "16K", fleetText = "256K";
  unsigned baud = 115200;
  int repeat = 3;
  uint64_t floorRequests = 20000;
  std::vector<int> fleetCounts = {1, 10, 100, 300, 500};
  int fleetRepeat = 2;
  std::vector<std::string> only;
  int fleetDelayMs = 2;
  std::vector<int> fleetDelayCounts = {1, 1000};
  int stockCount = 5000;
  std::vector<std::string> placementTexts = {"same", "cross"};
  bool callgrind = false;
  std::string instructionsOf, callgrindSize = "64K";
  std::string keepDir;
  std::string binDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();

  CLI::App app(
      "The host's cost of a firmware load against the simulator, beside the floor one request\n"
      "in flight allows. Binds to 127.0.0.x only. Run it inside a namespace with only loopback:\n"
      "  unshare -rn sh -c 'ip link set lo up && build/bin/brixmond-bench-load'",
      "brixmond-bench-load");
  app.get_formatter()->column_width(24);
  app.add_option("--sizes", sizeTexts, "image sizes of the library cases (default 64K,4M)")
      ->delimiter(',')
      ->check(SizeText());
  app.add_option("--cli-size", cliText, "image of the whole front-end case (default 3968K)")
      ->check(SizeText());
  app.add_option("--cli-small", cliSmallText, "a smaller one beside it, for memory (default 1M)")
      ->check(SizeText());
  app.add_option("--serial-size", serialText, "image of the serial case (default 16K)")
      ->check(SizeText());
  app.add_option("--baud", baud, "line rate of the serial case (default 115200)")
      ->check(CLI::Range(50u, 4000000u));
  app.add_option("--repeat", repeat, "runs per case, each between two floor runs (default 3)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--floor-requests", floorRequests, "round trips per floor run (default 20000)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
  app.add_option("--fleet", fleetCounts,
                 "controllers upgraded at once by one brixmond-cli, each count a run, the counts "
                 "interleaved (default 1,10,100,300,500)")
      ->delimiter(',')
      ->check(CLI::Range(1, 60000));
  app.add_option("--fleet-size", fleetText, "image of the fleet runs (default 256K)")
      ->check(SizeText());
  app.add_option("--fleet-repeat", fleetRepeat, "rounds of the fleet runs (default 2)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--fleet-delay", fleetDelayMs,
                 "the fleet again with every answer MS late (default 2; 0: not run)")
      ->check(CLI::Range(0, 1000));
  app.add_option("--fleet-delay-counts", fleetDelayCounts,
                 "controllers at once with late answers (default 1,1000)")
      ->delimiter(',')
      ->check(CLI::Range(1, 60000));
  app.add_option("--stock", stockCount,
                 "one fleet of N at once with a normal user's stock limits (default 5000; 0: "
                 "not run)")
      ->check(CLI::Range(0, 60000));
  app.add_option("--placement", placementTexts,
                 "where the measured process and its peer run: same (one processor), cross "
                 "(one each), any (unpinned); each a table (default same,cross)")
      ->delimiter(',')
      ->check(CLI::IsMember({"same", "cross", "any"}));
  app.add_flag("--callgrind", callgrind,
               "count the instructions per batch of the data phase and of the loop floor under "
               "callgrind (valgrind), against a budget of 5000");
  app.add_option("--callgrind-size", callgrindSize, "image of the callgrind count (default 64K)")
      ->check(SizeText());
  app.add_option("--instructions-of", instructionsOf)
      ->check(CLI::IsMember({"library", "loop"}))
      ->group("");  // the run under valgrind
  app.add_option("--only", only, "run one kind of case only (repeatable)")
      ->check(CLI::IsMember({"library", "cli", "serial", "fleet"}))
      ->take_all()
      ->allow_extra_args(false);
  app.add_option("--bin", binDir, "where brixmond-cli and brixmond-sim are (default: beside this)");
  app.add_option("--keep", keepDir,
                 "write the HEX files (and the fleet runs' logs) to DIR and keep them");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // a usage error is 2, as everywhere here
  }

  std::vector<Size> sizes;
  for (const std::string& text : sizeTexts) sizes.push_back(SizeOf(text));
  const Size cliSize = SizeOf(cliText), cliSmall = SizeOf(cliSmallText),
             serialSize = SizeOf(serialText), fleetSize = SizeOf(fleetText);
  auto wanted = [&only](const char* kind) {
    return only.empty() || std::find(only.begin(), only.end(), kind) != only.end();
  };
  const bool library = wanted("library"), cli = wanted("cli"), serial = wanted("serial"),
             fleet = wanted("fleet");
  keepFleetLogs = !keepDir.empty();
  if (!instructionsOf.empty()) {
    char scratch[] = "/tmp/brixmond-callgrind-XXXXXX";
    if (!mkdtemp(scratch)) return 1;
    const int code =
        MeasureForCallgrind(instructionsOf, SizeOf(callgrindSize), floorRequests, scratch);
    std::filesystem::remove_all(scratch);
    return code;
  }
  std::vector<Placement> placements;
  for (const std::string& p : placementTexts)
    placements.push_back(p == "same"    ? Placement::kSame
                         : p == "cross" ? Placement::kCross
                                        : Placement::kAny);

  namespace fs = std::filesystem;
  std::string dir = keepDir;
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "brixmond-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = pattern;
  } else {
    fs::create_directories(dir);
  }
  std::vector<std::string> files;
  // Writes (once) and plans the image of a size for a range.
  auto image = [&](const Size& size, uint32_t rangeHigh, Case& c) {
    c.path =
        StrPrintf("%s/image-%llu.hex", dir.c_str(), static_cast<unsigned long long>(size.bytes));
    if (std::find(files.begin(), files.end(), c.path) == files.end()) {
      bench::HexFileInfo info;
      if (!bench::WriteHexFile(c.path, size.bytes, info)) {
        std::fprintf(stderr, "brixmond-bench-load: cannot write %s\n", c.path.c_str());
        std::exit(1);
      }
      files.push_back(c.path);
      std::printf("image %-8s %10llu file bytes, %8u data lines\n", size.label.c_str(),
                  static_cast<unsigned long long>(info.fileBytes), info.dataLines);
    }
    PlanBatches(c.path, rangeHigh, c.batches, c.meanRequestBytes);
  };

  std::vector<Case> cases;
  auto add = [&](const std::string& name, const char* memoryNote, const Size& size,
                 uint32_t rangeHigh, bool onSerial,
                 const std::function<Result(const Case&)>& measure) {
    Case c;
    c.name = name;
    c.memoryNote = memoryNote;
    c.serial = onSerial;
    image(size, rangeHigh, c);
    c.run = [measure, c] { return measure(c); };
    cases.push_back(c);
  };
  if (library)
    for (const Size& size : sizes)
      add("library " + size.label + ", data phase", " growth", size, kWideRangeHigh, false,
          [](const Case& c) { return MeasureLoad(c.path, 0, currentPlacement); });
  if (cli) {
    std::vector<Size> cliSizes = {cliSize};
    if (cliSmall.bytes < cliSize.bytes) cliSizes.insert(cliSizes.begin(), cliSmall);
    for (const Size& size : cliSizes)
      add("brixmond-cli " + size.label + ", whole run", " peak", size, kDefaultRangeHigh, false,
          [binDir](const Case& c) { return MeasureCli(binDir, c.path, c.batches); });
  }
  if (serial)
    add(StrPrintf("serial %s at %u baud, data phase", serialSize.label.c_str(), baud), " growth",
        serialSize, kWideRangeHigh, true,
        [baud](const Case& c) { return MeasureLoad(c.path, baud, currentPlacement); });
  // The floor has the mean batch size of the largest Ethernet image and the
  // simulator's acknowledgement size ("\r\nOK\r\n>").
  size_t requestBytes = 0;
  uint64_t largest = 0;
  for (const Case& c : cases)
    if (!c.serial && c.batches >= largest) {
      largest = c.batches;
      requestBytes = static_cast<size_t>(c.meanRequestBytes + 0.5);
    }
  const size_t replyBytes = 7;

  bool allOk = true;
  if (fleet) {
    Case c;
    image(fleetSize, kDefaultRangeHigh, c);
    FleetPlan plan;
    plan.path = c.path;
    plan.size = fleetSize;
    plan.batchesPerController = c.batches;
    plan.counts = fleetCounts;
    plan.rounds = fleetRepeat;
    plan.floorRequests = floorRequests;
    plan.requestBytes = static_cast<size_t>(c.meanRequestBytes + 0.5);
    plan.replyBytes = replyBytes;
    plan.delayMs = fleetDelayMs;
    plan.delayCounts = fleetDelayCounts;
    plan.stockCount = stockCount;
    allOk = RunFleet(binDir, plan) && allOk;
  }
  if (requestBytes == 0) requestBytes = 178;
  for (Placement placement : placements)
    if (!cases.empty())
      allOk =
          RunPlacement(cases, placement, floorRequests, requestBytes, replyBytes, repeat, baud) &&
          allOk;
  if (callgrind) {
    const Instructions load = CountInstructions("library", callgrindSize, floorRequests, dir);
    const Instructions loop = CountInstructions("loop", callgrindSize, floorRequests, dir);
    std::printf("\ninstructions (callgrind, user space, the measured window only):\n");
    if (loop.ok)
      std::printf("  %-40s %8.0f per round trip (%llu)\n", "floor, event loop", loop.perBatch,
                  static_cast<unsigned long long>(loop.batches));
    if (load.ok) {
      const bool within = load.perBatch <= kInstructionBudget;
      std::printf("  %-40s %8.0f per batch (%llu); budget %.0f   %s\n",
                  ("library " + SizeOf(callgrindSize).label + ", data phase").c_str(),
                  load.perBatch, static_cast<unsigned long long>(load.batches), kInstructionBudget,
                  within ? "PASS" : "FAIL");
      if (loop.ok)
        std::printf("  %-40s %8.0f per batch beside the loop's own\n", "the record's share",
                    load.perBatch - loop.perBatch);
      allOk = allOk && within;
    } else {
      std::printf("  library: %s\n", load.error.c_str());
      allOk = false;
    }
  }
  if (keepDir.empty()) {
    for (const std::string& f : files) fs::remove(f);
    fs::remove(dir);
  }
  return allOk ? 0 : 1;
}

// SPDX-License-Identifier: Apache-2.0
#include "bench/load_common.h"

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

// Supplies the benchmark's cases with clock and memory readings, size parsing, CPU placement and a
// forked child to measure in. InChild carries the work: the child runs the given body and sends
// its Result through a pipe as raw bytes with WriteAll, and the parent collects them with ReadAll.
// Failures are recorded in the Result through SetError rather than thrown.
Cpu CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime)};
}

// Matches field as a bare prefix, so pass the colon too: "VmHWM:" on a line holding 1234 kB gives
// 1234, since atol skips the blanks and stops at the unit. Returns -1 when no line matches.
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  return -1;
}

// Restarts the peak-RSS mark from the current RSS.
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void SetError(Result& result, const std::string& text) {
  // Cuts the text to 255 characters plus the terminator; the array is fixed because Result is
  // copied through a pipe byte by byte.
  std::snprintf(result.error, sizeof result.error, "%s", text.c_str());
  result.ok = false;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // End of file before size bytes counts as failure, which is how InChild notices a child that
    // died early.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs body in a fresh child process and brings back its result.
Result InChild(const std::function<Result()>& body) {
  Result result;
  int fds[2];
  if (pipe(fds) != 0) {
    SetError(result, StrPrintf("pipe: %s", std::strerror(errno)));
    return result;
  }
  // Empties the stdio buffers before the fork, or the child would inherit pending text and could
  // print it a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    SetError(result, StrPrintf("fork: %s", std::strerror(errno)));
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    const Result mine = body();
    WriteAll(fds[1], &mine, sizeof mine);
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
  // While the parent held this write end open, ReadAll would never see end of file from a dead
  // child.
  close(fds[1]);
  if (!ReadAll(fds[0], &result, sizeof result)) SetError(result, "the measuring process died");
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

bool ParseSize(const std::string& text, Size& size) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  uint64_t scale = 1;
  std::string unit = end ? end : "";
  if (unit == "K" || unit == "k")
    scale = 1024;
  else if (unit == "M" || unit == "m")
    scale = 1024 * 1024;
  else if (!unit.empty())
    return false;
  if (value == 0) return false;
  size.bytes = value * scale;
  // Rounds down to a multiple of 16 while the label keeps the number as typed: "100" gives 96
  // bytes labelled "100 B", and "8" gives 0 and is refused.
  size.bytes -= size.bytes % 16;
  size.label = unit.empty() ? StrPrintf("%llu B", value)
                            : StrPrintf("%llu %s", value, scale == 1024 ? "KiB" : "MiB");
  return size.bytes > 0;
}

double MicrosPerBatch(double seconds, const Result& r) { return seconds * 1e6 / r.batches; }

// Sorts its own copy, so callers can still pair their values by round afterwards. An even count
// averages the middle two: 4, 1, 3, 2 gives 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}
const char* PlacementName(Placement placement) {
  switch (placement) {
    case Placement::kSame:
      return "same CPU";
    case Placement::kCross:
      return "cross CPU";
    default:
      return "unpinned";
  }
}

std::vector<int> MeasuredCpus(Placement placement) {
  const std::vector<int> cpus = bench::UsableCpus();
  if (placement == Placement::kAny || cpus.empty()) return {};
  return {cpus.front()};
}

std::vector<int> PeerCpus(Placement placement) {
  const std::vector<int> cpus = bench::UsableCpus();
  if (placement == Placement::kAny || cpus.empty()) return {};
  // With a single usable processor kCross falls through and shares it with the measured side.
  if (placement == Placement::kCross && cpus.size() > 1) return {cpus[1]};
  return {cpus.front()};
}

PinnedForMeasure::PinnedForMeasure(Placement placement) {
  if (placement == Placement::kAny) return;
  // Saved before pinning narrows the set, for the destructor to restore.
  before_ = bench::UsableCpus();
  bench::PinTo(MeasuredCpus(placement));
}

PinnedForMeasure::~PinnedForMeasure() { bench::PinTo(before_); }

}  // namespace bench::load

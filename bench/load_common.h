// SPDX-License-Identifier: Apache-2.0
// What the load benchmark's cases share: their result, the clock and the
// CPU and memory readings, a child process to measure in, image sizes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/processes.h"

namespace bench::load {

inline constexpr char kHostAddress[] = "127.0.0.1";
inline constexpr char kControllerAddress[] = "127.0.0.11";
inline constexpr char kControllerHex[] = "7F00000B";
inline constexpr char kEchoAddress[] = "127.0.0.12";
inline constexpr unsigned kEchoPort = 30399;
inline constexpr char kSerialNumber[] = "BENCH1";
inline constexpr char kBootText[] = "BOOT_ZEL V003";
// A boot loader no range row names: the widest range a real one has.
inline constexpr char kCliBootText[] = "BOOT_BENCH V001";
inline constexpr uint32_t kDefaultRangeHigh = 0x1EFFFE;
inline constexpr char kDetail[] = "FW-1.2.3";
// Wider than any real boot loader, so that 16 MiB of data fits.
inline constexpr uint32_t kWideRangeHigh = 0xFFFFFFFF;
inline constexpr int kLogCapacity = 10000;  // as the application makes it
inline constexpr uint64_t kDeadlineMs = 15 * 60 * 1000;

// What a case measured; crosses a pipe, so plain data only.
struct Result {
  bool ok = false;
  char error[256] = {};
  uint64_t batches = 0;  // acknowledged round trips in the measured window
  uint64_t resends = 0;  // data messages the responder saw beyond that
  double wallSeconds = 0;
  double cpuSeconds = 0;   // user + sys of the measuring process over the window
  double userSeconds = 0;  // the user part of it
  long rssGrowthKiB = 0;   // peak RSS during the run minus RSS before it
};

struct SimReport {
  uint64_t dataMessages = 0;
  uint64_t imageBytes = 0;
};

using bench::Now;

struct Cpu {
  double total = 0, user = 0;
};

Cpu CpuSeconds();
long StatusKiB(const char* field);
// Restarts the peak-RSS mark from the current RSS.
void ResetPeakRss();
void SetError(Result& result, const std::string& text);
bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size);
// Runs body in a fresh child process and brings back its result.
Result InChild(const std::function<Result()>& body);

struct Size {
  std::string label;
  uint64_t bytes = 0;
};

bool ParseSize(const std::string& text, Size& size);

// Where the measured process and its peer (the simulator, the echo server)
// run: wherever the scheduler puts them, both on one processor, or each on
// a processor of its own. A ratio means something only between runs placed
// alike.
enum class Placement { kAny, kSame, kCross };
const char* PlacementName(Placement placement);  // "same CPU", ...
std::vector<int> MeasuredCpus(Placement placement);
std::vector<int> PeerCpus(Placement placement);
// Pins the calling process for the measured side, and back.
class PinnedForMeasure {
 public:
  explicit PinnedForMeasure(Placement placement);
  ~PinnedForMeasure();

 private:
  std::vector<int> before_;
};
double MicrosPerBatch(double seconds, const Result& r);
double Median(std::vector<double> values);

}  // namespace bench::load

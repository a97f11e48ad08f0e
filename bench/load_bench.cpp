// brixmond-bench-load: the data phase of a firmware load over UDP on
// loopback against the emulated boot loader, beside a bare request/reply
// loop with the same message sizes (the floor that one batch in flight
// allows). Binds to 127.0.0.x only; run it inside a network namespace that
// has only loopback (see README).
//
// Every case runs in a fresh forked process so that memory peaks never mix.
// "in-process" cases serve the simulator (or echo responder) on the same
// loop as the host, so their CPU is host plus responder; "split" cases run
// the responder in a forked process of its own, so the host's CPU and RSS
// are measured alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <memory>
#include <string>
#include <vector>

#include "bench/hex_writer.h"
#include "controller/controller.h"
#include "platform/poll_loop.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "support/format.h"

namespace {

constexpr char kHostAddress[] = "127.0.0.1";
constexpr char kControllerAddress[] = "127.0.0.11";
constexpr char kControllerHex[] = "7F00000B";
constexpr char kEchoAddress[] = "127.0.0.12";
constexpr unsigned kEchoPort = 30399;
constexpr char kSerialNumber[] = "BENCH1";
constexpr char kBootText[] = "BOOT_ZEL V003";
constexpr char kDetail[] = "FW-1.2.3";
// Wider than any real boot loader, so that 16 MiB of data fits.
constexpr uint32_t kWideRangeHigh = 0xFFFFFFFF;
constexpr int kLogCapacity = 10000;  // as the application makes it
constexpr size_t kBatchLimit = 145;  // the host's batch rule, for the floor's sizes
constexpr uint64_t kDeadlineMs = 15 * 60 * 1000;
// Memory is "the same" for two image sizes when the growth differs by no
// more than this; holding the image would cost at least its data size.
constexpr long kMemoryToleranceKiB = 256;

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

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Cpu {
  double total = 0, user = 0;
};

Cpu CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime)};
}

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
    _exit(0);
  }
  close(fds[1]);
  if (!ReadAll(fds[0], &result, sizeof result)) SetError(result, "the measuring process died");
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

// A responder (simulator or echo) in a forked process with its own loop.
// serve() sets it up on that loop and returns false on failure; report()
// writes its final words when the host is done.
class Responder {
 public:
  bool Start(const std::function<bool()>& serve, const std::function<SimReport()>& report,
             std::string& error) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
      error = StrPrintf("pipe: %s", std::strerror(errno));
      return false;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
      error = StrPrintf("fork: %s", std::strerror(errno));
      return false;
    }
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      platform::PollLoop loop(platform::PollLoop::Clock::kReal);
      platform::SetLoop(&loop);
      const char ready = serve() ? 'R' : 'F';
      WriteAll(fromChild[1], &ready, 1);
      if (ready != 'R') _exit(1);
      loop.Watch(toChild[0], platform::kReadable, [&](int, unsigned) {
        char stop = 0;
        (void)!read(toChild[0], &stop, 1);
        const SimReport words = report();
        WriteAll(fromChild[1], &words, sizeof words);
        loop.Quit();
      });
      loop.Run();
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    control_ = toChild[1];
    reports_ = fromChild[0];
    char ready = 0;
    if (!ReadAll(reports_, &ready, 1) || ready != 'R') {
      error = "the responder process did not start";
      Stop(nullptr);
      return false;
    }
    return true;
  }

  // Ends the responder; its final words in report when not null.
  bool Stop(SimReport* report) {
    bool ok = true;
    if (control_ >= 0) {
      const char stop = 'Q';
      WriteAll(control_, &stop, 1);
      SimReport words;
      ok = ReadAll(reports_, &words, sizeof words);
      if (ok && report) *report = words;
      close(control_);
      close(reports_);
      control_ = reports_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return ok;
  }

  ~Responder() { Stop(nullptr); }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int reports_ = -1;
};

// The application's loop, log and timer dispatch for the host side.
class HostSetting {
 public:
  HostSetting() : loop_(platform::PollLoop::Clock::kReal) {
    platform::SetLoop(&loop_);
    CBrixmondApp::SetLogger(std::make_unique<CLogger>(kLogCapacity));
    CBrixmondApp::SetTimerDispatchEnabled(true);
  }
  ~HostSetting() {
    CBrixmondApp::SetLogger(nullptr);
    platform::SetLoop(nullptr);
  }
  platform::PollLoop& loop() { return loop_; }

  // Fills the log ring with lines as long as the load writes, so that the
  // ring's own growth (bounded by its capacity) is not counted as the
  // load's.
  static void FillLog() {
    const std::string line(200, '.');
    for (int i = 0; i < kLogCapacity; ++i) CBrixmondApp::Log(INFO, line);
  }

 private:
  platform::PollLoop loop_;
};

sim::ControllerConfig BenchControllerConfig() {
  sim::ControllerConfig config;
  config.serialNumber = kSerialNumber;
  config.bootText = kBootText;
  config.detail = kDetail;
  config.rangeHigh = kWideRangeHigh;
  return config;
}

sim::EmulatedController* AddBenchController(sim::Simulator& simulator, std::string& error) {
  if (!simulator.Start(&error)) return nullptr;
  sim::EmulatedController* controller =
      simulator.AddEthernet(kControllerAddress, BenchControllerConfig(), &error);
  if (controller) controller->EnterBootLoader();
  return controller;
}

SimReport ReportOf(const sim::EmulatedController* controller) {
  SimReport report;
  report.dataMessages = controller->dataBatches();
  report.imageBytes = controller->imageBytes();
  return report;
}

// The record as the network builds it from a discovery answer, left in
// boot mode as the boot request leaves it.
class BenchRecord : public CController {
 public:
  void EnterBootMode() { mainState = MSM_MAINSTATE_BOOT_MODE; }

  void ProcessMessageIn(std::string& message, std::string& senderAddress,
                        uint32_t& senderPort) override {
    const int32_t before = mainState;
    if (before == MSM_MAINSTATE_LOAD_APP_DATA) ++acknowledgements;
    CController::ProcessMessageIn(message, senderAddress, senderPort);
    // The version answer sets the range from the boot text; the first
    // batch (address 0) is inside any range, so widening here is enough.
    if (before == MSM_MAINSTATE_LOAD_APP_REQ && mainState == MSM_MAINSTATE_LOAD_APP_DATA)
      SetAddressRange(0, kWideRangeHigh);
  }

  uint64_t acknowledgements = 0;
};

bool InLoad(int32_t state) {
  return state == MSM_MAINSTATE_LOAD_APP_REQ || state == MSM_MAINSTATE_LOAD_APP_DATA ||
         state == MSM_MAINSTATE_CHECKSUM_REQ;
}

// One load of fileName. The measured window is the data phase: from the
// first batch sent to the checksum request.
Result MeasureLoad(const std::string& fileName, bool simulatorInProcess) {
  Result result;
  std::string error;
  Responder responder;
  // Made in the responder's process only.
  std::unique_ptr<sim::Simulator> remote;
  sim::EmulatedController* remoteController = nullptr;
  if (!simulatorInProcess) {
    if (!responder.Start(
            [&] {
              std::string ignored;
              remote = std::make_unique<sim::Simulator>();
              remoteController = AddBenchController(*remote, ignored);
              return remoteController != nullptr;
            },
            [&] { return ReportOf(remoteController); }, error)) {
      SetError(result, error);
      return result;
    }
  }
  HostSetting host;
  sim::Simulator simulator;
  sim::EmulatedController* controller = nullptr;
  if (simulatorInProcess) {
    controller = AddBenchController(simulator, error);
    if (!controller) {
      SetError(result, "simulator: " + error);
      return result;
    }
  }

  BenchRecord record;
  record.initialise(
      StrPrintf("VNT,%s,%s,%s,%s", kBootText, kSerialNumber, kDetail, kControllerHex));
  record.setControllerType(CMS_COMMSTYPE_ETHERNET);
  record.setProtocol("UDP");
  record.setHostAddress(kHostAddress);
  record.setFirmwareFileName(fileName);
  record.EnterBootMode();
  HostSetting::FillLog();

  ResetPeakRss();
  const long rssBefore = StatusKiB("VmRSS:");
  if (!record.RequestLoadApp()) {
    SetError(result, "RequestLoadApp refused");
    return result;
  }
  double wall0 = 0, wall1 = 0;
  Cpu cpu0, cpu1;
  uint64_t acks0 = 0, acks1 = 0;
  bool started = false, ended = false;
  const double deadline = Now() + kDeadlineMs / 1000.0;
  for (;;) {
    host.loop().RunOnce(100);
    const int32_t state = record.getMainState();
    if (!started && state == MSM_MAINSTATE_LOAD_APP_DATA) {
      started = true;
      wall0 = Now();
      cpu0 = CpuSeconds();
      acks0 = record.acknowledgements;
    }
    if (started && !ended && state != MSM_MAINSTATE_LOAD_APP_DATA) {
      ended = true;
      wall1 = Now();
      cpu1 = CpuSeconds();
      acks1 = record.acknowledgements;
    }
    if (!InLoad(state)) break;
    if (Now() > deadline) {
      SetError(result, "the load did not finish in time");
      return result;
    }
  }
  result.rssGrowthKiB = StatusKiB("VmHWM:") - rssBefore;
  if (!started || !ended || record.getMainState() != MSM_MAINSTATE_BOOT_MODE) {
    SetError(
        result,
        StrPrintf("the load ended in state %d without a checksum match (%s)", record.getMainState(),
                  record.getLastReply().empty() ? "no reply" : record.getLastReply().c_str()));
    return result;
  }
  if (record.getBytesTransferred() != record.getFirmwareFileLength()) {
    SetError(result, StrPrintf("%u of %u bytes transferred", record.getBytesTransferred(),
                               record.getFirmwareFileLength()));
    return result;
  }

  SimReport report;
  if (simulatorInProcess) {
    report = ReportOf(controller);
  } else if (!responder.Stop(&report)) {
    SetError(result, "the simulator process did not report");
    return result;
  }
  result.ok = true;
  result.batches = acks1 - acks0;
  // The window starts after the first batch is sent and ends with the
  // checksum request: every data message but the first is answered in it.
  const uint64_t expected = result.batches + 1;
  result.resends = report.dataMessages > expected ? report.dataMessages - expected : 0;
  result.wallSeconds = wall1 - wall0;
  result.cpuSeconds = cpu1.total - cpu0.total;
  result.userSeconds = cpu1.user - cpu0.user;
  return result;
}

int OpenUdp(const char* address, unsigned port, std::string& error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = StrPrintf("socket: %s", std::strerror(errno));
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = StrPrintf("bind %s:%u: %s", address, port, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The trivial responder: every datagram is answered with replyBytes bytes.
bool ServeEcho(size_t replyBytes, int& fd, std::string& error) {
  fd = OpenUdp(kEchoAddress, kEchoPort, error);
  if (fd < 0) return false;
  const int socketFd = fd;
  const std::string reply = std::string("\r\nOK\r\n>").substr(0, replyBytes) +
                            std::string(replyBytes > 7 ? replyBytes - 7 : 0, ' ');
  platform::Loop().Watch(socketFd, platform::kReadable, [socketFd, reply](int, unsigned) {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(socketFd, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return;
    sendto(socketFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  });
  return true;
}

// Bare request/reply loop, one request in flight, on the same kind of loop.
Result MeasureFloor(uint64_t requests, size_t requestBytes, size_t replyBytes, bool echoInProcess) {
  Result result;
  std::string error;
  Responder responder;
  if (!echoInProcess) {
    int echoFd = -1;
    if (!responder.Start([&] { return ServeEcho(replyBytes, echoFd, error); },
                         [] { return SimReport{}; }, error)) {
      SetError(result, error);
      return result;
    }
  }
  HostSetting host;
  int echoFd = -1;
  if (echoInProcess && !ServeEcho(replyBytes, echoFd, error)) {
    SetError(result, error);
    return result;
  }
  const int client = OpenUdp(kHostAddress, 0, error);
  if (client < 0) {
    SetError(result, error);
    return result;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEchoPort);
  inet_pton(AF_INET, kEchoAddress, &to.sin_addr);
  const std::string request(requestBytes, 'A');
  uint64_t replies = 0;
  auto send = [&] {
    sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  };
  host.loop().Watch(client, platform::kReadable, [&](int, unsigned) {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    if (recvfrom(client, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                 &fromLength) < 0)
      return;
    if (++replies < requests) send();
  });

  const double wall0 = Now();
  const Cpu cpu0 = CpuSeconds();
  const double deadline = wall0 + kDeadlineMs / 1000.0;
  send();
  while (replies < requests) {
    host.loop().RunOnce(100);
    if (Now() > deadline) {
      SetError(result, "the floor loop did not finish in time (lost datagram?)");
      return result;
    }
  }
  result.wallSeconds = Now() - wall0;
  const Cpu cpu1 = CpuSeconds();
  result.cpuSeconds = cpu1.total - cpu0.total;
  result.userSeconds = cpu1.user - cpu0.user;
  result.batches = replies;
  result.ok = true;
  host.loop().Unwatch(client);
  close(client);
  if (echoFd >= 0) {
    host.loop().Unwatch(echoFd);
    close(echoFd);
  }
  return result;
}

// The batches the host will make of a file, by its rule: whole lines, each
// followed by ";", until longer than the limit; the end-of-file record is
// not sent. Gives the number of data messages and their mean size.
void PlanBatches(const std::string& fileName, uint64_t& batches, double& meanBytes) {
  std::ifstream in(fileName, std::ios::binary);
  std::string line;
  batches = 0;
  uint64_t total = 0;
  size_t batch = 0;
  auto flush = [&] {
    if (batch == 0) return;
    ++batches;
    total += batch + 2;
    batch = 0;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.compare(0, 9, ":00000001") == 0) continue;
    batch += line.size() + 1;
    if (batch > kBatchLimit) flush();
  }
  flush();
  meanBytes = batches ? static_cast<double>(total) / static_cast<double>(batches) : 0;
}

struct Size {
  std::string label;
  uint64_t bytes;
};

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
  size.bytes -= size.bytes % 16;
  size.label = unit.empty() ? StrPrintf("%llu B", value)
                            : StrPrintf("%llu %s", value, scale == 1024 ? "KiB" : "MiB");
  return size.bytes > 0;
}

// The fastest of repeated runs (the least disturbed by whatever else the
// machine runs), or the first failure. Memory is the largest seen.
Result Best(const std::function<Result()>& run, int repeat) {
  Result best;
  long rss = 0;
  for (int i = 0; i < repeat; ++i) {
    Result r = InChild(run);
    if (!r.ok) return r;
    rss = std::max(rss, r.rssGrowthKiB);
    if (!best.ok || r.batches / r.wallSeconds > best.batches / best.wallSeconds) best = r;
  }
  best.rssGrowthKiB = rss;
  return best;
}

double Rate(const Result& r) { return r.batches / r.wallSeconds; }
double MicrosPerBatch(double seconds, const Result& r) { return seconds * 1e6 / r.batches; }

void PrintRow(const std::string& name, const Result& r, const char* memoryNote) {
  if (!r.ok) {
    std::printf("%-34s  FAILED: %s\n", name.c_str(), r.error);
    return;
  }
  std::printf(
      "%-34s %9llu %10.0f %9.1f %11.1f %8.1f %12ld%s%s\n", name.c_str(),
      static_cast<unsigned long long>(r.batches), Rate(r), MicrosPerBatch(r.wallSeconds, r),
      MicrosPerBatch(r.cpuSeconds, r), MicrosPerBatch(r.userSeconds, r), r.rssGrowthKiB, memoryNote,
      r.resends ? StrPrintf("  (%llu resends)", static_cast<unsigned long long>(r.resends)).c_str()
                : "");
}

void Usage(FILE* out) {
  std::fputs(
      "usage: brixmond-bench-load [--sizes LIST] [--repeat N] [--floor-requests N]\n"
      "                           [--in-process-only | --split-only] [--keep DIR]\n"
      "  --sizes           image data sizes, e.g. 64K,1M,16M (the default)\n"
      "  --repeat          runs per case; the fastest is shown (default 3)\n"
      "  --floor-requests  round trips of the bare request/reply loop (default 20000)\n"
      "  --keep DIR        write the HEX files to DIR and keep them\n"
      "Binds to 127.0.0.x only. Run it inside a namespace with only loopback:\n"
      "  unshare -rn sh -c 'ip link set lo up && build/bin/brixmond-bench-load'\n",
      out);
}

struct SizeRows {
  Size size;
  uint64_t plannedBatches = 0;
  double meanRequestBytes = 0;
  Result inProcess, split;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Size> sizes;
  int repeat = 3;
  uint64_t floorRequests = 20000;
  bool inProcess = true, split = true;
  std::string keepDir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--sizes") {
      std::string list = value();
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        Size size;
        if (!ParseSize(list.substr(start, comma - start), size)) {
          std::fprintf(stderr, "brixmond-bench-load: bad size in %s\n", list.c_str());
          return 2;
        }
        sizes.push_back(size);
        start = comma + 1;
      }
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--floor-requests") {
      floorRequests = std::max(1ull, std::strtoull(value().c_str(), nullptr, 10));
    } else if (arg == "--in-process-only") {
      split = false;
    } else if (arg == "--split-only") {
      inProcess = false;
    } else if (arg == "--keep") {
      keepDir = value();
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (sizes.empty())
    for (const char* text : {"64K", "1M", "16M"}) {
      Size size;
      ParseSize(text, size);
      sizes.push_back(size);
    }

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

  std::vector<SizeRows> rows;
  for (const Size& size : sizes) {
    SizeRows row;
    row.size = size;
    const std::string path =
        StrPrintf("%s/image-%llu.hex", dir.c_str(), static_cast<unsigned long long>(size.bytes));
    bench::HexFileInfo info;
    if (!bench::WriteHexFile(path, size.bytes, info)) {
      std::fprintf(stderr, "brixmond-bench-load: cannot write %s\n", path.c_str());
      return 1;
    }
    PlanBatches(path, row.plannedBatches, row.meanRequestBytes);
    std::printf("image %-8s %10llu file bytes, %8u data lines, %6llu batches of %.1f bytes\n",
                size.label.c_str(), static_cast<unsigned long long>(info.fileBytes), info.dataLines,
                static_cast<unsigned long long>(row.plannedBatches), row.meanRequestBytes);
    std::fflush(stdout);
    if (inProcess) row.inProcess = Best([&] { return MeasureLoad(path, true); }, repeat);
    if (split) row.split = Best([&] { return MeasureLoad(path, false); }, repeat);
    rows.push_back(row);
    if (keepDir.empty()) fs::remove(path);
  }
  if (keepDir.empty()) fs::remove(dir);

  // The floor uses the mean batch size of the largest image and the
  // simulator's acknowledgement size ("\r\nOK\r\n>").
  const size_t requestBytes = static_cast<size_t>(rows.back().meanRequestBytes + 0.5);
  const size_t replyBytes = 7;
  Result floorIn, floorSplit;
  if (inProcess)
    floorIn =
        Best([&] { return MeasureFloor(floorRequests, requestBytes, replyBytes, true); }, repeat);
  if (split)
    floorSplit =
        Best([&] { return MeasureFloor(floorRequests, requestBytes, replyBytes, false); }, repeat);

  std::printf("\nfloor: %zu-byte requests, %zu-byte replies, one in flight; best of %d runs\n",
              requestBytes, replyBytes, repeat);
  std::printf("%-34s %9s %10s %9s %11s %8s %12s\n", "case", "batches", "batches/s", "us/batch",
              "CPU us/b", "user", "RSS grow KiB");
  if (inProcess) PrintRow("floor, echo on the same loop", floorIn, " (both)");
  if (split) PrintRow("floor, echo in its own process", floorSplit, " (client)");
  for (const SizeRows& row : rows) {
    if (inProcess)
      PrintRow("load " + row.size.label + ", simulator in-process", row.inProcess, " (host+sim)");
    if (split) PrintRow("load " + row.size.label + ", simulator split", row.split, " (host)");
  }

  bool allOk = (!inProcess || floorIn.ok) && (!split || floorSplit.ok);
  std::printf(
      "\nverdicts (goal: data phase within 2x of the floor; host memory the same for the\n"
      "smallest and the largest image, tolerance %ld KiB). Wall-clock ratios include the\n"
      "simulator, which parses every record and stores every byte and every message; the\n"
      "host-only lines take its share out.\n",
      kMemoryToleranceKiB);
  auto verdict = [](double ratio) { return ratio <= 2.0 ? "PASS" : "FAIL"; };
  for (const SizeRows& row : rows) {
    const char* label = row.size.label.c_str();
    if (inProcess && row.inProcess.ok && floorIn.ok) {
      const double ratio = Rate(floorIn) / Rate(row.inProcess);
      std::printf("  %-8s in-process wall per batch       %5.2fx the floor   %s\n", label, ratio,
                  verdict(ratio));
    }
    if (split && row.split.ok && floorSplit.ok) {
      const double ratio = Rate(floorSplit) / Rate(row.split);
      std::printf("  %-8s split wall per batch            %5.2fx the floor   %s\n", label, ratio,
                  verdict(ratio));
      const double cpu = MicrosPerBatch(row.split.cpuSeconds, row.split) /
                         MicrosPerBatch(floorSplit.cpuSeconds, floorSplit);
      std::printf("  %-8s host CPU per batch              %5.2fx the bare client's   %s\n", label,
                  cpu, verdict(cpu));
    }
    if (inProcess && split && row.inProcess.ok && row.split.ok && floorIn.ok) {
      const double total = MicrosPerBatch(row.inProcess.cpuSeconds, row.inProcess);
      const double hostOnly = MicrosPerBatch(row.split.cpuSeconds, row.split);
      const double simulator = std::max(0.0, total - hostOnly);
      const double wall = MicrosPerBatch(row.inProcess.wallSeconds, row.inProcess) - simulator;
      const double ratio = wall / MicrosPerBatch(floorIn.wallSeconds, floorIn);
      std::printf(
          "  %-8s in-process wall less the simulator's CPU (%.1f of %.1f us)  %5.2fx the floor   "
          "%s\n",
          label, simulator, total, ratio, verdict(ratio));
    }
    if ((inProcess && !row.inProcess.ok) || (split && !row.split.ok)) allOk = false;
  }
  if (split && rows.size() >= 2 && rows.front().split.ok && rows.back().split.ok) {
    const long small = rows.front().split.rssGrowthKiB;
    const long large = rows.back().split.rssGrowthKiB;
    std::printf("  host RSS growth: %s %ld KiB, %s %ld KiB   %s\n", rows.front().size.label.c_str(),
                small, rows.back().size.label.c_str(), large,
                std::labs(large - small) <= kMemoryToleranceKiB ? "PASS" : "FAIL");
  }
  return allOk ? 0 : 1;
}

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

namespace {

constexpr char kHostAddress[] = "127.0.0.1";
constexpr char kControllerAddress[] = "127.0.0.11";
constexpr char kControllerHex[] = "7F00000B";
constexpr char kEchoAddress[] = "127.0.0.12";
constexpr unsigned kEchoPort = 30399;
constexpr char kSerialNumber[] = "BENCH1";
constexpr char kBootText[] = "BOOT_ZEL V003";
// A boot loader no range row names: the widest range a real one has.
constexpr char kCliBootText[] = "BOOT_BENCH V001";
constexpr uint32_t kDefaultRangeHigh = 0x1EFFFE;
constexpr char kDetail[] = "FW-1.2.3";
// Wider than any real boot loader, so that 16 MiB of data fits.
constexpr uint32_t kWideRangeHigh = 0xFFFFFFFF;
constexpr int kLogCapacity = 10000;  // as the application makes it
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

using bench::Now;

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

// A responder (the simulator) in a forked process with its own loop.
// serve() sets it up on that loop and returns false on failure, with a
// word for the host in info; report() writes its final words when the host
// is done.
class Responder {
 public:
  bool Start(const std::function<bool(std::string& info)>& serve,
             const std::function<SimReport()>& report, std::string& error,
             std::string* info = nullptr) {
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
      std::string word;
      char ready[257] = {};
      ready[0] = serve(word) ? 'R' : 'F';
      std::snprintf(ready + 1, sizeof ready - 1, "%s", word.c_str());
      WriteAll(fromChild[1], ready, sizeof ready);
      if (ready[0] != 'R') _exit(1);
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
    char ready[257] = {};
    if (!ReadAll(reports_, ready, sizeof ready) || ready[0] != 'R') {
      error = "the responder process did not start";
      Stop(nullptr);
      return false;
    }
    if (info) *info = ready + 1;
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
// first batch sent to the checksum request. baud 0: over UDP; otherwise
// over a pseudo-terminal whose far end the simulator paces at baud.
Result MeasureLoad(const std::string& fileName, unsigned baud = 0) {
  Result result;
  std::string error;
  Responder responder;
  // Made in the responder's process only.
  std::unique_ptr<sim::Simulator> remote;
  sim::EmulatedController* remoteController = nullptr;
  std::string slavePath;
  if (!responder.Start(
          [&](std::string& info) {
            std::string ignored;
            if (baud == 0) {
              remote = std::make_unique<sim::Simulator>();
              remoteController = AddBenchController(*remote, ignored);
              return remoteController != nullptr;
            }
            sim::Simulator::Options options;
            options.serialBaud = baud;
            remote = std::make_unique<sim::Simulator>(options);
            remoteController = remote->AddSerial(BenchControllerConfig(), &ignored);
            if (!remoteController || !remote->Start(&ignored)) return false;
            remoteController->EnterBootLoader();
            info = remoteController->slavePath();
            return true;
          },
          [&] { return ReportOf(remoteController); }, error, &slavePath)) {
    SetError(result, error);
    return result;
  }
  HostSetting host;

  BenchRecord record;
  if (baud == 0) {
    record.initialise(
        StrPrintf("VNT,%s,%s,%s,%s", kBootText, kSerialNumber, kDetail, kControllerHex));
    record.setControllerType(CMS_COMMSTYPE_ETHERNET);
    record.setProtocol("UDP");
    record.setHostAddress(kHostAddress);
  } else {
    platform::SetComMap({{1, slavePath}});
    const int handle = platform::OpenComPort("COM1");
    if (handle < 0) {
      SetError(result, StrPrintf("cannot open %s: %s", slavePath.c_str(), std::strerror(errno)));
      return result;
    }
    record.setSerialNumber(kSerialNumber);
    record.setControllerType(CMS_COMMSTYPE_SERIAL);
    record.setCommsPort("COM1");
    record.setSerialHandle(handle);
    record.setControllerState(4);
  }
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
    SetError(result, StrPrintf("%llu of %llu bytes transferred",
                               static_cast<unsigned long long>(record.getBytesTransferred()),
                               static_cast<unsigned long long>(record.getFirmwareFileLength())));
    return result;
  }

  SimReport report;
  if (!responder.Stop(&report)) {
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

int OpenBlockingUdp(const char* address, unsigned port, std::string& error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

// Closes a measured window that began at wall0 and cpu0.
void EndWindow(Result& r, double wall0, const Cpu& cpu0, uint64_t batches) {
  const Cpu cpu1 = CpuSeconds();
  r.wallSeconds = Now() - wall0;
  r.cpuSeconds = cpu1.total - cpu0.total;
  r.userSeconds = cpu1.user - cpu0.user;
  r.batches = batches;
  r.ok = true;
}

// The bare echo server, in a process of its own: every datagram is
// answered with replyBytes bytes until an empty one comes.
pid_t StartEcho(size_t replyBytes, std::string& error) {
  int ready[2];
  if (pipe(ready) != 0) {
    error = StrPrintf("pipe: %s", std::strerror(errno));
    return -1;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    error = StrPrintf("fork: %s", std::strerror(errno));
    return -1;
  }
  if (pid == 0) {
    close(ready[0]);
    std::string ignored;
    const int fd = OpenBlockingUdp(kEchoAddress, kEchoPort, ignored);
    const char word = fd >= 0 ? 'R' : 'F';
    WriteAll(ready[1], &word, 1);
    if (fd < 0) _exit(1);
    const std::string reply = std::string("\r\nOK\r\n>").substr(0, replyBytes) +
                              std::string(replyBytes > 7 ? replyBytes - 7 : 0, ' ');
    char buffer[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n =
          recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n == 0) _exit(0);
      if (n < 0) continue;
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
  close(ready[1]);
  char word = 0;
  const bool ok = ReadAll(ready[0], &word, 1) && word == 'R';
  close(ready[0]);
  if (!ok) {
    error = "the echo process did not start";
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// A client of the echo server in a process of its own: body gets its socket
// (bound, blocking) and the server's address, and measures what it does
// with them. The empty datagram sent afterwards ends the server.
Result AgainstEcho(size_t replyBytes,
                   const std::function<Result(int client, const sockaddr_in& to)>& body) {
  Result result;
  std::string error;
  const pid_t echo = StartEcho(replyBytes, error);
  if (echo < 0) {
    SetError(result, error);
    return result;
  }
  result = InChild([&] {
    Result r;
    std::string failure;
    const int client = OpenBlockingUdp(kHostAddress, 0, failure);
    if (client < 0) {
      SetError(r, failure);
      return r;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, kEchoAddress, &to.sin_addr);
    r = body(client, to);
    sendto(client, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(client);
    return r;
  });
  int status = 0;
  if (!result.ok) kill(echo, SIGTERM);
  waitpid(echo, &status, 0);
  return result;
}

// The floor: a bare blocking client, one request in flight, against the
// echo server; each in a process of its own.
Result MeasureFloor(uint64_t requests, size_t requestBytes, size_t replyBytes) {
  return AgainstEcho(replyBytes, [&](int client, const sockaddr_in& to) {
    Result r;
    // A lost datagram must not hang the run.
    timeval patience{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string request(requestBytes, 'A');
    char buffer[2048];
    const double wall0 = Now();
    const Cpu cpu0 = CpuSeconds();
    for (uint64_t i = 0; i < requests; ++i) {
      sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      if (recvfrom(client, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                   &fromLength) < 0) {
        SetError(r, StrPrintf("no echo: %s", std::strerror(errno)));
        return r;
      }
    }
    EndWindow(r, wall0, cpu0, requests);
    return r;
  });
}

// What any client built on the project's event loop pays, with nothing of
// a controller: the same requests against the same echo server, each reply
// read when the loop reports its socket ready, and a time-out armed and
// stopped per request as a message timer is. Shown beside the floor, not
// judged: it tells the loop's own share from the front end's.
Result MeasureLoopFloor(uint64_t requests, size_t requestBytes, size_t replyBytes) {
  return AgainstEcho(replyBytes, [&](int client, const sockaddr_in& to) {
    Result r;
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    platform::PollLoop loop(platform::PollLoop::Clock::kReal);
    platform::SetLoop(&loop);
    const std::string request(requestBytes, 'A');
    uint64_t answered = 0;
    uint32_t timer = 0;
    bool lost = false;
    auto send = [&] {
      sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
      timer = loop.StartTimer(5000, [&](uint32_t, uint32_t) {
        lost = true;
        loop.Quit();
      });
    };
    loop.Watch(client, platform::kReadable, [&](int fd, unsigned) {
      char buffer[2048];
      if (recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr) < 0) return;
      loop.StopTimer(timer);
      if (++answered == requests) {
        loop.Quit();
        return;
      }
      send();
    });
    const double wall0 = Now();
    const Cpu cpu0 = CpuSeconds();
    send();
    loop.Run();
    if (lost)
      SetError(r, "no echo within 5 s");
    else
      EndWindow(r, wall0, cpu0, requests);
    loop.Unwatch(client);
    platform::SetLoop(nullptr);
    return r;
  });
}

// A client that queues each request's send and its reply's receive on an
// io_uring and makes one call for both: what a completion-based transport
// could save over the loop's three calls. Shown, not judged.
Result MeasureRingFloor(uint64_t requests, size_t requestBytes, size_t replyBytes) {
  return AgainstEcho(replyBytes, [&](int client, const sockaddr_in& to) {
    Result r;
    const std::string request(requestBytes, 'A');
    std::string failure;
    const double wall0 = Now();
    const Cpu cpu0 = CpuSeconds();
    if (bench::RingRoundTrips(client, to, request, requests, failure))
      EndWindow(r, wall0, cpu0, requests);
    else
      SetError(r, failure);
    return r;
  });
}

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

// A record that only cuts a file into batches, with the load's own code.
class BatchPlanner final : public CController {
 public:
  void Log(LogLevel, const std::string&) override {}
  void Log(LogLevel, const char*) override {}
  bool Plan(const std::string& fileName, uint32_t rangeHigh, uint64_t& batches, double& meanBytes) {
    FirmwareFileSummary summary;
    firmwareImage = FirmwareImage::Read(fileName, summary);
    if (!firmwareImage) return false;
    imageLine = 0;
    SetAddressRange(0, rangeHigh);
    batches = 0;
    uint64_t total = 0;
    std::string batch, error;
    while (ReadBatch(batch, error) && !batch.empty()) {
      ++batches;
      total += batch.size() + 2;  // and its "\r\n"
    }
    meanBytes = batches ? static_cast<double>(total) / static_cast<double>(batches) : 0;
    return error.empty();
  }
};

// The batches the host will make of a file: their number and mean size.
void PlanBatches(const std::string& fileName, uint32_t rangeHigh, uint64_t& batches,
                 double& meanBytes) {
  BatchPlanner planner;
  if (!planner.Plan(fileName, rangeHigh, batches, meanBytes)) {
    std::fprintf(stderr, "brixmond-bench-load: cannot plan the batches of %s\n", fileName.c_str());
    std::exit(1);
  }
}

struct Size {
  std::string label;
  uint64_t bytes = 0;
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

double MicrosPerBatch(double seconds, const Result& r) { return seconds * 1e6 / r.batches; }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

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

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    items.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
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

void Usage(FILE* out) {
  std::fputs(
      "usage: brixmond-bench-load [--sizes LIST] [--cli-size SIZE] [--cli-small SIZE]\n"
      "                           [--serial-size SIZE]\n"
      "                           [--baud N] [--repeat N] [--floor-requests N]\n"
      "                           [--fleet LIST] [--fleet-size SIZE] [--fleet-repeat N]\n"
      "                           [--only library|cli|serial|fleet] [--bin DIR] [--keep DIR]\n"
      "  --sizes           image sizes of the library cases (default 64K,4M)\n"
      "  --cli-size        image of the whole front-end case (default 3968K)\n"
      "  --cli-small       a smaller one beside it, for memory (default 1M)\n"
      "  --serial-size     image of the serial case (default 16K)\n"
      "  --baud            line rate of the serial case (default 115200)\n"
      "  --repeat          runs per case, each between two floor runs (default 3)\n"
      "  --floor-requests  round trips per floor run (default 20000)\n"
      "  --fleet           controllers upgraded at once by one brixmond-cli, each count\n"
      "                    a run, the counts interleaved (default 1,10,100,300,500)\n"
      "  --fleet-size      image of the fleet runs (default 256K)\n"
      "  --fleet-repeat    rounds of the fleet runs (default 2)\n"
      "  --only            run one kind of case only (repeatable)\n"
      "  --bin DIR         where brixmond-cli and brixmond-sim are (default: beside this)\n"
      "  --keep DIR        write the HEX files (and the fleet runs' logs) to DIR and keep them\n"
      "Binds to 127.0.0.x only. Run it inside a namespace with only loopback:\n"
      "  unshare -rn sh -c 'ip link set lo up && build/bin/brixmond-bench-load'\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Size> sizes;
  Size cliSize, cliSmall, serialSize;
  // Just under 4 MiB: the whole image inside the widest boot-loader range,
  // so that every line is sent.
  ParseSize("3968K", cliSize);
  // Large enough to fill the log ring, as the large image does.
  ParseSize("1M", cliSmall);
  ParseSize("16K", serialSize);
  unsigned baud = 115200;
  int repeat = 3;
  uint64_t floorRequests = 20000;
  bool library = true, cli = true, serial = true, fleet = true, narrowed = false;
  Size fleetSize;
  ParseSize("256K", fleetSize);
  std::vector<int> fleetCounts = {1, 10, 100, 300, 500};
  int fleetRepeat = 2;
  std::string keepDir;
  std::string binDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    auto size = [&](Size& out) {
      const std::string text = value();
      if (!ParseSize(text, out)) {
        std::fprintf(stderr, "brixmond-bench-load: bad size %s\n", text.c_str());
        std::exit(2);
      }
    };
    if (arg == "--sizes") {
      const std::string list = value();
      for (const std::string& item : SplitList(list)) {
        Size one;
        if (!ParseSize(item, one)) {
          std::fprintf(stderr, "brixmond-bench-load: bad size in %s\n", list.c_str());
          return 2;
        }
        sizes.push_back(one);
      }
    } else if (arg == "--fleet") {
      fleetCounts.clear();
      for (const std::string& item : SplitList(value())) {
        const int n = std::atoi(item.c_str());
        if (n < 1 || n > 60000) {
          Usage(stderr);
          return 2;
        }
        fleetCounts.push_back(n);
      }
    } else if (arg == "--fleet-size") {
      size(fleetSize);
    } else if (arg == "--fleet-repeat") {
      fleetRepeat = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--cli-size") {
      size(cliSize);
    } else if (arg == "--cli-small") {
      size(cliSmall);
    } else if (arg == "--serial-size") {
      size(serialSize);
    } else if (arg == "--baud") {
      baud = static_cast<unsigned>(std::max(50l, std::atol(value().c_str())));
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--floor-requests") {
      floorRequests = std::max(1ull, std::strtoull(value().c_str(), nullptr, 10));
    } else if (arg == "--only") {
      const std::string kind = value();
      if (!narrowed) library = cli = serial = fleet = false;
      narrowed = true;
      if (kind == "fleet")
        fleet = true;
      else if (kind == "library")
        library = true;
      else if (kind == "cli")
        cli = true;
      else if (kind == "serial")
        serial = true;
      else {
        Usage(stderr);
        return 2;
      }
    } else if (arg == "--bin") {
      binDir = value();
    } else if (arg == "--keep") {
      keepDir = value();
      keepFleetLogs = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (sizes.empty())
    for (const char* text : {"64K", "4M"}) {
      Size one;
      ParseSize(text, one);
      sizes.push_back(one);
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
          [](const Case& c) { return MeasureLoad(c.path); });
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
        [baud](const Case& c) { return MeasureLoad(c.path, baud); });
  std::string fleetPath;
  if (fleet) {
    Case c;
    image(fleetSize, kDefaultRangeHigh, c);
    fleetPath = c.path;
  }
  const bool fleetOk =
      fleet ? RunFleet(binDir, fleetPath, fleetSize, fleetCounts, fleetRepeat) : true;
  if (cases.empty()) {
    if (keepDir.empty()) {
      for (const std::string& f : files) fs::remove(f);
      fs::remove(dir);
    }
    return fleetOk ? 0 : 1;
  }

  std::fflush(stdout);

  // The floor has the mean batch size of the largest Ethernet image and the
  // simulator's acknowledgement size ("\r\nOK\r\n>").
  size_t requestBytes = 0;
  uint64_t largest = 0;
  for (const Case& c : cases)
    if (!c.serial && c.batches >= largest) {
      largest = c.batches;
      requestBytes = static_cast<size_t>(c.meanRequestBytes + 0.5);
    }
  if (requestBytes == 0) requestBytes = 178;
  const size_t replyBytes = 7;

  // Each floor run is followed by a run of the loop floor and one of the
  // ring client, each compared with it the same way.
  std::vector<Result> loopFloors, ringFloors;
  std::vector<double> loopRatios, ringRatios;
  auto floorRun = [&] {
    Result bare = MeasureFloor(floorRequests, requestBytes, replyBytes);
    Result inLoop = MeasureLoopFloor(floorRequests, requestBytes, replyBytes);
    Result ring = MeasureRingFloor(floorRequests, requestBytes, replyBytes);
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
  bool allOk = fleetOk;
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
      }
      before = after;
    }
  }
  if (keepDir.empty()) {
    for (const std::string& f : files) fs::remove(f);
    fs::remove(dir);
  }

  std::printf(
      "\nfloor: bare blocking client and echo server in processes of their own,\n"
      "%zu-byte requests, %zu-byte replies, one in flight; %zu runs between the cases\n",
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
      if (ratio > goal) allOk = false;
      continue;
    }
    if (c.cpuRatios.empty()) continue;
    const double cpu = Median(c.cpuRatios);
    const double wall = Median(c.wallRatios);
    std::printf("  %-40s CPU per batch %5.2fx the bare client's   %s", c.name.c_str(), cpu,
                verdict(cpu));
    if (c.name.rfind("library", 0) == 0) std::printf("   (wall %5.2fx)", wall);
    std::printf("\n");
    if (cpu > goal) allOk = false;
    const bool isCli = c.name.rfind("brixmond-cli", 0) == 0;
    const Case*& small = isCli ? smallestCli : smallestLibrary;
    const Case*& large = isCli ? largestCli : largestLibrary;
    if (!small || c.batches < small->batches) small = &c;
    if (!large || c.batches > large->batches) large = &c;
  }
  if (!loopRatios.empty())
    std::printf("  %-40s CPU per batch %5.2fx the bare client's   (not judged)\n",
                "floor, event loop", Median(loopRatios));
  if (!ringRatios.empty())
    std::printf("  %-40s CPU per batch %5.2fx the bare client's   (not judged)\n",
                "floor, ring client", Median(ringRatios));
  // Memory: holding the image would cost at least its data size.
  auto memory = [&](const Case* small, const Case* large, const char* what) {
    if (!small || !large || small == large) return;
    long smallKiB = 0, largeKiB = 0;
    for (const Result& r : small->runs) smallKiB = std::max(smallKiB, r.rssGrowthKiB);
    for (const Result& r : large->runs) largeKiB = std::max(largeKiB, r.rssGrowthKiB);
    const bool flat = std::labs(largeKiB - smallKiB) <= kMemoryToleranceKiB;
    std::printf("  %-40s %ld KiB (%llu batches) vs %ld KiB (%llu batches)   %s\n", what, smallKiB,
                static_cast<unsigned long long>(small->batches), largeKiB,
                static_cast<unsigned long long>(large->batches), flat ? "PASS" : "FAIL");
    if (!flat) allOk = false;
  };
  memory(smallestLibrary, largestLibrary, "host RSS growth, library");
  memory(smallestCli, largestCli, "peak RSS, brixmond-cli");
  return allOk ? 0 : 1;
}

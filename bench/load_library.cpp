// SPDX-License-Identifier: Apache-2.0
#include "bench/load_library.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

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
  // The measured window starts in the data phase, without the erase a
  // strict boot loader wants first.
  config.strict = false;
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
Result MeasureLoad(const std::string& fileName, unsigned baud, Placement placement) {
  Result result;
  std::string error;
  Responder responder;
  // Made in the responder's process only.
  std::unique_ptr<sim::Simulator> remote;
  sim::EmulatedController* remoteController = nullptr;
  std::string slavePath;
  if (!responder.Start(
          [&](std::string& info) {
            bench::PinTo(PeerCpus(placement));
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
  const PinnedForMeasure pinned(placement);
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
      CALLGRIND_START_INSTRUMENTATION;
    }
    if (started && !ended && state != MSM_MAINSTATE_LOAD_APP_DATA) {
      ended = true;
      CALLGRIND_STOP_INSTRUMENTATION;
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

}  // namespace bench::load

#include "cli/runner.h"

#include <unistd.h>

#include <memory>

#include "cli/json.h"
#include "platform/local_addresses.h"
#include "platform/poll_loop.h"
#include "platform/serial_port.h"
#include "support/app.h"

namespace cli {

namespace {

constexpr const char* kVersion = "brixmond-cli 3.7.1.1";
constexpr int kLogLines = 10000;

// Installs what a run needs and takes it down again, so the front end can
// also be driven in-process by tests.
class RunScope {
 public:
  explicit RunScope(const Options& o) {
    if (!platform::HasLoop()) {
      ownLoop_ = std::make_unique<platform::PollLoop>(platform::PollLoop::Clock::kReal);
      platform::SetLoop(ownLoop_.get());
    }
    ownLogger_ = CBrixmondApp::GetLogger() == nullptr;
    if (ownLogger_) CBrixmondApp::SetLogger(std::make_unique<CLogger>(kLogLines));
    CBrixmondApp::SetTimerDispatchEnabled(true);
    if (!o.localAddresses.empty()) platform::SetLocalIPv4Addresses(o.localAddresses);
    if (o.noSerial)
      platform::DisableSerialPorts();
    else if (o.serialPortsGiven)
      platform::SetComMap(o.serialPorts);
  }
  ~RunScope() {
    if (ownLogger_) CBrixmondApp::SetLogger(nullptr);
    if (ownLoop_) platform::SetLoop(nullptr);
  }

 private:
  std::unique_ptr<platform::PollLoop> ownLoop_;
  bool ownLogger_ = false;
};

void DumpLogTo(const std::string& path, std::ostream& err) {
  CLogger* logger = CBrixmondApp::GetLogger();
  if (!logger) return;
  std::string folder = ".", name = path;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || !logger->DumpLog(name, folder))
    err << "brixmond-cli: could not write the log to " << path << "\n";
}

}  // namespace

int Output::Fail(int code, const std::string& message) const {
  if (json)
    out << JsonObject().Add("error", message).Str() << "\n";
  else
    err << "brixmond-cli: " << message << "\n";
  return code;
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  std::string error;
  bool json = false;
  // Known before parsing, so that even a usage error can answer in JSON.
  for (size_t i = 0; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--json") json = true;
    if (args[i] == "--local-address" || args[i] == "--serial-port" ||
        args[i] == "--discovery-wait" || args[i] == "--log-file")
      ++i;
  }
  Output io{out, err, json, isatty(STDERR_FILENO) == 1};
  if (!ParseOptions(args, o, error)) {
    if (!json)
      err << "brixmond-cli: " << error << "\n\n" << UsageText();
    else
      io.Fail(kExitUsage, error);
    return kExitUsage;
  }
  if (o.help) {
    out << UsageText();
    return kExitOk;
  }
  if (o.version) {
    out << kVersion << "\n";
    return kExitOk;
  }
  RunScope scope(o);
  int code = kExitFailed;
  switch (o.command) {
    case Command::kCheckFirmware:
      code = RunCheckFirmware(o, io);
      break;
    case Command::kDemo:
      code = RunDemo(o, io);
      break;
    case Command::kPorts:
      code = RunPorts(o, io);
      break;
    default:
      code = RunNetworkCommand(o, io);
      break;
  }
  if (!o.logFile.empty()) DumpLogTo(o.logFile, err);
  return code;
}

}  // namespace cli

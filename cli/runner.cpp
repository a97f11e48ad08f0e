// SPDX-License-Identifier: Apache-2.0
#include "cli/runner.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cli/commands.h"
#include "cli/host_guard.h"
#include "cli/json.h"
#include "platform/files.h"
#include "platform/local_addresses.h"
#include "platform/open_files.h"
#include "platform/poll_loop.h"
#include "platform/serial_port.h"
#include "platform/terminal.h"
#include "support/app.h"

namespace cli {

namespace {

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
  // For the log: how long replies could have waited unread at worst.
  void LogLongestStall() const {
    if (ownLoop_)
      CBrixmondApp::Logf(DEBUG, "Longest event loop stall %llu ms",
                         static_cast<unsigned long long>(ownLoop_->LongestStallMs()));
  }
  ~RunScope() {
    if (ownLogger_) CBrixmondApp::SetLogger(nullptr);
    if (ownLoop_) platform::SetLoop(nullptr);
  }

 private:
  std::unique_ptr<platform::PollLoop> ownLoop_;
  bool ownLogger_ = false;
};

bool DumpLogTo(const std::string& path, std::ostream& err) {
  CLogger* logger = CBrixmondApp::GetLogger();
  if (!logger) return true;
  std::string folder = ".", name = path;
  size_t slash = platform::LastPathSeparator(path);
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  errno = 0;
  if (!name.empty() && logger->DumpLog(name, folder)) return true;
  err << "brixmond-cli: could not write the log to " << Printable(path);
  if (errno == ELOOP)
    err << ": it is a symbolic link";
  else if (errno != 0)
    err << ": " << std::strerror(errno);
  err << "\n";
  return false;
}

}  // namespace

int Output::Fail(int code, const std::string& message) const {
  return Fail(code, message, Printable(message, true));
}

int Output::Fail(int code, const std::string& message, const std::string& shown) const {
  if (json)
    out << JsonObject().Add("error", message).Str() << "\n";
  else
    err << "brixmond-cli: " << shown << "\n";
  return code;
}

Terminal StderrTerminal() {
  Terminal t;
  const platform::TerminalSize size = platform::StderrTerminalSize();
  t.isTerminal = size.isTerminal;
  if (size.columns > 0) {
    t.columns = size.columns;
    t.lines = size.lines;
  }
  return t;
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunCli(args, out, err, StderrTerminal());
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const Terminal& errTerminal) {
  Options o;
  std::string error;
  // Known before parsing, so that even a usage error can answer in JSON.
  bool json = false;
  for (const auto& arg : args) {
    if (arg == "--") break;
    json = json || arg == "--json";
  }
  Output io{out, err, json, errTerminal.isTerminal, errTerminal.columns, errTerminal.lines};
  if (!ParseOptions(args, o, error)) {
    if (json) io.Fail(kExitUsage, error);
    const std::string help = o.usageCommand.empty() ? "brixmond-cli --help"
                                                    : "brixmond-cli " + o.usageCommand + " --help";
    // One line: a line break in an argument is shown escaped, as the rest.
    err << "brixmond-cli: " << Printable(error) << "\nTry '" << help << "'.\n";
    return kExitUsage;
  }
  if (o.help) {
    out << o.helpText;
    return kExitOk;
  }
  if (o.version) {
    out << VersionText() << "\n";
    return kExitOk;
  }
  io.json = o.json;
  io.quiet = o.quiet;
  io.verbose = o.verbose;
  RunScope scope(o);
  platform::ResetOpenFileShortages();
  int code = kExitFailed;
  try {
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
  } catch (const std::bad_alloc&) {
    // A hostile file or a flood of replies must end with a word, not an abort.
    return io.Fail(kExitFailed, "out of memory: an allocation failed and the run stopped");
  }
  scope.LogLongestStall();
  WarnOpenFileShortage(io);
  // A log that was asked for and not written is a failure of the run.
  if (!o.logFile.empty() && !DumpLogTo(o.logFile, err) && code == kExitOk) code = kExitFailed;
  return code;
}

}  // namespace cli

#include "cli/options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace cli {

namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= max;
}

bool CommandFromName(const std::string& name, Command& command) {
  static const struct {
    const char* name;
    Command command;
  } kCommands[] = {{"discover", Command::kDiscover},
                   {"send", Command::kSend},
                   {"upgrade", Command::kUpgrade},
                   {"set-ip", Command::kSetIp},
                   {"check-firmware", Command::kCheckFirmware},
                   {"demo", Command::kDemo},
                   {"ports", Command::kPorts}};
  for (const auto& entry : kCommands) {
    if (name == entry.name) {
      command = entry.command;
      return true;
    }
  }
  return false;
}

class ArgReader {
 public:
  ArgReader(const std::vector<std::string>& args) : args_(args) {}
  bool Done() const { return pos_ >= args_.size(); }
  const std::string& Peek() const { return args_[pos_]; }
  std::string Next() { return args_[pos_++]; }
  // The value of an option that takes one.
  bool Value(const std::string& option, std::string& value, std::string& error) {
    if (Done()) {
      error = option + " needs a value";
      return false;
    }
    value = Next();
    return true;
  }

 private:
  const std::vector<std::string>& args_;
  size_t pos_ = 0;
};

bool ParseGlobal(ArgReader& in, Options& o, std::string& error) {
  while (!in.Done() && in.Peek().rfind("--", 0) == 0) {
    std::string opt = in.Next(), value;
    if (opt == "--json") {
      o.json = true;
    } else if (opt == "--help") {
      o.help = true;
    } else if (opt == "--version") {
      o.version = true;
    } else if (opt == "--no-serial") {
      o.noSerial = true;
    } else if (opt == "--local-address") {
      if (!in.Value(opt, value, error)) return false;
      if (!IsDottedIPv4(value)) {
        error = "--local-address: not an IPv4 address: " + value;
        return false;
      }
      o.localAddresses.push_back(value);
    } else if (opt == "--serial-port") {
      if (!in.Value(opt, value, error)) return false;
      // Built from all values so far: bare paths take the numbers left.
      o.serialPortValues.push_back(value);
      if (!platform::BuildComMap(o.serialPortValues, o.serialPorts, error)) return false;
      o.serialPortsGiven = true;
    } else if (opt == "--discovery-wait") {
      uint64_t ms = 0;
      if (!in.Value(opt, value, error)) return false;
      if (!ParseUnsigned(value, 3600000, ms)) {
        error = "--discovery-wait takes milliseconds (0 to 3600000), not " + value;
        return false;
      }
      o.discoveryWaitMs = static_cast<uint32_t>(ms);
    } else if (opt == "--log-file") {
      if (!in.Value(opt, o.logFile, error)) return false;
      if (o.logFile.empty()) {
        error = "--log-file needs a file name";
        return false;
      }
    } else {
      error = "unknown option " + opt;
      return false;
    }
  }
  return true;
}

// Options of one command, which may stand anywhere after the command name.
bool ParseCommandArgs(ArgReader& in, Options& o, std::vector<std::string>& positional,
                      std::string& error) {
  bool onlyPositional = false;
  while (!in.Done()) {
    std::string arg = in.Next(), value;
    if (onlyPositional || arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    uint64_t number = 0;
    if (arg == "--") {
      onlyPositional = true;
    } else if (o.command == Command::kSend && arg == "--retries") {
      if (!in.Value(arg, value, error)) return false;
      if (!ParseUnsigned(value, 1000, number)) {
        error = "--retries takes a whole number from 0 to 1000, not " + value;
        return false;
      }
      o.retries = static_cast<int32_t>(number);
    } else if (o.command == Command::kSend && arg == "--timeout") {
      if (!in.Value(arg, value, error)) return false;
      if (!ParseUnsigned(value, std::numeric_limits<int32_t>::max(), number)) {
        error = "--timeout takes milliseconds, not " + value;
        return false;
      }
      o.timeoutMs = static_cast<uint32_t>(number);
    } else if (o.command == Command::kSend && arg == "--protocol") {
      if (!in.Value(arg, value, error)) return false;
      if (value != "udp" && value != "tcp") {
        error = "--protocol takes udp or tcp, not " + value;
        return false;
      }
      o.protocol = value == "udp" ? "UDP" : "TCP";
    } else if (o.command == Command::kSetIp && arg == "--dhcp") {
      o.dhcp = true;
    } else if (o.command == Command::kSetIp &&
               (arg == "--ip" || arg == "--mask" || arg == "--gateway")) {
      if (!in.Value(arg, value, error)) return false;
      if (!IsDottedIPv4(value)) {
        error = arg + ": not an IPv4 address: " + value;
        return false;
      }
      (arg == "--ip" ? o.ip : arg == "--mask" ? o.mask : o.gateway) = value;
    } else if (o.command == Command::kCheckFirmware && arg == "--boot-loader") {
      std::string text;
      if (!in.Value(arg, text, error)) return false;
      o.bootLoader = text;
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

bool CheckPositional(Options& o, const std::vector<std::string>& p, std::string& error) {
  auto want = [&](size_t min, size_t max, const char* usage) {
    if (p.size() < min || p.size() > max) {
      error = std::string("usage: brixmond-cli [global options] ") + usage;
      return false;
    }
    return true;
  };
  switch (o.command) {
    case Command::kDiscover:
    case Command::kDemo:
      return want(0, 0, o.command == Command::kDemo ? "demo" : "discover");
    case Command::kPorts:
      return want(0, 0, "ports");
    case Command::kSend:
      if (!want(2, 2, "send SERIAL TEXT [--retries N] [--timeout MS] [--protocol udp|tcp]"))
        return false;
      o.serial = p[0];
      o.text = p[1];
      return true;
    case Command::kUpgrade:
      if (!want(2, 1000, "upgrade FILE SERIAL [SERIAL ...]")) return false;
      o.file = p[0];
      o.serials.assign(p.begin() + 1, p.end());
      for (size_t i = 0; i < o.serials.size(); ++i)
        for (size_t j = 0; j < i; ++j)
          if (o.serials[i] == o.serials[j]) {
            error = "serial number " + o.serials[i] + " is named twice";
            return false;
          }
      return true;
    case Command::kSetIp:
      if (!want(1, 1, "set-ip SERIAL (--dhcp | --ip A --mask M [--gateway G])")) return false;
      o.serial = p[0];
      if (o.dhcp == !o.ip.empty() || (!o.dhcp && o.mask.empty()) || (o.dhcp && !o.mask.empty())) {
        error = "set-ip takes either --dhcp, or --ip and --mask (and optionally --gateway)";
        return false;
      }
      return true;
    case Command::kCheckFirmware:
      if (!want(1, 1, "check-firmware FILE [--boot-loader TEXT]")) return false;
      o.file = p[0];
      return true;
    case Command::kNone:
      break;
  }
  return false;
}

}  // namespace

bool IsDottedIPv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find('.', i);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(i, end - i);
    uint64_t v = 0;
    if (part.size() > 3 || !ParseUnsigned(part, 255, v)) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  ArgReader in(args);
  if (!ParseGlobal(in, o, error)) return false;
  if (o.help || o.version) return true;
  if (in.Done()) {
    error = "no command given";
    return false;
  }
  std::string name = in.Next();
  if (!CommandFromName(name, o.command)) {
    error = "unknown command " + name;
    return false;
  }
  std::vector<std::string> positional;
  if (!ParseCommandArgs(in, o, positional, error)) return false;
  return CheckPositional(o, positional, error);
}

std::string UsageText() {
  return R"(usage: brixmond-cli [global options] COMMAND [ARGS]

Commands:
  discover                               list the controllers found
  send SERIAL TEXT [--retries N] [--timeout MS] [--protocol udp|tcp]
                                         send a command and print the reply
  upgrade FILE SERIAL [SERIAL ...]       upgrade firmware from an Intel HEX file
  set-ip SERIAL (--dhcp | --ip A --mask M [--gateway G])
                                         change a controller's IP settings
  check-firmware FILE [--boot-loader TEXT]
                                         read a firmware file as a load would
  demo                                   run all of the above against a built-in
                                         simulator on loopback
  ports                                  list the COM ports and whether they open

Global options (before the command):
  --local-address A        discover only from this local IPv4 address (repeatable)
  --serial-port COMn=PATH  map a COM name (COM1 to COM32) to a device
                           (repeatable); a bare device PATH takes the next free
                           COM number; only mapped ports are probed
  --no-serial              skip the serial scan
  --discovery-wait MS      how long discovery collects answers (default 3000)
  --log-file FILE          dump the application log to FILE at the end
  --json                   machine-readable output on stdout
  --help, --version

Exit codes: 0 success, 1 the operation failed, 2 usage error,
3 a named controller did not answer discovery (nothing was done).
)";
}

}  // namespace cli

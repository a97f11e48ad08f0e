#include "ui/options.h"

#include <arpa/inet.h>

namespace ui {

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> serialPorts;
  for (size_t i = 0; i < args.size() && options.error.empty(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool hasValue = false;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        options.error = arg + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    if (arg == "--demo" && !hasValue) {
      options.demo = true;
    } else if ((arg == "--help" || arg == "-h") && !hasValue) {
      options.help = true;
    } else if (arg == "--local-address") {
      if (!takeValue()) break;
      in_addr parsed{};
      if (inet_pton(AF_INET, value.c_str(), &parsed) != 1) {
        options.error = "not an IPv4 address: " + value;
        break;
      }
      options.localAddresses.push_back(value);
    } else if (arg == "--serial-port") {
      if (!takeValue()) break;
      serialPorts.push_back(value);
      if (!platform::BuildComMap(serialPorts, options.comMap, options.error)) break;
    } else {
      options.error = "unknown option: " + args[i];
    }
  }
  return options;
}

std::string Usage(const std::string& program) {
  return "usage: " + program +
         " [--local-address A]... [--serial-port COMn=PATH]... [--demo]\n"
         "  --local-address A        search and talk from local IPv4 address A only\n"
         "                           (repeatable; default: every address of the host)\n"
         "  --serial-port COMn=PATH  COM port n (1 to 32) is the device PATH (repeatable;\n"
         "                           a bare PATH takes the next free number; when\n"
         "                           given, only mapped ports are probed)\n"
         "  --demo                   start built-in simulated controllers on loopback\n"
         "                           and a pseudo-terminal, and use only those\n";
}

}  // namespace ui

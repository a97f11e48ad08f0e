// SPDX-License-Identifier: Apache-2.0
// Command line of the desktop application.
#pragma once

#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace ui {

struct Options {
  std::vector<std::string> localAddresses;  // --local-address, in order
  platform::ComMap comMap;                  // --serial-port COMn=PATH
  bool demo = false;                        // --demo
  bool help = false;                        // -h, --help
  bool version = false;                     // -V, --version
  std::string error;                        // why the line was refused
};

// Parses the arguments after the program name (Qt's own already removed).
Options ParseOptions(const std::vector<std::string>& args);
std::string Usage(const std::string& program);
std::string Version(const std::string& program);

constexpr int kExitUsage = 2;

}  // namespace ui

// Command line of the headless front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace cli {

enum class Command { kNone, kDiscover, kSend, kUpgrade, kSetIp, kCheckFirmware, kDemo, kPorts };

struct Options {
  // Global options.
  std::vector<std::string> localAddresses;
  platform::ComMap serialPorts;
  bool serialPortsGiven = false;
  bool noSerial = false;
  uint32_t discoveryWaitMs = 3000;
  uint32_t maxControllers = 65536;
  std::string logFile;
  bool json = false;
  bool help = false;
  bool version = false;
  std::string helpText;  // with help: the help of the command asked about

  Command command = Command::kNone;
  // send
  std::string serial;
  std::string text;
  int32_t retries = 2;
  uint32_t timeoutMs = 2000;
  std::optional<std::string> protocol;  // "UDP" or "TCP"
  // upgrade
  std::string file;
  std::vector<std::string> serials;
  bool strictRange = false;  // also check-firmware
  // set-ip
  bool dhcp = false;
  std::string ip, mask, gateway = "0.0.0.0";
  // check-firmware
  std::optional<std::string> bootLoader;
};

// Parses argv[1..]. Returns false with a one-line message for a usage
// error. Help and version requests return true with help or version set.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The whole --help.
std::string UsageText();
// "brixmond-cli VERSION".
std::string VersionText();

// Strict dotted-decimal IPv4 text: four numbers 0-255 without leading
// zeros (1.2.3.04 reads as octal to some tools), nothing else.
bool IsDottedIPv4(const std::string& text);
// A subnet mask: ones from the top, then zeros, at least one network bit.
bool IsSubnetMask(const std::string& text);

// Why a log file could not be written there, or empty when it can be.
// Leaves an existing file as it was.
std::string LogFileProblem(const std::string& path);

}  // namespace cli

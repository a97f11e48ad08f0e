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
  std::vector<std::string> serialPortValues;  // as given, for serialPorts
  bool serialPortsGiven = false;
  bool noSerial = false;
  uint32_t discoveryWaitMs = 3000;
  std::string logFile;
  bool json = false;
  bool help = false;
  bool version = false;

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
  // set-ip
  bool dhcp = false;
  std::string ip, mask, gateway = "0.0.0.0";
  // check-firmware
  std::optional<std::string> bootLoader;
};

// Parses argv[1..]. Returns false with a message for a usage error.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

std::string UsageText();

// Strict dotted-decimal IPv4 text (four numbers 0-255, nothing else).
bool IsDottedIPv4(const std::string& text);

}  // namespace cli

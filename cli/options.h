// SPDX-License-Identifier: Apache-2.0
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
  // quiet: errors and the summary only; verbose: every step of every
  // controller as a line, on a terminal too.
  bool quiet = false, verbose = false;
  bool help = false;
  bool version = false;
  std::string helpText;  // with help: the help of the command asked about
  // With a usage error: the command whose help to point at, if one was named.
  std::string usageCommand;
  // The audit trail; unset: the default place, empty: none.
  std::optional<std::string> auditLog;
  // Wait for the host lock instead of refusing (upgrade, set-ip).
  bool waitLock = false;
  std::string commandLine;  // the command and its arguments, as given
  // The fleet memory; unset: the default place, empty: none.
  std::optional<std::string> fleetMemory;

  Command command = Command::kNone;
  // send
  std::string serial;
  std::string text;
  // The text comes from standard input ("-" or --command-stdin) or from a
  // file only its owner may read, so that it stands on no command line.
  bool commandStdin = false;
  std::string commandFile;
  int32_t retries = 2;
  uint32_t timeoutMs = 2000;
  std::optional<std::string> protocol;  // "UDP" or "TCP"
  // discover
  bool csv = false;
  std::string sort = "serial";  // discover: serial, address or model
  // upgrade
  std::string file;
  std::vector<std::string> serials;
  bool all = false;
  std::vector<std::string> models;  // upgrade: patterns; check-firmware: the manifest's
  std::string inventory;
  std::string manifest;  // upgrade and check-firmware
  bool manifestGiven = false;
  bool noManifest = false;
  bool force = false;
  int32_t maxParallel = 0;  // 0: no limit
  int32_t canary = 0;
  int32_t maxFailures = -1;
  double maxFailurePercent = -1;
  bool dryRun = false;
  std::string stateFile;
  std::string resumeFile;
  bool strictRange = false;  // also check-firmware
  bool allowUnsigned = false;
  bool allowDowngrade = false;
  std::vector<std::string> trustedKeys;  // also check-firmware
  // set-ip
  bool dhcp = false;
  std::string ip, mask, gateway = "0.0.0.0";
  // check-firmware
  std::optional<std::string> bootLoader;
  bool writeManifest = false;
  std::string firmwareVersion;
  std::vector<std::string> bootLoaderPatterns;
  std::string minVersion;
};

// Parses argv[1..]. Returns false with a one-line message for a usage
// error. Help and version requests return true with help or version set.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The upgrade's own arguments, enough to run it again on other serials
// (paths made absolute): what a rollout's state file keeps.
std::vector<std::string> UpgradeArguments(const Options& options);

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

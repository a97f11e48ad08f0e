// SPDX-License-Identifier: Apache-2.0
// The headless front end: parses the command line, runs one command on the
// event loop and reports the result.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace cli {

// kExitRecords: the state file or the audit log could not be written
// during a run; no further boot request was sent. kExitBusy: another
// brixmond-cli holds this network's host lock; nothing was sent.
enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitNotFound = 3,
  kExitRecords = 4,
  kExitBusy = 5
};

// What err is connected to: progress is drawn in place only on a terminal.
struct Terminal {
  bool isTerminal = false;
  int columns = 0;  // 0: unknown
  int lines = 0;    // 0: unknown
};

// The terminal on the standard error, if it is one.
Terminal StderrTerminal();

// Runs the front end. Uses the current platform loop when one is set (tests
// install a virtual-clock loop), else a real-clock loop of its own.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const Terminal& errTerminal);

// Where a command writes: human lines or one JSON document on out,
// diagnostics and progress on err.
struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json;
  bool errIsTerminal;
  int errColumns = 0;    // width of that terminal, 0 if unknown
  int errLines = 0;      // its height, 0 if unknown
  bool quiet = false;    // errors and the summary only
  bool verbose = false;  // every step as a line, on a terminal too
  // Reports a failure without per-controller result and returns code.
  int Fail(int code, const std::string& message) const;
  // The same, where the terminal gets shown: message with its outside text
  // already escaped (JSON takes message as it is).
  int Fail(int code, const std::string& message, const std::string& shown) const;
};

int RunCheckFirmware(const Options& o, const Output& io);
int RunNetworkCommand(const Options& o, const Output& io);
int RunDemo(const Options& o, const Output& io);
int RunPorts(const Options& o, const Output& io);

}  // namespace cli

// SPDX-License-Identifier: Apache-2.0
// Helpers for the tests of the command-line front end: a run of it
// in-process, and a fleet of simulated controllers to run it against.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/runner.h"
#include "sim/simulator.h"
#include "tests/testkit/testkit.h"

namespace testkit {

// What one run of the front end returned and printed.
struct CliResult {
  int code = -1;
  std::string out, err;
  // stdout as the one JSON document --json prints.
  nlohmann::json Json() const { return ParseJson(out); }
};

// Runs the front end in-process with stderr on that terminal (none by
// default), on the current platform loop.
CliResult RunCli(const std::vector<std::string>& args, const cli::Terminal& err = {});

// Runs body in a child process (for limits, namespaces or a user of its
// own). code: the child's exit status, body's code (128+N if signal N ended
// it); err: what body returned as err. out is not passed back.
CliResult InChild(const std::function<CliResult()>& body);

// Simulated Ethernet controllers on loopback, and a folder of the test's
// own that holds the firmware file app.hex (kImage), the audit log and the
// fleet memory of every run, on the virtual clock.
class CliFleetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Controller 100000+n on 127.0.0.(10+n), reporting detail as its version
  // until it has loaded the image of file_; then after ("": no version).
  sim::EmulatedController* Add(int n, const std::string& model = "VNT-C400",
                               const std::string& detail = "V2.00",
                               const std::string& after = "V2.10");
  // file_ becomes an image of that many lines, for which the controllers
  // added after it report their after version.
  void UseImage(int lines);
  // The front end from loopback, no serial scan and a 1000 ms discovery,
  // with the folder's fleet memory and (unless args name one) audit log.
  CliResult Run(std::vector<std::string> args);
  // A manifest beside file_ for version and the models VNT-C*.
  void WriteManifest(const std::string& version = "V2.10", std::vector<std::string> more = {});

  std::string Audit() const { return dir_ + "/audit.jsonl"; }
  std::vector<nlohmann::json> AuditLines() const { return ParseJsonLines(ReadFile(Audit())); }
  static int BootRequests(const sim::EmulatedController* c) {
    return c->CountMessages("DV" + c->serialNumber() + ",0");
  }

  LoopFixture fx_;
  sim::Simulator sim_;
  TempDir temp_{"brixmond-cli"};
  std::string dir_ = temp_.path(), file_ = temp_ / "app.hex";
  uint32_t checksum_ = 0;

 private:
  void SetImage(const std::string& hex);
};

}  // namespace testkit

// SPDX-License-Identifier: Apache-2.0
#include "tests/testkit/cli_testkit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "controller/controller.h"
#include "platform/local_addresses.h"

namespace testkit {

// Runs the command-line front end in-process and sets up the fleet it talks to. SetUp writes the
// default image and starts the simulator, then Add creates controllers that tie their new version
// to the checksum_ of that moment, so a test picks its image before adding the controllers meant
// to know it. Run puts the shared options ahead of the test's arguments.
CliResult RunCli(const std::vector<std::string>& args, const cli::Terminal& err) {
  std::ostringstream out, errText;
  const int code = cli::RunCli(args, out, errText, err);
  return {code, out.str(), errText.str()};
}

CliResult InChild(const std::function<CliResult()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {-1, "", "pipe failed"};
  const pid_t child = fork();
  if (child < 0) return {-1, "", "fork failed"};
  if (child == 0) {
    close(pipeFds[0]);
    const CliResult r = body();
    if (write(pipeFds[1], r.err.data(), r.err.size()) < 0) _exit(92);
    // _exit skips the test framework's teardown and the static destructors copied from the parent.
    // An exit status keeps eight bits, so a code of -1 comes back as 255.
    _exit(r.code);
  }
  // While the parent holds this write end open, the read loop below would never see end of file.
  close(pipeFds[1]);
  CliResult r{-1, "", ""};
  char buf[512];
  // Drained before waitpid: a child whose text overfills the pipe blocks in write until someone
  // reads.
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) r.err.append(buf, n);
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) == child)
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

void CliFleetTest::SetUp() {
  SetImage(kImage);
  std::string error;
  ASSERT_TRUE(sim_.Start(&error)) << error;
}

void CliFleetTest::TearDown() { platform::SetLocalIPv4Addresses({}); }

void CliFleetTest::UseImage(int lines) { SetImage(HexImage(lines)); }

void CliFleetTest::SetImage(const std::string& hex) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the check reads it.
  std::ofstream(file_) << hex;
  FirmwareFileSummary summary;
  ASSERT_TRUE(CheckFirmwareFile(file_, 0, intel_hex::kDefaultRangeHigh, summary));
  checksum_ = summary.checksum;
}

sim::EmulatedController* CliFleetTest::Add(int n, const std::string& model,
                                           const std::string& detail, const std::string& after) {
  sim::ControllerConfig c;
  c.serialNumber = std::to_string(100000 + n);
  c.model = model;
  c.detail = detail;
  if (!after.empty()) c.versions[checksum_] = after;
  sim::EmulatedController* e = sim_.AddEthernet("127.0.0." + std::to_string(10 + n), c);
  EXPECT_NE(e, nullptr);
  return e;
}

CliResult CliFleetTest::Run(std::vector<std::string> args) {
  std::vector<std::string> all = {"--local-address",   "127.0.0.1", "--no-serial",
                                  "--discovery-wait",  "1000",      "--fleet-memory",
                                  dir_ + "/fleet.json"};
  // Only an argument that is exactly --audit-log counts.
  if (std::find(args.begin(), args.end(), "--audit-log") == args.end())
    all.insert(all.end(), {"--audit-log", Audit()});
  all.insert(all.end(), args.begin(), args.end());
  return RunCli(all);
}

void CliFleetTest::WriteManifest(const std::string& version, std::vector<std::string> more) {
  std::vector<std::string> args = {
      "check-firmware", file_, "--write-manifest", "--version", version, "--model", "VNT-C*"};
  args.insert(args.end(), more.begin(), more.end());
  const CliResult r = Run(args);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
}

}  // namespace testkit

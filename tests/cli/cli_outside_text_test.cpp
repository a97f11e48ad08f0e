// SPDX-License-Identifier: Apache-2.0
// What the command line shows of outside text, and the local files it reads
// and writes, in-process against the simulator on the virtual clock:
// hostile fields escaped in the table, CSV, JSON, progress and log dump;
// documents that are not bounded regular files refused at once; no link
// followed where a file is written, and files made private.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/progress.h"
#include "cli/runner.h"
#include "controller/controller.h"
#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "support/whole_file.h"
#include "tests/testkit/cli_testkit.h"

namespace {

using Result = testkit::CliResult;
using testkit::kImage;

// Printable ASCII that a spreadsheet, a terminal or a reader of escapes
// would take for something else.
const std::string kFormulaModel = "=HYPERLINK(\"http://x\")";
const std::string kTagDetail = "<h1>x</h1><img src=\"/dev/zero\">\\x1B";
// Controls and hidden characters: discovery may drop such a reply where it
// arrives; if it does not, every output shows them escaped.
const std::string kControlModel =
    "\x1b]0;title\x07\x1b[2J\xe2\x80\x8f\xe2\x80\xa8\xef\xbb\xbf"
    "M";

// Nothing that acts on a terminal or hides: C0/C1 controls (but the line
// end), DEL, U+200F, U+2028, U+2029, the BOM. JSON keeps the hidden
// characters as they are (its reader decides); its escapes take the controls.
void ExpectNothingRaw(const std::string& text, bool json = false) {
  for (const char* bad : {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\r"})
    EXPECT_EQ(text.find(bad), std::string::npos) << "raw " << testing::PrintToString(bad);
  if (json) return;
  for (const char* bad : {"\xe2\x80\x8f", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbb\xbf"})
    EXPECT_EQ(text.find(bad), std::string::npos) << "raw " << testing::PrintToString(bad);
}

class CliOutsideText : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ + "/app.hex";
    std::ofstream(file_) << kImage;
    target_ = dir_ + "/precious";
    std::ofstream(target_) << "keep me\n";
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
  }
  void TearDown() override { platform::SetLocalIPv4Addresses({}); }

  sim::EmulatedController* Add(int n, const std::string& serial, const std::string& model,
                               const std::string& detail) {
    sim::ControllerConfig c;
    c.serialNumber = serial;
    c.model = model;
    c.detail = detail;
    return sim_.AddEthernet("127.0.0." + std::to_string(10 + n), c);
  }

  Result Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--local-address",    "127.0.0.1", "--no-serial",
                                    "--discovery-wait",   "500",       "--audit-log",
                                    dir_ + "/audit.jsonl"};
    all.insert(all.end(), args.begin(), args.end());
    return testkit::RunCli(all);
  }
  std::string Link(const std::string& name) const {
    const std::string at = dir_ + "/" + name;
    EXPECT_EQ(symlink(target_.c_str(), at.c_str()), 0);
    return at;
  }

  testkit::LoopFixture fx_;
  sim::Simulator sim_;
  testkit::TempDir temp_{"brixmond-outside"};
  std::string dir_ = temp_.path(), file_, target_;
};

TEST_F(CliOutsideText, HostileFieldsAreEscapedInTableCsvAndJson) {
  ASSERT_TRUE(Add(1, "100001", kFormulaModel, kTagDetail));
  ASSERT_TRUE(Add(2, "100002", kControlModel,
                  "\xe2\x80\x8f"
                  "D"));
  // A leading minus would start a formula; --inventory reads it back.
  ASSERT_TRUE(Add(3, "-100003", "VNT-C400", "V1"));

  const Result table = Run({"discover"});
  ASSERT_EQ(table.code, 0) << table.err;
  ExpectNothingRaw(table.out);
  EXPECT_NE(table.out.find(kFormulaModel), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("<h1>x</h1><img src=\"/dev/zero\">\\\\x1B"), std::string::npos)
      << table.out;
  if (table.out.find("100002") != std::string::npos) {
    EXPECT_NE(table.out.find("\\x1B]0;title\\x07\\x1B[2J\\u200F\\u2028\\uFEFFM"), std::string::npos)
        << table.out;
  }

  const Result csv = Run({"discover", "--format", "csv"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  ExpectNothingRaw(csv.out);
  EXPECT_NE(csv.out.find("\n100001,\"'=HYPERLINK(\"\"http://x\"\")\",ethernet,"), std::string::npos)
      << csv.out;
  EXPECT_NE(csv.out.find("\n'-100003,VNT-C400,"), std::string::npos) << csv.out;

  const Result json = Run({"--json", "discover"});
  ASSERT_EQ(json.code, 0) << json.err;
  ExpectNothingRaw(json.out, true);
  const nlohmann::json list = json.Json();
  std::map<std::string, std::string> models;
  for (const auto& c : list) models[c["serial"]] = c["model"];
  EXPECT_EQ(models["100001"], kFormulaModel);
  if (models.count("100002")) {
    EXPECT_EQ(models["100002"], kControlModel);
  }

  // The CSV as an inventory: the serials as they are, not as escaped.
  const std::string inventory = dir_ + "/list.csv";
  std::ofstream(inventory) << csv.out;
  const Result plan = Run({"upgrade", file_, "--inventory", inventory, "--dry-run"});
  EXPECT_NE(plan.out.find("-100003"), std::string::npos) << plan.out << plan.err;
  EXPECT_EQ(plan.out.find("'-100003"), std::string::npos) << plan.out;
  EXPECT_EQ(plan.err.find("no controller with serial"), std::string::npos) << plan.err;
}

// A serial number typed, or read from an inventory, that names no
// controller is told escaped whole: no control reaches the terminal and no
// line break starts a line of its own. JSON holds it as it was given.
TEST_F(CliOutsideText, SerialsThatAnswerNotAreToldEscaped) {
  ASSERT_TRUE(Add(1, "100001", "VNT-C400", "V1"));
  const std::string serial = "12\x1b[2J\n34";
  const std::string told = "no controller with serial 12\\x1B[2J\\x0A34 answered within 500 ms";
  // No controller can have it: refused at once, named escaped.
  const std::string refused = ": 12\\x1B[2J\\x0A34 is not a serial number";
  const std::string inventory = dir_ + "/list.csv";
  std::ofstream(inventory) << "serial\n\"12\\x1B[2J\\x0A34\"\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"send", serial, "VER"}, 2, "send" + refused},
      {{"set-ip", serial, "--dhcp"}, 2, "set-ip" + refused},
      {{"upgrade", file_, serial}, 2, "upgrade" + refused},
      {{"upgrade", file_, "100001", serial, "--max-parallel", "2"}, 2, "upgrade" + refused},
      {{"upgrade", file_, "--inventory", inventory}, 3, told},
      {{"upgrade", file_, serial, "100001", "--dry-run"}, 2, "upgrade" + refused},
      // The plan for the rest is still shown.
      {{"upgrade", file_, "100001", "--inventory", inventory, "--dry-run"}, 3, told},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find("brixmond-cli: " + c.message), std::string::npos) << r.err;
    ExpectNothingRaw(r.err);
    EXPECT_EQ(r.err.find("\n34"), std::string::npos) << r.err;
  }
  const Result json = Run({"--json", "upgrade", file_, "--inventory", inventory});
  EXPECT_EQ(json.code, 3);
  ExpectNothingRaw(json.out, true);
  EXPECT_EQ(json.Json(), nlohmann::json({{"error", "no controller with serial " + serial +
                                                       " answered within 500 ms on 127.0.0.1"}}))
      << json.out;
}

// A warning about the fleet memory names its file escaped: a folder's name
// may hold any byte but "/" and NUL.
TEST_F(CliOutsideText, FleetMemoryWarningsNameTheFileEscaped) {
  ASSERT_TRUE(Add(1, "100001", "VNT-C400", "V1"));
  // A file where the memory's folder should be: it can be neither read nor written.
  temp_.Write("in\x1b[2Jside", "a file, not a folder\n");
  const std::string memory = dir_ + "/in\x1b[2Jside/fleet.json";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"discover"},
        std::vector<std::string>{"upgrade", file_, "--model", "VNT-C400", "--dry-run"},
        std::vector<std::string>{"upgrade", file_, "--model", "VNT-C400"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    std::vector<std::string> all = {"--fleet-memory", memory};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = Run(all);
    EXPECT_NE(r.err.find("brixmond-cli: warning: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir_ + "/in\\x1B[2Jside/fleet.json"), std::string::npos) << r.err;
    ExpectNothingRaw(r.err);
  }
}

// The progress lines name controllers by their serial numbers, which came
// from the network; the log dump holds every reply.
TEST_F(CliOutsideText, ProgressAndLogDumpShowSerialsEscaped) {
  ASSERT_TRUE(Add(1, "10\\x1B01", "VNT-C400", kTagDetail));
  const std::string log = dir_ + "/run.log";
  const Result r = Run({"--log-file", log, "upgrade", file_, "10\\x1B01"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("10\\\\x1B01: done"), std::string::npos) << r.err;
  ExpectNothingRaw(r.err);
  const std::string dumped = testkit::ReadFile(log);
  EXPECT_NE(dumped.find("10\\\\x1B01"), std::string::npos);
  std::string lines;
  // The dump ends its lines with CR LF, as it always has.
  for (char c : dumped)
    if (c != '\r') lines += c;
  ExpectNothingRaw(lines);
  // It holds what was sent: the user's alone.
  EXPECT_EQ(testkit::FileMode(log), 0600u);

  std::ostringstream err;
  cli::Progress steps(err, cli::Progress::Style::kStepLines, {kControlModel}, true);
  cli::Progress states(err, cli::Progress::Style::kStateLines, {kControlModel}, true);
  cli::StatusSample s;
  s.main = "Main State Boot Request Sent";
  s.mainState = MSM_MAINSTATE_BOOT_REQ;
  s.sub = "\x1b[2J\xe2\x80\xae";
  steps.Update(0, s, 0);
  states.Update(0, s, 0);
  steps.Finish(0, false, 10);
  states.Finish(0, false, 10);
  ExpectNothingRaw(err.str());
  EXPECT_NE(err.str().find("\\x1B]0;title\\x07\\x1B[2J\\u200F\\u2028\\uFEFFM: "), std::string::npos)
      << err.str();
}

// A FIFO is never waited on and /dev/zero never read into memory: each is
// refused at once with what it is.
TEST_F(CliOutsideText, DocumentsThatAreNotBoundedRegularFilesAreRefused) {
  const std::string fifo = dir_ + "/fifo", big = dir_ + "/big.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(big).close();
  ASSERT_EQ(truncate(big.c_str(), kWholeFileLimit + 1), 0);
  // The manifest picked up beside the file is a FIFO too.
  const std::string beside = dir_ + "/beside.hex";
  std::ofstream(beside) << kImage;
  ASSERT_EQ(mkfifo((beside + ".json").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  } cases[] = {
      {{"check-firmware", file_, "--manifest", fifo}, 1, fifo + " is not a regular file"},
      {{"check-firmware", file_, "--manifest", "/dev/zero"}, 1, "/dev/zero is not a regular file"},
      {{"check-firmware", file_, "--manifest", big}, 1, big + " is larger than 16 MiB"},
      {{"upgrade", beside, "100001"}, 1, beside + ".json is not a regular file"},
      {{"upgrade", file_, "--manifest", "/dev/zero", "100001"},
       1,
       "/dev/zero is not a regular file"},
      {{"upgrade", file_, "--inventory", "/dev/zero"}, 2, "/dev/zero is not a regular file"},
      {{"upgrade", file_, "--inventory", fifo}, 2, fifo + " is not a regular file"},
      {{"upgrade", file_, "--inventory", big}, 2, big + " is larger than 16 MiB"},
      {{"upgrade", "--resume", "/dev/zero"}, 2, "/dev/zero is not a regular file"},
      {{"upgrade", "--resume", fifo}, 2, fifo + " is not a regular file"},
      // Refused as it was read, never opened again to be hashed.
      {{"upgrade", fifo, "100001"}, 1, "the firmware file is a FIFO, not a regular file"},
      {{"upgrade", "/dev/zero", "100001"}, 1, "the firmware file is a device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
  }
}

// No file the command line writes follows a link placed at its name, and
// each is created for the user alone.
TEST_F(CliOutsideText, WrittenFilesFollowNoLinkAndArePrivate) {
  ASSERT_TRUE(Add(1, "100001", "VNT-C400", "V1"));
  const Result linkedLog = Run({"--log-file", Link("run.log"), "discover"});
  EXPECT_EQ(linkedLog.code, 2);
  EXPECT_NE(linkedLog.err.find("it is a symbolic link"), std::string::npos) << linkedLog.err;

  const Result linkedManifest = Run({"check-firmware", file_, "--write-manifest", "--manifest",
                                     Link("app.json"), "--version", "V2", "--model", "VNT-*"});
  EXPECT_EQ(linkedManifest.code, 1);
  EXPECT_NE(linkedManifest.out.find("it is a symbolic link"), std::string::npos)
      << linkedManifest.out << linkedManifest.err;
  const Result manifest =
      Run({"check-firmware", file_, "--write-manifest", "--version", "V2", "--model", "VNT-*"});
  EXPECT_EQ(manifest.code, 0) << manifest.out << manifest.err;
  EXPECT_EQ(testkit::FileMode(file_ + ".json"), 0600u);
  ASSERT_EQ(unlink((file_ + ".json").c_str()), 0);

  const std::string audit = dir_ + "/audit.jsonl";
  ASSERT_EQ(symlink(target_.c_str(), audit.c_str()), 0);
  const Result linkedAudit = Run({"upgrade", file_, "100001"});
  EXPECT_NE(linkedAudit.code, 0);
  EXPECT_NE(linkedAudit.err.find("audit log " + audit + ": it is a symbolic link"),
            std::string::npos)
      << linkedAudit.err;
  ASSERT_EQ(unlink(audit.c_str()), 0);

  // A link where the state file's temporary used to be named is left alone.
  const std::string state = dir_ + "/state.json";
  Link("state.json.tmp" + std::to_string(getpid()));
  const Result run = Run({"upgrade", file_, "100001", "--state", state, "--force"});
  EXPECT_EQ(testkit::FileMode(state), 0600u) << run.out << run.err;
  EXPECT_EQ(testkit::FileMode(audit), 0600u);
  const Result linkedState = Run({"upgrade", file_, "100001", "--state", Link("linked.json")});
  EXPECT_NE(linkedState.err.find("linked.json: it is a symbolic link"), std::string::npos)
      << linkedState.err;
  EXPECT_NE(linkedState.code, 0);
  EXPECT_EQ(testkit::ReadFile(target_), "keep me\n");
}

// Memory running out ends the run with a word, not an abort: in a child
// whose address space leaves room for the 16 MiB inventory but not for the
// copies its reading makes.
TEST_F(CliOutsideText, AllocationFailureEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the sanitizers: AddressSanitizer reserves far more address space than the "
                  "limit this test sets";
#endif
  const std::string inventory = dir_ + "/long.csv";
  std::ofstream(inventory) << "serial\n" << std::string(kWholeFileLimit - 16, '1');
  const Result r = testkit::InChild([&]() -> Result {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (40u << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return {90, "", "setrlimit failed"};
    return Run({"upgrade", file_, "--inventory", inventory});
  });
  ASSERT_LT(r.code, 128) << "the child ended by signal " << r.code - 128;
  const std::string said = std::to_string(r.code) + "\n" + r.err;
  // No manifest and no trusted key: the unsigned-file warning comes first.
  EXPECT_EQ(said, "1\nbrixmond-cli: warning: " + file_ +
                      " is not signed (no manifest); no trusted key is configured\n"
                      "brixmond-cli: out of memory: an allocation failed and the run stopped\n");
}

}  // namespace

// Rollouts through the front end against the simulator, on the virtual
// clock: halt and resume, the dry run's silence and its match with the real
// run, verification of the version, and a manifest that does not match.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/runner.h"
#include "controller/controller.h"
#include "network/rollout_state.h"
#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "tests/testkit/testkit.h"

namespace {

const char* kImage =
    ":10000000010203000405060007080900AABBCC0092\n"
    ":10001000111213001415160017181900DDEEFF0059\n"
    ":00000001FF\n";

struct Result {
  int code;
  std::string out, err;
};

class CliRollout : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/brixmond-rollout-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/app.hex";
    std::ofstream(file_) << kImage;
    FirmwareFileSummary summary;
    ASSERT_TRUE(CheckFirmwareFile(file_, 0, intel_hex::kDefaultRangeHigh, summary));
    checksum_ = summary.checksum;
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
  }
  void TearDown() override {
    platform::SetLocalIPv4Addresses({});
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // Controllers 100001... on 127.0.0.11...; they report V2.10 once they
  // have loaded the image, unless mapped is false.
  sim::EmulatedController* Add(int n, const std::string& model = "VNT-C400",
                               const std::string& detail = "V2.00", bool mapped = true) {
    sim::ControllerConfig c;
    c.serialNumber = std::to_string(100000 + n);
    c.model = model;
    c.detail = detail;
    if (mapped) c.versions[checksum_] = "V2.10";
    sim::EmulatedController* e = sim_.AddEthernet("127.0.0." + std::to_string(10 + n), c);
    EXPECT_NE(e, nullptr);
    return e;
  }

  Result Run(std::vector<std::string> args) {
    std::vector<std::string> all = {
        "--local-address", "127.0.0.1", "--no-serial", "--discovery-wait", "1000",
        "--audit-log",     Audit()};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out, err;
    int code = cli::RunCli(all, out, err, cli::Terminal{});
    return {code, out.str(), err.str()};
  }

  void WriteManifest() {
    Result r = Run(
        {"check-firmware", file_, "--write-manifest", "--version", "V2.10", "--model", "VNT-C*"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  std::string Audit() const { return dir_ + "/audit.jsonl"; }
  std::vector<nlohmann::json> AuditLines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(Audit());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  static int BootRequests(const sim::EmulatedController* c) {
    return c->CountMessages("DV" + c->serialNumber() + ",0");
  }

  testkit::LoopFixture fx_;
  sim::Simulator sim_;
  std::string dir_, file_;
  uint32_t checksum_ = 0;
};

std::map<std::string, nlohmann::json> BySerial(const nlohmann::json& list) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& o : list) out[o["serial"].get<std::string>()] = o;
  return out;
}

TEST_F(CliRollout, HaltsOnFailuresAndResumesWhatIsLeft) {
  std::vector<sim::EmulatedController*> c;
  // An erase error takes three 15 s tries: enough for a few to pass meanwhile.
  for (int n = 1; n <= 12; ++n) c.push_back(Add(n));
  c[2]->faults.eraseError = true;  // 100003, in the first wave after the canary
  WriteManifest();
  const std::string state = dir_ + "/state.json";
  Result first = Run({"--json", "upgrade", file_, "--all", "--canary", "2", "--max-parallel", "2",
                      "--max-failures", "0", "--state", state});
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  EXPECT_NE(first.err.find("rollout halted: 1 failed, more than --max-failures 0"),
            std::string::npos)
      << first.err;
  auto results = BySerial(nlohmann::json::parse(first.out));
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(results["100003"]["result"], "failed");
  EXPECT_EQ(results["100003"]["reason"].get<std::string>().rfind(
                "the boot loader answered 'DEERR Erase Failed'", 0),
            0u);
  EXPECT_EQ(results["100001"]["version_after"], "V2.10");
  EXPECT_EQ(results["100001"]["version_before"], "V2.00");

  // Nothing half-done: each one either never got a boot request or ended.
  std::set<std::string> left, notStarted;
  RolloutState s;
  std::string error;
  ASSERT_TRUE(ReadRolloutState(state, s, error)) << error;
  for (const auto& e : s.controllers) {
    EXPECT_NE(e.result, "pending") << e.serial;
    const auto* emulated = sim_.FindBySerial(e.serial);
    EXPECT_EQ(results[e.serial]["result"], e.result == "not-started" ? "not-started" : e.result);
    if (e.result == "not-started") {
      notStarted.insert(e.serial);
      EXPECT_EQ(BootRequests(emulated), 0) << e.serial;
      EXPECT_EQ(results[e.serial]["started"], "");
    } else {
      EXPECT_EQ(BootRequests(emulated), 1) << e.serial;
    }
    if (e.result != "success") left.insert(e.serial);
  }
  EXPECT_FALSE(notStarted.empty());
  EXPECT_TRUE(left.count("100003"));
  EXPECT_EQ(RolloutStateLeft(s).size(), left.size());
  EXPECT_EQ(AuditLines().size(), 12 - notStarted.size());

  // The erase is repaired; the one that failed runs its previous application.
  c[2]->faults = sim::Faults{};
  EXPECT_EQ(c[2]->version(), "V2.00");
  Result second = Run({"--json", "upgrade", "--resume", state});
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  auto resumed = BySerial(nlohmann::json::parse(second.out));
  EXPECT_EQ(resumed.size(), left.size());
  for (const auto& serial : left) EXPECT_EQ(resumed[serial]["result"], "success") << serial;
  ASSERT_TRUE(ReadRolloutState(state, s, error)) << error;
  EXPECT_TRUE(RolloutStateLeft(s).empty());
  for (const auto* e : c) {
    EXPECT_EQ(e->version(), "V2.10") << e->serialNumber();
    EXPECT_EQ(BootRequests(e), e->serialNumber() == "100003" ? 2 : 1) << e->serialNumber();
  }
  EXPECT_EQ(AuditLines().size(), 12u + 1u);

  Result nothing = Run({"upgrade", "--resume", state});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_NE(nothing.out.find("0 succeeded, 0 failed, 0 skipped, 0 not started"), std::string::npos);
}

TEST_F(CliRollout, DryRunSendsNothingButDiscoveryAndMatchesTheRun) {
  std::vector<sim::EmulatedController*> c = {Add(1), Add(2, "VNT-C400", "V2.10"),
                                             Add(3, "VNT-X900"), Add(4),
                                             Add(5, "VNT-C400", "V2.00", false)};
  WriteManifest();
  const std::vector<std::string> args = {"--json", "upgrade",        file_,
                                         "--all",  "--max-parallel", "2"};
  std::vector<std::string> dry = args;
  dry.push_back("--dry-run");
  Result plan = Run(dry);
  EXPECT_EQ(plan.code, 0) << plan.out << plan.err;
  for (const auto* e : c) {
    EXPECT_TRUE(e->messages().empty()) << e->serialNumber();
    EXPECT_GT(e->discoveryRequests(), 0);
  }
  EXPECT_FALSE(std::ifstream(Audit()).good());
  const nlohmann::json p = nlohmann::json::parse(plan.out);
  EXPECT_EQ(p["dry_run"], true);
  EXPECT_EQ(p["manifest_version"], "V2.10");
  EXPECT_EQ(p["checksum"], checksum_);
  EXPECT_EQ(p["waves"], nlohmann::json::parse(R"([["100001", "100004"], ["100005"]])"));
  auto planned = BySerial(p["controllers"]);
  EXPECT_EQ(planned["100002"]["reason"], "already runs V2.10");
  EXPECT_EQ(planned["100003"]["action"], "skip");
  EXPECT_EQ(planned["100003"]["wave"], -1);

  Result run = Run(args);
  EXPECT_EQ(run.code, 1) << run.out << run.err;  // 100005 reports another version
  auto done = BySerial(nlohmann::json::parse(run.out));
  for (const auto* e : c) {
    const std::string serial = e->serialNumber();
    EXPECT_EQ(done[serial]["action"], planned[serial]["action"]) << serial;
    if (planned[serial]["action"] == "skip") {
      EXPECT_EQ(done[serial]["reason"], planned[serial]["reason"]) << serial;
    }
    EXPECT_EQ(BootRequests(e), planned[serial]["action"] == "upgrade" ? 1 : 0) << serial;
    if (planned[serial]["action"] == "skip") {
      EXPECT_TRUE(e->messages().empty()) << serial;
    }
  }
  EXPECT_EQ(done["100001"]["result"], "success");
  EXPECT_EQ(done["100002"]["result"], "skipped");
  EXPECT_EQ(done["100005"]["result"], "failed");
  char other[32];
  std::snprintf(other, sizeof other, "V-%X", checksum_);
  EXPECT_EQ(done["100005"]["version_after"], other);
  EXPECT_EQ(done["100005"]["reason"], std::string("reports version ") + other +
                                          " after the upgrade, not the manifest's V2.10");
  EXPECT_EQ(AuditLines().size(), 3u);
}

TEST_F(CliRollout, FileNotMatchingItsManifestIsRefusedBeforeAnythingIsSent) {
  sim::EmulatedController* e = Add(1);
  WriteManifest();
  std::ofstream(file_, std::ios::app) << "\n";
  Result r = Run({"upgrade", file_, "100001"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("does not match its manifest"), std::string::npos) << r.err;
  EXPECT_EQ(e->discoveryRequests(), 0);
  EXPECT_TRUE(e->messages().empty());

  // The same run without the manifest goes as it always did.
  Result plain = Run({"upgrade", file_, "100001", "--no-manifest"});
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("100001  success"), std::string::npos) << plain.out;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Rollouts through the front end against the simulator, on the virtual
// clock: halt and resume, the dry run's silence and its match with the real
// run, verification of the version, and a manifest that does not match.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/runner.h"
#include "controller/controller.h"
#include "fleet/rollout_plan.h"
#include "fleet/rollout_state.h"
#include "platform/event_loop.h"
#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "tests/testkit/cli_testkit.h"

namespace {

using testkit::BySerial;
using testkit::ReadFile;
using Result = testkit::CliResult;

class CliRollout : public testkit::CliFleetTest {
 protected:
  void When(std::function<bool()> check, std::function<void()> action) {
    watch_.When(std::move(check), std::move(action));
  }
  void RaiseWhen(int signal, std::function<bool()> check) {
    watch_.RaiseWhen(signal, std::move(check));
  }

  testkit::LoopWatch watch_;
};

// The state a controller shows, as the printed controller_state words it.
std::string SimState(const sim::EmulatedController* c) {
  if (!c->inBootLoader()) return "running";
  return c->appValid() ? "boot-loader-app-intact" : "boot-loader-app-erased";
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
  auto results = BySerial(first.Json());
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
  auto resumed = BySerial(second.Json());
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
                                             Add(5, "VNT-C400", "V2.00", "")};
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
  const nlohmann::json p = plan.Json();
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
  auto done = BySerial(run.Json());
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
  // The blank line leaves the HEX records as they were, so the image still loads in the second run
  // although the file's bytes no longer fit the manifest.
  std::ofstream(file_, std::ios::app) << "\n";
  Result r = Run({"upgrade", file_, "100001"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("does not match its manifest"), std::string::npos) << r.err;
  // Not even discovery may have gone out, so the manifest is checked before the network is used.
  EXPECT_EQ(e->discoveryRequests(), 0);
  EXPECT_TRUE(e->messages().empty());

  // The same run without the manifest goes as it always did.
  Result plain = Run({"upgrade", file_, "100001", "--no-manifest"});
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("100001  success"), std::string::npos) << plain.out;
}

}  // namespace

namespace {

// Every upgrade path, every signal that asks it to end, every phase the
// first controller may be in: the run ends at its safe point, prints each
// controller's state as the simulator has it, keeps the state file and
// the audit trail, says how to go on, and exits 128 + the signal.
enum class Path { kNamed, kManifestBeside, kStateFile, kAll };
enum class Phase { kBeforeErase, kInTheLoad, kPastTheChecksum };
struct SignalCase {
  Path path;
  int signal;
  Phase phase;
};

std::string CaseName(const ::testing::TestParamInfo<SignalCase>& info) {
  const char* paths[] = {"Named", "ManifestBeside", "StateFile", "All"};
  const char* phases[] = {"BeforeErase", "InTheLoad", "PastTheChecksum"};
  return std::string(paths[static_cast<int>(info.param.path)]) + "_" +
         sigabbrev_np(info.param.signal) + "_" + phases[static_cast<int>(info.param.phase)];
}

class CliSignal : public CliRollout, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CliSignal, EndsAtTheSafePointAndTellsTheTruth) {
  const SignalCase& k = GetParam();
  UseImage(400);
  sim::EmulatedController* first = Add(1);
  sim::EmulatedController* second = Add(2);
  first->faults.replyDelayMs = 40;  // a load that lasts on the virtual clock
  second->faults.replyDelayMs = 40;
  const bool manifest = k.path == Path::kManifestBeside || k.path == Path::kAll;
  const bool oneAtATime = k.path == Path::kStateFile || k.path == Path::kAll;
  if (manifest) WriteManifest();
  const std::string state = dir_ + "/state.json";
  std::vector<std::string> args = {"--json", "upgrade", file_};
  if (k.path == Path::kAll)
    args.push_back("--all");
  else
    args.insert(args.end(), {"100001", "100002"});
  if (k.path == Path::kStateFile) args.push_back("--no-manifest");
  if (oneAtATime) args.insert(args.end(), {"--max-parallel", "1", "--state", state});

  switch (k.phase) {
    case Phase::kBeforeErase:
      first->faults.ignoreVersionRequest = true;
      RaiseWhen(k.signal, [&] { return first->CountMessages("VR") > 0; });
      break;
    case Phase::kInTheLoad:
      RaiseWhen(k.signal, [&] { return first->dataBatches() > 2; });
      break;
    case Phase::kPastTheChecksum:
      RaiseWhen(k.signal, [&] { return first->CountMessages("DK0") > 0; });
      break;
  }
  Result r = Run(args);
  ASSERT_TRUE(watch_.raised());
  EXPECT_EQ(r.code, 128 + k.signal) << r.out << r.err;
  EXPECT_NE(r.err.find("ending each upgrade at its next safe point"), std::string::npos) << r.err;
  const std::string next = oneAtATime ? "brixmond-cli upgrade --resume " + state
                                      : std::string("run the same command again");
  EXPECT_NE(r.err.find(next), std::string::npos) << r.err;

  auto results = BySerial(r.Json());
  ASSERT_EQ(results.size(), 2u) << r.out;
  // What it printed is where the controller is.
  for (const auto* c : {first, second})
    EXPECT_EQ(results[c->serialNumber()]["controller_state"], SimState(c)) << c->serialNumber();
  const std::string firstResult = results["100001"]["result"];
  if (k.phase == Phase::kPastTheChecksum) {
    EXPECT_EQ(firstResult, "success");
    EXPECT_FALSE(first->inBootLoader());
    EXPECT_EQ(first->version(), "V2.10");
  } else {
    EXPECT_EQ(firstResult, "failed");
  }
  // Before the erase it is given back its application.
  if (k.phase == Phase::kBeforeErase) {
    EXPECT_FALSE(first->inBootLoader());
  }
  if (k.phase == Phase::kInTheLoad) {
    EXPECT_EQ(results["100001"]["reason"], "the upgrade was interrupted") << r.out;
    EXPECT_TRUE(first->inBootLoader());
    EXPECT_LT(first->dataBatches(), 10u) << "the batch in flight ends the load";
  }
  // One at a time: the second never got its boot request.
  if (oneAtATime) {
    EXPECT_EQ(results["100002"]["result"], "not-started");
    EXPECT_EQ(BootRequests(second), 0);
  } else {
    EXPECT_EQ(BootRequests(second), 1);
  }

  if (oneAtATime) {
    RolloutState s;
    std::string error;
    ASSERT_TRUE(ReadRolloutState(state, s, error)) << error;
    ASSERT_EQ(s.controllers.size(), 2u);
    for (const auto& e : s.controllers)
      EXPECT_EQ(e.result, results[e.serial]["result"]) << e.serial;
    EXPECT_EQ(RolloutStateLeft(s).size(), firstResult == "success" ? 1u : 2u);
  }
  // One audit line per controller that got a boot request.
  const size_t sent = BootRequests(first) + BootRequests(second);
  EXPECT_EQ(AuditLines().size(), sent);
}

std::vector<SignalCase> SignalCases() {
  std::vector<SignalCase> cases;
  for (Path path : {Path::kNamed, Path::kManifestBeside, Path::kStateFile, Path::kAll})
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
      for (Phase phase : {Phase::kBeforeErase, Phase::kInTheLoad, Phase::kPastTheChecksum})
        cases.push_back({path, signal, phase});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, CliSignal, ::testing::ValuesIn(SignalCases()), CaseName);

}  // namespace

namespace {

// A re-run of the command a signal cut short brings back every controller
// it left in its boot loader, without --force; the fleet memory knows
// their models, so a selection by model finds them too.
TEST_F(CliRollout, ReRunAfterAnInterruptRepairsEveryStrandedController) {
  UseImage(400);
  std::vector<sim::EmulatedController*> c = {Add(1), Add(2), Add(3)};
  for (auto* e : c) e->faults.replyDelayMs = 40;
  WriteManifest();
  RaiseWhen(SIGINT, [&] { return c[0]->dataBatches() > 2; });
  Result first = Run({"upgrade", file_, "--all"});
  ASSERT_EQ(first.code, 128 + SIGINT) << first.out << first.err;
  for (auto* e : c) {
    ASSERT_TRUE(e->inBootLoader()) << e->serialNumber();
    EXPECT_NE(first.err.find(e->serialNumber() + ": the controller is in its boot loader"),
              std::string::npos)
        << first.err;
  }
  // Listed from their boot loaders now, with their old detail.
  Result dry = Run({"--json", "upgrade", file_, "--model", "VNT-C4*", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  auto planned = BySerial(dry.Json()["controllers"]);
  for (auto* e : c) {
    EXPECT_EQ(planned[e->serialNumber()]["action"], "upgrade") << dry.out;
    EXPECT_EQ(planned[e->serialNumber()]["model"], "VNT-C400");
  }
  for (auto* e : c) e->faults = sim::Faults{};
  Result again = Run({"--json", "upgrade", file_, "--model", "VNT-C4*"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  auto results = BySerial(again.Json());
  for (auto* e : c) {
    EXPECT_EQ(results[e->serialNumber()]["result"], "success") << again.out;
    EXPECT_FALSE(e->inBootLoader());
    EXPECT_EQ(e->version(), "V2.10");
  }
}

// One never seen running: its boot loader's identification is not its
// model, so neither --model nor a manifest's boot-loader pattern picks it;
// named, it is upgraded.
TEST_F(CliRollout, ControllerInItsBootLoaderIsNeverTakenForItsModel) {
  sim::EmulatedController* running = Add(1);
  sim::EmulatedController* stranded = Add(2);
  stranded->EnterBootLoader();
  WriteManifest();  // VNT-C*
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{"--model", "VNT-C4*"}, std::vector<std::string>{"--all"}}) {
    std::vector<std::string> args = {"--json", "upgrade", file_, "--dry-run"};
    args.insert(args.end(), selection.begin(), selection.end());
    Result dry = Run(args);
    ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
    auto planned = BySerial(dry.Json()["controllers"]);
    EXPECT_EQ(planned["100001"]["action"], "upgrade");
    EXPECT_EQ(planned["100002"]["action"], "skip") << dry.out;
    EXPECT_EQ(planned["100002"]["reason"], kModelUnknownReason);
    EXPECT_EQ(planned["100002"]["model"], "");
    EXPECT_EQ(planned["100002"]["version"], "") << "never 'already runs'";
  }
  Result all = Run({"--json", "upgrade", file_, "--all"});
  EXPECT_EQ(all.code, 0) << all.out << all.err;
  auto results = BySerial(all.Json());
  EXPECT_EQ(results["100002"]["result"], "skipped");
  EXPECT_EQ(results["100002"]["controller_state"], "boot-loader-app-erased");
  EXPECT_EQ(results["100002"]["boot_loader"], "BOOT_ZEL V003");
  EXPECT_EQ(BootRequests(stranded), 0);
  EXPECT_EQ(running->version(), "V2.10");

  // Named, it is upgraded, even though its old detail is the version.
  Result named = Run({"--json", "upgrade", file_, "100002"});
  EXPECT_EQ(named.code, 0) << named.out << named.err;
  EXPECT_FALSE(stranded->inBootLoader());
  EXPECT_EQ(stranded->version(), "V2.10");
}

// A firmware file for another model: the boot-loader controller whose
// application the memory knows is judged by that application's model.
TEST_F(CliRollout, BootLoaderPatternDoesNotMakeAnotherModelFit) {
  Add(1, "VNT-C400");
  Result first = Run({"upgrade", file_, "--model", "VNT-*", "--no-manifest", "--dry-run"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  sim_.FindBySerial("100001")->EnterBootLoader();
  Result check = Run({"check-firmware", file_, "--write-manifest", "--version", "V2.10", "--model",
                      "VNT-C2*", "--boot-loader-pattern", "BOOT_ZEL*"});
  ASSERT_EQ(check.code, 0) << check.out << check.err;
  Result dry = Run({"--json", "upgrade", file_, "--all", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  auto planned = BySerial(dry.Json()["controllers"]);
  EXPECT_EQ(planned["100001"]["action"], "skip") << dry.out;
  EXPECT_EQ(planned["100001"]["model"], "VNT-C400");
  EXPECT_NE(planned["100001"]["reason"].get<std::string>().find("model VNT-C400 does not fit"),
            std::string::npos)
      << dry.out;
}

// A plain discover notes what runs: a controller stranded before this host
// ever upgraded it is still judged by its application's model. A memory
// that cannot be read is left as it is, and the listing still stands.
TEST_F(CliRollout, DiscoverRemembersTheModelOfAControllerStrandedLater) {
  Add(1);
  sim::EmulatedController* later = Add(2, "VNT-C400", "V2.01");
  WriteManifest();  // VNT-C*, boot loaders BOOT_*
  Result listed = Run({"discover"});
  ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_EQ(listed.err, "");
  const nlohmann::json memory = testkit::ParseJson(ReadFile(dir_ + "/fleet.json"));
  EXPECT_EQ(memory["controllers"]["100002"]["model"], "VNT-C400") << memory.dump();
  EXPECT_EQ(memory["controllers"]["100002"]["version"], "V2.01") << memory.dump();

  later->EnterBootLoader();
  Result dry = Run({"--json", "upgrade", file_, "--dry-run", "--model", "VNT-C4*"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  auto planned = BySerial(dry.Json()["controllers"]);
  EXPECT_EQ(planned["100002"]["action"], "upgrade") << dry.out;
  EXPECT_EQ(planned["100002"]["model"], "VNT-C400");
  EXPECT_EQ(planned["100002"]["version"], "") << "never 'already runs'";

  // Listed again from its boot loader: what it ran is kept.
  ASSERT_EQ(Run({"discover"}).code, 0);
  EXPECT_EQ(testkit::ParseJson(ReadFile(dir_ + "/fleet.json"))["controllers"]["100002"]["model"],
            "VNT-C400");

  { std::ofstream(dir_ + "/fleet.json", std::ios::trunc) << "not json"; }
  Result unreadable = Run({"discover"});
  EXPECT_EQ(unreadable.code, 0) << unreadable.err;
  EXPECT_NE(unreadable.err.find("brixmond-cli: warning: fleet memory "), std::string::npos)
      << unreadable.err;
  EXPECT_NE(unreadable.out.find("100001"), std::string::npos) << unreadable.out;
  EXPECT_EQ(ReadFile(dir_ + "/fleet.json"), "not json");
}

// A verified upgrade is remembered at once, with the version the look-up
// after it found: a file older than that is a downgrade before any listing.
TEST_F(CliRollout, VerifiedUpgradeIsRememberedAtOnce) {
  Add(1, "VNT-C400", "V2.01");
  WriteManifest();  // V2.10
  Result up = Run({"upgrade", file_, "100001"});
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  const nlohmann::json c =
      testkit::ParseJson(ReadFile(dir_ + "/fleet.json"))["controllers"]["100001"];
  EXPECT_EQ(c["outcome"], "success") << c.dump();
  EXPECT_EQ(c["model"], "VNT-C400") << c.dump();
  EXPECT_EQ(c["version"], "V2.10") << c.dump();
  EXPECT_EQ(c["highest_version"], "V2.10") << c.dump();
}

// A small file system of the test's own, in a mount namespace of its own.
class CliFullDisk : public CliRollout {
 protected:
  void SetUp() override {
    CliRollout::SetUp();
    disk_ = dir_ + "/disk";
    ASSERT_EQ(mkdir(disk_.c_str(), 0700), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  void TearDown() override {
    umount2(disk_.c_str(), MNT_DETACH);
    CliRollout::TearDown();
  }
  // Fills the disk to the last byte.
  void Fill() {
    std::ofstream out(disk_ + "/filler", std::ios::app);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
    std::ofstream more(disk_ + "/filler2", std::ios::app);
    while (more.put('x') && more.flush()) {
    }
  }
  std::string disk_;
};

TEST_F(CliFullDisk, RecordsThatCannotBeWrittenStopTheRun) {
  sim::EmulatedController* e = Add(1);
  Fill();
  // The state file's first write: nothing is sent.
  Result state = Run({"upgrade", file_, "100001", "--state", disk_ + "/st.json"});
  EXPECT_EQ(state.code, 1) << state.err;
  EXPECT_NE(state.err.find("nothing was sent"), std::string::npos) << state.err;
  EXPECT_NE(state.err.find("No space left on device"), std::string::npos) << state.err;
  // The audit log's, on either path.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"upgrade", file_, "100001"},
        std::vector<std::string>{"upgrade", file_, "100001", "--max-parallel", "1"}}) {
    std::vector<std::string> all = {"--audit-log", disk_ + "/audit.jsonl"};
    all.insert(all.end(), args.begin(), args.end());
    Result audit = Run(all);
    EXPECT_EQ(audit.code, 1) << audit.err;
    EXPECT_NE(audit.err.find("nothing was sent"), std::string::npos) << audit.err;
  }
  EXPECT_EQ(BootRequests(e), 0);
}

TEST_F(CliFullDisk, DiskFullInTheRunSendsNoFurtherBootRequest) {
  UseImage(400);
  std::vector<sim::EmulatedController*> c = {Add(1), Add(2), Add(3)};
  c[0]->faults.replyDelayMs = 40;
  const std::string state = disk_ + "/st.json";
  When([&] { return c[0]->dataBatches() > 2; }, [this] { Fill(); });
  Result r = Run({"--json", "upgrade", file_, "100001", "100002", "100003", "--no-manifest",
                  "--max-parallel", "1", "--state", state});
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("a record of the run could not be written"), std::string::npos) << r.err;
  auto results = BySerial(r.Json());
  EXPECT_EQ(results["100001"]["result"], "success") << "the running one finishes";
  EXPECT_FALSE(c[0]->inBootLoader());
  for (int n : {1, 2}) {
    EXPECT_EQ(BootRequests(c[n]), 0) << n;
    EXPECT_EQ(results[c[n]->serialNumber()]["result"], "not-started");
  }
  EXPECT_EQ(AuditLines().size(), 1u);
}

}  // namespace

namespace {

// A named controller the run leaves alone (another model, a refused
// request) fails the run and says so; one not named, or one that already
// runs the version, does not.
TEST_F(CliRollout, NamedControllerNotUpgradedFailsTheRun) {
  Add(1, "VNT-C400");
  Add(2, "VNT-C200");
  Add(3, "VNT-C400", "V2.10");
  Result check = Run(
      {"check-firmware", file_, "--write-manifest", "--version", "V2.10", "--model", "VNT-C4*"});
  ASSERT_EQ(check.code, 0) << check.out << check.err;
  const std::string cut = dir_ + "/cut.hex";
  std::ofstream(cut) << ":10000000010203000405060007080900AABBCC0092\n";
  const std::string inventory = dir_ + "/list.csv";
  std::ofstream(inventory) << "serial,model\n100002,VNT-C200\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;  // on stderr; "" for none of the named-but-not-upgraded line
  };
  const Case cases[] = {
      {{"upgrade", file_, "100002", "--dry-run"}, 1, "named but would not be upgraded: 100002"},
      {{"upgrade", file_, "100002"}, 1, "named but not upgraded: 100002"},
      {{"upgrade", file_, "--inventory", inventory}, 1, "named but not upgraded: 100002"},
      {{"upgrade", cut, "100001", "--no-manifest", "--max-parallel", "1"},
       1,
       "100001: firmware file: the last record is not the end-of-file record"},
      {{"upgrade", file_, "100003"}, 0, ""},  // already runs V2.10
      {{"upgrade", file_, "--all"}, 0, ""},
  };
  for (const Case& k : cases) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = k.args;
      if (json) args.insert(args.begin(), "--json");
      SCOPED_TRACE(args.back() + (json ? " json" : ""));
      Result r = Run(args);
      EXPECT_EQ(r.code, k.code) << r.out << r.err;
      // JSON carries a controller's reason in its result, not on stderr.
      const bool named = std::string(k.err).rfind("named", 0) == 0;
      if (*k.err && (named || !json))
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
      else if (*k.err)
        EXPECT_EQ(testkit::StringOf(BySerial(r.Json())["100001"], "reason")
                      .rfind("firmware file: the last record is not the end-of-file record", 0),
                  0u)
            << r.out;
      else
        EXPECT_EQ(r.err.find("named but"), std::string::npos) << r.err;
      if (!json || args.back() == "--dry-run") continue;
      auto results = BySerial(r.Json());
      if (results.count("100002")) {
        EXPECT_EQ(results["100002"]["result"], "skipped");
        EXPECT_NE(
            results["100002"]["reason"].get<std::string>().find("model VNT-C200 does not fit"),
            std::string::npos);
      }
    }
  }
  EXPECT_EQ(BootRequests(sim_.FindBySerial("100002")), 0);
}

// Every absent named controller at once (exit 3); the dry run still plans
// the ones that answered.
TEST_F(CliRollout, MissingControllersAreNamedTogether) {
  Add(1);
  const std::string inventory = dir_ + "/list.csv";
  std::ofstream(inventory) << "serial\n100001\n100008\n100009\n";
  const char* both = "no controllers with serials 100008, 100009 answered within 1000 ms";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"upgrade", file_, "100001", "100008", "100009"},
        std::vector<std::string>{"upgrade", file_, "--inventory", inventory},
        std::vector<std::string>{"upgrade", file_, "--inventory", inventory, "--max-parallel",
                                 "1"}}) {
    SCOPED_TRACE(args.back());
    Result r = Run(args);
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find(both), std::string::npos) << r.err;
  }
  Result dry = Run({"--json", "upgrade", file_, "--inventory", inventory, "--dry-run"});
  EXPECT_EQ(dry.code, 3) << dry.out << dry.err;
  EXPECT_NE(dry.err.find(both), std::string::npos) << dry.err;
  auto planned = BySerial(dry.Json()["controllers"]);
  EXPECT_EQ(planned.size(), 1u) << dry.out;
  EXPECT_EQ(planned["100001"]["action"], "upgrade") << dry.out;
  EXPECT_EQ(planned["100001"]["named"], true) << dry.out;
  Result one = Run({"upgrade", file_, "100001", "100009"});
  EXPECT_EQ(one.code, 3);
  EXPECT_NE(one.err.find("no controller with serial 100009 answered"), std::string::npos)
      << one.err;
  EXPECT_EQ(BootRequests(sim_.FindBySerial("100001")), 0);
}

}  // namespace

namespace {

// On both paths the table and the "sent" line count data bytes (JSON's
// `bytes` stays the text read), and a load that stopped shows its checksum
// as the part sent's.
TEST_F(CliRollout, NumbersSayWhatTheyCount) {
  UseImage(400);
  sim::EmulatedController* c = Add(1);
  for (const std::vector<std::string>& path :
       {std::vector<std::string>{"upgrade", file_, "100001", "--no-manifest"},
        std::vector<std::string>{"upgrade", file_, "100001", "--no-manifest", "--max-parallel",
                                 "1"}}) {
    for (bool fail : {true, false}) {
      for (bool json : {false, true}) {
        SCOPED_TRACE(path.back() + (fail ? " failing" : " good") + (json ? " json" : ""));
        c->faults = {};
        if (fail) {
          // Slow enough for the watch to stop it in its load.
          c->faults.replyDelayMs = 40;
          const uint64_t batches = c->dataBatches();
          When([&, batches] { return c->dataBatches() > batches + 2; },
               [&] { c->faults.silentDataPhase = true; });
        }
        std::vector<std::string> args = path;
        if (json) args.insert(args.begin(), "--json");
        Result r = Run(args);
        watch_.Cancel();
        EXPECT_EQ(r.code, fail ? 1 : 0) << r.out << r.err;
        if (json) {
          auto results = BySerial(r.Json());
          const nlohmann::json& o = results["100001"];
          const uint64_t sent = o["data_bytes_sent"], total = o["file_data_bytes"];
          EXPECT_EQ(total, 400u * 16u) << r.out;
          EXPECT_EQ(o["checksum_partial"], fail) << r.out;
          if (fail) {
            EXPECT_GT(sent, 0u);
            EXPECT_LT(sent, total);
          } else {
            EXPECT_EQ(sent, total);
            EXPECT_GT(o["bytes"].get<uint64_t>(), total) << "the text read, as it always was";
          }
          continue;
        }
        EXPECT_NE(r.out.find("DATA BYTES"), std::string::npos) << r.out;
        if (fail) {
          EXPECT_NE(r.out.find(" (partial)"), std::string::npos) << r.out;
          EXPECT_NE(r.out.find(" data bytes; checksum of the part sent "), std::string::npos)
              << r.out;
        } else {
          EXPECT_NE(r.out.find("success  6400 "), std::string::npos) << r.out;
          EXPECT_NE(r.out.find("100001: sent 6400 of 6400 data bytes\n"), std::string::npos)
              << r.out;
          EXPECT_EQ(r.out.find("partial"), std::string::npos) << r.out;
        }
      }
    }
  }
}

}  // namespace

namespace {

// Writes straight to a descriptor, as std::cerr does.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const ssize_t w = write(fd_, s, static_cast<size_t>(n));
    return w < 0 ? 0 : w;
  }

 private:
  int fd_;
};

// "upgrade ... 2>&1 | tee log", then Ctrl-C: the reader ends with the
// signal, and the run must still end at its safe point, not on the next
// line it writes.
TEST_F(CliRollout, SignalWithTheOutputsReaderGoneStillEndsAtTheSafePoint) {
  UseImage(400);
  sim::EmulatedController* first = Add(1);
  sim::EmulatedController* second = Add(2);
  first->faults.replyDelayMs = 40;
  const std::string state = dir_ + "/state.json";
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  RaiseWhen(SIGINT, [&] {
    if (first->dataBatches() <= 2) return false;
    close(pipeFds[0]);  // the reader goes with the signal
    return true;
  });
  // As a shell starts it.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  FdBuf buf(pipeFds[1]);
  std::ostream err(&buf);
  std::ostringstream out;
  const int code = cli::RunCli(
      {"--local-address", "127.0.0.1", "--no-serial", "--discovery-wait", "1000", "--fleet-memory",
       dir_ + "/fleet.json", "--audit-log", Audit(), "--json", "upgrade", file_, "100001", "100002",
       "--no-manifest", "--max-parallel", "1", "--state", state},
      out, err, cli::Terminal{});
  sigaction(SIGPIPE, &old, nullptr);
  close(pipeFds[1]);
  ASSERT_TRUE(watch_.raised());
  EXPECT_EQ(code, 128 + SIGINT) << out.str();
  auto results = BySerial(nlohmann::json::parse(out.str()));
  EXPECT_EQ(results["100001"]["result"], "failed") << out.str();
  EXPECT_EQ(results["100001"]["controller_state"], SimState(first));
  EXPECT_EQ(results["100002"]["result"], "not-started");
  EXPECT_EQ(BootRequests(second), 0);
  RolloutState s;
  std::string error;
  ASSERT_TRUE(ReadRolloutState(state, s, error)) << error;
  for (const auto& e : s.controllers) EXPECT_EQ(e.result, results[e.serial]["result"]) << e.serial;
  EXPECT_EQ(AuditLines().size(), 1u);
}

}  // namespace

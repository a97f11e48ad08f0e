// SPDX-License-Identifier: Apache-2.0
// The rollout's plan: selection, skip and refusal rules, waves and the
// failure limits, with the manifest, inventory and state files they read.
#include "fleet/rollout_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "controller/firmware_manifest.h"
#include "fleet/rollout_state.h"
#include "support/audit_log.h"
#include "support/sha256.h"
#include "tests/testkit/testkit.h"

namespace {

// Builds a found controller whose type is "ethernet" and whose conflict text stays at its default.
// A test that needs a conflict sets it afterwards. The warnings default to none, so a plain target
// is judged by model and version alone.
RolloutTarget Target(const std::string& serial, const std::string& model,
                     const std::string& version, std::vector<std::string> warnings = {}) {
  RolloutTarget t;
  t.serial = serial;
  t.model = model;
  t.version = version;
  t.type = "ethernet";
  t.warnings = std::move(warnings);
  return t;
}

FirmwareManifest Manifest() {
  FirmwareManifest m;
  m.version = "V2.10";
  m.models = {"VX-2*", "VX-3??"};
  m.bootLoaders = {"BOOT_ZEL*"};
  m.sha256 = std::string(64, 'a');
  m.checksum = 1234;
  return m;
}

// Discovery order on purpose not the serial order.
const std::vector<RolloutTarget> kFound = {
    Target("100005", "VX-200", "V2.00"),
    Target("100001", "VX-250", "V2.10"),
    Target("100003", "VX-300", "V2.00"),
    Target("100002", "VX-3000", "V2.00"),
    Target("100004", "BOOT_ZEL V003", "V2.00"),
    Target("100006", "VX-201", "V2.00", {"duplicate-serial"}),
    Target("100007", "VX-202", "", {"duplicate-ip"}),
};

// Joins serial and action in plan order, so one string comparison checks the order, the choice and
// the action together. A plan without controllers gives an empty string.
std::string Actions(const RolloutPlan& plan) {
  std::string text;
  for (const auto& c : plan.controllers)
    text += (text.empty() ? "" : " ") + c.target.serial + ":" + RolloutActionName(c.action);
  return text;
}

// Named serials come first, in the order given. Those picked by the all flag or by a model pattern
// follow in serial order, whatever the discovery order was.
TEST(RolloutPlan, SelectionAndSkipRules) {
  const FirmwareManifest m = Manifest();
  struct Case {
    const char* name;
    RolloutSelection selection;
    bool manifest, force;
    const char* actions;
  };
  // The selection's braces hold the named serials, the all flag and the model patterns. Patterns
  // limit only what is added to the named ones: with 100004 named, all set and "VX-3*", just
  // 100002 and 100003 join it, and 100004 stays although its model does not match. The
  // duplicate-ip warning on 100007 does not stop its upgrade, while duplicate-serial on 100006
  // refuses it.
  const Case cases[] = {
      {"named keep their order",
       {{"100003", "100005"}, false, {}},
       true,
       false,
       "100003:upgrade 100005:upgrade"},
      {"all, by serial after the named",
       {{"100007"}, true, {}},
       true,
       false,
       "100007:upgrade 100001:skip 100002:skip 100003:upgrade 100004:upgrade 100005:upgrade "
       "100006:refuse"},
      {"model pattern",
       {{}, false, {"VX-2??"}},
       true,
       false,
       "100001:skip 100005:upgrade 100006:refuse 100007:upgrade"},
      {"two patterns, a serial named as well",
       {{"100005"}, false, {"VX-3*", "VX-20?"}},
       true,
       false,
       "100005:upgrade 100002:skip 100003:upgrade 100006:refuse 100007:upgrade"},
      {"force upgrades the current one", {{"100001"}, false, {}}, true, true, "100001:upgrade"},
      {"without a manifest nothing is skipped",
       {{"100001", "100002"}, false, {}},
       false,
       false,
       "100001:upgrade 100002:upgrade"},
      {"a conflict is refused without a manifest too",
       {{"100006"}, false, {}},
       false,
       false,
       "100006:refuse"},
      {"a serial named twice counts once",
       {{"100003", "100003"}, true, {}},
       true,
       false,
       "100003:upgrade 100001:skip 100002:skip 100004:upgrade 100005:upgrade 100006:refuse "
       "100007:upgrade"},
      {"a model narrows all",
       {{"100004"}, true, {"VX-3*"}},
       true,
       false,
       "100004:upgrade 100002:skip 100003:upgrade"},
      {"no controller of that model", {{}, true, {"VZ-*"}}, true, false, ""},
  };
  for (const auto& c : cases) {
    RolloutPolicy policy;
    policy.force = c.force;
    // A null manifest leaves neither a version nor a model to compare with, so 100001 and 100002,
    // both skipped under the manifest, are upgraded. The refusal of 100006 does not depend on it.
    RolloutPlan plan = MakeRolloutPlan(kFound, c.selection, c.manifest ? &m : nullptr, policy);
    EXPECT_EQ(Actions(plan), c.actions) << c.name;
  }

  RolloutPlan plan = MakeRolloutPlan(kFound, {{}, true, {}}, &m, {});
  // Keyed by serial so that the reasons can be checked without relying on the plan's order.
  std::map<std::string, std::string> reasons;
  for (const auto& c : plan.controllers) reasons[c.target.serial] = c.reason;
  EXPECT_EQ(reasons["100001"], "already runs V2.10");
  // The reason lists the model patterns, then the boot-loader patterns after a semicolon, so an
  // operator can see why VX-3000 was passed over.
  EXPECT_EQ(reasons["100002"],
            "model VX-3000 does not fit the firmware (VX-2*, VX-3??; BOOT_ZEL*)");
  EXPECT_EQ(reasons["100004"], "");  // in its boot loader: the boot-loader patterns fit
  EXPECT_NE(reasons["100006"].find("two controllers answer with this serial number"),
            std::string::npos);

  // What the network itself would refuse is refused in the plan already.
  RolloutTarget conflicted = Target("100009", "VX-203", "V2.00", {"source-mismatch"});
  // Model and version would both allow an upgrade here: VX-203 fits "VX-2*" and V2.00 is not the
  // manifest's V2.10. The conflict text must come back unchanged as the reason for the refusal.
  conflicted.conflict = "controller 100009 answered from A but claims the address B";
  plan = MakeRolloutPlan({conflicted}, {{"100009"}, false, {}}, &m, {});
  EXPECT_EQ(plan.controllers.at(0).action, RolloutAction::kRefuse);
  EXPECT_EQ(plan.controllers.at(0).reason, conflicted.conflict);

  // Returns the named serials that were not found, in the order named and each once: 100001 was
  // found, and 424242 is reported once although it is named twice.
  EXPECT_EQ(MissingTargets(kFound, {{"100001", "424242", "100009", "424242"}, false, {}}),
            (std::vector<std::string>{"424242", "100009"}));
}

// Only controllers to be upgraded fill the waves. The canary wave comes first and the rest is cut
// into groups of at most maxParallel.
TEST(RolloutPlan, WavesCanaryFirstThenGroups) {
  std::vector<RolloutTarget> found;
  for (int i = 1; i <= 7; ++i) found.push_back(Target("10000" + std::to_string(i), "VX-200", ""));
  found.push_back(Target("100008", "VX-200", "V2.10"));  // skipped
  struct Case {
    int32_t canary, maxParallel;
    std::vector<std::vector<std::string>> waves;
  };
  // Zero means no canary wave, or no limit on the group size. With canary 2 and maxParallel 3,
  // seven controllers go as 2, then 3, then the remaining 2. A canary of 9 exceeds the seven, so
  // all of them form one wave, which maxParallel does not split.
  const std::vector<Case> cases = {
      {0, 0, {{"100001", "100002", "100003", "100004", "100005", "100006", "100007"}}},
      {2, 0, {{"100001", "100002"}, {"100003", "100004", "100005", "100006", "100007"}}},
      {2, 3, {{"100001", "100002"}, {"100003", "100004", "100005"}, {"100006", "100007"}}},
      {0, 3, {{"100001", "100002", "100003"}, {"100004", "100005", "100006"}, {"100007"}}},
      {9, 3, {{"100001", "100002", "100003", "100004", "100005", "100006", "100007"}}},
  };
  const FirmwareManifest m = Manifest();
  for (const auto& c : cases) {
    RolloutPolicy policy;
    policy.canary = c.canary;
    policy.maxParallel = c.maxParallel;
    RolloutPlan plan = MakeRolloutPlan(found, {{}, true, {}}, &m, policy);
    EXPECT_EQ(plan.waves, c.waves) << c.canary << " " << c.maxParallel;
    // The skipped 100008 has the highest serial and so stands last in the plan. It stays listed
    // with wave -1, which marks a controller that belongs to no wave.
    EXPECT_EQ(plan.controllers.back().wave, -1);
    EXPECT_EQ(plan.controllers.front().wave, 0);
  }
}

TEST(RolloutPlan, FailureLimits) {
  struct Case {
    int32_t maxFailures;
    double percent;
    size_t failed, finished;
    bool crossed;
  };
  // A negative limit is off, and a limit is crossed only when exceeded, not when reached. With 5
  // percent, 1 of 20 is exactly 5 and passes, while 1 of 19 is about 5.3 and crosses. Zero
  // tolerates no failure, 100 can never be exceeded, and 0 of 0 finished must not count as
  // crossed.
  const Case cases[] = {
      {-1, -1, 50, 50, false},  {0, -1, 0, 10, false}, {0, -1, 1, 10, true},
      {2, -1, 2, 3, false},     {2, -1, 3, 3, true},   {-1, 5, 1, 20, false},
      {-1, 5, 1, 19, true},     {-1, 5, 2, 40, false}, {-1, 0, 1, 100, true},
      {-1, 100, 10, 10, false}, {-1, 5, 0, 0, false},
  };
  for (const auto& c : cases) {
    RolloutPolicy policy;
    policy.maxFailures = c.maxFailures;
    policy.maxFailurePercent = c.percent;
    RolloutHalt halt;
    EXPECT_EQ(FailureLimitCrossed(policy, c.failed, c.finished, halt), c.crossed)
        << c.maxFailures << " " << c.percent << " " << c.failed << "/" << c.finished;
    // The halt starts fresh for each case and must keep kNone unless a limit was crossed, so
    // callers can rely on either the return value or the reason.
    EXPECT_EQ(halt.why == RolloutHalt::Why::kNone, !c.crossed);
    if (c.crossed) {
      EXPECT_EQ(halt.failed, c.failed);
      EXPECT_EQ(halt.finished, c.finished);
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test has its own TempFiles. Write
// returns a path, which lets a test pass its text straight to a reader.
class Files : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) { return temp_.Write(text); }
  testkit::TempFiles temp_;
};

TEST_F(Files, InventoryFromDiscoverJsonOrCsv) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> serials;
  };
  // The CSV serial column is found by its header, in any position and in either case; the word
  // "serial" in a data row does not count. Quoted commas, doubled quotes, mixed line endings and
  // blank lines must not shift or add rows. An empty list is valid, but a row or object without a
  // serial fails the whole inventory.
  const Case cases[] = {
      {"[{\"serial\": \"100001\", \"model\": \"VX\"},\n {\"serial\": \"100002\"}]\n",
       true,
       {"100001", "100002"}},
      {"[]", true, {}},
      {"serial,model,type,address,protocol,port,detail,device,warnings\r\n"
       "100001,VX,ethernet,127.0.0.11,UDP,,\"V2, beta\",,\n"
       "\n"
       "100002,\"VX \"\"2\"\"\",serial,,,COM3,,/dev/pts/3,duplicate-ip;outside-subnet\n",
       true,
       {"100001", "100002"}},
      {"model,SERIAL\nVX,100003\n", true, {"100003"}},
      {"model,type\nVX,serial\n", false, {}},
      {"serial,model\n,VX\n", false, {}},
      {"[{\"model\": \"VX\"}]", false, {}},
      {"[{\"serial\": ", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> serials;
    std::string error;
    EXPECT_EQ(ReadInventory(Write(c.text), serials, error), c.ok) << c.text;
    // The error text must be set exactly when reading fails, so a success leaves it empty.
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(serials, c.serials) << c.text;
    }
  }
  // CsvField has to protect the comma and the quotes inside the first value; otherwise the line
  // would parse into three fields instead of two.
  EXPECT_EQ(ParseCsvLine(CsvField("a,\"b\"") + "," + CsvField("c")),
            (std::vector<std::string>{"a,\"b\"", "c"}));
}

TEST_F(Files, ManifestWrittenReadAndChecked) {
  const FirmwareManifest m = Manifest();
  const std::string path = Write("");
  std::string error;
  ASSERT_TRUE(WriteManifest(path, m, error)) << error;
  FirmwareManifest back;
  ASSERT_TRUE(ReadManifest(path, back, error)) << error;
  // Comparing the written text checks every field ManifestText puts out without naming each one.
  EXPECT_EQ(ManifestText(back), ManifestText(m));
  std::string reason;
  EXPECT_TRUE(CheckManifestAgainst(back, m.sha256, 1234, reason));
  // Each of the two refusals changes one value only, so the reason has to name the check that
  // really failed.
  EXPECT_FALSE(CheckManifestAgainst(back, std::string(64, 'b'), 1234, reason));
  EXPECT_NE(reason.find("SHA-256"), std::string::npos);
  EXPECT_FALSE(CheckManifestAgainst(back, m.sha256, 1235, reason));
  EXPECT_NE(reason.find("checksum"), std::string::npos);

  // Carries its own JSON quotes so that it can be spliced into the texts below as a complete
  // value.
  const std::string sha = "\"" + std::string(64, 'a') + "\"";
  // Each refused object departs from the accepted one in a single point, so its message can only
  // come from that rule. A checksum of 0 is valid and -1 is not.
  const struct {
    std::string text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"{\"format\": 1, \"version\": \"V\", \"models\": [\"X*\"], \"sha256\": " + sha +
           ", \"checksum\": 0}",
       ""},
      {"{\"format\": 2, \"version\": \"V\", \"models\": [\"X*\"], \"sha256\": " + sha +
           ", \"checksum\": 0}",
       "\"format\" is not 1"},
      {"{\"format\": 1, \"models\": [\"X*\"], \"sha256\": " + sha + ", \"checksum\": 0}",
       "no \"version\""},
      {"{\"format\": 1, \"version\": \"V\", \"models\": [], \"sha256\": " + sha +
           ", \"checksum\": 0}",
       "\"models\" is empty"},
      {"{\"format\": 1, \"version\": \"V\", \"models\": [\"X*\"], \"sha256\": \"ABC\", "
       "\"checksum\": 0}",
       "\"sha256\" is not 64 lower-case hex digits"},
      {"{\"format\": 1, \"version\": \"V\", \"models\": [\"X*\"], \"sha256\": " + sha +
           ", \"checksum\": -1}",
       "\"checksum\" is not a whole number"},
      {"[1]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    FirmwareManifest parsed;
    std::string why;
    EXPECT_EQ(ParseManifest(c.text, parsed, why), std::string(c.error).empty()) << c.text;
    EXPECT_EQ(why, c.error);
  }
}

TEST_F(Files, StateFileRoundTripAndWhatIsLeft) {
  RolloutState s;
  s.file = "/fw/app.hex";
  s.sha256 = std::string(64, 'c');
  s.arguments = {"upgrade", "/fw/app.hex", "--canary", "2"};
  s.controllers = {{"1", "success", ""},
                   {"2", "failed", "the boot loader answered 'DEERR Erase Failed'"},
                   {"3", "skipped", "already runs V2.10"},
                   {"4", "not-started", "rollout halted: ..."},
                   {"5", "pending", ""}};
  const std::string path = Write("");
  std::string error;
  ASSERT_TRUE(WriteRolloutState(path, s, error)) << error;
  RolloutState back;
  ASSERT_TRUE(ReadRolloutState(path, back, error)) << error;
  EXPECT_EQ(RolloutStateText(back), RolloutStateText(s));
  // Everything except "success" and "skipped" is still to be done, so failed, not-started and
  // pending controllers are returned in their stored order.
  EXPECT_EQ(RolloutStateLeft(back), (std::vector<std::string>{"2", "4", "5"}));
  // A known format number alone is not enough; a state without its other fields is refused.
  EXPECT_FALSE(ReadRolloutState(Write("{\"format\": 1}"), back, error));
}

TEST_F(Files, DigestAndAuditLine) {
  EXPECT_EQ(Sha256OfText(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string digest, error;
  ASSERT_TRUE(Sha256OfFile(Write("abc"), digest, error));
  // This is the standard digest of the three bytes "abc", so it also requires Write to add no
  // newline.
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(Sha256OfFile("/nonexistent/fw.hex", digest, error));

  // The file already has a line, which must survive both Prepare and the two appends.
  const std::string path = Write("earlier line\n");
  AuditLog log(path, "brixmond-cli");
  ASSERT_TRUE(log.Prepare(error)) << error;
  AuditEntry e{"upgrade", "100001", "VX-200",      "127.0.0.11",
               "V2.00",   "V2.10",  "/fw/app.hex", std::string(64, 'a'),
               "success", ""};
  ASSERT_TRUE(log.Append(e, error)) << error;
  e.serial = "100002";
  e.model = "VX\xff";  // not UTF-8: the line stays JSON
  ASSERT_TRUE(log.Append(e, error)) << error;
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The earlier line plus one for each append: an entry must never spread over several lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  // The JSON is compact, with no space after a colon. The keys searched for below are spelled that
  // way and depend on it.
  EXPECT_EQ(lines[1].find("{\"time\": "), std::string::npos);
  for (const char* key : {"\"time\":", "\"user\":", "\"host\":", "\"tool\":\"brixmond-cli\"",
                          "\"tool_version\":", "\"action\":\"upgrade\"", "\"serial\":\"100001\"",
                          "\"version_before\":\"V2.00\"", "\"version_after\":\"V2.10\"",
                          "\"result\":\"success\"", "\"reason\":\"\""})
    EXPECT_NE(lines[1].find(key), std::string::npos) << key << " in " << lines[1];
  EXPECT_NE(lines[2].find("\"serial\":\"100002\""), std::string::npos);

  // An empty path turns the log off, and Append then still reports success, so callers need no
  // special case.
  AuditLog off("", "brixmond-cli");
  EXPECT_TRUE(off.Append(e, error));
  setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(AuditLog::DefaultPath(), "/state/brixmond/audit.jsonl");
  // A relative XDG_STATE_HOME is ignored, and the path falls back to .local/state under HOME.
  setenv("XDG_STATE_HOME", "relative", 1);
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(AuditLog::DefaultPath(), "/home/op/.local/state/brixmond/audit.jsonl");
}

}  // namespace

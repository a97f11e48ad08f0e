// SPDX-License-Identifier: Apache-2.0
// Signed manifests, downgrades and the checks a resume keeps, through the
// front end against the simulator. Keys and signatures are made by the
// minisign program in the test, as a release engineer would make them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/runner.h"
#include "controller/controller.h"
#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "tests/testkit/cli_testkit.h"

namespace {

using Result = testkit::CliResult;

// Fixture whose tests start with two new minisign key pairs, a and b, in the test folder. A key
// counts as trusted when a test passes its .pub file with --trusted-key, or copies it into
// config/brixmond/trusted-keys or system-keys under dir_. Signing with b while trusting a gives a
// valid signature by the wrong key.
class CliSigned : public testkit::CliFleetTest {
 protected:
  void SetUp() override {
    CliFleetTest::SetUp();
    // Neither the machine's keys nor the user's reach the test.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("BRIXMOND_SYSTEM_TRUSTED_KEYS", (dir_ + "/system-keys").c_str(), 1);
    // -W leaves the secret keys without a password. Sh gives its commands no input, so a password
    // prompt here, or at a later minisign -S, could not be answered.
    Sh("minisign -G -W -p a.pub -s a.key && minisign -G -W -p b.pub -s b.key");
    keyA_ = KeyId("a.pub");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a variable left set would point later tests
    // of this binary at this test's folder.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("BRIXMOND_SYSTEM_TRUSTED_KEYS");
    CliFleetTest::TearDown();
  }

  // Runs a shell command line in the test folder. The parentheses make the redirections cover a
  // whole chain of && steps, and stderr stays visible for a failing step. A failed ASSERT returns
  // from this helper only; the calling test is marked failed but goes on.
  void Sh(const std::string& command) {
    const std::string line = "cd '" + dir_ + "' && (" + command + ") </dev/null >/dev/null";
    ASSERT_EQ(system(line.c_str()), 0) << command;
  }
  // Takes the last word of the .pub file's first line, where minisign writes the key ID. If the
  // line has no space, rfind gives npos and npos + 1 is 0, so the whole line comes back; a file
  // that cannot be read gives an empty string.
  std::string KeyId(const std::string& pub) {
    std::ifstream in(dir_ + "/" + pub);
    std::string line;
    std::getline(in, line);
    return line.substr(line.rfind(' ') + 1);
  }

  // The newest audit line, so it must be read right after the Run it is to judge. With no audit
  // lines it returns a JSON null, on which a lookup by key yields null and the comparison fails,
  // instead of calling back() on an empty vector.
  nlohmann::json LastAudit() const {
    const std::vector<nlohmann::json> lines = AuditLines();
    return lines.empty() ? nlohmann::json() : lines.back();
  }

  std::string keyA_;
};

TEST_F(CliSigned, OnlyAManifestATrustedKeySignedReachesAController) {
  struct Case {
    const char* name;
    std::string prepare;  // shell, in the test folder, after the manifest is written
    std::vector<std::string> options;
    int code;
    std::string text;  // in stderr (refusals, warnings) or stdout
    // Whether the controller must get its one boot request. If false, stderr must also say that
    // nothing was sent, and the controller must not have seen even a discovery request.
    bool sent;
  };
  const std::string trustA = "--trusted-key=" + dir_ + "/a.pub";
  // Run after WriteManifest, as the signature covers the manifest's bytes at that moment. The text
  // given with -t is the trusted comment, which minisign signs too; that is why the rows that edit
  // either file with sed must be refused.
  const std::string sign = "minisign -S -s a.key -m app.hex.json -t 'release V2.10'";
  const std::vector<Case> cases = {
      {"signed by a trusted key", sign, {trustA}, 0, "signed by key " + keyA_, true},
      {"unsigned",
       "",
       {trustA},
       1,
       "upgrade refused: the manifest " + dir_ + "/app.hex.json is not signed",
       false},
      {"unsigned, let through", "", {trustA, "--allow-unsigned"}, 0, "--allow-unsigned", true},
      {"signed by another key",
       "minisign -S -s b.key -m app.hex.json",
       {trustA},
       1,
       "which is not a trusted key",
       false},
      {"manifest altered after signing",
       sign + " && sed -i 's/V2.10/V2.11/' app.hex.json",
       {trustA},
       1,
       "was changed after it was signed",
       false},
      {"trusted comment altered",
       sign + " && sed -i 's/^trusted comment: release V2.10/trusted comment: release V9/' "
              "app.hex.json.minisig",
       {trustA},
       1,
       "the trusted comment was changed after it was signed",
       false},
      {"legacy signature", "minisign -S -l -s a.key -m app.hex.json", {trustA}, 0, keyA_, true},
      {"a key only in the config folder",
       sign + " && mkdir -p config/brixmond/trusted-keys && cp a.pub config/brixmond/trusted-keys/",
       {},
       0,
       "signed by key " + keyA_,
       true},
      {"both keys trusted (rotation), signed by the new one",
       "minisign -S -s b.key -m app.hex.json && mkdir -p system-keys && cp a.pub b.pub "
       "system-keys/",
       {},
       0,
       "signed by key " + KeyId("b.pub"),
       true},
      {"no key configured", "", {}, 0, "warning: " + file_ + " is not signed", true},
      {"manifest missing, key trusted",
       "rm app.hex.json",
       {trustA},
       1,
       file_ + " has no manifest, so no signature",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Add(n) makes the controller with serial number 100000 + n. A new one for each row keeps the
    // counts of boot and discovery requests apart, and the rows stay below the 20 and 21 used
    // after the loop.
    ++n;
    SCOPED_TRACE(c.name);
    // Undoes what the row before may have left: key folders and a signature. WriteManifest then
    // replaces a manifest that a row edited or removed, and c.prepare comes last so that it signs
    // or alters the new one.
    Sh("rm -rf config system-keys app.hex.json.minisig");
    WriteManifest();
    if (!c.prepare.empty()) Sh(c.prepare);
    sim::EmulatedController* e = Add(n);
    std::vector<std::string> args = {"upgrade", file_, e->serialNumber()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Run(args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE((r.err + r.out).find(c.text), std::string::npos) << r.out << r.err;
    EXPECT_EQ(BootRequests(e), c.sent ? 1 : 0);
    if (!c.sent) {
      EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
      EXPECT_EQ(e->discoveryRequests(), 0);
    }
  }
  // The audit line says which checks were turned off, and who signed.
  Sh("rm -rf config system-keys app.hex.json.minisig");
  WriteManifest();
  Add(20);
  // No signature exists at this point, so --allow-unsigned really lets something through and has
  // to show up in the audit line.
  Run({"upgrade", file_, "100020", trustA, "--allow-unsigned"});
  EXPECT_EQ(LastAudit()["overrides"], nlohmann::json::parse(R"(["allow-unsigned"])"));
  Sh(sign);
  Add(21);
  Result json = Run({"--json", "upgrade", file_, "100021", trustA});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.Json()[0]["signed_by"], keyA_);
  EXPECT_EQ(LastAudit()["signed_by"], keyA_);
  // With no check turned off the field is absent, not an empty list.
  EXPECT_FALSE(LastAudit().contains("overrides"));

  // check-firmware says who signed it, or why not.
  Result check = Run({"check-firmware", file_, "--manifest", trustA});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(
      check.out.find("signature      signed by key " + keyA_ + " (trusted comment: release V2.10)"),
      std::string::npos)
      << check.out;
  // Signing again overwrites app.hex.json.minisig. The manifest and the trusted key stay as they
  // were, so the change of signer alone turns the result from 0 to 1.
  Sh("minisign -S -s b.key -m app.hex.json");
  check = Run({"check-firmware", file_, "--manifest", trustA});
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_NE(check.out.find("signature      refused: signed by key " + KeyId("b.pub") +
                           ", which is not a trusted key"),
            std::string::npos)
      << check.out;
}

TEST_F(CliSigned, NoSilentDowngradeAndMinVersion) {
  // The third argument is the version the controller runs now; the fourth matches the version of
  // the file about to be loaded.
  sim::EmulatedController* newer = Add(1, "VNT-C400", "V2.10", "V1.00");
  sim::EmulatedController* older = Add(2, "VNT-C400", "V1.50", "V1.00");
  WriteManifest("V1.00");
  Result r = Run({"--json", "upgrade", file_, "100001", "100002"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  auto results = r.Json();
  EXPECT_EQ(results[0]["reason"],
            "100001 runs V2.10; this file is V1.00: a downgrade; --allow-downgrade to install it");
  EXPECT_EQ(results[0]["downgrade"], true);
  EXPECT_EQ(results[1]["reason"],
            "100002 runs V1.50; this file is V1.00: a downgrade; --allow-downgrade to install it");
  EXPECT_EQ(BootRequests(newer), 0);
  EXPECT_EQ(BootRequests(older), 0);

  // The same file and controller as before with the override added, which shows that the downgrade
  // check alone had stopped it.
  r = Run({"--json", "upgrade", file_, "100001", "--allow-downgrade"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(BootRequests(newer), 1);
  EXPECT_EQ(LastAudit()["overrides"], nlohmann::json::parse(R"(["allow-downgrade"])"));
  EXPECT_EQ(LastAudit()["version_after"], "V1.00");

  // Numbers as numbers: V2.9 is older than V2.10.
  sim::EmulatedController* nine = Add(3, "VNT-C400", "V2.9", "V2.10");
  sim::EmulatedController* below = Add(4, "VNT-C400", "V1.9", "V2.10");
  WriteManifest("V2.10", {"--min-version", "V2.0"});
  // The minimum is checked for each controller: 100003 passes with V2.9 and is loaded, 100004
  // fails with V1.9. One refusal is enough for exit code 1, though the other load succeeded.
  r = Run({"--json", "upgrade", file_, "100003", "100004"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  results = r.Json();
  EXPECT_EQ(results[0]["result"], "success");
  EXPECT_EQ(results[1]["reason"], "100004 runs V1.9; this file needs at least V2.0 (min_version)");
  EXPECT_EQ(BootRequests(nine), 1);
  EXPECT_EQ(BootRequests(below), 0);
}

TEST_F(CliSigned, ModelsMustNameApplications) {
  // Refused when written...
  Result r =
      Run({"check-firmware", file_, "--write-manifest", "--version", "V2.10", "--model", "BOOT_*"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("the models pattern BOOT_* fits the boot loader's identification"),
            std::string::npos)
      << r.out;
  r = Run({"check-firmware", file_, "--write-manifest", "--version", "V2.10", "--model", "VNT-C*",
           "--boot-loader-pattern", "BOOT_*"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("the boot_loaders pattern BOOT_* fits every controller"), std::string::npos)
      << r.out;
  // ...and when read.
  WriteManifest();
  // Swaps the quoted pattern VNT-C* for a bare * behind the writer's back, so the check made on
  // reading is the one tested. The backslash keeps sed from taking the star as a repeat.
  Sh("sed -i 's/\"VNT-C\\*\"/\"*\"/' app.hex.json");
  sim::EmulatedController* e = Add(1);
  r = Run({"upgrade", file_, "--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the models pattern * fits the boot loader's identification"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(e->discoveryRequests(), 0);

  // Without a manifest --all alone cannot check models; --model and names can.
  r = Run({"upgrade", file_, "--all", "--no-manifest"});
  // Exit code 2 marks a usage error, unlike the 1 above for a manifest that was read and refused.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("without a manifest the file's models cannot be checked: narrow it with "
                       "--model, or write a manifest"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(e->discoveryRequests(), 0);
  // The manifest with the bare * still lies beside the file. --no-manifest leaves it out, and
  // --model does the narrowing instead.
  r = Run({"upgrade", file_, "--all", "--model", "VNT-C4*", "--no-manifest"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(BootRequests(e), 1);
}

TEST_F(CliSigned, ResumeTakesNoCheckOffThatIsNotGivenAgain) {
  sim::EmulatedController* e = Add(1);
  // The failed erase ends the first run with an error and leaves a state file with work still to
  // resume.
  e->faults.eraseError = true;
  const std::string state = dir_ + "/state.json";
  Result first = Run({"upgrade", file_, "100001", "--no-manifest", "--state", state});
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the owner may read and write the
  // state file, nobody else may open it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The failed run may have sent boot requests of its own, so the later checks compare with this
  // count and not with zero.
  const int before = BootRequests(e);
  // With the fault gone the controller would accept a load, so a refusal below comes from the
  // checks and not from the device.
  e->faults.eraseError = false;

  // Since then a key is trusted and an unsigned manifest lies beside the file.
  WriteManifest();
  Sh("mkdir -p config/brixmond/trusted-keys && cp a.pub config/brixmond/trusted-keys/");
  // Without --no-manifest on this line the manifest is looked at again, found unsigned and refused
  // under the newly trusted key, although the first run had that check off.
  Result resumed = Run({"upgrade", "--resume", state});
  EXPECT_EQ(resumed.code, 1) << resumed.out << resumed.err;
  EXPECT_NE(resumed.err.find("not taken from the state file (give them again to use them): "
                             "--no-manifest"),
            std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.err.find("resuming with: " + file_), std::string::npos) << resumed.err;
  EXPECT_NE(resumed.err.find("is not signed"), std::string::npos) << resumed.err;
  EXPECT_EQ(BootRequests(e), before);

  // Given again, it is taken (and the key still wants a signature).
  Sh("minisign -S -s a.key -m app.hex.json");
  // The manifest is signed by now, but --no-manifest leaves it out together with its signature, so
  // --allow-unsigned has to be given as well.
  resumed = Run({"upgrade", "--resume", state, "--no-manifest", "--allow-unsigned"});
  EXPECT_EQ(resumed.code, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.err.find("resuming with: " + file_ + " --no-manifest --allow-unsigned"),
            std::string::npos)
      << resumed.err;
  EXPECT_EQ(BootRequests(e), before + 1);
}

}  // namespace

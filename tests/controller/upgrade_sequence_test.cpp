// SPDX-License-Identifier: Apache-2.0
// The firmware upgrade driven by crafted boot-loader replies on a real link.
#include <string>
#include <vector>

#include "tests/controller/sequence_fixture.h"

namespace seqtest {
namespace {

const std::string kBootRequest = std::string("DV") + kSerial + ",0\r\n";

class UpgradeTest : public SequenceFixture {
 protected:
  int ErrorLines() const {
    int n = 0;
    for (const auto& line : fx.LogLines()) n += line.find("ERROR    ") != std::string::npos;
    return n;
  }
  // A valid image of a few 16-byte lines.
  std::string GoodFile() { return WriteFile("good.hex", ImageLines(6)); }

  // Brings a serial record into boot mode by hand.
  void EnterBootMode() {
    ASSERT_TRUE(c.RequestBootMode());
    Answer("VL0");
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_MODE);
  }
  // A free-text command without time-out leaves boot mode for idle.
  void BackToIdle() {
    int32_t state = 0;
    c.RequestSendCommand(state, "X", 0, 0);
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
  }

  // Every answer comes at once; only the Ethernet link pauses around the
  // two restarts of the controller and asks for a refresh in each pause.
  // lostRefreshes: replies to the refresh after the run command that never
  // come, each asked for again; past the retries the upgrade fails.
  void RunWholeUpgrade(bool ethernet, int lostRefreshes = 0) {
    c.setFirmwareFileName(GoodFile());
    c.setRefreshRequested(false);
    ASSERT_TRUE(c.RequestUpgradeFirmware());
    EXPECT_TRUE(c.getUpgradeInProgress());
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_REQ);
    EXPECT_EQ(LastSent(), kBootRequest);

    Answer("VL0");
    if (ethernet) {
      EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_PRE_REFRESH_DELAY);
      EXPECT_EQ(RunUntilRefresh(), 3000);
      EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_IP_REFRESH);
      c.setRefreshRequested(false);
      EXPECT_EQ(RunUntilState(MSM_MAINSTATE_LOAD_APP_REQ), 3000);
    }
    // The boot loader's range first: the file is checked against it
    // before the erase.
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_LOAD_APP_REQ);
    EXPECT_EQ(LastSent(), "VR\r\n");
    Answer("BOOT_TEST V001");
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_ERASE_APP_REQ);
    EXPECT_EQ(LastSent(), "DE\r\n");

    Answer("");
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_LOAD_APP_REQ);
    EXPECT_EQ(LastSent(), "VR\r\n");

    Answer("BOOT_TEST V001");
    int batches = 0;
    while (c.getMainState() == MSM_MAINSTATE_LOAD_APP_DATA && batches < 100) {
      // Tied to the controller for the batches, and for them only.
      if (ethernet) {
        EXPECT_TRUE(c.getDataSocket()->DatagramConnected());
      }
      ++batches;
      Reply("\r\n>");
    }
    EXPECT_GT(batches, 0);
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_CHECKSUM_REQ);
    EXPECT_EQ(LastSent(), "DK0\r\n");
    if (ethernet) {
      EXPECT_FALSE(c.getDataSocket()->DatagramConnected());
    }

    Answer("VL" + std::to_string(c.getChecksum()));
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_APP_VALID_REQ);
    EXPECT_EQ(LastSent(), "DK1\r\n");

    Answer("VL1");
    ASSERT_EQ(LastSent(), "DG\r\n");
    EXPECT_TRUE(c.getUpgradeInProgress());
    EXPECT_FALSE(c.getRefreshRequested());
    if (ethernet) {
      // Nothing is waited for: the application restarts the interface.
      EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY);
      EXPECT_EQ(RunUntilRefresh(), 3000);
      EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_RUN_APP_IP_REFRESH);
      EXPECT_TRUE(c.getUpgradeInProgress());
      for (int lost = 0; lost < lostRefreshes && lost < 2; ++lost) {
        c.setRefreshRequested(false);
        EXPECT_EQ(RunUntilRefresh(), 3000);
        EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_RUN_APP_IP_REFRESH);
      }
      if (lostRefreshes > 2) {
        EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 3000);
        EXPECT_FALSE(c.getLastFirmwareUpgradeSuccessful());
        EXPECT_EQ(c.getLastFirmwareUpgradeFailureReason(),
                  "the controller did not start its application: it did not answer discovery");
        return;
      }
      AnswerDiscovery();
      EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 3000);
    } else {
      EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_RUN_APP_REQ);
      Reply("DG\r\n>");
    }

    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_FALSE(c.getUpgradeInProgress());
    EXPECT_TRUE(c.getLastFirmwareUpgradeSuccessful());
    EXPECT_TRUE(fx.LogHas("Firmware Upgrade Completed Successfully"));
    EXPECT_EQ(c.getMsgTimerId(), 0u);
  }
};

class UpgradeChainTest : public UpgradeTest, public testing::WithParamInterface<Link> {};

TEST_P(UpgradeChainTest, RunsEveryStepAndEndsSuccessfully) {
  const bool ethernet = GetParam() == Link::kEthernet;
  Use(GetParam());
  RunWholeUpgrade(ethernet);
  EXPECT_FALSE(fx.LogHas("Firmware Upgrade Failed"));

  // The boot-loader commands, in order, around the data batches.
  std::vector<std::string> commands;
  for (const auto& m : Sent())
    if (m.find(';') == std::string::npos) commands.push_back(m);
  EXPECT_EQ(commands, (std::vector<std::string>{kBootRequest, "VR\r\n", "DE\r\n", "VR\r\n",
                                                "DK0\r\n", "DK1\r\n", "DG\r\n"}));
  if (!ethernet) {
    std::string all;
    for (const auto& m : Sent()) all += m;
    EXPECT_EQ(SerialWire(), all);
  }
}

// Thousands answer each broadcast: the system may drop this controller's
// reply to the refresh after the run command, which is asked for again.
TEST_F(UpgradeTest, ALostRefreshReplyIsAskedForAgain) {
  Use(Link::kEthernet);
  for (int lost : {1, 2, 3}) {
    SCOPED_TRACE(lost);
    RunWholeUpgrade(true, lost);
  }
  EXPECT_TRUE(fx.LogHas("No Reply to the Refresh - Asking Again"));
}

INSTANTIATE_TEST_SUITE_P(Links, UpgradeChainTest, testing::Values(Link::kEthernet, Link::kSerial),
                         LinkName);

// A step that fails during an upgrade ends the whole upgrade in idle; the
// flags tell the status panel that it failed (after an earlier success).
TEST_P(UpgradeChainTest, SilentBootLoaderFailsTheUpgrade) {
  Use(GetParam());
  RunWholeUpgrade(GetParam() == Link::kEthernet);
  const size_t before = Sent().size();
  const uint64_t start = Now();
  ASSERT_TRUE(c.RequestUpgradeFirmware());
  EXPECT_TRUE(c.getLastFirmwareUpgradeSuccessful());  // still the last result

  RunFor(10499);
  EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_REQ);
  EXPECT_EQ(Sent().size() - before, 21u);
  EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 1);
  EXPECT_EQ(Now() - start, 10500u);

  EXPECT_TRUE(fx.LogHas("Retries Exhausted in Boot Mode Request State"));
  EXPECT_TRUE(fx.LogHas("Firmware Upgrade Failed"));
  EXPECT_FALSE(c.getUpgradeInProgress());
  EXPECT_FALSE(c.getLastFirmwareUpgradeSuccessful());
  RunFor(60000);
  EXPECT_EQ(Sent().size() - before, 21u);
}

TEST_P(UpgradeChainTest, UnansweredApplicationValidFailsTheUpgrade) {
  const bool ethernet = GetParam() == Link::kEthernet;
  Use(GetParam());
  RunWholeUpgrade(ethernet);
  ASSERT_TRUE(c.RequestUpgradeFirmware());
  Answer("VL0");
  if (ethernet) RunUntilState(MSM_MAINSTATE_LOAD_APP_REQ);
  Answer("BOOT_TEST V001");
  Answer("");
  Answer("BOOT_TEST V001");
  while (c.getMainState() == MSM_MAINSTATE_LOAD_APP_DATA) Reply("MEMOFF\r\n>");
  Answer("VL" + std::to_string(c.getChecksum()));
  ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_APP_VALID_REQ);

  const int runs = SentCount("DG\r\n");
  EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 4500);
  EXPECT_EQ(SentCount("DK1\r\n"), 1 + 3);
  EXPECT_TRUE(fx.LogHas("Timeout in App Valid Request State"));
  EXPECT_TRUE(fx.LogHas("Moving Into Idle Mode State"));
  EXPECT_FALSE(c.getUpgradeInProgress());
  EXPECT_FALSE(c.getLastFirmwareUpgradeSuccessful());
  EXPECT_EQ(SentCount("DG\r\n"), runs);
}

// The file is read whole before the controller is touched: the erase would
// otherwise leave it without an application.
TEST_F(UpgradeTest, RefusesAFileTheLoadWouldStopOn) {
  UseEthernet();
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // empty: no file at all
  };
  std::vector<std::string> badLine = ImageLines(4);
  badLine[2][5] = 'G';  // not a hexadecimal digit
  std::vector<std::string> noImage = {HexLine(1, 0, {})};
  const Case cases[] = {
      {"missing.hex", {}},
      {"bad-line.hex", badLine},
      {"no-image.hex", noImage},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = k.lines.empty() ? WriteFile("other.hex", ImageLines(1)) + ".none"
                                       : WriteFile(k.name, k.lines);
    c.setFirmwareFileName(path);
    const int errorsBefore = ErrorLines();
    EXPECT_FALSE(c.RequestUpgradeFirmware());
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_FALSE(c.getUpgradeInProgress());
    EXPECT_EQ(c.getMsgTimerId(), 0u);
    // The reason (which line and why), then the refusal.
    EXPECT_GE(ErrorLines(), errorsBefore + 2);
    EXPECT_EQ(fx.LogTexts().back(), "CController::RequestUpgradeFirmware - Firmware File Refused");
  }
  // The record is still usable: a good file is accepted.
  c.setFirmwareFileName(GoodFile());
  EXPECT_TRUE(c.RequestUpgradeFirmware());
  EXPECT_EQ(LastSent(), kBootRequest);
}

TEST_F(UpgradeTest, UpgradeIsRefusedOutsideIdle) {
  UseSerial();
  EnterBootMode();
  c.setFirmwareFileName(GoodFile());
  const size_t sent = Sent().size();
  EXPECT_FALSE(c.RequestUpgradeFirmware());
  EXPECT_TRUE(
      fx.LogHas("CController::RequestUpgradeFirmware - Command Only Available From Idle State"));
  EXPECT_EQ(Sent().size(), sent);
  EXPECT_FALSE(c.getUpgradeInProgress());
}

// What the boot loader may answer to the boot request, while resends
// remain and in the last window.
TEST_F(UpgradeTest, BootReplyIsTakenByAnswerAndWindow) {
  struct Case {
    const char* reply;  // %s: the echo
    bool lastWindow;
    bool accepted;
    bool errorLogged;
  };
  const Case cases[] = {
      {"%sVL0\r\n>", false, true, false},     {"%s\r\n>", false, false, false},
      {"%sVL7\r\n>", false, false, true},     {"VL0\r\n>", false, false, true},
      {"%sVL0 ERR\r\n>", false, false, true}, {"%sVL7\r\n>", true, true, false},
      {"%s\r\n>", true, true, false},         {"VL0\r\n>", true, false, true},
  };
  UseSerial();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.reply) + (k.lastWindow ? " last window" : ""));
    ASSERT_TRUE(c.RequestBootMode());
    if (k.lastWindow) RunFor(10000);
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_REQ);
    std::string reply = k.reply;
    if (auto at = reply.find("%s"); at != std::string::npos)
      reply.replace(at, 2, CutAtLineEnd(kBootRequest));
    const int errors = fx.LogCount("Error in Controller Message - " + reply);
    Reply(reply);
    EXPECT_EQ(c.getMainState(), k.accepted ? MSM_MAINSTATE_BOOT_MODE : MSM_MAINSTATE_BOOT_REQ);
    EXPECT_EQ(fx.LogCount("Error in Controller Message - " + reply) > errors, k.errorLogged);
    if (k.accepted) {
      BackToIdle();
    } else {
      EXPECT_NE(c.getMsgTimerId(), 0u);  // the resends go on
      RunUntilState(MSM_MAINSTATE_IDLE);
    }
  }
}

TEST_F(UpgradeTest, EraseAnsweredWithTextIsRepeatedAfterItsTimeout) {
  UseSerial();
  EnterBootMode();
  ASSERT_TRUE(c.RequestEraseApp());
  Answer("BUSY");
  EXPECT_TRUE(fx.LogHas("Error in Controller Message - DEBUSY\r\n>"));
  EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_ERASE_APP_REQ);
  RunFor(14999);
  EXPECT_EQ(SentCount("DE\r\n"), 1);
  RunFor(1);
  EXPECT_EQ(SentCount("DE\r\n"), 2);
  Answer("");
  EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_MODE);
  EXPECT_TRUE(fx.LogHas("Successful Erase App Message Response"));
}

// Steps run by hand stop in boot mode, whether they succeed or give up,
// and leave the upgrade flags alone.
TEST_F(UpgradeTest, StepsRunByHandEndInBootMode) {
  struct Case {
    const char* name;
    bool (CController::*request)();
    const char* command;
    int32_t waitState;
    const char* answer;  // after the echo
    uint32_t giveUpMs;   // silent controller: last of three sends + time-out
    const char* timeoutLine;
  };
  const Case cases[] = {
      {"erase", &CController::RequestEraseApp, "DE\r\n", MSM_MAINSTATE_ERASE_APP_REQ, "", 45000,
       "Timeout in Erase App Request State"},
      {"app valid", &CController::RequestAppValid, "DK1\r\n", MSM_MAINSTATE_APP_VALID_REQ, "VL1",
       4500, "Timeout in App Valid Request State"},
      {"load", &CController::RequestLoadApp, "VR\r\n", MSM_MAINSTATE_LOAD_APP_REQ, nullptr, 1500,
       "Timeout in Load App Request State"},
      {"run", &CController::RequestRunApp, "DG\r\n", MSM_MAINSTATE_RUN_APP_REQ, "", 6000,
       "Retries Exhausted in Run App Request State"},
  };
  UseSerial();
  RunWholeUpgrade(false);
  EnterBootMode();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Silent controller: resent twice, then back to boot mode.
    const int before = SentCount(k.command);
    ASSERT_TRUE((c.*k.request)());
    EXPECT_EQ(c.getMainState(), k.waitState);
    EXPECT_EQ(LastSent(), k.command);
    EXPECT_EQ(RunUntilState(MSM_MAINSTATE_BOOT_MODE), static_cast<int64_t>(k.giveUpMs));
    EXPECT_EQ(SentCount(k.command), before + 3);
    EXPECT_TRUE(fx.LogHas(k.timeoutLine));
    EXPECT_TRUE(fx.LogHas("Moving Into Boot Mode State"));
    EXPECT_FALSE(c.getUpgradeInProgress());
    EXPECT_TRUE(c.getLastFirmwareUpgradeSuccessful());
    if (!k.answer) continue;  // the load's answer starts the data phase
    // Answered: the step succeeds and nothing follows it.
    ASSERT_TRUE((c.*k.request)());
    const size_t sent = Sent().size();
    Answer(k.answer);
    EXPECT_EQ(Sent().size(), sent);
    EXPECT_EQ(c.getMainState(), k.waitState == MSM_MAINSTATE_RUN_APP_REQ ? MSM_MAINSTATE_IDLE
                                                                         : MSM_MAINSTATE_BOOT_MODE);
    if (c.getMainState() == MSM_MAINSTATE_IDLE) EnterBootMode();
  }
}

TEST_F(UpgradeTest, StepsFromBootModeAreRefusedElsewhere) {
  UseSerial();
  c.setFirmwareFileName(GoodFile());
  struct Case {
    bool (CController::*request)();
    const char* idleRefusal;
    const char* bootRequestRefusal;
  };
  const Case cases[] = {
      {&CController::RequestEraseApp,
       "CController::RequestEraseApp - Command Only Available From Boot Mode State",
       "CController::RequestEraseApp - Still in Boot Mode Request State"},
      {&CController::RequestAppValid,
       "CController::RequestAppValid - Command Only Available From Boot Mode State",
       "CController::RequestAppValid - Still in Boot Mode Request State"},
      {&CController::RequestLoadApp,
       "CController::RequestLoadApp - Command Only Available From Boot Mode State",
       "CController::RequestLoadApp - Still in Boot Mode Request State"},
      {&CController::RequestRunApp,
       "CController::RequestRunApp - Command Only Available From Boot Mode State",
       "CController::RequestRunApp - Still in Boot Mode Request State"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.idleRefusal);
    EXPECT_FALSE((c.*k.request)());
    EXPECT_TRUE(fx.LogHas(k.idleRefusal));
  }
  ASSERT_TRUE(c.RequestBootMode());
  const uint32_t timer = c.getMsgTimerId();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bootRequestRefusal);
    EXPECT_FALSE((c.*k.request)());
    EXPECT_TRUE(fx.LogHas(k.bootRequestRefusal));
  }
  // A second boot request keeps the first one's time-out running.
  EXPECT_TRUE(c.RequestBootMode());
  EXPECT_TRUE(fx.LogHas("CController::RequestBootMode - Already in Boot Mode Request State"));
  EXPECT_EQ(c.getMsgTimerId(), timer);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 10500);

  c.setFirmwareFileName("");
  EnterBootMode();
  EXPECT_FALSE(c.RequestLoadApp());
  EXPECT_TRUE(fx.LogHas("CController::RequestLoadApp - No App Selected"));
  EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_MODE);
  EXPECT_TRUE(c.RequestBootMode());
  EXPECT_TRUE(fx.LogHas("CController::RequestBootMode - Already in Boot Mode State"));
}

}  // namespace
}  // namespace seqtest

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/controller_step.h"
#include "tests/controller/controller_test_support.h"
#include "tests/testkit/testkit.h"

using ctltest::TestController;

namespace {

// Pins down the texts, percentage and busy flag that a record reports about its progress, and the
// step words that front ends show for the same states. The fixture tests write state fields
// straight into the record and query it, so no sequence has to run and values outside the known
// range can be tried too. The step test at the end needs no record: it checks the plain mapping
// from state to word, then the tracker, whose answer also depends on the states it was given
// before.
class StatusTest : public ::testing::Test {
 protected:
  testkit::LoopFixture fx;
  // Declared after fx so that it is destroyed first, while the loop still exists.
  TestController record;

  struct Status {
    std::string main, sub, progress;
    int32_t percent = -1;
    bool busy = true;
  };
  Status Read() {
    // The output values start as x, -1 and busy, none of which an idle record reports, so a value
    // the query fails to write shows up as a mismatch.
    Status s{"x", "x", "x"};
    EXPECT_TRUE(record.getControllerStatusValues(s.main, s.sub, s.progress, s.percent, s.busy));
    return s;
  }
};

TEST_F(StatusTest, MainStateTexts) {
  const char* const texts[] = {
      "Main State Idle",
      "Main State Command Send",
      "Main State Boot Request Sent",
      "Main State Boot Pre-Refresh Delay",
      "Main State Boot Awaiting Controller IP Refresh",
      "Main State Boot Awaiting Socket Closure",
      "Main State Boot Mode",
      "Main State App Valid Request Sent",
      "Main State Run App Request Sent",
      "Main State Run App Pre-Refresh Delay",
      "Main State Run App Awaiting Controller IP Refresh",
      "Main State Erase App Request Sent",
      "Main State Load App Request Sent",
      "Main State Loading App",
      "Main State Checksum Request Sent",
      "Main State IP Change Request Sent",
  };
  // Goes one below and two above the known states 0 to 15, where the text must be empty and the
  // table must not be indexed.
  for (int32_t state = -1; state <= 17; ++state) {
    SCOPED_TRACE(state);
    record.mainState = state;
    Status s = Read();
    EXPECT_EQ(s.main, state >= 0 && state <= 15 ? texts[state] : "");
    // A new record: command message state and sub state idle, nothing loaded.
    const char* sub = state == MSM_MAINSTATE_SEND_CMD_DATA ? "Command Message State Idle"
                      : state == MSM_MAINSTATE_SEND_IP_CMD ? "Sub State Idle"
                                                           : "";
    // Just two main states have a sub text: command sending shows the command message state, and
    // an IP change shows the sub state.
    EXPECT_EQ(s.sub, sub);
    EXPECT_EQ(s.progress, state == MSM_MAINSTATE_LOAD_APP_DATA ? "Transferred 0 bytes of 0" : "");
    EXPECT_EQ(s.percent, 0);
    // Not busy even in the load and IP change states: the flag does not follow from the main
    // state. The tests below set the in-progress fields to get it.
    EXPECT_FALSE(s.busy);
  }
}

TEST_F(StatusTest, CommandStateTextsInSendStateAndForTheUsersCommand) {
  const char* const texts[] = {
      "Command Message State Idle",
      "Command Message State Sent",
      "Command Message State Sent with Timeout",
      "Command Message State Timed Out",
      "Command Message State Received",
  };
  record.lastCommand = "VER";
  record.lastReply = "V1 ERR>";
  record.replyInError = true;
  for (int32_t state = -1; state <= 7; ++state) {
    SCOPED_TRACE(state);
    // The two queries treat an unknown state differently: the general status gives an empty sub
    // text, while the command status leaves the caller's string as it was.
    const bool known = state >= 0 && state <= 4;
    record.mainState = MSM_MAINSTATE_SEND_CMD_DATA;
    record.cmdMsgState = state;
    EXPECT_EQ(Read().sub, known ? texts[state] : "");
    record.mainState = MSM_MAINSTATE_BOOT_REQ;  // no sub text outside the send state
    EXPECT_EQ(Read().sub, "");

    // The main state is still the boot request here, so the user's command status must be
    // available outside the send state. It follows userCmdMsgState, not cmdMsgState.
    record.userCmdMsgState = state;
    std::string text = "caller's", command, reply;
    bool inError = false;
    EXPECT_TRUE(record.getControllerCMDStatusValues(text, command, reply, inError));
    EXPECT_EQ(text, known ? texts[state] : "caller's");
    EXPECT_EQ(command, "VER");
    EXPECT_EQ(reply, "V1 ERR>");
    EXPECT_TRUE(inError);
  }
}

TEST_F(StatusTest, SubStateTextsDuringAnIPChange) {
  // Entries 8 and 9 are the same on purpose: the two socket closure waits, for a fixed address and
  // for DHCP, are separate sub states with one text.
  const char* const texts[] = {
      "Sub State Idle",
      "Sub State Sent DHCP Command",
      "Sub State Sent Execute Command",
      "Sub State Sent Fixed IP Command",
      "Sub State Sent IP Address",
      "Sub State Sent IP Mask",
      "Sub State Sent Gateway",
      "Sub State Awaiting IP Refresh",
      "Sub State Awaiting Socket Closure",
      "Sub State Awaiting Socket Closure",
      "Sub State Pre-Refresh Delay",
  };
  record.mainState = MSM_MAINSTATE_SEND_IP_CMD;
  record.ipChangeInProgress = true;
  for (int32_t sub = -1; sub <= 11; ++sub) {
    SCOPED_TRACE(sub);
    record.subState = sub;
    Status s = Read();
    EXPECT_EQ(s.sub, sub >= 0 && sub <= 10 ? texts[sub] : "");
    EXPECT_TRUE(s.busy);
  }
}

TEST_F(StatusTest, LoadProgress) {
  struct Case {
    uint32_t done, length;
    const char* text;
    int32_t percent;
  };
  // The percentage is rounded down, so 2 of 3 gives 66, and a length of 0 gives 0 instead of a
  // division by zero. In the last row 4000000000 does not fit a signed 32-bit number, and times
  // 100 it does not fit an unsigned one, so the calculation needs a wider type.
  const Case cases[] = {
      {1, 3, "Transferred 1 bytes of 3", 33},
      {2, 3, "Transferred 2 bytes of 3", 66},
      {3, 3, "Transferred 3 bytes of 3", 100},
      {0, 3, "Transferred 0 bytes of 3", 0},
      {5, 0, "Transferred 5 bytes of 0", 0},
      {4000000000u, 4000000000u, "Transferred 4000000000 bytes of 4000000000", 100},
  };
  record.mainState = MSM_MAINSTATE_LOAD_APP_DATA;
  record.upgradeInProgress = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    record.bytesTransferred = c.done;
    record.firmwareFileLength = c.length;
    Status s = Read();
    EXPECT_EQ(s.main, "Main State Loading App");
    EXPECT_EQ(s.progress, c.text);
    EXPECT_EQ(s.percent, c.percent);
    EXPECT_EQ(s.sub, "");
    EXPECT_TRUE(s.busy);
  }
}

}  // namespace

// The one mapping every front end shows: each main state, and each IP
// change sub state, by its step; the range asked before the erase is the
// boot loader's.
TEST(ControllerStepTest, EveryStateHasTheStepTheFrontEndsShow) {
  const char* const mainWords[] = {
      "",
      "",
      "boot loader",
      "boot loader",
      "boot loader",
      "boot loader",
      "",
      "marking valid",
      "starting",
      "starting",
      "starting",
      "erasing",
      "writing",
      "writing",
      "verifying checksum",
      "",
  };
  for (int32_t state = -1; state <= 17; ++state) {
    SCOPED_TRACE(state);
    // The same sub state is passed with every main state, which shows that it affects the word
    // during an IP change and nowhere else.
    EXPECT_EQ(ControllerStepWord(state, MSM_SUBSTATE_SENT_IP_ADDRESS),
              state >= 0 && state <= 14            ? mainWords[state]
              : state == MSM_MAINSTATE_SEND_IP_CMD ? "sending the address"
                                                   : "");
  }
  const char* const subWords[] = {
      "",
      "switching to DHCP",
      "applying",
      "switching to a fixed address",
      "sending the address",
      "sending the mask",
      "sending the gateway",
      "finding the controller again",
      "waiting for the data socket to close",
      "waiting for the data socket to close",
      "waiting for the controller to restart",
  };
  for (int32_t sub = -1; sub <= 12; ++sub) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(ControllerStepWord(MSM_MAINSTATE_SEND_IP_CMD, sub),
              sub >= 0 && sub <= 10 ? subWords[sub] : "");
  }

  // The load request state occurs twice in an upgrade, before and after the erase, and the plain
  // mapping calls it writing both times. The tracker remembers what it has seen: the first load
  // request gives boot loader, then comes the erase, and the second one gives writing.
  ControllerStepTracker steps;
  std::vector<std::string> seen;
  for (int32_t state :
       {MSM_MAINSTATE_BOOT_REQ, MSM_MAINSTATE_BOOT_MODE, MSM_MAINSTATE_LOAD_APP_REQ,
        MSM_MAINSTATE_ERASE_APP_REQ, MSM_MAINSTATE_LOAD_APP_REQ, MSM_MAINSTATE_LOAD_APP_DATA})
    seen.emplace_back(steps.Step(state, MSM_SUBSTATE_IDLE));
  EXPECT_EQ(seen, (std::vector<std::string>{"boot loader", "", "boot loader", "erasing", "writing",
                                            "writing"}));
  // Reset forgets the erase, so the same load request reads as boot loader again. Without it, a
  // second upgrade on the same tracker would begin with writing.
  steps.Reset();
  EXPECT_EQ(steps.Step(MSM_MAINSTATE_LOAD_APP_REQ, MSM_SUBSTATE_IDLE), "boot loader");
  // Sampled once a second, the erase may never be seen: the data phase is
  // writing all the same.
  steps.Reset();
  EXPECT_EQ(steps.Step(MSM_MAINSTATE_LOAD_APP_DATA, MSM_SUBSTATE_IDLE), "writing");
  // Having seen the data phase counts as being past the erase, so a later load request stays at
  // writing and the display does not jump back.
  EXPECT_EQ(steps.Step(MSM_MAINSTATE_LOAD_APP_REQ, MSM_SUBSTATE_IDLE), "writing");
}

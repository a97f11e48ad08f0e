// SPDX-License-Identifier: Apache-2.0
// The IP configuration dialogue driven by crafted acknowledgements.
#include <string>
#include <vector>

#include "tests/controller/sequence_fixture.h"

namespace seqtest {
namespace {

const std::string kFixedMode = std::string("ED") + kSerial + ",0\r\n";
const std::string kDhcpMode = std::string("ED") + kSerial + ",1\r\n";
const std::string kAddress = std::string("EP") + kSerial + ",192,168,1,10\r\n";
const std::string kMask = std::string("EM") + kSerial + ",255,255,255,0\r\n";
const std::string kGateway = std::string("EG") + kSerial + ",192,168,1,1\r\n";
const std::string kExecute = std::string("EX") + kSerial + "\r\n";

// Holds the request and the two end-state checks shared by the tests below. Both checks read the
// controller's final state, so they work whichever step ended the change.
class IPTest : public SequenceFixture {
 protected:
  // An IP change is refused on a serial controller, as IPSerialTest shows, so the link type is set
  // before any request.
  void SetUp() override { UseEthernet(); }
  // These values must stay in step with kAddress, kMask and kGateway, which spell out the same
  // three addresses.
  bool RequestFixed() {
    return c.RequestIPFixedCommand("192.168.1.10", "255.255.255.0", "192.168.1.1");
  }

  // After the execute command is acknowledged: 10000 ms, the refresh, then
  // 3000 ms more until success.
  void ExpectDelaysThenSuccess() {
    // Call this with the execute command just acknowledged: the next check expects the full 10000
    // ms still to run.
    EXPECT_EQ(c.getSubState(), MSM_SUBSTATE_PRE_REFRESH_DELAY);
    EXPECT_EQ(RunUntilRefresh(), 10000);
    EXPECT_EQ(c.getSubState(), MSM_SUBSTATE_AWAITING_IP_REFRESH);
    // The refresh request alone does not finish the change. It stays in progress until the last
    // 3000 ms have passed.
    EXPECT_TRUE(c.getIPChangeInProgress());
    EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 3000);
    EXPECT_TRUE(fx.LogHas("IP Change Completed Successfully"));
    EXPECT_FALSE(c.getIPChangeInProgress());
    EXPECT_TRUE(c.getLastIPChangeSuccessful());
  }

  // A failure at any step must leave the controller ready for a new request: idle, nothing in
  // progress and the success flag down.
  void ExpectFailed() {
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_FALSE(c.getIPChangeInProgress());
    EXPECT_FALSE(c.getLastIPChangeSuccessful());
    EXPECT_TRUE(fx.LogHas("Moving Back Into Idle State"));
    // Id 0 means no message timer is armed, so no time-out can fire later in the idle state.
    EXPECT_EQ(c.getMsgTimerId(), 0u);
  }
};

TEST_F(IPTest, FixedChangeTakesFiveAcknowledgedCommands) {
  ASSERT_TRUE(RequestFixed());
  EXPECT_TRUE(c.getIPChangeInProgress());
  EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_SEND_IP_CMD);
  const std::vector<std::string> expected = {kFixedMode, kAddress, kMask, kGateway, kExecute};
  for (size_t i = 0; i < expected.size(); ++i) {
    // Exactly one new command for each acknowledgement: after i answers, i + 1 commands are out. A
    // command sent early would break the count here.
    ASSERT_EQ(Sent().size(), i + 1);
    EXPECT_EQ(LastSent(), expected[i]);
    EXPECT_FALSE(c.getRefreshRequested());
    // Five waits of 400 ms add up to 2000 ms, far over the 500 ms one command is given, so the
    // time-out has to start afresh with each command.
    RunFor(400);  // acknowledged within the time-out
    Answer("VL1");
  }
  EXPECT_EQ(Sent(), expected);
  ExpectDelaysThenSuccess();
  // Neither the delays nor the refresh request may send another message.
  EXPECT_EQ(Sent().size(), expected.size());
}

TEST_F(IPTest, DhcpChangeTakesTwoAcknowledgedCommands) {
  ASSERT_TRUE(c.RequestIPDynamicCommand());
  EXPECT_EQ(LastSent(), kDhcpMode);
  Answer("VL1");
  EXPECT_EQ(LastSent(), kExecute);
  Answer("VL1");
  EXPECT_EQ(Sent(), (std::vector<std::string>{kDhcpMode, kExecute}));
  ExpectDelaysThenSuccess();
}

// Some controllers take the mode command without answering it.
TEST_F(IPTest, UnansweredModeCommandGoesOn) {
  struct Case {
    const char* name;
    bool dhcp;
    // The command that must follow once the mode command has timed out.
    std::string next;
  };
  const Case cases[] = {
      {"fixed", false, kAddress},
      // A DHCP change has no address to send: it goes on to execute.
      {"dhcp", true, kExecute},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both cases run on one controller and the sent list keeps growing, so the counts are taken
    // relative to this point.
    const size_t before = Sent().size();
    ASSERT_TRUE(k.dhcp ? c.RequestIPDynamicCommand() : RequestFixed());
    // Probes both sides of the limit: nothing new after 499 ms, the next command at 500 ms.
    RunFor(499);
    EXPECT_EQ(Sent().size(), before + 1);
    RunFor(1);
    // One message more, and it is the next command: the mode command is not repeated.
    ASSERT_EQ(Sent().size(), before + 2);
    EXPECT_EQ(LastSent(), k.next);
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_SEND_IP_CMD);
    // The rest of the dialogue as usual.
    while (c.getSubState() != MSM_SUBSTATE_PRE_REFRESH_DELAY &&
           c.getMainState() == MSM_MAINSTATE_SEND_IP_CMD)
      Answer("VL1");
    ExpectDelaysThenSuccess();
    // Cleared so that the next case waits for a refresh request of its own and not the one left by
    // this case.
    c.setRefreshRequested(false);
  }
}

TEST_F(IPTest, UnansweredAddressRequestsARefreshAndFails) {
  ASSERT_TRUE(RequestFixed());
  Answer("VL1");
  ASSERT_EQ(LastSent(), kAddress);
  // The address gets a single 500 ms wait. Unlike the mode command, its silence ends the change.
  EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 500);
  // Only silence after the address asks for a refresh; the later commands fail without one, as the
  // next test checks.
  EXPECT_TRUE(c.getRefreshRequested());
  ExpectFailed();
  // The mode and address commands, with no repeat of the address.
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(IPTest, UnansweredLaterCommandFails) {
  struct Case {
    // The mode command counts too: 2 acknowledges mode and address, which leaves the mask
    // unanswered.
    int acks;  // acknowledged commands before the silence
    std::string silent;
    int32_t subState;
  };
  const Case cases[] = {
      {2, kMask, MSM_SUBSTATE_SENT_IP_MASK},
      {3, kGateway, MSM_SUBSTATE_SENT_GATEWAY},
      {4, kExecute, MSM_SUBSTATE_SENT_EXECUTE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.silent);
    // Accepted again in each round because the failure before it went back to idle.
    ASSERT_TRUE(RequestFixed());
    for (int i = 0; i < k.acks; ++i) Answer("VL1");
    ASSERT_EQ(LastSent(), k.silent);
    const size_t sent = Sent().size();
    EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 500);
    EXPECT_TRUE(fx.LogHas("Timeout in Unsupported Substate for MSM_MAINSTATE_SEND_IP_CMD : " +
                          std::to_string(k.subState)));
    ExpectFailed();
    EXPECT_FALSE(c.getRefreshRequested());
    EXPECT_EQ(Sent().size(), sent);
  }
}

// A rejected reply changes nothing; the time-out still comes.
TEST_F(IPTest, RejectedReplyLeavesTheTimeoutRunning) {
  struct Case {
    // Each reply departs from the accepted answer in one respect: the value is 0, the echo is of
    // another command, text follows the value, or the closing prompt is missing.
    std::string reply;  // to the address command
  };
  const Case cases[] = {
      {CutAtLineEnd(kAddress) + "VL0\r\n>"},
      {CutAtLineEnd(kMask) + "VL1\r\n>"},
      {CutAtLineEnd(kAddress) + "VL1 ERR\r\n>"},
      {CutAtLineEnd(kAddress) + "VL1\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    ASSERT_TRUE(RequestFixed());
    Answer("VL1");
    RunFor(100);
    Reply(k.reply);
    EXPECT_TRUE(fx.LogHas("Error in Controller Message - " + k.reply));
    EXPECT_EQ(c.getSubState(), MSM_SUBSTATE_SENT_IP_ADDRESS);
    EXPECT_EQ(LastSent(), kAddress);
    // 100 ms have already passed, so 400 ms more makes 500 ms from the send: the rejected reply
    // did not restart the time-out.
    EXPECT_EQ(RunUntilState(MSM_MAINSTATE_IDLE), 400);
    ExpectFailed();
  }
}

TEST_F(IPTest, LateAcknowledgementInThePreRefreshDelayFails) {
  ASSERT_TRUE(c.RequestIPDynamicCommand());
  Answer("VL1");
  Answer("VL1");
  ASSERT_EQ(c.getSubState(), MSM_SUBSTATE_PRE_REFRESH_DELAY);
  // Halfway through the 10000 ms delay, when no command is waiting for an answer.
  RunFor(5000);
  Answer("VL1");
  EXPECT_TRUE(fx.LogHas("ProcessMessageInSEND_IP_CMD - Error In Substate - 10"));
  ExpectFailed();
  // Longer than the 10000 + 3000 ms of a successful change, so a delay still running after the
  // failure would show up as a refresh or a success.
  RunFor(20000);
  EXPECT_FALSE(c.getRefreshRequested());
  EXPECT_FALSE(fx.LogHas("IP Change Completed Successfully"));
}

// Refused requests send nothing and change nothing.
TEST_F(IPTest, RefusedRequests) {
  struct Case {
    const char* name;
    const char* address;
    const char* mask;
    const char* gateway;
    const char* line;
  };
  const Case cases[] = {
      {"address with a line break", "192.168.1.10\r\nEX1234", "255.255.255.0", "",
       "CController::RequestIPFixedCommand - Invalid Address, Mask or Gateway - "},
      {"short mask", "192.168.1.10", "255.255.255", "",
       "CController::RequestIPFixedCommand - Invalid Address, Mask or Gateway - "},
      {"bad gateway", "192.168.1.10", "255.255.255.0", "192.168.1.x",
       "CController::RequestIPFixedCommand - Invalid Address, Mask or Gateway - "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(c.RequestIPFixedCommand(k.address, k.mask, k.gateway));
    bool logged = false;
    // Compares the start of the line only, since the logged text goes on after the dash.
    for (const auto& text : fx.LogTexts()) logged |= text.rfind(k.line, 0) == 0;
    EXPECT_TRUE(logged);
  }
  // An empty gateway is allowed.
  EXPECT_TRUE(c.RequestIPFixedCommand("10.0.0.5", "255.0.0.0", ""));
  // The one message belongs to the accepted request, which shows that the three refused before it
  // sent nothing.
  EXPECT_EQ(Sent().size(), 1u);

  // Busy with another exchange.
  EXPECT_FALSE(c.RequestIPDynamicCommand());
  EXPECT_FALSE(RequestFixed());
  EXPECT_EQ(fx.LogCount("Command Only Available From Boot Mode or Idle States"), 2);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST(IPSerialTest, RequestOnASerialControllerIsRefused) {
  testkit::LoopFixture fx;
  CController c;
  c.setControllerType(CMS_COMMSTYPE_SERIAL);
  EXPECT_FALSE(c.RequestIPDynamicCommand());
  EXPECT_FALSE(c.RequestIPFixedCommand("192.168.1.10", "255.255.255.0", "192.168.1.1"));
  EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
  EXPECT_FALSE(c.getIPChangeInProgress());
  EXPECT_EQ(c.getMsgTimerId(), 0u);
  // The refusal comes before any connection is made, so no socket exists.
  EXPECT_EQ(c.getDataSocket(), nullptr);
  for (const auto& text : fx.LogTexts()) EXPECT_EQ(text.find("Sent Message"), std::string::npos);
}

TEST_F(IPTest, ChangeFromBootModeEndsInIdle) {
  ASSERT_TRUE(c.RequestBootMode());
  // Boot mode is acknowledged with VL0, whereas the IP commands need VL1.
  Answer("VL0");
  ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_PRE_REFRESH_DELAY);
  RunUntilState(MSM_MAINSTATE_BOOT_MODE);
  ASSERT_TRUE(c.RequestIPDynamicCommand());
  Answer("VL1");
  Answer("VL1");
  // Entering boot mode passes through a refresh phase too. The flag is cleared so that the delays
  // measured next belong to the IP change.
  c.setRefreshRequested(false);
  ExpectDelaysThenSuccess();
}

// A failed IP change keeps one reason naming the step; an answer that was
// refused says more than the silence after it.
TEST_F(IPTest, FailedChangeSaysWhy) {
  struct Case {
    const char* name;
    int acks;            // commands acknowledged before the trouble
    const char* answer;  // then this answer after the echo; null: silence
    const char* reason;
  } cases[] = {
      {"silent after the mode command", 1, nullptr,
       "no answer to the IP address command after 1 try"},
      {"silent after the address", 2, nullptr, "no answer to the subnet mask command"},
      {"silent after the gateway", 4, nullptr, "no answer to the execute command"},
      {"address refused", 1, " ERR Bad Address",
       "the controller answered 'EP1234,192,168,1,10 ERR Bad Address'"},
      {"acknowledged twice", 5, "VL1",
       "the controller acknowledged a command it had not been sent"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(RequestFixed());
    for (int i = 0; i < k.acks; ++i) Answer("VL1");
    // After five acknowledgements nothing is outstanding, so a sixth arrives in the pre-refresh
    // delay and ends the change. The refused address is not ended by its answer but by the
    // time-out after it, and the reason must still quote the answer.
    if (k.answer) Answer(k.answer);
    // The limit leaves room for the 13000 ms of delays that a change passes through when it is not
    // cut short.
    RunUntilState(MSM_MAINSTATE_IDLE, 30000);
    ExpectFailed();
    EXPECT_EQ(c.getLastIPChangeFailureReason(), k.reason);
  }
  // Refusals say why too; a later success clears the reason.
  c.setControllerType(CMS_COMMSTYPE_SERIAL);
  EXPECT_FALSE(c.RequestIPDynamicCommand());
  EXPECT_EQ(c.getLastIPChangeFailureReason(), "the controller is not on Ethernet");
  c.setControllerType(CMS_COMMSTYPE_ETHERNET);
  EXPECT_FALSE(c.RequestIPFixedCommand("192.168.1.10\r\nDE", "255.255.255.0", ""));
  EXPECT_EQ(c.getLastIPChangeFailureReason(),
            "the address, mask or gateway is not a dotted IPv4 address");
  ASSERT_TRUE(RequestFixed());
  for (int i = 0; i < 5; ++i) Answer("VL1");
  RunUntilState(MSM_MAINSTATE_IDLE, 30000);
  EXPECT_TRUE(c.getLastIPChangeSuccessful());
  EXPECT_EQ(c.getLastIPChangeFailureReason(), "");
}

}  // namespace
}  // namespace seqtest

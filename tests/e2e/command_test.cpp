// SPDX-License-Identifier: Apache-2.0
// Free-text commands from a hand-built record to a simulated controller
// over UDP, TCP and a COM port.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

using e2e::HostTest;
using sim::Channel;

// The same parameter picks the simulated controller here and the record's protocol in Record(), so
// both ends use one channel.
class ChannelCommandTest : public HostTest, public ::testing::WithParamInterface<Channel> {
 protected:
  // Asks the simulator for a new controller on every call, so a test calls it once and keeps the
  // reference. UDP and TCP both get the Ethernet controller; the record's protocol tells them
  // apart.
  sim::EmulatedController& Controller() {
    return GetParam() == Channel::kSerial ? Serial() : Ethernet("127.0.0.11");
  }
};

TEST_P(ChannelCommandTest, RepliesAreStoredAndErrorsMarked) {
  auto& controller = Controller();
  CController& record = Record(GetParam(), controller);
  struct Case {
    const char* command;
    bool errorKnob;  // the controller answers everything with "ERR"
    std::string reply;
    bool inError;
  };
  // MODEL runs twice, first with the knob on and then off, so the last case shows that the error
  // mark goes away with the next good reply. NOSUCH gets its error without the knob.
  const Case cases[] = {
      {"VER", false, "VER FW-1.2.3\r\n>", false},
      {"STATUS", false, "STATUS RUN\r\n>", false},
      {"NOSUCH", false, "NOSUCH ERR Unknown Command\r\n>", true},
      {"MODEL", true, "MODELERR\r\n>", true},
      {"MODEL", false, "MODEL VNT-C400\r\n>", false},
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    controller.faults.errorReplies = c.errorKnob;
    // True says only that the request was accepted; the message state below tells whether a reply
    // came.
    ASSERT_TRUE(Command(record, c.command));
    sent.push_back(c.command);
    EXPECT_EQ(record.getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_EQ(record.getUserCmdMsgState(), CMD_MSGSTATE_RECEIVED);
    EXPECT_EQ(record.getLastCommand(), c.command);
    EXPECT_EQ(record.getLastReply(), c.reply);
    EXPECT_EQ(record.getReplyInError(), c.inError);
    // The replies in the table all differ, so a line logged for an earlier case cannot be taken
    // for this one's.
    EXPECT_EQ(fx_.LogHas("Error in Controller Message - " + c.reply), c.inError);

    int32_t state = -1;
    std::string reply;
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched fails
    // the check.
    bool inError = !c.inError;
    EXPECT_TRUE(record.RequestReceiveMessage(state, reply, inError));
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(inError, c.inError);
  }
  // Each command went once, on the channel asked for.
  EXPECT_EQ(controller.MessageTexts(), sent);
  for (const auto& m : controller.messages()) EXPECT_EQ(m.channel, GetParam());
  // An answered command is not sent again.
  loop().RunFor(10000);
  EXPECT_EQ(controller.messages().size(), sent.size());
}

TEST_P(ChannelCommandTest, SilentControllerIsAskedThreeTimesThenTimedOut) {
  auto& controller = Controller();
  CController& record = Record(GetParam(), controller);
  if (GetParam() == Channel::kTcp) {
    // A silent controller refuses connections; this one accepts and drops.
    controller.faults.dropFirst = 1000;
  } else {
    controller.faults.silent = true;
  }
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "VER", 2000, 2));
  EXPECT_EQ(state, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
  // Taken before the loop runs. On the virtual clock the sends and the timeout fall at exact
  // distances from this tick, so the checks below need no tolerance.
  const uint32_t start = loop().TickMs();
  ASSERT_TRUE(loop().RunUntil([&] { return record.getUserCmdMsgState() == CMD_MSGSTATE_TIMED_OUT; },
                              20000));
  // The retry count leaves out the first send: one send and two retries, each given 2000 ms, make
  // 3 * 2000 = 6000.
  EXPECT_EQ(loop().TickMs() - start, 6000u);
  EXPECT_EQ(record.getCmdMsgState(), CMD_MSGSTATE_TIMED_OUT);
  EXPECT_EQ(record.getMainState(), MSM_MAINSTATE_IDLE);
  EXPECT_EQ(fx_.LogCount("Retries Exhausted in Send Command State"), 1);

  ASSERT_EQ(controller.messages().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(controller.messages()[i].text, "VER");
    // Expected at 0, 2000 and 4000 ms; the last wait then runs from 4000 to 6000.
    EXPECT_EQ(controller.messages()[i].tickMs - start, 2000u * i);
  }
  // Five more timeout periods, in which a stray resend would show up as a fourth message.
  loop().RunFor(10000);
  EXPECT_EQ(controller.messages().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelCommandTest,
                         ::testing::Values(Channel::kUdp, Channel::kTcp, Channel::kSerial),
                         [](const auto& info) { return sim::ChannelName(info.param); });

class TcpCommandTest : public HostTest {};

TEST_F(TcpCommandTest, ConnectionIsReusedAndReplacedWhenTheAddressChanges) {
  auto& first = Ethernet("127.0.0.11");
  sim::ControllerConfig config;
  // A different model from the first controller's, so the reply text tells which of the two
  // answered.
  config.model = "VNT-C200";
  auto& second = Ethernet("127.0.0.12", config);
  CController& record = EthernetRecord(first, "TCP");

  ASSERT_TRUE(Command(record, "MODEL"));
  EXPECT_EQ(record.getLastReply(), "MODEL VNT-C400\r\n>");
  CAAsyncSocket* socket = record.getDataSocket();
  ASSERT_TRUE(Command(record, "VER"));
  EXPECT_EQ(record.getLastReply(), "VER FW-1.2.3\r\n>");
  EXPECT_EQ(record.getDataSocket(), socket);
  EXPECT_EQ(fx_.LogCount("ConfigureTCPSocket - Reusing Socket - Already Set up as TCP"), 1);

  // The controller moved: the old connection is shut down, not reused.
  record.setIPAddress(e2e::Ip("127.0.0.12"));
  // Refused because the socket is still connected to the old address. The request starts the
  // shutdown, and the caller has to ask again once the socket is closed.
  EXPECT_FALSE(Command(record, "MODEL"));
  EXPECT_TRUE(fx_.LogHas("TCP Configure Requested on Active TCP Socket - Awaiting Closure"));
  EXPECT_EQ(record.getMainState(), MSM_MAINSTATE_IDLE);
  ASSERT_TRUE(
      loop().RunUntil([&] { return record.getDataSocket()->getState() == AAS_STATE_CLOSED; }, 100));

  ASSERT_TRUE(Command(record, "MODEL"));
  EXPECT_EQ(record.getLastReply(), "MODEL VNT-C200\r\n>");
  EXPECT_EQ(record.getUserCmdMsgState(), CMD_MSGSTATE_RECEIVED);
  EXPECT_EQ(record.getSocketClosureTimerId(), 0u);
  EXPECT_EQ(first.MessageTexts(), (std::vector<std::string>{"MODEL", "VER"}));
  // A single MODEL here, and none added at the first controller, shows that the refused request
  // reached neither.
  EXPECT_EQ(second.MessageTexts(), std::vector<std::string>{"MODEL"});
  EXPECT_EQ(second.messages()[0].channel, Channel::kTcp);
}

// How the connection ends after the switch back to UDP.
enum class Closure { kEarly, kTimer };

class SwitchTest : public HostTest, public ::testing::WithParamInterface<Closure> {};

// UDP to TCP takes effect with the next command, while TCP to UDP is refused until the connection
// has ended. The parameter picks how it ends: by the close notification within 100 ms, or by the
// closure timer at 5000 ms.
TEST_P(SwitchTest, UdpToTcpAndBack) {
  auto& controller = Ethernet("127.0.0.11");
  CController& record = EthernetRecord(controller, "UDP");
  ASSERT_TRUE(Command(record, "VER"));
  ASSERT_EQ(record.getDataSocket()->getProtocol(), AAS_PROTOCOL_UDP);

  record.setProtocol("TCP");
  ASSERT_TRUE(Command(record, "STATUS"));
  EXPECT_EQ(record.getLastReply(), "STATUS RUN\r\n>");
  EXPECT_EQ(record.getDataSocket()->getProtocol(), AAS_PROTOCOL_TCP);
  EXPECT_TRUE(fx_.LogHas("Old Socket Destroyed New instance of Socket Created"));

  record.setProtocol("UDP");
  EXPECT_FALSE(Command(record, "MODEL"));
  EXPECT_TRUE(fx_.LogHas("UDP Configure Requested on Active TCP Socket - Awaiting Closure"));
  // Command() returns without running the loop when a request is refused, so the closure has been
  // asked for but not yet handled.
  EXPECT_EQ(record.getDataSocket()->getState(), AAS_STATE_CLOSE_REQUESTED);
  const uint32_t closureTimer = record.getSocketClosureTimerId();
  EXPECT_NE(closureTimer, 0u);
  const std::string timerLine =
      "CController::ProcessSocketClosureTimer() Closing Data Socket After Timer - " +
      std::to_string(closureTimer);

  if (GetParam() == Closure::kEarly) {
    ASSERT_TRUE(loop().RunUntil(
        [&] { return record.getDataSocket()->getState() == AAS_STATE_CLOSED; }, 100));
    ASSERT_TRUE(Command(record, "MODEL"));
    EXPECT_EQ(record.getSocketClosureTimerId(), 0u);
  } else {
    // Checks both sides of the limit: at 4999 ms the socket is still there, and one more
    // millisecond makes 5000 and removes it. The loop has not run since the refusal, so the count
    // starts there.
    loop().RunFor(4999);
    EXPECT_NE(record.getDataSocket(), nullptr);
    EXPECT_FALSE(fx_.LogHas(timerLine));
    loop().RunFor(1);
    // The record holds no socket from here until the next command creates one, so its state must
    // not be read in between.
    EXPECT_EQ(record.getDataSocket(), nullptr);
    EXPECT_TRUE(fx_.LogHas(timerLine));
    ASSERT_TRUE(Command(record, "MODEL"));
  }
  EXPECT_EQ(record.getLastReply(), "MODEL VNT-C400\r\n>");
  EXPECT_EQ(record.getDataSocket()->getProtocol(), AAS_PROTOCOL_UDP);
  // The old socket's timer never touches the new one.
  loop().RunFor(6000);
  EXPECT_EQ(record.getDataSocket()->getProtocol(), AAS_PROTOCOL_UDP);
  // By now the old timer's 5000 ms are over in both cases: its line is there once if it fired
  // above, and not at all if the early closure made it needless.
  EXPECT_EQ(fx_.LogCount(timerLine), GetParam() == Closure::kTimer ? 1 : 0);

  // Four requests but three messages, because the refused MODEL was not sent.
  ASSERT_EQ(controller.messages().size(), 3u);
  const Channel channels[] = {Channel::kUdp, Channel::kTcp, Channel::kUdp};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(controller.messages()[i].channel, channels[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Closures, SwitchTest, ::testing::Values(Closure::kEarly, Closure::kTimer),
                         [](const auto& info) {
                           return info.param == Closure::kEarly ? "CloseNotification"
                                                                : "ClosureTimer";
                         });

class TcpFaultTest : public HostTest, public ::testing::WithParamInterface<sim::TcpFault> {};

TEST_P(TcpFaultTest, LostConnectionEndsTheCommandAndTheNextOneReconnects) {
  auto& controller = Ethernet("127.0.0.11");
  CController& record = EthernetRecord(controller, "TCP");
  controller.faults.tcp = GetParam();
  const uint32_t start = loop().TickMs();
  ASSERT_TRUE(Command(record, "VER"));
  EXPECT_EQ(record.getMainState(), MSM_MAINSTATE_IDLE);
  EXPECT_EQ(record.getUserCmdMsgState(), CMD_MSGSTATE_TIMED_OUT);
  EXPECT_EQ(record.getLastReply(), "");
  EXPECT_EQ(record.getDataSocket()->getState(), AAS_STATE_CLOSED);
  // A resend that cannot go out ends the command before the retries are spent.
  EXPECT_LT(loop().TickMs() - start, 6000u);
  EXPECT_TRUE(fx_.LogHas("Error in - SendControllerDataMessage"));
  EXPECT_FALSE(fx_.LogHas("Retries Exhausted in Send Command State"));

  controller.faults.tcp = sim::TcpFault::kNone;
  ASSERT_TRUE(Command(record, "STATUS"));
  EXPECT_EQ(record.getUserCmdMsgState(), CMD_MSGSTATE_RECEIVED);
  EXPECT_EQ(record.getLastReply(), "STATUS RUN\r\n>");
  // VER got through once before the connection was lost; the failed resend did not arrive.
  EXPECT_EQ(controller.CountMessages("VER"), 1);
  EXPECT_EQ(controller.CountMessages("STATUS"), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, TcpFaultTest,
                         ::testing::Values(sim::TcpFault::kReset, sim::TcpFault::kClose),
                         [](const auto& info) {
                           return info.param == sim::TcpFault::kReset ? "Reset" : "Close";
                         });

}  // namespace

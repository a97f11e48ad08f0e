// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "tests/controller/controller_test_support.h"
#include "tests/testkit/testkit.h"

using ctltest::Ip;
using ctltest::PtyPort;
using ctltest::TcpPeer;
using ctltest::TestController;
using ctltest::UdpPeer;

namespace {

// Runs whole command exchanges between a controller record and test peers over UDP, TCP and a pty
// that serves as COM3. A test calls RequestSendCommand, which may write at once, and then turns
// the event loop. The peers and the record's timers are served from that loop, so checks made
// before it turns see the state just after the request. The outcome is read from mainState,
// cmdMsgState, userCmdMsgState, lastReply and the log, which keeps growing through a test. The TCP
// and serial fixtures reuse the UDP one and change only the transport settings.
constexpr const char* kHost = "127.0.0.1";
// A loopback address different from kHost, so a test can tell from the sender's address which side
// a datagram came from.
constexpr const char* kPeer = "127.0.0.21";

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() {
    record.setControllerType(CMS_COMMSTYPE_ETHERNET);
    record.setIPAddress(Ip(kPeer));
    record.setHostAddress(kHost);
    record.setProtocol("UDP");
  }
  bool Idle() const { return record.mainState == MSM_MAINSTATE_IDLE; }
  // Returns false if ms pass first. The default of 100 ms is far below the 500 to 2000 ms
  // time-outs used here, so success means that something other than an expired timer ended the
  // command.
  bool RunUntilIdle(uint32_t ms = 100) {
    return fx.loop().RunUntil([this] { return Idle(); }, ms);
  }

  // Declared before record, so it is built first and destroyed last: the record has its loop for
  // its whole life.
  testkit::LoopFixture fx;
  TestController record;
};

// Builds a reply as the echoed command, the answer and a prompt: "VER\r\n" with "V1.0" gives
// "VER\r\nV1.0\r\n>". Without a CR in received, find returns npos and substr keeps the whole text.
std::string Echo(const std::string& received, const std::string& answer) {
  return received.substr(0, received.find('\r')) + "\r\n" + answer + "\r\n>";
}

TEST_F(ExchangeTest, UdpCommandAndReplyThenSocketReuse) {
  UdpPeer peer(kPeer);
  ASSERT_TRUE(peer.ok);
  peer.answer = [](const std::string& r) { return Echo(r, "V1.0"); };

  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "VER", 2000, 2));
  // The loop has not run since the request, so this is the waiting state even though the peer is
  // ready to answer.
  EXPECT_EQ(state, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(peer.received, std::vector<std::string>{"VER\r\n"});
  EXPECT_EQ(peer.senders, std::vector<std::string>{kHost});
  EXPECT_EQ(record.lastCommand, "VER");
  EXPECT_EQ(record.lastReply, "VER\r\nV1.0\r\n>");
  EXPECT_FALSE(record.replyInError);
  EXPECT_EQ(record.cmdMsgState, CMD_MSGSTATE_RECEIVED);
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
  // Id 0 means that no message timer is pending; one left running could resend a command that has
  // been answered.
  EXPECT_EQ(record.getMsgTimerId(), 0u);

  std::string reply;
  // Starts as true so that the false expected below can only have been written by the call.
  bool inError = true;
  EXPECT_TRUE(record.RequestReceiveMessage(state, reply, inError));
  EXPECT_EQ(state, CMD_MSGSTATE_RECEIVED);
  EXPECT_EQ(reply, "VER\r\nV1.0\r\n>");
  EXPECT_FALSE(inError);

  CAAsyncSocket* socket = record.getDataSocket();
  ASSERT_TRUE(record.RequestSendCommand(state, "ST", 2000, 2));
  ASSERT_TRUE(RunUntilIdle());
  // The same pointer shows that the second command went out through the existing socket object and
  // not through a new one.
  EXPECT_EQ(record.getDataSocket(), socket);
  EXPECT_TRUE(fx.LogHas("ConfigureUDPSocket - Reusing Socket - Already Set up as UDP"));
  EXPECT_EQ(record.lastReply, "ST\r\nV1.0\r\n>");
  // Nothing is resent once answered.
  fx.loop().RunFor(10000);
  // The two are VER and ST. 10 s is longer than the 3 x 2000 ms that a full set of tries would
  // take.
  EXPECT_EQ(peer.received.size(), 2u);
}

// The peer has no answer function, so each try runs to its time-out. With 2 retries and 2000 ms
// the sends come at 0, 2000 and 4000 ms and the command times out at 6000 ms; with 0 retries and
// 500 ms there is one send and the end comes at 500 ms.
TEST_F(ExchangeTest, SilentControllerIsAskedRetriesPlusOneTimesThenTimedOut) {
  struct Case {
    int32_t retries;
    uint32_t timeout;
  };
  const Case cases[] = {{2, 2000}, {0, 500}, {1, 1000}};
  UdpPeer peer(kPeer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    peer.received.clear();
    peer.times.clear();
    int32_t state = -1;
    ASSERT_TRUE(record.RequestSendCommand(state, "PING", c.timeout, c.retries));
    // Taken after the request but before the loop runs, so the first datagram, which the peer
    // stamps when the loop delivers it, has offset 0.
    const uint32_t start = fx.loop().TickMs();
    ASSERT_TRUE(fx.loop().RunUntil(
        [this] { return record.userCmdMsgState == CMD_MSGSTATE_TIMED_OUT; }, 60000));
    // The last try also gets its full time-out, hence retries + 1 periods and not retries.
    EXPECT_EQ(fx.loop().TickMs() - start, c.timeout * static_cast<uint32_t>(c.retries + 1));
    ASSERT_EQ(peer.times.size(), static_cast<size_t>(c.retries + 1));
    for (size_t i = 0; i < peer.times.size(); ++i) {
      EXPECT_EQ(peer.times[i] - start, c.timeout * i);
      EXPECT_EQ(peer.received[i], "PING\r\n");
    }
    EXPECT_EQ(record.cmdMsgState, CMD_MSGSTATE_TIMED_OUT);
    EXPECT_TRUE(Idle());
    // The log is not cleared between cases, so the expected count is the index of the case plus
    // one.
    EXPECT_EQ(fx.LogCount("Retries Exhausted in Send Command State"),
              static_cast<int>(&c - cases + 1));
  }
}

// With a time-out of 0 the record is idle as soon as the request returns, and the 2 retries are
// not used. The answer then arrives in the idle state, where it is logged as an error and not
// stored as the reply.
TEST_F(ExchangeTest, TimeoutZeroSendsOnceAndDoesNotWait) {
  UdpPeer peer(kPeer);
  peer.answer = [](const std::string&) { return std::string("late\r\n>"); };
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "GO", 0, 2));
  EXPECT_EQ(state, CMD_MSGSTATE_SENT);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(record.getMsgTimerId(), 0u);
  fx.loop().RunFor(5000);
  EXPECT_EQ(peer.received.size(), 1u);
  EXPECT_TRUE(fx.LogHas("Error in Controller Message - late\r\n>"));
  EXPECT_EQ(record.lastReply, "");
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_SENT);
}

TEST_F(ExchangeTest, EveryAnswerEndsTheCommandWellFormedOrNot) {
  struct Case {
    std::string answer;
    std::string stored;  // what reaches the record
    bool inError;
  };
  // The flag is set for a reply that starts with "ERR" or lacks the closing prompt, while
  // lower-case "err" passes. The NUL case needs the explicit length of 6 to hold all its bytes; it
  // is stored as "AB", which loses the prompt and so counts as an error. The last case, 4094 + 1 =
  // 4095 bytes, must arrive uncut.
  const Case cases[] = {
      {"OK\r\n>", "OK\r\n>", false},
      {"ERR 12\r\n>", "ERR 12\r\n>", true},
      {"no prompt", "no prompt", true},
      {"err is fine>", "err is fine>", false},
      {std::string("AB\0CD>", 6), "AB", true},
      {std::string(4094, 'y') + ">", std::string(4094, 'y') + ">", false},
  };
  UdpPeer peer(kPeer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 12));
    peer.received.clear();
    // Capturing c by reference works because cases is declared before peer and so outlives the
    // function stored in it.
    peer.answer = [&c](const std::string&) { return c.answer; };
    int32_t state = -1;
    ASSERT_TRUE(record.RequestSendCommand(state, "Q", 2000, 2));
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(record.lastReply, c.stored);
    EXPECT_EQ(record.replyInError, c.inError);
    EXPECT_EQ(record.cmdMsgState, CMD_MSGSTATE_RECEIVED);
    EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
    EXPECT_EQ(record.getMsgTimerId(), 0u);
    // No resend and no late time-out after an answer.
    fx.loop().RunFor(7000);
    EXPECT_EQ(peer.received.size(), 1u);
    EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
  }
  EXPECT_FALSE(fx.LogHas("Timeout in Unsupported State 0"));
}

// A forged reply is never taken, and it ends the command: what comes after
// it cannot be told from the forger's.
TEST_F(ExchangeTest, DatagramFromAnotherSenderIsNotTakenAndEndsTheCommand) {
  // Left without an answer, so the forged datagram is the only one that can reach the record
  // before it goes idle.
  UdpPeer peer(kPeer);
  UdpPeer stranger("127.0.0.22");
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "Q", 2000, 2));
  // The forged datagram has to reach the record's own socket, so its local port is read back from
  // the system.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(
      getsockname(record.getDataSocket()->Handle(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  stranger.SendTo("forged\r\n>", kHost, ntohs(local.sin_port));
  // Idle comes within 100 ms while the time-out is 2000 ms, so the timed-out state below is the
  // work of the forged datagram and not of the timer.
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(record.lastReply, "");
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_TIMED_OUT);
  // The text has to name both the address that sent the datagram and the one that was expected.
  const std::string conflict = record.SourcesConflict();
  EXPECT_NE(conflict.find("127.0.0.22"), std::string::npos) << conflict;
  EXPECT_NE(conflict.find(kPeer), std::string::npos) << conflict;
  // Even the right peer is too late now: the command has ended, so its reply must not fill
  // lastReply.
  peer.SendTo("real\r\n>", kHost, ntohs(local.sin_port));
  fx.loop().RunFor(100);
  EXPECT_EQ(record.lastReply, "");
  // Just the first send; ending the command also cancels its retries.
  EXPECT_EQ(peer.received.size(), 1u);
}

// Boot mode is, next to idle, a state from which a command may start. The record does not go back
// to it afterwards: the reply leaves it idle.
TEST_F(ExchangeTest, BootModeAcceptsACommandAndEndsIdle) {
  UdpPeer peer(kPeer);
  peer.answer = [](const std::string& r) { return Echo(r, ""); };
  record.mainState = MSM_MAINSTATE_BOOT_MODE;
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "VR", 2000, 2));
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_SEND_CMD_DATA);
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
}

TEST_F(ExchangeTest, BusyStatesRefuseACommand) {
  UdpPeer peer(kPeer);
  for (int32_t busy = MSM_MAINSTATE_SEND_CMD_DATA; busy <= MSM_MAINSTATE_SEND_IP_CMD; ++busy) {
    // The one state in this range that accepts a command, as the test above shows.
    if (busy == MSM_MAINSTATE_BOOT_MODE) continue;
    SCOPED_TRACE(busy);
    record.mainState = busy;
    record.cmdMsgState = CMD_MSGSTATE_SENT_WITH_TIMEOUT;
    int32_t state = -1;
    EXPECT_FALSE(record.RequestSendCommand(state, "X", 2000, 2));
    // A refusal still fills state, with the status of the command in progress that was planted
    // above.
    EXPECT_EQ(state, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
    EXPECT_EQ(record.mainState, busy);
  }
  // One line for each state tried: the range spans 15 numbers and boot mode is left out. Adding a
  // state to the range changes this count.
  EXPECT_EQ(fx.LogCount("Command Only Available From Idle State"), 14);
  EXPECT_TRUE(peer.received.empty());
}

TEST_F(ExchangeTest, ExpiryOutsideTimedStatesOnlyLogs) {
  // The braces give the named states the same type as the plain numbers, which the initializer
  // list needs. 16 and -1 check that numbers outside the known states are handled in the same way.
  for (int32_t state : {int32_t{MSM_MAINSTATE_IDLE}, int32_t{MSM_MAINSTATE_BOOT_MODE}, 16, -1}) {
    record.mainState = state;
    record.ProcessMainStateTimer(1, 0);
    EXPECT_TRUE(fx.LogHas("Timeout in Unsupported State " + std::to_string(state)));
    EXPECT_EQ(record.mainState, state);
  }
}

TEST_F(ExchangeTest, RepliesInStatesThatExpectNone) {
  struct Case {
    int32_t state;
    bool logged;
  };
  const Case cases[] = {{MSM_MAINSTATE_IDLE, true},
                        {MSM_MAINSTATE_BOOT_IP_REFRESH, true},
                        {MSM_MAINSTATE_BOOT_SOCKET_WAIT, true},
                        {MSM_MAINSTATE_BOOT_MODE, true},
                        {MSM_MAINSTATE_RUN_APP_IP_REFRESH, true},
                        {99, true},
                        {MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    record.mainState = c.state;
    // The state number makes each text unique, so a line logged by an earlier case cannot satisfy
    // the search in the growing log.
    std::string message = "stray " + std::to_string(c.state) + ">";
    std::string sender;
    uint32_t port = 0;
    record.ProcessMessageIn(message, sender, port);
    EXPECT_EQ(fx.LogHas("Error in Controller Message - " + message), c.logged);
    EXPECT_EQ(record.mainState, c.state);
  }
}

// The first call runs on the record's initial chain values, the second with an index set but a
// link number that has no step. Both must leave the record idle, and neither may log an unhandled
// link.
TEST_F(ExchangeTest, ChainDoesNothingWithoutALinkToStart) {
  record.HandleChainedCommand();  // no chain
  record.chainIndex = 0;
  record.chainLink = 5;  // past the run step
  record.HandleChainedCommand();
  EXPECT_EQ(record.chainLink, 5);
  EXPECT_EQ(record.chainIndex, 0);
  EXPECT_TRUE(Idle());
  EXPECT_FALSE(fx.LogHas("CController::HandleChainedCommand - Unhandled Link."));
}

// --- TCP ---

class TcpExchangeTest : public ExchangeTest {
 protected:
  // Runs after the base constructor, so it replaces the "UDP" set there and keeps the addresses.
  TcpExchangeTest() { record.setProtocol("TCP"); }
};

TEST_F(TcpExchangeTest, ConnectReuseAndReplaceOnAddressChange) {
  TcpPeer first(kPeer);
  TcpPeer second("127.0.0.23");
  ASSERT_TRUE(first.ok && second.ok);
  first.answer = [](const std::string& r) { return Echo(r, "one"); };
  second.answer = [](const std::string& r) { return Echo(r, "two"); };

  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "A", 2000, 2));
  EXPECT_EQ(state, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
  // Longer than the 2000 ms time-out, because a first try that meets an unfinished connection is
  // only repeated when the timer expires.
  ASSERT_TRUE(RunUntilIdle(3000));
  EXPECT_EQ(record.lastReply, "A\r\none\r\n>");
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
  // Sent once even when the first try met a connection still being made.
  EXPECT_EQ(first.received, std::vector<std::string>{"A\r\n"});

  ASSERT_TRUE(record.RequestSendCommand(state, "B", 2000, 2));
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_TRUE(fx.LogHas("ConfigureTCPSocket - Reusing Socket - Already Set up as TCP"));
  EXPECT_EQ(first.accepted, 1);
  EXPECT_EQ(record.lastReply, "B\r\none\r\n>");

  // The open connection still leads to the old address. The next request is refused but starts the
  // closure, a second one is refused while the closure is pending, and only after the loop has run
  // does a request connect to the new peer.
  record.setIPAddress(Ip("127.0.0.23"));
  EXPECT_FALSE(record.RequestSendCommand(state, "C", 2000, 2));
  EXPECT_TRUE(Idle());
  EXPECT_TRUE(fx.LogHas("TCP Configure Requested on Active TCP Socket - Awaiting Closure"));
  EXPECT_FALSE(record.RequestSendCommand(state, "C", 2000, 2));
  EXPECT_TRUE(fx.LogHas("Close Already Requested on This Socket - Awaiting Closure"));
  fx.loop().RunFor(5000);
  ASSERT_TRUE(record.RequestSendCommand(state, "C", 2000, 2));
  ASSERT_TRUE(RunUntilIdle(3000));
  EXPECT_EQ(record.lastReply, "C\r\ntwo\r\n>");
  EXPECT_EQ(second.accepted, 1);
  // A and B only: neither refused request for C may reach the old peer.
  EXPECT_EQ(first.received.size(), 2u);
  EXPECT_EQ(first.closedByHost, 1);
}

TEST_F(TcpExchangeTest, PeerResetEndsTheCommandAndTheNextOneReconnects) {
  TcpPeer peer(kPeer);
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "A", 1000, 2));
  // Waits until the command has arrived, so that there is an accepted connection to reset.
  ASSERT_TRUE(fx.loop().RunUntil([&] { return !peer.received.empty(); }, 3000));
  peer.CloseAll(/*reset=*/true);
  ASSERT_TRUE(fx.loop().RunUntil(
      [this] { return record.userCmdMsgState == CMD_MSGSTATE_TIMED_OUT; }, 10000));
  EXPECT_TRUE(Idle());

  peer.answer = [](const std::string& r) { return Echo(r, "back"); };
  ASSERT_TRUE(record.RequestSendCommand(state, "B", 1000, 2));
  ASSERT_TRUE(fx.loop().RunUntil([this] { return record.userCmdMsgState == CMD_MSGSTATE_RECEIVED; },
                                 10000));
  EXPECT_EQ(record.lastReply, "B\r\nback\r\n>");
  // The original connection and a single new one for B.
  EXPECT_EQ(peer.accepted, 2);
}

TEST_F(TcpExchangeTest, NoListenerTimesOutOrIsRefusedButEndsIdle) {
  int32_t state = -1;
  // The result is kept and not asserted, because a refused connection may show up during the call
  // or only later. Either way the record has to end idle.
  bool accepted = record.RequestSendCommand(state, "A", 1000, 2);
  ASSERT_TRUE(fx.loop().RunUntil([this] { return Idle(); }, 10000));
  if (accepted) {
    EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_TIMED_OUT);
  }
}

// --- serial ---

class SerialExchangeTest : public ExchangeTest {
 protected:
  SerialExchangeTest() {
    record.setControllerType(CMS_COMMSTYPE_SERIAL);
    record.setCommsPort("COM3");
    record.setControllerState(4);
  }
  // The body runs before pty is destroyed, while record, a member of the base, is destroyed after
  // it. Disconnecting here makes the record let go of the port before the pty closes.
  ~SerialExchangeTest() override { record.DisconnectFromController(); }
  PtyPort pty;
};

TEST_F(SerialExchangeTest, FailedFirstTransmissionFallsBackToTiming) {
  // No port open yet: the first write fails.
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "ST", 1000, 2));
  EXPECT_EQ(state, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_SEND_CMD_DATA);
  EXPECT_TRUE(fx.LogHas("Moving Into Send Command Timing State"));
  // Three and not two: the failed write does not use up a try, so the first send and both retries
  // are still to come.
  EXPECT_EQ(record.getRetriesLeft(), 3);

  record.setSerialHandle(platform::OpenComPort("COM3"));
  // The expiry at 1000 ms makes the next try, which now finds an open port.
  fx.loop().RunFor(1000);
  EXPECT_EQ(pty.Read(), "ST\r\n");
  pty.Write("OK>");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
  EXPECT_EQ(record.lastReply, "OK>");
}

// Whatever is typed reaches the core: counts at the ends of the range must
// neither overflow nor wait forever for tries that cannot happen.
TEST_F(SerialExchangeTest, RetryAndTimeoutBounds) {
  struct Case {
    int32_t retries;
    uint32_t timeout;
    bool portOpen;         // else the first write fails
    int32_t retriesAfter;  // right after the request
    int sentWithin10s;
  };
  // A failed first write adds one try, but INT32_MAX must stay as it is; negative counts act as 0,
  // so -1 becomes 1 after a failed write. At 1000 ms a working port sends at 0, 1000 and so on to
  // 10000 ms, 11 times, and a failed first write leaves 10. UINT32_MAX must not wrap to a short
  // wait, so one send is still waiting after 10 s.
  const Case cases[] = {
      {INT32_MAX, 1000, false, INT32_MAX, 10},
      {INT32_MAX, 1000, true, INT32_MAX, 11},
      {-1, 1000, false, 1, 1},
      {INT32_MIN, 1000, true, 0, 1},
      {-5, 1000, true, 0, 1},
      {2, UINT32_MAX, true, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retries << " " << c.timeout << " " << c.portOpen);
    // Some cases end with the command still waiting, and a busy record refuses a new one.
    // Disconnecting first lets the next request be accepted.
    record.DisconnectFromController();
    if (c.portOpen) record.setSerialHandle(platform::OpenComPort("COM3"));
    int32_t state = -1;
    ASSERT_TRUE(record.RequestSendCommand(state, "ST", c.timeout, c.retries));
    EXPECT_EQ(state, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
    EXPECT_EQ(record.getRetriesLeft(), c.retriesAfter);
    // The port opens a second after a failed first write.
    if (!c.portOpen) {
      // At 500 ms the port opens ahead of the first expiry at 1000 ms, and the 9500 ms below
      // complete the same 10 s window.
      fx.loop().RunFor(500);
      record.setSerialHandle(platform::OpenComPort("COM3"));
    }
    fx.loop().RunFor(c.portOpen ? 10000 : 9500);
    const std::string sent = pty.Read();
    int count = 0;
    for (size_t at = 0; (at = sent.find("ST\r\n", at)) != std::string::npos; at += 4) ++count;
    EXPECT_EQ(count, c.sentWithin10s);
    // More than one send in the window means that tries are left, and a time-out above 10 s has
    // not expired yet. The remaining cases have one send and are over well within the window.
    const bool waiting = c.sentWithin10s > 1 || c.timeout > 10000;
    EXPECT_EQ(record.userCmdMsgState,
              waiting ? CMD_MSGSTATE_SENT_WITH_TIMEOUT : CMD_MSGSTATE_TIMED_OUT);
    EXPECT_EQ(Idle(), !waiting);
  }
}

// No port is opened here, so the try made at the first expiry fails as well and ends the command.
// The 2 retries do not lengthen this: the end comes at 1000 ms, not 3000, and at once for a
// time-out of 0.
TEST_F(SerialExchangeTest, TransmissionThatKeepsFailingGivesUpAfterOneTimeout) {
  struct Case {
    uint32_t timeout;
  };
  for (const Case c : {Case{1000}, Case{0}}) {
    SCOPED_TRACE(c.timeout);
    int32_t state = -1;
    const uint32_t start = fx.loop().TickMs();
    ASSERT_TRUE(record.RequestSendCommand(state, "ST", c.timeout, 2));
    EXPECT_EQ(state, CMD_MSGSTATE_SENT_WITH_TIMEOUT);
    ASSERT_TRUE(RunUntilIdle(5000));
    EXPECT_EQ(fx.loop().TickMs() - start, c.timeout);
    EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_TIMED_OUT);
  }
  // Giving up on a write that fails is a different end from running out of retries, and must not
  // be logged as one.
  EXPECT_FALSE(fx.LogHas("Retries Exhausted in Send Command State"));
}

TEST_F(SerialExchangeTest, FallbackWithoutTimeoutEndsIdleOnceSent) {
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "GO", 0, 2));
  // Opened before the loop runs, so the try that follows the failed write succeeds. With a
  // time-out of 0 the record then goes idle without waiting for a reply.
  record.setSerialHandle(platform::OpenComPort("COM3"));
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(pty.Read(), "GO\r\n");
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_SENT);
  EXPECT_EQ(record.getMsgTimerId(), 0u);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <functional>

#include "tests/controller/controller_test_support.h"
#include "tests/testkit/testkit.h"

using ctltest::Ip;
using ctltest::TcpPeer;
using ctltest::TestController;
using ctltest::UdpPeer;

namespace {

// Runs a controller's data channel against UDP and TCP peers on loopback and checks how its socket
// is opened, swapped, closed and released. A full command round trip opens a socket as a side
// effect, so tests do one first and then change the protocol or drop the socket. They judge the
// result by socket state, closure timer id, log text and what the peers received. Sockets and
// timers make progress only while the event loop is run, so the length of each run decides which
// event can have happened.
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kPeer = "127.0.0.31";

// Echoes the text before the first CR, so "U1\r\n" gives "U1 done\r\n>". Without a CR, find
// returns npos and the whole text is kept.
std::string Answer(const std::string& received) {
  return received.substr(0, received.find('\r')) + " done\r\n>";
}

// Both peers use the same address, so the record's protocol setting alone decides which of them
// answers.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() : udp(kPeer), tcp(kPeer) {
    udp.answer = Answer;
    tcp.answer = Answer;
    record.setControllerType(CMS_COMMSTYPE_ETHERNET);
    record.setIPAddress(Ip(kPeer));
    record.setHostAddress(kHost);
    record.setProtocol("UDP");
  }

  // Sends a command and waits for its answer.
  void Exchange(const std::string& command) {
    int32_t state = -1;
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_TRUE(record.RequestSendCommand(state, command, 1000, 2));
    ASSERT_TRUE(
        fx.loop().RunUntil([this] { return record.mainState == MSM_MAINSTATE_IDLE; }, 3000));
    EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
    EXPECT_EQ(record.lastReply, command + " done\r\n>");
  }
  // Gives -1 when there is no socket, so a check after a destroyed socket fails instead of
  // dereferencing null.
  int32_t SocketProtocol() const {
    return record.getDataSocket() ? record.getDataSocket()->getProtocol() : -1;
  }

  // Declared first, so the loop exists before the peers and the record and is destroyed after
  // them.
  testkit::LoopFixture fx;
  UdpPeer udp;
  TcpPeer tcp;
  TestController record;
};

// How the TCP socket ends after its shutdown: the peer closes, the peer writes and then closes, or
// no close is seen and the timer has to act.
enum class Closure { kNotification, kLateReplyThenClose, kTimer };

class SwitchTest : public ChannelTest, public ::testing::WithParamInterface<Closure> {};

TEST_P(SwitchTest, UdpToTcpAndBack) {
  Exchange("U1");
  EXPECT_EQ(SocketProtocol(), AAS_PROTOCOL_UDP);
  EXPECT_EQ(udp.received.size(), 1u);

  record.setProtocol("TCP");
  Exchange("T1");
  EXPECT_EQ(SocketProtocol(), AAS_PROTOCOL_TCP);
  EXPECT_TRUE(fx.LogHas("Old Socket Destroyed New instance of Socket Created"));
  EXPECT_EQ(tcp.accepted, 1);

  record.setProtocol("UDP");
  int32_t state = -1;
  // Unlike UDP to TCP, the way back can't finish in one request: the connected socket is only shut
  // down, the command is refused, and the state stays idle so the caller can try again.
  EXPECT_FALSE(record.RequestSendCommand(state, "U2", 1000, 2));
  EXPECT_TRUE(fx.LogHas("UDP Configure Requested on Active TCP Socket - Awaiting Closure"));
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
  EXPECT_EQ(record.getDataSocket()->getState(), AAS_STATE_CLOSE_REQUESTED);
  EXPECT_NE(record.getSocketClosureTimerId(), 0u);
  // A second try while the close is pending is refused too, with its own log text.
  EXPECT_FALSE(record.RequestSendCommand(state, "U2", 1000, 2));
  EXPECT_TRUE(fx.LogHas("Close Already Requested on This Socket - Awaiting Closure"));

  if (GetParam() != Closure::kTimer) {
    // A reply that comes after our shutdown stays unread; the close
    // behind it is reported all the same, long before the timer.
    if (GetParam() == Closure::kLateReplyThenClose) {
      for (int c : tcp.conns) ASSERT_EQ(write(c, "late\r\n>", 7), 7);
    }
    tcp.CloseAll();
    // The 1000 ms limit is well below the 5000 ms closure timer, so reaching the closed state here
    // can't be the timer's work.
    ASSERT_TRUE(fx.loop().RunUntil(
        [this] { return record.getDataSocket()->getState() == AAS_STATE_CLOSED; }, 1000));
    Exchange("U2");
    EXPECT_EQ(record.getSocketClosureTimerId(), 0u);
    EXPECT_FALSE(
        fx.LogHas("CController::ProcessSocketClosureTimer() Closing Data Socket After Timer - " +
                  std::to_string(0)));
  } else {
    // A close notification that never comes: the timer ends the socket.
    platform::Loop().Unwatch(record.getDataSocket()->Handle());
    // Read before the timer fires, because the log text checked below contains this id.
    const uint32_t id = record.getSocketClosureTimerId();
    // The loop hasn't run since the timer was started, so 4999 ms and then 1 ms more pin the delay
    // to 5000 ms.
    fx.loop().RunFor(4999);
    EXPECT_NE(record.getDataSocket(), nullptr);
    fx.loop().RunFor(1);
    EXPECT_EQ(record.getDataSocket(), nullptr);
    EXPECT_TRUE(
        fx.LogHas("CController::ProcessSocketClosureTimer() Closing Data Socket After Timer - " +
                  std::to_string(id)));
    Exchange("U2");
  }
  EXPECT_EQ(SocketProtocol(), AAS_PROTOCOL_UDP);
  // Only U1 and the final U2 arrived; the refused requests sent nothing.
  EXPECT_EQ(udp.received.size(), 2u);
  // The closure timer must not come back for the new socket.
  fx.loop().RunFor(6000);
  EXPECT_EQ(SocketProtocol(), AAS_PROTOCOL_UDP);
}

INSTANTIATE_TEST_SUITE_P(Closures, SwitchTest,
                         ::testing::Values(Closure::kNotification, Closure::kLateReplyThenClose,
                                           Closure::kTimer));

TEST_F(ChannelTest, CloseOrRemoveSocketByKindAndState) {
  std::unique_ptr<CAAsyncSocket> empty;
  uint32_t timer = 0;
  // Comparing the line count shows that an empty socket pointer is refused without logging.
  const size_t lines = fx.LogTexts().size();
  EXPECT_FALSE(record.CloseOrRemoveSocket(empty, timer, true));
  EXPECT_EQ(fx.LogTexts().size(), lines);

  // UDP: closed and destroyed at once, or only closed when not allowed.
  ASSERT_TRUE(record.ConfigureUDPSocket(record.dataSocket, kHost, true));
  // False means the socket still exists: it is closed but kept, and the next call destroys it.
  EXPECT_FALSE(record.CloseOrRemoveSocket(record.dataSocket, timer, false));
  ASSERT_NE(record.dataSocket, nullptr);
  EXPECT_EQ(record.dataSocket->getState(), AAS_STATE_CLOSED);
  EXPECT_TRUE(record.CloseOrRemoveSocket(record.dataSocket, timer, true));
  EXPECT_EQ(record.dataSocket, nullptr);
  EXPECT_TRUE(fx.LogHas("CloseOrRemoveSocket - Socket Destroyed"));

  // Connected TCP: shut down now, destroyed by the timer.
  record.setProtocol("TCP");
  Exchange("T");
  EXPECT_TRUE(record.CloseOrRemoveSocket(record.dataSocket, record.socketClosureTimerId, true));
  EXPECT_TRUE(fx.LogHas("CloseOrRemoveSocket - Socket Close Requested"));
  EXPECT_EQ(record.dataSocket->getState(), AAS_STATE_CLOSE_REQUESTED);
  // Asking again while the close is pending still returns true and leaves the socket to the timer.
  EXPECT_TRUE(record.CloseOrRemoveSocket(record.dataSocket, record.socketClosureTimerId, true));
  EXPECT_TRUE(fx.LogHas("CloseOrRemoveSocket - Socket Close Already Requested"));
  fx.loop().RunFor(5000);
  EXPECT_EQ(record.dataSocket, nullptr);
  EXPECT_EQ(record.socketClosureTimerId, 0u);
}

// The closure timer is started for one socket; it must go with that
// socket, never destroy the one that takes its place.
TEST_F(ChannelTest, ClosureTimerNeverTouchesANewerSocket) {
  struct Case {
    const char* name;
    // Run while the TCP socket is closed but its timer is still pending; each way must destroy the
    // socket and reset the timer id.
    std::function<void(TestController&)> dropClosedSocket;
  };
  const Case cases[] = {
      {"disconnect", [](TestController& r) { EXPECT_TRUE(r.DisconnectFromController()); }},
      {"close or remove",
       [](TestController& r) {
         EXPECT_TRUE(r.CloseOrRemoveSocket(r.dataSocket, r.socketClosureTimerId, true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record.setProtocol("TCP");
    Exchange("T");
    // Switching to UDP shuts the connection down and starts the timer; the
    // peer's close comes at once.
    record.setProtocol("UDP");
    int32_t state = -1;
    EXPECT_FALSE(record.RequestSendCommand(state, "U", 1000, 2));
    ASSERT_NE(record.getSocketClosureTimerId(), 0u);
    ASSERT_TRUE(fx.loop().RunUntil(
        [this] { return record.getDataSocket()->getState() == AAS_STATE_CLOSED; }, 1000));
    c.dropClosedSocket(record);
    EXPECT_EQ(record.getDataSocket(), nullptr);
    EXPECT_EQ(record.getSocketClosureTimerId(), 0u);

    // The next command gets a new socket, which outlives the old timer.
    Exchange("U");
    // Kept only to compare addresses after the old timer's 5000 ms have passed.
    const CAAsyncSocket* fresh = record.getDataSocket();
    fx.loop().RunFor(6000);
    EXPECT_EQ(record.getDataSocket(), fresh);
    Exchange("U");
    EXPECT_FALSE(fx.LogHas("Error SendControllerDataMessage - 9"));
    // Leaves no socket behind, so the next case starts by opening its own.
    EXPECT_TRUE(record.DisconnectFromController());
  }
  // Searching for the bare prefix catches a firing for any timer id, in either case.
  for (const auto& text : fx.LogTexts())
    EXPECT_EQ(text.find("CController::ProcessSocketClosureTimer()"), std::string::npos) << text;
}

TEST_F(ChannelTest, DisconnectReturnsToIdleAndReleasesTheChannel) {
  int32_t state = -1;
  udp.answer = nullptr;
  ASSERT_TRUE(record.RequestSendCommand(state, "Q", 1000, 2));
  EXPECT_TRUE(record.DisconnectFromController());
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
  EXPECT_EQ(record.getMsgTimerId(), 0u);
  EXPECT_EQ(record.getDataSocket(), nullptr);
  fx.loop().RunFor(5000);
  // Exactly one datagram after 5000 ms shows that the dropped command was not sent again.
  EXPECT_EQ(udp.received.size(), 1u);

  // A serial controller whose port is already closed.
  TestController serial;
  serial.setControllerType(CMS_COMMSTYPE_SERIAL);
  serial.setCommsPort("COM9");
  // Set by hand to imitate a command in progress, so the return to idle is a real change.
  serial.mainState = MSM_MAINSTATE_SEND_CMD_DATA;
  EXPECT_TRUE(serial.DisconnectFromController());
  EXPECT_EQ(serial.mainState, MSM_MAINSTATE_IDLE);
  EXPECT_EQ(serial.getControllerState(), 0);
}

TEST_F(ChannelTest, SendWithoutAChannelFails) {
  struct Case {
    int32_t type;
    const char* log;
  };
  // The Ethernet case gets past the type check and fails because no exchange has opened a socket.
  const Case cases[] = {{CMS_COMMSTYPE_NONE, "Error - No Comms Type Set Up"},
                        {7, "Error - Invalid Comms Type"},
                        {CMS_COMMSTYPE_ETHERNET, "Error in - SendControllerDataMessage"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    record.setControllerType(c.type);
    EXPECT_FALSE(record.SendControllerDataMessage("X\r\n", 1000, 1, false));
    EXPECT_TRUE(fx.LogHas(c.log));
    // A failed send must leave nothing pending: no message timer and an idle command state.
    EXPECT_EQ(record.getMsgTimerId(), 0u);
    EXPECT_EQ(record.cmdMsgState, CMD_MSGSTATE_IDLE);
  }
}

}  // namespace

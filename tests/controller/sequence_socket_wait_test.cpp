// SPDX-License-Identifier: Apache-2.0
// Boot request and IP change on a record whose data socket is a connected
// TCP socket: both wait 2000 ms for it to close before going over UDP.
#include <string>

#include "platform/event_loop.h"
#include "tests/controller/controller_test_support.h"
#include "tests/controller/sequence_fixture.h"

namespace seqtest {
namespace {

// Runs three requests (boot mode, fixed address, DHCP) on a record with an active TCP data socket,
// each once with the socket closing in time and once with it still closing. SetUp brings the
// connection up, Request starts the sequence, and the one test body follows it through the wait.
// If the socket has closed, the data socket becomes UDP and the first command goes out; if not,
// the sequence gives up and returns to idle with nothing sent. Time is the loop's virtual clock,
// so exact millisecond checks hold.
enum class Sequence { kBoot, kFixed, kDhcp };

struct Case {
  const char* name;
  Sequence sequence;
  bool peerCloses;  // the close notification comes within the wait
};

class SocketWaitTest : public SequenceFixture, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    UseEthernet();
    c.setProtocol("TCP");
    ASSERT_TRUE(tcp_.ok);
    c.CheckSocketConnected();
    // Connecting finishes inside the loop, so the test may not start its request until the socket
    // is active; otherwise there would be no open connection to wait for.
    ASSERT_TRUE(fx.loop().RunUntil(
        [this] { return c.getDataSocket() && c.getDataSocket()->getState() == AAS_STATE_ACTIVE; },
        1000));
  }

  bool Request(Sequence s) {
    switch (s) {
      case Sequence::kBoot:
        return c.RequestBootMode();
      case Sequence::kFixed:
        return c.RequestIPFixedCommand("192.168.1.10", "255.255.255.0", "192.168.1.1");
      case Sequence::kDhcp:
        return c.RequestIPDynamicCommand();
    }
    return false;
  }

 private:
  // Built before SetUp runs, so the peer exists when the record connects, and destroyed before the
  // record, which lives in the base class.
  ctltest::TcpPeer tcp_{kControllerAddress};
};

TEST_P(SocketWaitTest, WaitsForTheTcpSocketToClose) {
  const Case& k = GetParam();
  const bool boot = k.sequence == Sequence::kBoot;
  const uint64_t start = Now();
  ASSERT_TRUE(Request(k.sequence));
  EXPECT_TRUE(Sent().empty());
  if (boot) {
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_SOCKET_WAIT);
  } else {
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_SEND_IP_CMD);
    // Both address changes share one main state, so the sub state is what remembers which command
    // to send once the wait is over.
    EXPECT_EQ(c.getSubState(), k.sequence == Sequence::kFixed
                                   ? MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE
                                   : MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE_DHCP);
    EXPECT_TRUE(c.getIPChangeInProgress());
  }
  // Without the notification the socket stays closing past the wait.
  if (!k.peerCloses) platform::Loop().Unwatch(c.getDataSocket()->Handle());

  // Stops at the first message or at idle, whichever comes first; 5000 ms is just a bound. Both
  // outcomes must take exactly 2000 ms, so an early close does not shorten the wait.
  fx.loop().RunUntil([this] { return !Sent().empty() || c.getMainState() == MSM_MAINSTATE_IDLE; },
                     5000);
  EXPECT_EQ(Now() - start, 2000u);

  if (!k.peerCloses) {
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_TRUE(fx.LogHas(boot ? "Error - Boot Mode Failed to Set Data Socket to UDP"
                               : "Failed to Set Data Socket to UDP"));
    EXPECT_FALSE(c.getIPChangeInProgress());
    EXPECT_FALSE(c.getLastIPChangeSuccessful());
    return;
  }
  ASSERT_NE(c.getDataSocket(), nullptr);
  EXPECT_EQ(c.getDataSocket()->getProtocol(), AAS_PROTOCOL_UDP);
  const std::string first = LastSent();
  switch (k.sequence) {
    case Sequence::kBoot:
      EXPECT_EQ(first, std::string("DV") + kSerial + ",0\r\n");
      EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_BOOT_REQ);
      break;
    case Sequence::kFixed:
      // After the wait the mode command gets 1000 ms and two resends.
      EXPECT_EQ(first, std::string("ED") + kSerial + ",0\r\n");
      // Unanswered copies go out at 0, 1000 and 2000 ms, and the last one's time runs out at 3000
      // ms. At 2999 ms the sub state is therefore unchanged, and one millisecond later the
      // sequence moves on to the address despite the silence.
      RunFor(2999);
      EXPECT_EQ(SentCount(first), 3);
      EXPECT_EQ(c.getSubState(), MSM_SUBSTATE_SENT_FIXED_IP);
      RunFor(1);
      EXPECT_EQ(c.getSubState(), MSM_SUBSTATE_SENT_IP_ADDRESS);
      break;
    case Sequence::kDhcp:
      EXPECT_EQ(first, std::string("ED") + kSerial + ",1\r\n");
      // Unlike the fixed address case, the DHCP command is not repeated: within 500 ms of silence
      // the sequence has moved on to the execute command.
      RunFor(500);
      EXPECT_EQ(SentCount(first), 1);
      EXPECT_EQ(c.getSubState(), MSM_SUBSTATE_SENT_EXECUTE);
      break;
  }
}

// The case name becomes part of the test name, so it must be unique and hold just letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SocketWaitTest,
                         testing::Values(Case{"BootClosed", Sequence::kBoot, true},
                                         Case{"BootStillClosing", Sequence::kBoot, false},
                                         Case{"FixedClosed", Sequence::kFixed, true},
                                         Case{"FixedStillClosing", Sequence::kFixed, false},
                                         Case{"DhcpClosed", Sequence::kDhcp, true},
                                         Case{"DhcpStillClosing", Sequence::kDhcp, false}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace seqtest

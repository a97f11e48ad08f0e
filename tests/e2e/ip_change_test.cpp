// SPDX-License-Identifier: Apache-2.0
// IP changes through the network against simulated controllers, followed
// until discovery reports the controller at its new address.
#include <gtest/gtest.h>

#include "tests/e2e/network_fixture.h"

namespace {

using e2e::NetworkTest;

class IpChangeTest : public NetworkTest {
 protected:
  // Runs the change to its end; the loop tick when it ended.
  uint32_t RunToEnd(const sim::EmulatedController& c) {
    EXPECT_TRUE(RecordOf(c).getIPChangeInProgress());
    EXPECT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getIPChangeInProgress(); }, 60000));
    return loop().TickMs();
  }
};

TEST_F(IpChangeTest, FixedAndDhcpChangesMoveTheControllerAndTheListFollows) {
  sim::EmulatedController& c = Ethernet("127.0.0.11");
  sim::EmulatedController& other = Ethernet("127.0.0.12");
  CFullyFunctionalNW& nw = Network(2);
  const int32_t i = IndexOf(c.serialNumber());
  const std::string sn = c.serialNumber();

  struct Case {
    const char* name;
    bool dhcp;
    std::vector<std::string> commands;  // acknowledged, in order
    std::string address;                // where the controller ends up
  };
  const Case cases[] = {
      {"fixed",
       false,
       {"ED" + sn + ",0", "EP" + sn + ",127,0,0,50", "EM" + sn + ",255,255,0,0",
        "EG" + sn + ",127,0,0,1", "EX" + sn},
       "127.0.0.50"},
      {"dhcp", true, {"ED" + sn + ",1", "EX" + sn}, "127.0.0.200"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = c.messages().size();
    if (k.dhcp) {
      ASSERT_TRUE(nw.RequestIPDynamicCommand(i));
    } else {
      ASSERT_TRUE(nw.RequestIPFixedCommand(i, "127.0.0.50", "255.255.0.0", "127.0.0.1"));
    }
    const uint32_t end = RunToEnd(c);
    EXPECT_TRUE(nw.getLastIPChangeSuccessful(i));
    EXPECT_EQ(RecordOf(c).getMainState(), MSM_MAINSTATE_IDLE);

    std::vector<std::string> sent;
    for (size_t m = before; m < c.messages().size(); ++m) sent.push_back(c.messages()[m].text);
    EXPECT_EQ(sent, k.commands);
    // Ten seconds for the controller to restart its network, three for
    // discovery to find it.
    EXPECT_EQ(end - c.messages().back().tickMs, 13000u);

    EXPECT_EQ(c.address(), k.address);
    EXPECT_EQ(c.settings().dhcp, k.dhcp);
    if (!k.dhcp) {
      EXPECT_EQ(c.settings().mask, "255.255.0.0");
      EXPECT_EQ(c.settings().gateway, "127.0.0.1");
    }
    // The same row now shows the new address, and commands reach it there.
    ASSERT_EQ(nw.getControllerCount(), 2);
    EXPECT_EQ(IndexOf(sn), i);
    EXPECT_EQ(DottedAddress(nw.getIPAddress(i)), k.address);
    auto out = IndexedCommand(i, "IP");
    EXPECT_EQ(out.state, CMD_MSGSTATE_RECEIVED);
    EXPECT_EQ(out.reply, "IP " + k.address + "\r\n>");
  }
  EXPECT_EQ(fx_.LogCount("IP Change Completed Successfully"), 2);
  // The other controller was never addressed.
  EXPECT_TRUE(other.messages().empty());
  EXPECT_EQ(other.address(), "127.0.0.12");
}

TEST_F(IpChangeTest, LiveTcpConnectionIsClosedFirstAndReplacedAtTheNewAddress) {
  sim::EmulatedController& c = Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  ASSERT_TRUE(nw.setProtocol(0, "TCP"));
  ASSERT_EQ(IndexedCommand(0, "VER").state, CMD_MSGSTATE_RECEIVED);
  const size_t before = c.messages().size();

  const uint32_t start = loop().TickMs();
  ASSERT_TRUE(nw.RequestIPFixedCommand(0, "127.0.0.60", "255.0.0.0", "127.0.0.1"));
  EXPECT_EQ(RecordOf(c).getSubState(), MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE);
  RunToEnd(c);
  EXPECT_TRUE(nw.getLastIPChangeSuccessful(0));
  ASSERT_EQ(c.messages().size(), before + 5);
  EXPECT_EQ(c.messages()[before].tickMs - start, 2000u);
  for (size_t m = before; m < c.messages().size(); ++m)
    EXPECT_EQ(c.messages()[m].channel, sim::Channel::kUdp) << c.messages()[m].text;
  EXPECT_EQ(DottedAddress(nw.getIPAddress(0)), "127.0.0.60");

  // The record still wants TCP: the next command connects to the new address.
  EXPECT_EQ(nw.getProtocol(0), "TCP");
  auto out = IndexedCommand(0, "IP");
  EXPECT_EQ(out.reply, "IP 127.0.0.60\r\n>");
  EXPECT_EQ(c.messages().back().channel, sim::Channel::kTcp);
}

TEST_F(IpChangeTest, SerialControllerIsRefused) {
  sim::EmulatedController& c = SerialOn(3);
  CFullyFunctionalNW& nw = Network(1);
  const size_t before = c.messages().size();
  EXPECT_FALSE(nw.RequestIPFixedCommand(0, "127.0.0.50", "255.0.0.0", "127.0.0.1"));
  EXPECT_FALSE(nw.RequestIPDynamicCommand(0));
  EXPECT_FALSE(RecordOf(c).getIPChangeInProgress());
  EXPECT_EQ(RecordOf(c).getMainState(), MSM_MAINSTATE_IDLE);
  loop().RunFor(15000);
  EXPECT_EQ(c.messages().size(), before);
  EXPECT_FALSE(nw.getLastIPChangeSuccessful(0));
}

}  // namespace

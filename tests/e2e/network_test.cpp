// SPDX-License-Identifier: Apache-2.0
// Discovery and the indexed operations of the network against simulated
// Ethernet and serial controllers.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/e2e/network_fixture.h"

namespace {

using e2e::NetworkTest;
using sim::Channel;

// Runs the network against simulated controllers over UDP, TCP and COM ports, checking first which
// of them discovery lists and then that an index leads to the right one. The simulated controllers
// are created before Network(), which starts a refresh and returns as soon as the expected number
// is listed. Rows are found by serial number through IndexOf, so no test relies on the order in
// which answers arrive. What the network reports is then compared with what each simulated
// controller recorded.
class DiscoveryTest : public NetworkTest {};

TEST_F(DiscoveryTest, RefreshListsEveryAnsweringControllerAtAStableIndex) {
  std::vector<sim::EmulatedController*> ethernet = {
      &Ethernet("127.0.0.11"), &Ethernet("127.0.0.12"), &Ethernet("127.0.0.13")};
  std::map<sim::EmulatedController*, std::string> serial = {{&SerialOn(2), "COM2"},
                                                            {&SerialOn(5), "COM5"}};
  // Neither this controller nor the one on COM7 answers, so three Ethernet and two serial
  // controllers make the 5 rows expected below.
  Ethernet("127.0.0.14").faults.silent = true;
  sim::EmulatedController& mute = SerialOn(7);
  mute.faults.silent = true;

  CFullyFunctionalNW& nw = Network(5);
  std::map<int32_t, std::string> rows;
  // Network() returns while the refresh may still be running, so this snapshot shows whether later
  // scans move, drop or add a row.
  for (int32_t i = 0; i < nw.getControllerCount(); ++i) rows[i] = nw.getSerialNumber(i);

  // The whole refresh: the repeat broadcast, both serial scans, and the
  // refresh poll idling.
  loop().RunFor(25000);
  ASSERT_EQ(nw.getControllerCount(), 5);
  for (const auto& [i, serialNumber] : rows) EXPECT_EQ(nw.getSerialNumber(i), serialNumber) << i;

  for (auto* c : ethernet) {
    SCOPED_TRACE(c->address());
    const int32_t i = IndexOf(c->serialNumber());
    ASSERT_GE(i, 0);
    EXPECT_EQ(nw.getControllerType(i), CMS_COMMSTYPE_ETHERNET);
    EXPECT_EQ(DottedAddress(nw.getIPAddress(i)), c->address());
    EXPECT_EQ(nw.getModel(i), "VNT-C400");
    EXPECT_EQ(nw.getProtocol(i), "UDP");
    EXPECT_EQ(nw.getCommsPort(i), "");
    EXPECT_EQ(c->discoveryRequests(), 2);
  }
  for (const auto& [c, port] : serial) {
    SCOPED_TRACE(port);
    const int32_t i = IndexOf(c->serialNumber());
    ASSERT_GE(i, 0);
    EXPECT_EQ(nw.getControllerType(i), CMS_COMMSTYPE_SERIAL);
    EXPECT_EQ(nw.getCommsPort(i), port);
    EXPECT_EQ(nw.getIPAddress(i), 0u);
    // Identified once; a listed port is left out of the second scan.
    EXPECT_EQ(c->MessageTexts(), (std::vector<std::string>{"ES", "VR"}));
  }
  // The silent port was probed by both scans and then given up.
  EXPECT_EQ(mute.CountMessages("ES"), 2);
  EXPECT_EQ(fx_.LogCount("Removing Com Port from Refresh - COM7"), 2);

  // A new refresh starts from an empty list and finds the same controllers.
  ASSERT_TRUE(nw.RefreshControllerList());
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 5; }, 6000));
  // Compared as sets, because a new refresh may list the controllers in another order. A serial
  // number listed twice would leave fewer than five entries and fail the comparison.
  std::set<std::string> again;
  for (int32_t i = 0; i < nw.getControllerCount(); ++i) again.insert(nw.getSerialNumber(i));
  std::set<std::string> before;
  for (const auto& [i, serialNumber] : rows) before.insert(serialNumber);
  EXPECT_EQ(again, before);
}

class IndexedCommandTest : public NetworkTest {};

TEST_F(IndexedCommandTest, EachIndexReachesItsOwnController) {
  sim::ControllerConfig second;
  // Each controller gets its own version text, so a reply reveals which one answered; the first
  // keeps the default, FW-1.2.3.
  second.detail = "FW-2.0.0";
  sim::EmulatedController& udp = Ethernet("127.0.0.11");
  sim::EmulatedController& tcp = Ethernet("127.0.0.12", second);
  sim::ControllerConfig third;
  third.detail = "FW-3.0.0";
  sim::EmulatedController& serial = SerialOn(3, third);
  CFullyFunctionalNW& nw = Network(3);

  ASSERT_TRUE(nw.setProtocol(IndexOf(tcp.serialNumber()), "TCP"));
  struct Case {
    sim::EmulatedController* controller;
    Channel channel;
    const char* reply;
  };
  const Case cases[] = {{&udp, Channel::kUdp, "VER FW-1.2.3\r\n>"},
                        {&tcp, Channel::kTcp, "VER FW-2.0.0\r\n>"},
                        {&serial, Channel::kSerial, "VER FW-3.0.0\r\n>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::ChannelName(c.channel));
    const int32_t i = IndexOf(c.controller->serialNumber());
    ASSERT_GE(i, 0);
    // Discovery has already left messages on the serial controller, so only the growth from here
    // counts: exactly one message, with no resend.
    const size_t before = c.controller->messages().size();
    auto out = IndexedCommand(i, "VER");
    EXPECT_EQ(out.state, CMD_MSGSTATE_RECEIVED);
    EXPECT_EQ(out.reply, c.reply);
    EXPECT_FALSE(out.inError);
    ASSERT_EQ(c.controller->messages().size(), before + 1);
    EXPECT_EQ(c.controller->messages().back().text, "VER");
    EXPECT_EQ(c.controller->messages().back().channel, c.channel);

    std::string stateText, command, reply;
    // Starts as true so that the check for false passes only if the call wrote the flag.
    bool inError = true;
    ASSERT_TRUE(nw.getControllerCMDStatusValues(i, stateText, command, reply, inError));
    EXPECT_EQ(command, "VER");
    EXPECT_EQ(reply, c.reply);
    EXPECT_FALSE(inError);
  }

  // Indexes outside the list reach nobody.
  size_t total = udp.messages().size() + tcp.messages().size() + serial.messages().size();
  // With three controllers listed these are -1 and 3, the nearest values on either side of the
  // valid 0 to 2.
  for (int32_t bad : {-1, nw.getControllerCount()}) {
    // An arbitrary marker: a refused request must leave the caller's state untouched.
    int32_t state = 77;
    EXPECT_FALSE(nw.RequestSendCommand(bad, state, "VER", 2000, 2));
    EXPECT_EQ(state, 77);
  }
  // Gives a wrongly queued command time to go out before the message totals are compared.
  loop().RunFor(5000);
  EXPECT_EQ(fx_.LogCount("CControllerNW::RequestSendCommand - Controller Index Out of Range"), 2);
  EXPECT_EQ(udp.messages().size() + tcp.messages().size() + serial.messages().size(), total);
}

}  // namespace

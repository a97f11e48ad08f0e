// SPDX-License-Identifier: Apache-2.0
// The simulator refuses what a boot loader refuses, answering ERR and
// counting each rule, unless it is lenient; and it can answer as real
// controllers do: the bare prompt, bytes after it, a reply in pieces.
#include <gtest/gtest.h>

#include <string>

#include "sim/simulator.h"
#include "tests/controller/hex_lines.h"
#include "tests/sim/sim_fixture.h"

namespace {

using hexlines::Data;
using hexlines::DataRun;
using hexlines::Line;
using sim::Channel;
using simtest::SimTest;
using simtest::UdpClient;

// Drives simulated controllers over serial, TCP and UDP links, and the simulator's discovery port,
// and checks both what comes back and what was counted. The table of refusals runs each case on a
// newly added controller, once strict and once lenient, so the same bytes must be refused in one
// pass and accepted in the other. Discovery is tested on a simulator of its own. The last test
// switches reply faults on one at a time, and there each reply is read before the next command
// goes out.
class StrictBootLoader : public SimTest {};

TEST_F(StrictBootLoader, RefusesWhatABootLoaderRefusesAndCountsIt) {
  std::string longBatch;
  // Each record of 16 data bytes is 43 characters, and the ';' makes 44, so eight of them give the
  // 352 characters named in the table.
  for (int i = 0; i < 8; ++i) longBatch += DataRun(static_cast<uint16_t>(i * 16), 16) + ";";
  struct Case {
    const char* name;
    Channel channel;
    bool erase;        // the application erased first
    std::string sent;  // as it goes on the wire
    const char* rule;
  } cases[] = {
      {"command ended by LF alone", Channel::kSerial, false, "VER\n", sim::kRuleNoLineEnd},
      {"batch without ';'", Channel::kSerial, true, DataRun(0, 16) + "\r\n", sim::kRuleNoSeparator},
      {"64-byte record", Channel::kSerial, true, DataRun(0, 64) + ";\r\n", sim::kRuleLongRecord},
      {"part word", Channel::kSerial, true, Data(2, {1, 2, 3, 4}) + ";\r\n", sim::kRulePartWord},
      {"type 02", Channel::kSerial, true, Line(0, 2, {0x10, 0}) + ";\r\n", sim::kRuleRecordType},
      {"type 05", Channel::kSerial, true, Line(0, 5, {0, 0, 1, 0}) + ";\r\n", sim::kRuleRecordType},
      {"352-character batch", Channel::kSerial, true, longBatch + "\r\n", sim::kRuleLongBatch},
      {"data before the erase", Channel::kSerial, false, DataRun(0, 16) + ";\r\n",
       sim::kRuleNotErased},
      {"boot request without CR LF", Channel::kUdp, false, "DV%s,0", sim::kRuleNoLineEnd},
      {"dotted address", Channel::kUdp, false, "EP%s,127.0.0.9\r\n", sim::kRuleDottedAddress},
  };
  for (bool strict : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (strict ? "" : ", lenient"));
      sim::ControllerConfig config;
      config.strict = strict;
      // A new controller for each case keeps its refusal counts apart from the others. The number
      // of controllers so far picks the address: with 8 present, the next Ethernet one is
      // 127.0.0.28.
      sim::EmulatedController& c =
          k.channel == Channel::kSerial
              ? Serial(config)
              : Ethernet("127.0.0." + std::to_string(20 + simulator_.controllers().size()), config);
      c.EnterBootLoader();
      auto link = simtest::MakeLink(k.channel, c);
      // Without this erase the data cases would break the not-erased rule as well. Its reply is
      // read here so that the next Await returns the answer to the case itself.
      if (k.erase) {
        ASSERT_TRUE(link->Send("DE\r\n"));
        ASSERT_EQ(link->Await(loop(), 1000).value_or(""), "DE\r\n>");
      }
      std::string sent = k.sent;
      // The serial number is known only once the controller exists, so the table holds "%s" as a
      // marker and a copy is filled in here.
      if (const size_t at = sent.find("%s"); at != std::string::npos)
        sent.replace(at, 2, c.serialNumber());
      ASSERT_TRUE(link->Send(sent));
      // No answer at all becomes an empty string, which fails the strict branch because it holds
      // no ERR.
      const std::string reply = link->Await(loop(), 1000).value_or("");
      if (strict) {
        EXPECT_NE(reply.find("ERR"), std::string::npos) << reply;
        // Comparing the whole map proves that the expected rule was counted once and that no other
        // rule was counted beside it.
        EXPECT_EQ(c.refusals(), (std::map<std::string, uint64_t>{{k.rule, 1}}));
      } else {
        EXPECT_EQ(reply.find("ERR"), std::string::npos) << reply;
        EXPECT_EQ(c.refusalCount(), 0u);
      }
    }
  }
}

TEST(StrictDiscovery, ARequestWithoutItsZeroByteIsRefusedAndCounted) {
  for (bool lenient : {false, true}) {
    SCOPED_TRACE(lenient ? "lenient" : "strict");
    testkit::LoopFixture fixture;
    sim::Simulator::Options options;
    options.lenient = lenient;
    sim::Simulator simulator(options);
    std::string error;
    ASSERT_TRUE(simulator.AddEthernet("127.0.0.31", {}, &error)) << error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    UdpClient host;
    // These are the 16 characters of the text alone, without a zero byte.
    ASSERT_TRUE(host.Send("127.0.0.31", sim::kDiscoveryPort, "Vantorell Search"));
    EXPECT_EQ(host.Await(fixture.loop(), 300).has_value(), lenient);
    // Read before the second request, so the count belongs to the first one alone.
    EXPECT_EQ(simulator.discoveryRefusals(), lenient ? 0u : 1u);
    // A length of 17 takes in the literal's own terminating zero, which makes the request
    // complete; both modes must answer it.
    ASSERT_TRUE(host.Send("127.0.0.31", sim::kDiscoveryPort, std::string("Vantorell Search", 17)));
    EXPECT_TRUE(host.Await(fixture.loop(), 300).has_value());
    simulator.Stop();
  }
}

// Each fault of a real controller, on every channel that carries it.
TEST_F(StrictBootLoader, AnswersAsRealControllersDo) {
  for (Channel channel : {Channel::kSerial, Channel::kTcp, Channel::kUdp}) {
    SCOPED_TRACE(sim::ChannelName(channel));
    sim::EmulatedController& c =
        channel == Channel::kSerial
            ? Serial()
            : Ethernet("127.0.0." + std::to_string(40 + simulator_.controllers().size()));
    c.EnterBootLoader();
    auto link = simtest::MakeLink(channel, c);
    ASSERT_TRUE(link->Send("DE\r\n"));
    ASSERT_EQ(link->Await(loop(), 1000).value_or(""), "DE\r\n>");
    // With this fault the acknowledgement of data carries only CR LF and the prompt.
    c.faults.emptyDataAck = true;
    ASSERT_TRUE(link->Send(DataRun(0, 16) + ";\r\n"));
    EXPECT_EQ(link->Await(loop(), 1000).value_or(""), "\r\n>");
    // Faults stay set until they are cleared, so each one is reset before the next is tried.
    c.faults = {};
    c.faults.trailingBytes = true;
    ASSERT_TRUE(link->Send("VR\r\n"));
    const std::string reply = link->Await(loop(), 1000).value_or("");
    // Cleared before the second VR below, so that only the byte left over from the first reply can
    // show up there.
    c.faults = {};
    if (channel == Channel::kSerial) {
      // The link reads up to the prompt: the byte after it starts the next.
      EXPECT_EQ(reply, "VRBOOT_ZEL V003\r\n>");
      ASSERT_TRUE(link->Send("VR\r\n"));
      EXPECT_EQ(link->Await(loop(), 1000).value_or(""), " VRBOOT_ZEL V003\r\n>");
    } else {
      EXPECT_EQ(reply, "VRBOOT_ZEL V003\r\n> ");
    }
    if (channel == Channel::kUdp) continue;  // a datagram is never split
    c.faults.splitReplies = 3;
    ASSERT_TRUE(link->Send("VR\r\n"));
    std::string joined;
    int reads = 0;
    // Pieces are joined until the prompt arrives. A missing piece or the limit of 20 reads ends
    // the loop, so a reply that never completes fails the comparison instead of hanging the test.
    while (joined.find('>') == std::string::npos && reads < 20) {
      auto piece = link->Await(loop(), 1000);
      if (!piece) break;
      joined += *piece;
      ++reads;
    }
    EXPECT_EQ(joined, "VRBOOT_ZEL V003\r\n>");
    // Only TCP is held to more than one read: the serial link gathers bytes up to the prompt by
    // itself, so the pieces need not be visible there.
    if (channel == Channel::kTcp) {
      EXPECT_GT(reads, 1) << "delivered in pieces";
    }
  }
}

}  // namespace

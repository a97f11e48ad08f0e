// SPDX-License-Identifier: Apache-2.0
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "tests/sim/sim_fixture.h"

namespace {

using sim::Channel;
using simtest::Datagram;
using simtest::SimTest;
using simtest::UdpClient;

// Checks the simulator from the outside: tests send what a host would send, run the virtual clock
// and compare the answers, then look at the controller's own state, such as its messages, image
// and settings. The tests go from discovery and plain commands to the boot-loader dialogue,
// address changes, faults and two simulators side by side. Most use the SimTest fixture; those
// that need other simulator options build their own loop and simulator. Expected silence is tested
// by letting a wait run out, which costs virtual time and can matter to timers that are running.
// Tests that broadcast through SimTest are skipped unless loopback is the one network up.
const std::string kSearch("Vantorell Search\0", 17);

// Splits a discovery answer at commas.
std::vector<std::string> Fields(const std::string& text) {
  // Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty field.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // At the last field comma is npos, and the count that results is so large that substr simply
    // takes the rest of the text.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

class SimDiscovery : public SimTest {};

TEST_F(SimDiscovery, EveryEthernetControllerAnswersFromItsOwnAddress) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  sim::ControllerConfig second;
  second.serialNumber = "412345";
  second.model = "VNT-C200";
  Ethernet("127.0.0.11");
  // Puts the controller into its boot loader directly, without the request a host would send.
  Ethernet("127.0.0.12", second).EnterBootLoader();
  Ethernet("127.0.0.13").faults.silent = true;
  Serial();  // serial controllers stay out of it

  UdpClient host("127.0.0.1", 30310);
  ASSERT_TRUE(host.bound());
  ASSERT_TRUE(host.Send("255.255.255.255", sim::kDiscoveryPort, kSearch));

  std::map<std::string, std::vector<std::string>> answers;
  // Collects until 500 ms pass without another datagram. Answers are keyed by sender, so the order
  // in which controllers reply doesn't matter.
  while (auto d = host.Await(loop(), 500)) {
    EXPECT_EQ(d->port, sim::kDiscoveryPort);
    answers[d->from] = Fields(d->text);
  }
  // Two of the four controllers answer: the silent one and the serial one must be missing.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers["127.0.0.11"],
            (std::vector<std::string>{"VNT", "VNT-C400", "100001", "FW-1.2.3", "7F00000B"}));
  // In its boot loader a controller gives the boot-loader text as its model.
  EXPECT_EQ(answers["127.0.0.12"],
            (std::vector<std::string>{"VNT", "BOOT_ZEL V003", "412345", "FW-1.2.3", "7F00000C"}));
  // The silent controller did get the request, so its missing answer comes from the fault and not
  // from a lost broadcast.
  EXPECT_EQ(simulator_.FindByAddress("127.0.0.13")->discoveryRequests(), 1);
}

TEST_F(SimDiscovery, RefusesAddressesOffLoopbackAndDuplicates) {
  Ethernet("127.0.0.11");
  for (const char* address : {"192.168.1.10", "10.0.0.1", "127.0.0.255", "127.0.0.0", "bogus",
                              "127.0.0.11", "0.0.0.0", "255.255.255.255"}) {
    SCOPED_TRACE(address);
    std::string error;
    EXPECT_EQ(simulator_.AddEthernet(address, {}, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

class SimCommands : public SimTest {};

TEST_F(SimCommands, CommandTableAnswersOnEveryChannel) {
  auto& eth = Ethernet("127.0.0.11");
  auto& ser = Serial();
  struct Case {
    const char* sent;
    std::string ethernet;  // answer of the Ethernet controller
    std::string serial;    // answer of the serial one
  };
  // Answers start with the command's own text and end with the prompt. The serial numbers differ
  // because the simulator gives serial controllers other default numbers than Ethernet ones.
  const Case cases[] = {
      {"VER\r\n", "VER FW-1.2.3\r\n>", "VER FW-1.2.3\r\n>"},
      {"ES\r\n", "ESSerial number 100001\r\n>", "ESSerial number 200001\r\n>"},
      {"VR\r\n", "VRBOOT_ZEL V003\r\n>", "VRBOOT_ZEL V003\r\n>"},
      {"STATUS\r\n", "STATUS RUN\r\n>", "STATUS RUN\r\n>"},
      {"FROB\r\n", "FROB ERR Unknown Command\r\n>", "FROB ERR Unknown Command\r\n>"},
      {"DE\r\n", "DE ERR Not In Boot Loader\r\n>", "DE ERR Not In Boot Loader\r\n>"},
  };
  for (Channel channel : {Channel::kUdp, Channel::kTcp, Channel::kSerial}) {
    // One Ethernet controller serves both UDP and TCP, so its message record adds up over the two
    // channels.
    const sim::EmulatedController& c = channel == Channel::kSerial ? ser : eth;
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(sim::ChannelName(channel)) + " " + k.sent);
      EXPECT_EQ(Exchange(channel, c, k.sent), channel == Channel::kSerial ? k.serial : k.ethernet);
    }
  }
  EXPECT_EQ(eth.CountMessages("VER"), 2);  // UDP and TCP
  EXPECT_EQ(ser.CountMessages("VER"), 1);
  EXPECT_EQ(ser.messages().back().channel, Channel::kSerial);
}

TEST_F(SimCommands, SerialIdentificationMatchesWhatTheHostScans) {
  auto& ser = Serial();
  std::string answer = Exchange(Channel::kSerial, ser, "ES\r\n");
  // The serial number must start more than six characters before the prompt.
  size_t s = answer.find("Serial number ");
  size_t p = answer.find('>');
  ASSERT_NE(s, std::string::npos);
  // "Serial number " is 14 characters long. For "ESSerial number 200001" with its line end and
  // prompt, s is 2 and p is 24, so the digits start at 16, below the limit of 18.
  EXPECT_LT(s + 14, p - 6);
  EXPECT_EQ(answer.substr(s + 14, 6), ser.serialNumber());
}

TEST_F(SimCommands, StreamsAreSplitIntoLinesWhereverTheyBreak) {
  auto& ser = Serial();
  simtest::SerialLink link(ser.slavePath());
  ASSERT_TRUE(link.Send("VE"));
  loop().RunFor(100);
  // "VE" has no line end yet, so it must not count as a message however long the line stays quiet.
  EXPECT_TRUE(ser.messages().empty());
  // Finishes the first command and brings a whole second one in the same write; both must be
  // answered, in that order.
  ASSERT_TRUE(link.Send("R\r\nSTATUS\r\n"));
  EXPECT_EQ(link.Await(loop(), 500).value_or(""), "VER FW-1.2.3\r\n>");
  EXPECT_EQ(link.Await(loop(), 500).value_or(""), "STATUS RUN\r\n>");
}

// The record of what a controller was sent keeps the latest messages, as
// many as it is configured for.
TEST_F(SimCommands, MessageRecordKeepsTheLatestConfiguredNumber) {
  // A history of 0 keeps nothing and 2 drops the oldest of the three messages; the last case has
  // room for them all.
  const struct Case {
    size_t history;
    std::vector<std::string> kept;
  } cases[] = {
      {0, {}},
      {2, {"MODEL", "STATUS"}},
      {sim::EmulatedController::kHistory, {"VER", "MODEL", "STATUS"}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.history);
    sim::ControllerConfig config;
    config.history = k.history;
    auto& c = Ethernet("127.0.0.2" + std::to_string(n++), config);
    for (const char* line : {"VER\r\n", "MODEL\r\n", "STATUS\r\n"})
      EXPECT_NE(Exchange(Channel::kUdp, c, line), "");  // answered all the same
    EXPECT_EQ(c.MessageTexts(), k.kept);
  }
}

// More datagrams queued at once than a socket's wake reads and than one
// send carries: each line is answered once, in order, from the address it
// was sent to, with shared sockets and with sockets of each address.
TEST(SimBurst, QueuedDatagramsAreEachAnsweredFromTheirAddress) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "sockets of each address" : "shared sockets");
    testkit::LoopFixture fixture;
    // SimTest builds its simulator with default options, so this test makes its own to set
    // bindEachAddress.
    sim::Simulator::Options options;
    options.bindEachAddress = own;
    sim::Simulator simulator(options);
    std::string error;
    const std::vector<std::string> addresses = {"127.0.0.51", "127.0.0.52"};
    for (const std::string& a : addresses) ASSERT_TRUE(simulator.AddEthernet(a, {}, &error));
    ASSERT_TRUE(simulator.Start(&error)) << error;

    UdpClient host;
    std::map<std::string, std::vector<std::string>> expected, answers;
    size_t total = 0;
    // The loop doesn't run while these are sent, so 80 datagrams wait in the sockets. For each
    // address, 14 of the 40 rounds send two lines and 26 send one, which makes 54 answers, 108 in
    // total.
    for (int i = 0; i < 40; ++i)
      for (const std::string& a : addresses) {
        // Two lines or one.
        const bool two = i % 3 == 0;
        ASSERT_TRUE(host.Send(a, sim::kDataPort, two ? "VER\r\nSTATUS\r\n" : "MODEL\r\n"));
        if (two) {
          // Two lines in one datagram are answered with two datagrams, so they are expected as
          // separate entries.
          expected[a].push_back("VER FW-1.2.3\r\n>");
          expected[a].push_back("STATUS RUN\r\n>");
        } else {
          expected[a].push_back("MODEL VNT-C400\r\n>");
        }
        total += two ? 2 : 1;
      }
    for (size_t got = 0; got < total; ++got) {
      auto d = host.Await(fixture.loop(), 1000);
      ASSERT_TRUE(d) << got << " of " << total;
      EXPECT_EQ(d->port, sim::kDataPort);
      answers[d->from].push_back(d->text);
    }
    // One more wait shows that no line was answered twice.
    EXPECT_FALSE(host.Await(fixture.loop(), 200));
    // Order is compared within each address; how the answers of the two addresses interleave is
    // left open.
    EXPECT_EQ(answers, expected);
    simulator.Stop();
  }
}

class SimBootLoader : public SimTest {};

TEST_F(SimBootLoader, BroadcastBootRequestReachesOnlyTheNamedController) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  auto& first = Ethernet("127.0.0.11");
  auto& second = Ethernet("127.0.0.12");
  UdpClient host;
  // The second controller added gets the default serial number 100002, and the broadcast names
  // that one.
  ASSERT_TRUE(host.Send("255.255.255.255", sim::kDataPort, "DV100002,0\r\n"));
  auto answer = host.Await(loop(), 500);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "DV100002,0VL0\r\n>");
  EXPECT_EQ(answer->from, "127.0.0.12");
  EXPECT_FALSE(host.Await(loop(), 500));
  EXPECT_TRUE(second.inBootLoader());
  EXPECT_FALSE(first.inBootLoader());
  // A request for another serial number isn't even recorded, let alone answered.
  EXPECT_TRUE(first.messages().empty());

  // A serial number nobody has: silence.
  ASSERT_TRUE(host.Send("255.255.255.255", sim::kDataPort, "DV999999,0\r\n"));
  EXPECT_FALSE(host.Await(loop(), 500));
}

// A tiny image: one word at word address 0, an extended-address record and
// one word at word address 0x8000. Its checksum by hand:
// (0x030201 + 1) + (0xCCBBAA + 1) = 0xCFBDAD = 13614509.
const char kBatch1[] = ":0400000001020300F6;:020000040001F9;\r\n";
// Its data record has offset 0 and relies on the extended address set at the end of kBatch1, so
// the controller must carry that over from one batch to the next. The record checksum makes the
// bytes sum to a multiple of 256: 04+AA+BB+CC is 0x235, and 0x35+0xCB is 0x100.
const char kBatch2[] = ":04000000AABBCC00CB;:00000001FF;\r\n";

TEST_F(SimBootLoader, WholeDialogueStoresTheImageAndReportsItsChecksum) {
  for (Channel channel : {Channel::kUdp, Channel::kTcp, Channel::kSerial}) {
    SCOPED_TRACE(sim::ChannelName(channel));
    sim::EmulatedController& c =
        channel == Channel::kSerial
            ? Serial()
            : Ethernet(channel == Channel::kUdp ? "127.0.0.21" : "127.0.0.22");
    const std::string sn = c.serialNumber();
    const bool serial = channel == Channel::kSerial;
    const std::string ok = "\r\nOK\r\n>";
    auto link = simtest::MakeLink(channel, c);
    struct Step {
      std::string sent;
      std::string answer;  // "" for none
    };
    // The order matters: DV enters the boot loader, which DE needs, and DE and VR come before the
    // data. DG starts the restart and is acknowledged on the serial channel alone.
    const Step steps[] = {
        {"DV" + sn + ",0\r\n", "DV" + sn + ",0VL0\r\n>"},
        {"DE\r\n", "DE\r\n>"},
        {"VR\r\n", "VRBOOT_ZEL V003\r\n>"},
        {kBatch1, ok},
        {kBatch2, ok},
        {"DK0\r\n", "DK0VL13614509\r\n>"},
        {"DK1\r\n", "DK1VL1\r\n>"},
        {"DG\r\n", serial ? "DG\r\n>" : ""},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.sent);
      ASSERT_TRUE(link->Send(step.sent));
      // On UDP and TCP the wait for an answer to DG runs its full 600 ms. The restart delay must
      // be longer than that, or restarting() below would already be false.
      EXPECT_EQ(link->Await(loop(), 600).value_or(""), step.answer);
    }
    // The image is keyed by byte address, two to a word address: word 0x8000 is byte 0x10000. The
    // fourth byte of a record is stored although the checksum leaves it out.
    const sim::Image expected = {{0, 0x01},       {1, 0x02},       {2, 0x03},
                                 {3, 0x00},       {0x10000, 0xAA}, {0x10001, 0xBB},
                                 {0x10002, 0xCC}, {0x10003, 0x00}};
    EXPECT_EQ(c.image(), expected);
    EXPECT_EQ(c.erases(), 1);
    EXPECT_TRUE(c.restarting());
    // Until the delay has passed the controller still counts as being in its boot loader.
    EXPECT_TRUE(c.inBootLoader());
    loop().RunFor(c.config().restartDelayMs);
    EXPECT_FALSE(c.restarting());
    EXPECT_FALSE(c.inBootLoader());
  }
}

TEST_F(SimBootLoader, DataBatchesAreIdempotentAndChecked) {
  auto& c = Ethernet("127.0.0.11");
  c.EnterBootLoader();
  struct Case {
    const char* name;
    std::vector<std::string> batches;
    std::string lastAnswer;
    sim::Image image;
  };
  // In the last case the extended address 0x0A and offset 0xB000 give byte 0xAB000, which is word
  // 0x55800. The record before it, within range, is still stored, whereas a damaged record keeps
  // its whole batch out of the image.
  const Case cases[] = {
      // The answer was lost and the host sends the batch again: the
      // extended address it set must not shift the batch's first record.
      {"resent batch",
       {":0400000001020300F6;:020000040001F9;:04000000AABBCC00CB;\r\n",
        ":0400000001020300F6;:020000040001F9;:04000000AABBCC00CB;\r\n"},
       "\r\nOK\r\n>",
       {{0, 1},
        {1, 2},
        {2, 3},
        {3, 0},
        {0x10000, 0xAA},
        {0x10001, 0xBB},
        {0x10002, 0xCC},
        {0x10003, 0}}},
      // A damaged record refuses the whole batch.
      {"bad record", {":0400000001020300F6;:04000000AABBCC00CC;\r\n"}, "ERR Bad Record\r\n>", {}},
      // Data beyond the boot loader's range (word 0x55800) is reported, not stored.
      {"beyond range",
       {":020000040000FA;:04000000AABBCC00CB;:02000004000AF0;:04B0000011223344??;\r\n"},
       "MEMOFF\r\n>",
       {{0, 0xAA}, {1, 0xBB}, {2, 0xCC}, {3, 0}}},
  };
  // A copy, because the placeholder in its batches is overwritten below.
  for (Case k : cases) {
    SCOPED_TRACE(k.name);
    // Fill in the record checksum of the out-of-range line.
    for (std::string& b : k.batches) {
      size_t q = b.find("??");
      if (q == std::string::npos) continue;
      unsigned sum = 0;
      // Searching back from the placeholder finds the colon of its own record, not that of an
      // earlier one in the batch.
      size_t start = b.rfind(':', q) + 1;
      for (size_t i = start; i < q; i += 2) sum += std::stoul(b.substr(i, 2), nullptr, 16);
      char hex[3];
      // The bytes 04 B0 00 00 11 22 33 44 sum to 0x15E, so the checksum is 0x100 - 0x5E = A2. The
      // outer mask turns 0x100 into 00 when the low byte of the sum is zero.
      std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
      b.replace(q, 2, hex);
    }
    // Erasing clears what the case before has stored; the bad-record case relies on this to find
    // an empty image.
    ASSERT_EQ(Exchange(Channel::kUdp, c, "DE\r\n"), "DE\r\n>");
    ASSERT_EQ(Exchange(Channel::kUdp, c, "VR\r\n"), "VRBOOT_ZEL V003\r\n>");
    std::string answer;
    // The answer of the last batch is the one kept for comparison.
    for (const std::string& b : k.batches) answer = Exchange(Channel::kUdp, c, b);
    EXPECT_EQ(answer, k.lastAnswer);
    EXPECT_EQ(c.image(), k.image);
  }
}

class SimIpSettings : public SimTest {};

TEST_F(SimIpSettings, ExecuteMovesTheControllerToItsNewAddress) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // after "ED<sn>," / "EP<sn>," ...
    std::string finalAddress;
    bool dhcp;
  };
  const Case cases[] = {
      {"fixed",
       {"ED%s,0", "EP%s,127,0,0,21", "EM%s,255,255,0,0", "EG%s,127,0,0,254", "EX%s"},
       "127.0.0.21",
       false},
      {"dhcp", {"ED%s,1", "EX%s"}, "127.0.0.200", true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string old = "127.0.0." + std::to_string(11 + n++);
    auto& c = Ethernet(old);
    const std::string sn = c.serialNumber();
    UdpClient host;
    for (const std::string& pattern : k.commands) {
      std::string command = pattern;
      // The pattern isn't a printf format; "%s" just marks where the serial number goes.
      command.replace(command.find("%s"), 2, sn);
      SCOPED_TRACE(command);
      ASSERT_TRUE(host.Send("255.255.255.255", sim::kDataPort, command + "\r\n"));
      auto answer = host.Await(loop(), 500);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->text, command + "VL1\r\n>");
      EXPECT_EQ(answer->from, old);  // the acknowledgement still comes from the old address
    }
    EXPECT_EQ(c.address(), k.finalAddress);
    EXPECT_EQ(c.settings().dhcp, k.dhcp);
    if (!k.dhcp) {
      EXPECT_EQ(c.settings().mask, "255.255.0.0");
      EXPECT_EQ(c.settings().gateway, "127.0.0.254");
    }
    // It answers on the new address only.
    EXPECT_EQ(Exchange(Channel::kUdp, c, "STATUS\r\n"), "STATUS RUN\r\n>");
    simtest::UdpLink stale(old);
    ASSERT_TRUE(stale.Send("STATUS\r\n"));
    EXPECT_FALSE(stale.Await(loop(), 500));
  }
}

TEST_F(SimIpSettings, SettingsWaitForExecuteAndStayOnLoopback) {
  auto& c = Ethernet("127.0.0.11");
  const std::string sn = c.serialNumber();
  EXPECT_EQ(Exchange(Channel::kUdp, c, "EP" + sn + ",127,0,0,30\r\n"),
            "EP" + sn + ",127,0,0,30VL1\r\n>");
  // EP alone changes the pending settings; without EX the controller keeps its address.
  EXPECT_EQ(c.address(), "127.0.0.11");
  EXPECT_EQ(c.pendingSettings().address, "127.0.0.30");
  EXPECT_EQ(Exchange(Channel::kUdp, c, "EP" + sn + ",192,168,1,10\r\n"),
            "EP" + sn + ",192,168,1,10 ERR Address Not Loopback\r\n>");
  EXPECT_EQ(Exchange(Channel::kUdp, c, "EP" + sn + ",127,0,300,1\r\n"),
            "EP" + sn + ",127,0,300,1 ERR Bad Address\r\n>");
  EXPECT_EQ(Exchange(Channel::kUdp, c, "EP999999,127,0,0,31\r\n"), "");  // not its serial number
  // Neither the two refused addresses nor the command for another serial number touched the
  // pending value.
  EXPECT_EQ(c.pendingSettings().address, "127.0.0.30");
}

class SimFaults : public SimTest {};

TEST_F(SimFaults, KnobsShapeTheAnswers) {
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> set;
    std::vector<std::string> sent;  // all over UDP, in order; "#" is the serial number
    std::vector<std::string> answers;
  };
  // The wrong checksum is the true sum plus one, 13614510 instead of 13614509. In the silent data
  // phase the batch gets no answer and DK0 then reports 0, so its data did not reach the sum.
  const Case cases[] = {
      {"silent", [](sim::Faults& f) { f.silent = true; }, {"VER\r\n"}, {""}},
      {"drop first two",
       [](sim::Faults& f) { f.dropFirst = 2; },
       {"VER\r\n", "VER\r\n", "VER\r\n"},
       {"", "", "VER FW-1.2.3\r\n>"}},
      {"error replies",
       [](sim::Faults& f) { f.errorReplies = true; },
       {"VER\r\n", "DV#,0\r\n"},
       {"VERERR\r\n>", "DV#,0ERR\r\n>"}},
      {"no boot answer", [](sim::Faults& f) { f.ignoreBootRequest = true; }, {"DV#,0\r\n"}, {""}},
      {"erase error",
       [](sim::Faults& f) { f.eraseError = true; },
       {"DV#,0\r\n", "DE\r\n"},
       {"DV#,0VL0\r\n>", "DEERR Erase Failed\r\n>"}},
      {"wrong checksum",
       [](sim::Faults& f) { f.wrongChecksum = true; },
       {"DV#,0\r\n", "DE\r\n", "VR\r\n", kBatch1, kBatch2, "DK0\r\n"},
       {"DV#,0VL0\r\n>", "DE\r\n>", "VRBOOT_ZEL V003\r\n>", "\r\nOK\r\n>", "\r\nOK\r\n>",
        "DK0VL13614510\r\n>"}},
      {"silent data phase",
       [](sim::Faults& f) { f.silentDataPhase = true; },
       {"DV#,0\r\n", "VR\r\n", kBatch1, "DK0\r\n"},
       {"DV#,0VL0\r\n>", "VRBOOT_ZEL V003\r\n>", "", "DK0VL0\r\n>"}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Faults stay set on a controller, so each case gets one of its own.
    auto& c = Ethernet("127.0.0." + std::to_string(11 + n++));
    auto withSerial = [&](std::string text) {
      // Replaces until no "#" is left; this ends because a serial number holds no "#" itself.
      for (size_t at; (at = text.find('#')) != std::string::npos;)
        text.replace(at, 1, c.serialNumber());
      return text;
    };
    k.set(c.faults);
    for (size_t i = 0; i < k.sent.size(); ++i) {
      SCOPED_TRACE(k.sent[i]);
      EXPECT_EQ(Exchange(Channel::kUdp, c, withSerial(k.sent[i]), 600), withSerial(k.answers[i]));
    }
    EXPECT_EQ(c.messages().size(), k.sent.size());  // kept even when not answered
  }
}

TEST_F(SimFaults, ReplyDelayRunsOnTheLoopClock) {
  auto& c = Ethernet("127.0.0.11");
  c.faults.replyDelayMs = 700;
  simtest::UdpLink link("127.0.0.11");
  ASSERT_TRUE(link.Send("VER\r\n"));
  // The clock stands still until Await runs the loop, so this is also the time of sending.
  const uint64_t sent = loop().NowMs();
  auto answer = link.Await(loop(), 2000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "VER FW-1.2.3\r\n>");
  // Exact equality works because virtual time moves to the timer and doesn't depend on the
  // machine's speed.
  EXPECT_EQ(loop().NowMs() - sent, 700u);
}

TEST_F(SimFaults, TcpConnectionIsClosedOrReset) {
  struct Case {
    sim::TcpFault fault;
    ssize_t read;
    int error;
  };
  // A close reads as end of stream with no error, a reset as a failed read with ECONNRESET.
  const Case cases[] = {{sim::TcpFault::kClose, 0, 0}, {sim::TcpFault::kReset, -1, ECONNRESET}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(n);
    auto& c = Ethernet("127.0.0." + std::to_string(11 + n++));
    c.faults.tcp = k.fault;
    simtest::TcpLink link(c.address());
    ASSERT_TRUE(link.connected());
    ASSERT_TRUE(link.Send("VER\r\n"));
    EXPECT_FALSE(link.Await(loop(), 500));
    EXPECT_EQ(link.lastRead(), k.read);
    EXPECT_EQ(link.lastErrno(), k.error);
    // The command is recorded even though the connection ends without an answer.
    EXPECT_EQ(c.CountMessages("VER"), 1);
  }
}

// Simulators side by side (as separate processes would be), each with
// sockets of its own addresses: every datagram and connection reaches the
// one that emulates its address, and a broadcast reaches them all.
TEST(SimSideBySide, EachAnswersForItsOwnAddresses) {
  testkit::LoopFixture fixture;
  sim::Simulator::Options options;
  // With sockets bound to their own addresses, two simulators can use the same ports at once.
  options.bindEachAddress = true;
  sim::Simulator first(options), second(options);
  std::string error;
  sim::EmulatedController* a = first.AddEthernet("127.0.0.41", {}, &error);
  ASSERT_TRUE(a && first.Start(&error)) << error;
  sim::ControllerConfig config;
  // Differs from 100001, the default that the first simulator's controller has.
  config.serialNumber = "100042";
  ASSERT_TRUE(second.Start(&error)) << error;
  // Added after Start, while the first simulator got its controller before; both orders must work.
  sim::EmulatedController* b = second.AddEthernet("127.0.0.42", config, &error);
  ASSERT_TRUE(b) << error;

  for (Channel channel : {Channel::kUdp, Channel::kTcp})
    for (sim::EmulatedController* c : {a, b}) {
      SCOPED_TRACE(std::string(sim::ChannelName(channel)) + " " + c->address());
      auto link = simtest::MakeLink(channel, *c);
      ASSERT_TRUE(link->Send("VER\r\n"));
      EXPECT_EQ(link->Await(fixture.loop(), 1000).value_or(""), "VER FW-1.2.3\r\n>");
    }
  // One message over UDP and one over TCP: none was missed and none went to the neighbour.
  EXPECT_EQ(a->CountMessages("VER"), 2);
  EXPECT_EQ(b->CountMessages("VER"), 2);

  UdpClient host;
  ASSERT_TRUE(host.Send("255.255.255.255", sim::kDiscoveryPort, kSearch));
  // Both simulators run on the one loop, so this wait lets either of them answer the broadcast.
  std::set<std::string> answered;
  while (auto d = host.Await(fixture.loop(), 500)) answered.insert(d->from);
  EXPECT_EQ(answered, (std::set<std::string>{"127.0.0.41", "127.0.0.42"}));
  first.Stop();
  second.Stop();
}

}  // namespace

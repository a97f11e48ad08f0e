// SPDX-License-Identifier: Apache-2.0
// Discovery over UDP and COM ports, end to end on loopback and ptys.
//
// The responders that hear the discovery broadcast are bound to
// 255.255.255.255:30311: a broadcast is delivered only to sockets bound to
// the wildcard or the broadcast address, never to one bound to 127.0.0.1.
// Every test program runs in a namespace of its own with loopback only.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "support/format.h"
#include "tests/network/net_testkit.h"

namespace {

using nettest::Datagram;
using nettest::NetworkFixture;
using nettest::PtyController;
using nettest::TestNW;
using nettest::UdpPeer;

// Deliver sends to this port, and the responders also expect it as the source port of the
// broadcast, so requests leave from the same port the replies come back to.
constexpr unsigned kControl = CControllerNW::kControlPort;

// The line end between the digits and the prompt matters:
// SerialAnswersAreAcceptedOnlyWhenWellFormed expects an answer whose prompt directly follows the
// digits to be refused.
std::string EsAnswer(const std::string& serial) {
  return "ES\r\nSerial number " + serial + "\r\n>";
}
const std::string kVrAnswer = "BOOT_TEST 3\r\n>";

// What the list shows as the model for an identification text: the text
// before the prompt without its line ends.
std::string ModelOf(const std::string& answer) {
  // Without a prompt, find gives npos and substr keeps the whole text. For kVrAnswer the cut
  // leaves "BOOT_TEST 3\r\n", and the loop below trims it to "BOOT_TEST 3".
  std::string model = answer.substr(0, answer.find('>'));
  while (!model.empty() && (model.back() == '\r' || model.back() == '\n')) model.pop_back();
  return model;
}

// Uses the log as its signal that datagrams have arrived: the network writes a control port line
// even for replies it then refuses, so Deliver also works for malformed input.
class DiscoveryTest : public NetworkFixture {
 protected:
  // Delivers datagrams to the control socket on 127.0.0.1 and waits until
  // the network has seen them all.
  void Deliver(const std::vector<std::string>& datagrams) {
    // The log keeps growing during a test, so the target is relative to the count before sending.
    // Taken after the sends, the count could already include some of these datagrams and the wait
    // would aim too high.
    const int before = LogCountPrefix("Comms Host Control Port Message - ");
    // A failed ASSERT leaves Deliver but not the test that called it, which is why the tests check
    // the list themselves afterwards.
    for (const auto& d : datagrams) ASSERT_TRUE(sender.Send(d, "127.0.0.1", kControl));
    const int want = before + static_cast<int>(datagrams.size());
    ASSERT_TRUE(loop().RunUntil(
        [&] { return LogCountPrefix("Comms Host Control Port Message - ") >= want; }, 1000));
  }
  int LogCountPrefix(const std::string& prefix) const {
    int n = 0;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // bool adds 0 or 1.
    for (const auto& t : kit.LogTexts()) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  // The fixed source address matters: it becomes the host address of the records, and it decides
  // whether a claimed address counts as a mismatch.
  UdpPeer sender{"127.0.0.1", 40001};
};

// --- Ethernet replies ---

TEST_F(DiscoveryTest, ReplyAddsThenUpdatesInPlace) {
  TestNW nw;
  // The fields after the first are model, serial number, detail and address in hex: C0 A8 01 64
  // reads as 192.168.1.100.
  Deliver({"X,ModelA,123456,V1,C0A80164"});
  ASSERT_EQ(nw.getControllerCount(), 1);
  // This reference is held while a second controller is added and later replies arrive, so records
  // must stay where they are when the list grows. The pointer comparison in the loop below checks
  // it.
  CController& r = nw.record(0);
  EXPECT_EQ(r.getSerialNumber(), "123456");
  EXPECT_EQ(r.getModel(), "ModelA");
  EXPECT_EQ(r.getDiscoveryDetail(), "V1");
  EXPECT_EQ(DottedAddress(r.getIPAddress()), "192.168.1.100");
  EXPECT_EQ(r.getControllerType(), CMS_COMMSTYPE_ETHERNET);
  EXPECT_EQ(r.getProtocol(), "UDP");
  EXPECT_EQ(r.getHostAddress(), "127.0.0.1");
  EXPECT_TRUE(LogHas(" 123456 - Added Controller Details - 192.168.1.100 - ModelA - V1"));

  // Empty fields are skipped, so this still yields five: Y, ModelB, 654321, V9 and 0A000001. The
  // last assertion of the test confirms that 654321 was taken as the serial number.
  Deliver({"Y,,,ModelB,,654321,,V9,,0A000001,"});
  ASSERT_EQ(nw.getControllerCount(), 2);
  r.setProtocol("TCP");  // the user's choice survives later replies

  struct Case {
    const char* reply;
    const char* model;
    const char* detail;
    const char* address;
  } cases[] = {
      {"X,ModelA,123456,V1,C0A80164", "ModelA", "V1", "192.168.1.100"},
      {"X,ModelC,123456,V2,C0A80165", "ModelC", "V2", "192.168.1.101"},
      {"X,,ModelC,123456,,V2,C0A80165", "ModelC", "V2", "192.168.1.101"},
  };
  // The first row repeats the values already stored and still expects a "Changed" line: a known
  // serial number is logged as changed even if nothing differs. The third row checks that empty
  // fields are skipped on updates too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Deliver({c.reply});
    ASSERT_EQ(nw.getControllerCount(), 2);
    EXPECT_EQ(&nw.record(0), &r);
    EXPECT_EQ(r.getModel(), c.model);
    EXPECT_EQ(r.getDiscoveryDetail(), c.detail);
    EXPECT_EQ(DottedAddress(r.getIPAddress()), c.address);
    EXPECT_EQ(r.getProtocol(), "TCP");
    EXPECT_EQ(r.getSerialNumber(), "123456");
    EXPECT_TRUE(LogHas(StrPrintf(" 123456 - Changed Controller Details - %s - %s - %s", c.address,
                                 c.model, c.detail)));
  }
  EXPECT_EQ(nw.record(1).getSerialNumber(), "654321");
}

TEST_F(DiscoveryTest, MalformedRepliesListNothingAndKeepTheListSound) {
  std::string fifty = "X";
  for (int i = 1; i < 50; ++i) fifty += StrPrintf(",F%d", i);
  std::string garbage;
  for (int i = 0; i < 4000; ++i) garbage += static_cast<char>(1 + (i * 37) % 254);
  const std::string serial32(32, '7'), text64(64, 'm');
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string reply;
    int listed;     // records after the reply
    int malformed;  // counted as dropped for their fields
  } cases[] = {
      {"four fields", "X,ModelA,123456,C0A80164", 0, 0},
      {"no comma", "Vantorell controller here", 0, 0},
      {"fifty fields", fifty, 0, 0},
      {"garbage", garbage, 0, 0},
      {"only commas", ",,,,,,,", 0, 0},
      {"non-hex address", "X,ModelA,222222,V1,ZZZZ", 1, 0},
      {"control characters", "X,\x1b[2J,333333,\x07\x08,C0A8\x01", 0, 1},
      {"CR LF in the serial number", "X,VNT-C400,100002\r\nDV100003,V2,7F00000B", 0, 1},
      {"space in the serial number", "X,VNT-C400,1000 02,V2,7F00000B", 0, 1},
      {"serial number of 32", "X,VNT-C400," + serial32 + ",V2,7F00000B", 1, 0},
      {"serial number of 33", "X,VNT-C400," + serial32 + "7,V2,7F00000B", 0, 1},
      {"model of 64", "X," + text64 + ",100002,V2,7F00000B", 1, 0},
      {"model of 65", "X," + text64 + "m,100002,V2,7F00000B", 0, 1},
      {"detail of 65", "X,VNT-C400,100002," + text64 + "d,7F00000B", 0, 1},
      {"detail of 64 two-byte characters", "X,VNT-C400,100002," + accents + ",7F00000B", 1, 0},
      {"C1 control in the model", "X,VNT\xC2\x9B" "2J,100002,V2,7F00000B", 0, 1},
      {"not UTF-8 in the detail", "X,VNT-C400,100002,V2\xFF,7F00000B", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNW nw;
    Deliver({c.reply});
    EXPECT_EQ(nw.getControllerCount(), c.listed);
    EXPECT_EQ(nw.getRepliesMalformed(), static_cast<uint64_t>(c.malformed));
  }
  EXPECT_FALSE(LogHasPrefix("Error in - OnSocketReceive"));
  TestNW nw;
  Deliver({"X,ModelA,222222,V1,ZZZZ"});
  EXPECT_EQ(DottedAddress(nw.getIPAddress(0)), "0.0.0.0");
}

TEST_F(DiscoveryTest, BurstOfRepliesListsEachSerialNumberOnce) {
  TestNW nw;
  std::vector<std::string> batch;
  for (int i = 0; i < 1000; ++i) {
    // Every fourth datagram is noise: one character repeated 1 to 300 times. The other 750 share
    // 25 serial numbers, and since 4 and 25 have no common factor each number arrives 30 times, so
    // none is missing from the list.
    if (i % 4 == 3)
      batch.push_back(std::string(1 + i % 300, static_cast<char>('!' + i % 90)));
    else
      batch.push_back(StrPrintf("X,M%d,%06d,V,C0A800%02X", i, 100000 + i % 25, i % 256));
    // 1000 is a multiple of 100, so the last batch is delivered inside the loop. With another
    // total, the remainder would never be sent.
    if (batch.size() == 100) {  // paced, so the kernel drops nothing
      Deliver(batch);
      batch.clear();
    }
  }
  EXPECT_EQ(nw.getControllerCount(), 25);
  std::set<std::string> serials;
  for (int i = 0; i < nw.getControllerCount(); ++i) serials.insert(nw.getSerialNumber(i));
  // The set drops repeats, so 25 distinct numbers in 25 records means that none is listed twice.
  EXPECT_EQ(serials.size(), 25u);
  EXPECT_FALSE(LogHasPrefix("Error in - OnSocketReceive"));
}

// What a reply's datagram source says is kept beside what the reply
// claims: a serial number heard from two sources, or a claim that is not
// the source, is marked on the record.
TEST_F(DiscoveryTest, SourcesOfRepliesGiveDuplicateSerialAndSourceMismatch) {
  // A second loopback address is needed because the two sources have to differ in address for the
  // conflict text at the end of this test.
  UdpPeer other{"127.0.0.2", 40002};
  ASSERT_TRUE(other.bound());
  struct Case {
    const char* name;
    std::vector<std::pair<UdpPeer*, std::string>> replies;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"one source, its own address", {{&sender, "X,M,100001,V,7F000001"}}, {}},
      {"same source twice",
       {{&sender, "X,M,100001,V,7F000001"}, {&sender, "X,M,100001,V,7F000001"}},
       {}},
      {"two sources",
       {{&sender, "X,M,100001,V,7F000001"}, {&other, "X,M,100001,V,7F000002"}},
       {"duplicate-serial"}},
      {"claims another address", {{&other, "X,M,100001,V,7F000001"}}, {"source-mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNW nw;
    // Deliver always uses the one sender, so the wait is repeated here for each peer. Waiting
    // after each datagram also fixes the order in which the sources are heard.
    for (const auto& [peer, text] : c.replies) {
      const int before = LogCountPrefix("Comms Host Control Port Message - ");
      ASSERT_TRUE(peer->Send(text, "127.0.0.1", kControl));
      ASSERT_TRUE(loop().RunUntil(
          [&] { return LogCountPrefix("Comms Host Control Port Message - ") > before; }, 1000));
    }
    ASSERT_EQ(nw.getControllerCount(), 1);
    std::vector<std::string> codes;
    for (const AddressWarning& w : nw.getAddressWarnings(0)) codes.push_back(w.code);
    EXPECT_EQ(codes, c.codes);
    // The conflict text covers both codes: it must be empty exactly when the case expects no
    // warning, and filled for a duplicate serial number as well as for a source mismatch.
    EXPECT_EQ(nw.getSourcesConflict(0).empty(), c.codes.empty()) << nw.getSourcesConflict(0);
  }
  TestNW nw;
  Deliver({"X,M,100001,V,7F000001"});
  ASSERT_TRUE(other.Send("X,M,100001,V,7F000002", "127.0.0.1", kControl));
  ASSERT_TRUE(loop().RunUntil([&] { return !nw.getSourcesConflict(0).empty(); }, 1000));
  EXPECT_EQ(nw.getSourcesConflict(0),
            "controller 100001 answered from 127.0.0.1 and 127.0.0.2: another device uses its "
            "serial number");
}

// A flood of made-up serial numbers stops at the cap, told once.
TEST_F(DiscoveryTest, ListStopsAtItsCapAndCountsWhatItLeftOut) {
  // The cap is shared by the class and read when a network is constructed. It is therefore set
  // just before nw and restored right after, so that later tests in this process get the default
  // while nw keeps 10.
  CControllerNW::SetListCap(10);
  TestNW nw;
  CControllerNW::SetListCap(CControllerNW::kDefaultListCap);
  EXPECT_EQ(nw.getListCap(), 10u);
  std::vector<std::string> batch;
  // 25 different serial numbers against a cap of 10 leave 15 out, yet the log line must appear
  // once, not 15 times.
  for (int i = 0; i < 25; ++i) batch.push_back(StrPrintf("X,M,%06d,V,7F000001", 100000 + i));
  Deliver(batch);
  EXPECT_EQ(nw.getControllerCount(), 10);
  EXPECT_EQ(nw.getRepliesLeftOut(), 15u);
  EXPECT_EQ(LogCount("Controller List Full - 10 Controllers Listed, Further Replies Left Out"), 1);
  // A listed controller still updates; a refresh starts the count again.
  Deliver({"X,M2,100003,V,7F000001"});
  // 100003 was the fourth reply, so it sits at index 3.
  EXPECT_EQ(nw.getModel(3), "M2");
  EXPECT_TRUE(nw.RemoveAllControllers());
  EXPECT_EQ(nw.getRepliesLeftOut(), 0u);
}

// Thousands of records on one address: each names three others and counts
// the rest.
TEST_F(DiscoveryTest, SharedAddressWarningNamesThreeAndCountsTheRest) {
  TestNW nw;
  std::vector<std::string> batch;
  for (int i = 0; i < 6; ++i) batch.push_back(StrPrintf("X,M,%06d,V,7F000001", 100000 + i));
  Deliver(batch);
  ASSERT_EQ(nw.getControllerCount(), 6);
  const std::vector<AddressWarning> w = nw.getAddressWarnings(0);
  ASSERT_FALSE(w.empty());
  // Record 0 shares the address with five others: three are named in list order and 5 - 3 = 2 are
  // counted. The record itself is not part of the count.
  EXPECT_EQ(w.back().text, "IP address 127.0.0.1 also used by 100001, 100002, 100003 and 2 more");
}

// --- full refresh ---

TEST_F(DiscoveryTest, RefreshFindsEthernetAndSerialControllersWithStableIndexes) {
  // The request is broadcast once from each local address. The responder answers the first with
  // two controllers and the second with one, which shows that both broadcasts went out and that
  // replies to either are read.
  platform::SetLocalIPv4Addresses({"127.0.0.1", "127.0.0.2"});
  UdpPeer responder("255.255.255.255", CControllerNW::kDiscoveryPort);
  ASSERT_TRUE(responder.bound());
  responder.onDatagram = [](const Datagram& d) -> std::vector<std::string> {
    if (d.data != nettest::Request() || d.port != kControl) return {};
    if (d.from == "127.0.0.1")
      return {"A,ModelA,100001,V1,0A000001", "B,ModelB,100002,V1,0A000002"};
    return {"C,ModelC,100003,V1,0A000003"};
  };
  PtyController com2, com5;
  ASSERT_TRUE(com2.ok() && com5.ok());
  // A probe asks ES for the serial number and then VR for the text that becomes the model, so a
  // port needs both answers to be listed as expected here.
  com2.script = {{"ES", EsAnswer("200002")}, {"VR", kVrAnswer}};
  com5.script = {{"ES", EsAnswer("200005")}, {"VR", kVrAnswer}};
  platform::SetComMap({{2, com2.path()}, {5, com5.path()}});

  TestNW nw;
  EXPECT_TRUE(nw.RefreshControllerList());
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 5; }, 1000));
  // The order in which Ethernet and serial answers arrive is not fixed. The sorted copy checks
  // which controllers were found, while the unsorted rows are kept to check later that no index
  // moved.
  std::vector<std::string> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(nw.getSerialNumber(i));
  std::vector<std::string> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"100001", "100002", "100003", "200002", "200005"}));

  CController* c = nw.FindFromSerial("100003");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getHostAddress(), "127.0.0.2");
  CController* s = nw.FindFromSerial("200005");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getCommsPort(), "COM5");
  EXPECT_EQ(s->getControllerType(), CMS_COMMSTYPE_SERIAL);
  EXPECT_EQ(s->getModel(), ModelOf(kVrAnswer));
  EXPECT_EQ(s->getControllerState(), 4);
  EXPECT_TRUE(LogHas(
      StrPrintf(" 200005 - Added Controller Details - %s - COM5", ModelOf(kVrAnswer).c_str())));

  loop().RunFor(25000);  // the repeat broadcast and the second serial scan
  ASSERT_EQ(nw.getControllerCount(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nw.getSerialNumber(i), rows[i]) << "row " << i;
  // Still one ES after the second scan: a port whose controller is listed is not probed again.
  EXPECT_EQ(com2.Count("ES"), 1);
  EXPECT_EQ(com5.Count("ES"), 1);

  // A new refresh starts from an empty list.
  EXPECT_TRUE(nw.RefreshControllerList());
  // The list is emptied within the call itself. Replies are read when the loop runs, so this must
  // be checked before the next RunUntil.
  EXPECT_EQ(nw.getControllerCount(), 0);
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 5; }, 1000));
  // Emptying the list also made COM2 free to be probed again, hence the second ES.
  EXPECT_EQ(com2.Count("ES"), 2);
}

TEST_F(DiscoveryTest, SecondBroadcastTenSecondsLaterThenNone) {
  platform::SetLocalIPv4Addresses({"127.0.0.1", "127.0.0.2"});
  UdpPeer responder("255.255.255.255", CControllerNW::kDiscoveryPort);
  ASSERT_TRUE(responder.bound());
  TestNW nw;
  const uint64_t start = loop().NowMs();
  EXPECT_TRUE(nw.RefreshControllerList());
  // Stops 10 ms short of the repeat at 10000, so the two datagrams checked next are one round, one
  // from each local address.
  loop().RunFor(9990);
  ASSERT_EQ(responder.received.size(), 2u);
  std::set<std::string> senders;
  for (const auto& d : responder.received) {
    EXPECT_EQ(d.data, nettest::Request());
    EXPECT_EQ(d.port, kControl);
    senders.insert(d.from);
  }
  EXPECT_EQ(senders, (std::set<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(nw.getEthernetRefreshesLeft(), 1);

  // The repeat is due within 10 ms; the 100 ms limit leaves some slack, and the next check makes
  // sure it did not come early.
  ASSERT_TRUE(loop().RunUntil([&] { return responder.received.size() == 4; }, 100));
  EXPECT_GE(loop().NowMs() - start, 10000u);
  EXPECT_EQ(nw.getEthernetRefreshesLeft(), 0);
  loop().RunFor(30000);
  EXPECT_EQ(responder.received.size(), 4u);
  // An id of 0 means that no timer is running: the broadcast timer stops after its one repeat.
  EXPECT_EQ(nw.getRefreshSocketTimerId(), 0u);
  // The line is logged once per round, not once per socket: two rounds, four datagrams.
  EXPECT_EQ(LogCount("Refreshing CMS_COMMSTYPE_ETHERNET"), 2);
}

TEST_F(DiscoveryTest, SendFailureStopsTheRoundButTheRepeatStillComes) {
  platform::SetLocalIPv4Addresses({"127.0.0.1", "127.0.0.2"});
  UdpPeer responder("255.255.255.255", CControllerNW::kDiscoveryPort);
  TestNW nw;
  // The first of the two sockets is broken, so the round fails before the second has had its turn.
  nw.BreakSocket(0);
  EXPECT_FALSE(nw.RefreshControllerList());
  EXPECT_TRUE(LogHas(StrPrintf("CControllerNW::SendRefreshMessage - %d", EBADF)));
  // The timer has to be started in spite of the failed send, or the repeat would not come.
  EXPECT_NE(nw.getRefreshSocketTimerId(), 0u);
  loop().RunFor(10100);
  EXPECT_TRUE(responder.received.empty());  // the second socket never sent
  // Socket 0 is still broken at the repeat, so that round fails too and is logged from the timer.
  EXPECT_EQ(LogCount("CControllerNW::ProcessRefreshSocketTimer - Failed Refresh"), 1);
}

TEST_F(DiscoveryTest, CommsTypesAndMissingSockets) {
  TestNW nw;
  struct Case {
    int32_t type;
    bool result;
    const char* line;
  } cases[] = {
      {CMS_COMMSTYPE_NONE, false, "CControllerNW::SendRefreshMessage - No Comms Type Requested"},
      {3, false, "CControllerNW::SendRefreshMessage - Invalid Comms Type"},
      {-1, false, "CControllerNW::SendRefreshMessage - Invalid Comms Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(nw.SendRefreshMessage(c.type), c.result);
    EXPECT_EQ(kit.LogTexts().back(), c.line);
  }
  nw.DestroyAllSockets();
  // Having no sockets is not a send failure: the call returns true, but it starts no timer as
  // there is nothing to repeat on.
  EXPECT_TRUE(nw.SendRefreshMessage(CMS_COMMSTYPE_ETHERNET));
  EXPECT_EQ(nw.getRefreshSocketTimerId(), 0u);
}

// --- serial scan ---

TEST_F(DiscoveryTest, SilentPortIsDroppedAfterItsPollsAndScannedOnceMore) {
  PtyController silent;
  ASSERT_TRUE(silent.ok());
  platform::SetComMap({{1, silent.path()}});
  TestNW nw;
  const uint64_t start = loop().NowMs();
  EXPECT_TRUE(nw.RefreshControllerList());
  EXPECT_EQ(nw.getSerialProbeCount(), 1);
  ASSERT_TRUE(
      loop().RunUntil([&] { return LogHas("Removing Com Port from Refresh - COM1"); }, 10000));
  // An exact time, not an upper bound: a silent port is dropped at its 100th poll. The 10000 ms
  // limit above has to stay longer than those 100 polls.
  EXPECT_EQ(loop().NowMs() - start, 100u * CControllerNW::kSerialPollInterval);
  // The second scan reopened it in the same tick.
  EXPECT_EQ(nw.getSerialProbeCount(), 1);
  ASSERT_TRUE(loop().RunUntil([&] { return silent.Count("ES") == 2; }, 100));
  EXPECT_EQ(nw.getSerialRefreshesLeft(), 0);

  // Long enough for the second scan to give up as well. The counts of 2 below then show that there
  // is no third scan.
  loop().RunFor(20000);
  EXPECT_EQ(LogCount("Removing Com Port from Refresh - COM1"), 2);
  EXPECT_EQ(silent.Count("ES"), 2);
  EXPECT_EQ(LogCount("Refreshing - COM1"), 2);
  EXPECT_EQ(nw.getSerialProbeCount(), 0);
  EXPECT_EQ(nw.getControllerCount(), 0);
  // With no port left to probe the poll stops.
  EXPECT_EQ(nw.getSerialCommsTimerId(), 0u);
}

TEST_F(DiscoveryTest, PortThatCannotBeOpenedIsSkipped) {
  PtyController taken;
  ASSERT_TRUE(taken.ok());
  // The test opens COM7 first and keeps the handle, so the network's own attempt fails with EBUSY.
  // The test owns this handle and closes it at the end.
  const int held = [&] {
    platform::SetComMap({{7, taken.path()}});
    return platform::OpenComPort("COM7");
  }();
  ASSERT_NE(held, platform::kInvalidHandle);
  platform::SetComMap({{4, "/nonexistent/tty-for-test"}, {7, taken.path()}});
  TestNW nw;
  EXPECT_TRUE(nw.RefreshControllerList());
  EXPECT_TRUE(LogHas("CControllerNW::SendRefreshMessage - CreateFile Error - 2 on COM4"));
  EXPECT_TRUE(LogHasPrefix("CControllerNW::SendRefreshMessage - CreateFile Error - "));
  EXPECT_TRUE(LogHas(
      StrPrintf("CControllerNW::SendRefreshMessage - CreateFile Error - %d on COM7", EBUSY)));
  // COM32 is not in the map and gives the same error 2 as COM4, whose path does not exist. It also
  // shows that a failed port does not end the scan.
  EXPECT_TRUE(LogHas("CControllerNW::SendRefreshMessage - CreateFile Error - 2 on COM32"));
  EXPECT_EQ(nw.getSerialProbeCount(), 0);
  EXPECT_EQ(nw.getSerialCommsTimerId(), 0u);  // nothing to poll, no second scan
  loop().RunFor(20000);
  EXPECT_EQ(LogCount("Refreshing CMS_COMMSTYPE_SERIAL"), 1);
  // Nothing may be written to a port that another holder has open.
  EXPECT_TRUE(taken.requests.empty());
  platform::CloseComPort(held);
}

TEST_F(DiscoveryTest, ListedPortIsNotReopenedByLaterScans) {
  PtyController answering, silent;
  ASSERT_TRUE(answering.ok() && silent.ok());
  answering.script = {{"ES", EsAnswer("300002")}, {"VR", kVrAnswer}};
  platform::SetComMap({{2, answering.path()}, {3, silent.path()}});
  TestNW nw;
  nw.RefreshControllerList();
  // COM3 stays silent, so each scan lasts 100 polls. The two together fit in 12000 ms as long as
  // kSerialPollInterval is at most 60.
  loop().RunFor(12000);  // both scans over
  ASSERT_EQ(nw.getControllerCount(), 1);
  EXPECT_EQ(nw.getCommsPort(0), "COM2");
  EXPECT_EQ(answering.Count("ES"), 1);
  EXPECT_EQ(answering.Count("VR"), 1);
  EXPECT_EQ(LogCount("Refreshing - COM2"), 1);
  EXPECT_EQ(LogCount("Refreshing - COM3"), 2);
  // A third scan, asked for directly, must pass over COM2 too: it is being listed that protects
  // the port, not the number of scans.
  EXPECT_EQ(nw.SendRefreshMessage(CMS_COMMSTYPE_SERIAL), true);
  EXPECT_EQ(LogCount("Refreshing - COM2"), 1);
}

TEST_F(DiscoveryTest, SerialAnswersAreAcceptedOnlyWhenWellFormed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written one per poll tick
    bool listed;
  } cases[] = {
      {"whole answer", {EsAnswer("123456")}, true},
      {"answer in pieces", {"ES\r\nSer", "ial number 12", "3456\r", "\n>"}, true},
      {"prompt too close", {"Serial number 12345>"}, false},
      {"prompt within six", {"Serial number 123456>"}, false},
      {"no serial number", {"ES\r\nhello\r\n>"}, false},
      {"never a prompt", {"Serial number 123456\r\n", "more text\r\n"}, false},
      {"flood without prompt", {std::string(4000, 'x'), std::string(4000, 'y')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyController pty;
    ASSERT_TRUE(pty.ok());
    // ES has no scripted answer because the cases write that answer themselves, cut up as they
    // need. VR is scripted so that an accepted serial number can lead to a complete record.
    pty.script = {{"VR", kVrAnswer}};
    platform::SetComMap({{3, pty.path()}});
    // The log carries over from case to case, and earlier cases drop COM3 too, so a refused case
    // has to raise the count above this one.
    const int dropped = LogCount("Removing Com Port from Refresh - COM3");
    TestNW nw;
    nw.RefreshControllerList();
    for (const auto& piece : c.pieces) {
      pty.Write(piece);
      // Running one poll interval after each piece makes the network read the pieces separately,
      // so "ial number 12" and "3456\r" have to be joined across polls.
      loop().RunFor(CControllerNW::kSerialPollInterval);
    }
    // Outlasts the 100 polls of a probe, so a refused port has been dropped by now.
    loop().RunFor(6000);
    EXPECT_EQ(nw.getControllerCount(), c.listed ? 1 : 0);
    if (c.listed) {
      EXPECT_EQ(nw.getSerialNumber(0), "123456");
      EXPECT_EQ(nw.getCommsPort(0), "COM3");
      EXPECT_EQ(pty.Count("VR"), 1);
    } else {
      // VR is sent only once a serial number has been accepted, so a refused answer must leave it
      // unasked.
      EXPECT_EQ(pty.Count("VR"), 0);
      EXPECT_GT(LogCount("Removing Com Port from Refresh - COM3"), dropped);
    }
    // The flood case writes 8000 characters without a prompt. If the probe buffer grew with them,
    // it would show here as an overlong log line.
    for (const auto& t : kit.LogTexts())
      EXPECT_LE(t.size(), CControllerNW::kMaxProbeBuffer + 64) << "probe buffer not bounded";
  }
}

TEST_F(DiscoveryTest, EthernetReplyNeverTakesOverASerialController) {
  PtyController pty;
  ASSERT_TRUE(pty.ok());
  pty.script = {{"ES", EsAnswer("777777")}, {"VR", kVrAnswer}};
  platform::SetComMap({{6, pty.path()}});
  TestNW nw;
  nw.RefreshControllerList();
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 1; }, 1000));
  // Same serial number as the listed serial controller. The reply must neither change that record
  // nor add a second one, so port, model and the zero IP address stay as they were.
  Deliver({"X,ModelE,777777,V1,C0A80164"});
  EXPECT_TRUE(
      LogHas("CControllerNW::OnSocketReceive - Attempt to Change Serial Controller to Ethernet"));
  ASSERT_EQ(nw.getControllerCount(), 1);
  EXPECT_EQ(nw.getControllerType(0), CMS_COMMSTYPE_SERIAL);
  EXPECT_EQ(nw.getCommsPort(0), "COM6");
  EXPECT_EQ(nw.getIPAddress(0), 0u);
  EXPECT_EQ(nw.getModel(0), ModelOf(kVrAnswer));
}

TEST_F(DiscoveryTest, ControllerFoundOverEthernetFirstIsListedTwice) {
  PtyController pty;
  ASSERT_TRUE(pty.ok());
  pty.script = {{"ES", EsAnswer("888888")}, {"VR", kVrAnswer}};
  platform::SetComMap({{6, pty.path()}});
  TestNW nw;
  nw.RefreshControllerList();
  // Delivered straight after the refresh, before the probe of COM6 has both its answers, so the
  // Ethernet record comes first. In the opposite order, as in the test above, the Ethernet reply
  // is refused and one record remains.
  Deliver({"X,ModelE,888888,V1,C0A80164"});
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 2; }, 1000));
  EXPECT_EQ(nw.getControllerType(0), CMS_COMMSTYPE_ETHERNET);
  EXPECT_EQ(nw.getControllerType(1), CMS_COMMSTYPE_SERIAL);
  // With two records under one serial number, a later reply must update the Ethernet one at index
  // 0 and leave the serial one alone.
  Deliver({"X,ModelF,888888,V2,C0A80165"});
  EXPECT_EQ(nw.getModel(0), "ModelF");
  EXPECT_EQ(nw.getModel(1), ModelOf(kVrAnswer));
}

}  // namespace

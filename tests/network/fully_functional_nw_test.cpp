// SPDX-License-Identifier: Apache-2.0
// The refresh poll and the indexed operations of the application's network.
#include <climits>
#include <functional>

#include "support/format.h"
#include "tests/network/net_testkit.h"

namespace {

using nettest::NetworkFixture;
using nettest::TestNW;
using nettest::UdpPeer;

// Drives the periodic refresh poll and the index-taking calls of the network object on a simulated
// event loop, against a socket that records what is broadcast. Records are put straight into the
// controller list and flagged by hand, so no discovery has to happen first. Running the loop lets
// the poll timer turn flags into broadcasts; the tests then compare the datagrams received, the
// flags left and the log. The calls that take an index need no loop time and are judged by their
// result and the log line they leave.
class FullyFunctionalTest : public NetworkFixture {
 protected:
  // The list owns the record through a pointer, so the returned reference stays good when later
  // calls make the list grow.
  CController& Add(TestNW& nw, const std::string& serial) {
    auto record = std::make_unique<CController>();
    record->setSerialNumber(serial);
    record->setControllerType(CMS_COMMSTYPE_ETHERNET);
    nw.controllerList.push_back(std::move(record));
    return *nw.controllerList.back();
  }
  // Bound to the broadcast address, it receives what is sent to that address. It has no reply
  // handler, so a broadcast adds no records to the list.
  UdpPeer responder{"255.255.255.255", CControllerNW::kDiscoveryPort};
};

TEST_F(FullyFunctionalTest, PollBroadcastsOnceForAllFlaggedRecordsAndClearsThem) {
  TestNW nw;
  EXPECT_NE(nw.getRefreshPollTimerId(), 0u);
  CController& a = Add(nw, "000001");
  CController& b = Add(nw, "000002");
  CController& c = Add(nw, "000003");
  // This record is never flagged; it shows that the poll works in a list where some records ask
  // and others do not.
  Add(nw, "000004");

  loop().RunFor(1000);  // nothing flagged: ticks send nothing
  EXPECT_TRUE(responder.received.empty());
  EXPECT_NE(nw.getRefreshPollTimerId(), 0u);

  for (CController* r : {&a, &b, &c}) r->setRefreshRequested(true);
  // One interval lets the poll tick fire; the extra 50 ms below gives the loop time to deliver the
  // datagram to the responder.
  loop().RunFor(CFullyFunctionalNW::kRefreshPollInterval);
  loop().RunFor(50);
  ASSERT_EQ(responder.received.size(), 1u);
  EXPECT_EQ(responder.received[0].data, nettest::Request());
  for (CController* r : {&a, &b, &c}) EXPECT_FALSE(r->getRefreshRequested());
  EXPECT_EQ(nw.getEthernetRefreshesLeft(), 0);  // a poll broadcast is not counted

  // The refresh timer it started expires without a broadcast.
  loop().RunFor(15000);
  EXPECT_EQ(responder.received.size(), 1u);
  // The line is logged once per broadcast, so three flagged records still give a count of 1.
  EXPECT_EQ(LogCount("Refreshing CMS_COMMSTYPE_ETHERNET"), 1);
}

// Records of a fleet ask one after the other, a tick apart: one broadcast
// serves all that asked within the spacing, and none waits longer than it.
TEST_F(FullyFunctionalTest, RequestsInTurnShareSpacedBroadcasts) {
  TestNW nw;
  constexpr int kRecords = 20;
  std::vector<CController*> records;
  for (int i = 0; i < kRecords; ++i) records.push_back(&Add(nw, StrPrintf("%06d", i + 1)));
  constexpr uint32_t kTick = CFullyFunctionalNW::kRefreshPollInterval;
  constexpr uint32_t kSpacing = CFullyFunctionalNW::kRefreshPollSpacingTicks;
  for (CController* r : records) {
    r->setRefreshRequested(true);
    loop().RunFor(kTick);
  }
  // The last request may have come just after a broadcast, so a whole spacing has to pass before
  // its flag must be clear.
  loop().RunFor(kTick * kSpacing);
  for (CController* r : records) EXPECT_FALSE(r->getRefreshRequested());
  // 20 ticks of requests: a broadcast every kSpacing ticks, not one a tick.
  EXPECT_LE(responder.received.size(), kRecords / kSpacing + 1);
  // The bounds use integer division: were the spacing 5 ticks, 20 requests would allow 4 or 5
  // broadcasts, the extra one because the first request need not wait.
  EXPECT_GE(responder.received.size(), kRecords / kSpacing);

  // After a quiet spell the first request is served at the next tick.
  loop().RunFor(kTick * kSpacing);
  // The earlier total is known only within a range, so the check below counts from here.
  const size_t before = responder.received.size();
  records[0]->setRefreshRequested(true);
  loop().RunFor(kTick + 10);
  EXPECT_FALSE(records[0]->getRefreshRequested());
  EXPECT_EQ(responder.received.size(), before + 1);
}

TEST_F(FullyFunctionalTest, FlagsAreClearedWhenTheBroadcastFails) {
  TestNW nw;
  CController& a = Add(nw, "000001");
  CController& b = Add(nw, "000002");
  // The closed socket stays in the list, so the poll still tries to send on it and fails. That
  // differs from having no sockets at all, which is tried further down.
  nw.BreakSocket(0);
  a.setRefreshRequested(true);
  b.setRefreshRequested(true);
  loop().RunFor(CFullyFunctionalNW::kRefreshPollInterval + 10);
  EXPECT_FALSE(a.getRefreshRequested());
  EXPECT_FALSE(b.getRefreshRequested());
  // Two records were flagged but one broadcast failed, hence one line. The count is cumulative, so
  // it must still be 1 at the end.
  EXPECT_EQ(LogCount("CFullyFunctionalNW::ProcessTimer - Failed Refresh"), 1);
  EXPECT_NE(nw.getRefreshPollTimerId(), 0u);  // the poll goes on

  // Without any control socket the broadcast counts as sent.
  nw.DestroyAllSockets();
  a.setRefreshRequested(true);
  loop().RunFor(CFullyFunctionalNW::kRefreshPollInterval + 10);
  EXPECT_FALSE(a.getRefreshRequested());
  EXPECT_EQ(LogCount("CFullyFunctionalNW::ProcessTimer - Failed Refresh"), 1);
}

TEST_F(FullyFunctionalTest, PollBroadcastPushesBackTheRepeatOfARunningRefresh) {
  TestNW nw;
  // Taken before the refresh, so that the first broadcast's 10 s can be measured from it.
  const uint64_t start = loop().NowMs();
  nw.RefreshControllerList();
  loop().RunFor(3000);
  ASSERT_EQ(responder.received.size(), 1u);
  Add(nw, "000001").setRefreshRequested(true);
  ASSERT_TRUE(loop().RunUntil([&] { return responder.received.size() == 2; }, 300));
  const uint64_t poll = loop().NowMs();
  // Runs to 50 ms past the moment the repeat was first due. If the poll broadcast arrived at 3200
  // ms after the start, this runs 6850 ms more, to 10050.
  loop().RunFor(static_cast<uint32_t>(start + 10000 + 50 - loop().NowMs()));
  EXPECT_EQ(responder.received.size(), 2u) << "repeat came 10 s after the first broadcast";
  ASSERT_TRUE(loop().RunUntil([&] { return responder.received.size() == 3; }, 5000));
  // The repeat is due 10 s after the poll broadcast; one poll interval of slack is allowed because
  // the arrival time is noted by the test, not by the sender.
  EXPECT_GE(loop().NowMs(), poll + 10000 - CFullyFunctionalNW::kRefreshPollInterval);
  EXPECT_EQ(nw.getEthernetRefreshesLeft(), 0);
  loop().RunFor(30000);
  EXPECT_EQ(responder.received.size(), 3u);
}

struct IndexedCase {
  const char* name;
  // Turning each result into text lets calls with different return types share one table and one
  // comparison.
  std::function<std::string(TestNW&, int32_t)> call;  // result as text
  const char* outOfRange;
};

TEST_F(FullyFunctionalTest, IndexedOperationsRefuseIndexesOutOfRange) {
  const std::vector<IndexedCase> cases = {
      {"RequestBootMode", [](TestNW& n, int32_t i) { return std::to_string(n.RequestBootMode(i)); },
       "0"},
      {"RequestEraseApp", [](TestNW& n, int32_t i) { return std::to_string(n.RequestEraseApp(i)); },
       "0"},
      {"RequestLoadApp", [](TestNW& n, int32_t i) { return std::to_string(n.RequestLoadApp(i)); },
       "0"},
      {"RequestAppValid", [](TestNW& n, int32_t i) { return std::to_string(n.RequestAppValid(i)); },
       "0"},
      {"RequestRunApp", [](TestNW& n, int32_t i) { return std::to_string(n.RequestRunApp(i)); },
       "0"},
      {"RequestUpgradeFirmware",
       [](TestNW& n, int32_t i) { return std::to_string(n.RequestUpgradeFirmware(i)); }, "0"},
      {"RequestIPDynamicCommand",
       [](TestNW& n, int32_t i) { return std::to_string(n.RequestIPDynamicCommand(i)); }, "0"},
      {"RequestIPFixedCommand",
       [](TestNW& n, int32_t i) {
         return std::to_string(n.RequestIPFixedCommand(i, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
       },
       "0"},
      {"getControllerStatusValues",
       [](TestNW& n, int32_t i) {
         // The outputs start with recognisable values to prove a refused call leaves them alone:
         // false gives 0, then a, b, c, 42 and true as 1, which makes "0abc421".
         std::string a = "a", b = "b", c = "c";
         int32_t percent = 42;
         bool busy = true;
         const bool ok = n.getControllerStatusValues(i, a, b, c, percent, busy);
         return std::to_string(ok) + a + b + c + std::to_string(percent) + std::to_string(busy);
       },
       "0abc421"},
      {"getFirmwareFileName",
       [](TestNW& n, int32_t i) { return "[" + n.getFirmwareFileName(i) + "]"; }, "[]"},
      {"setFirmwareFileName",
       [](TestNW& n, int32_t i) { return std::to_string(n.setFirmwareFileName(i, "fw.hex")); },
       "0"},
      {"getLastFirmwareUpgradeSuccessful",
       [](TestNW& n, int32_t i) { return std::to_string(n.getLastFirmwareUpgradeSuccessful(i)); },
       "0"},
      {"getLastIPChangeSuccessful",
       [](TestNW& n, int32_t i) { return std::to_string(n.getLastIPChangeSuccessful(i)); }, "0"},
  };
  TestNW nw;
  Add(nw, "000001");
  for (const auto& c : cases) {
    // With one record the valid index is 0, so these are the nearest wrong index on either side
    // and the most negative one.
    for (int32_t index : {-1, 1, INT32_MIN}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(index));
      // Counting the lines before the call proves that a refusal logs exactly one, naming the
      // method.
      const auto before = kit.LogTexts().size();
      EXPECT_EQ(c.call(nw, index), c.outOfRange);
      const auto texts = kit.LogTexts();
      ASSERT_EQ(texts.size(), before + 1);
      EXPECT_EQ(texts.back(),
                StrPrintf("CFullyFunctionalNW::%s - Controller Index Out of Range", c.name));
    }
  }
  // A valid index with no name set gives the same empty text as a refused one; the log line is
  // what tells them apart.
  EXPECT_EQ(nw.getFirmwareFileName(0), "");
}

TEST_F(FullyFunctionalTest, FirmwareFileNameBelongsToEachRecord) {
  TestNW nw;
  Add(nw, "000001");
  Add(nw, "000002");
  EXPECT_TRUE(nw.setFirmwareFileName(1, "/tmp/app v2.hex"));
  EXPECT_EQ(nw.getFirmwareFileName(1), "/tmp/app v2.hex");
  EXPECT_EQ(nw.getFirmwareFileName(0), "");
  // With two records, index 2 is one past the end; the refused call must not alter the last
  // record.
  EXPECT_FALSE(nw.setFirmwareFileName(2, "other.hex"));
  EXPECT_EQ(nw.getFirmwareFileName(1), "/tmp/app v2.hex");
}

}  // namespace

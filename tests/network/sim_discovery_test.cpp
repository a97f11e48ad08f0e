// SPDX-License-Identifier: Apache-2.0
// Discovery against the controller simulator: Ethernet controllers on
// loopback addresses and serial ones on ptys.
#include <set>

#include "sim/simulator.h"
#include "tests/network/net_testkit.h"

namespace {

using nettest::NetworkFixture;
using nettest::TestNW;

// Runs controller discovery through a TestNW against emulated controllers, all on the fixture's
// event loop. A test adds its controllers to the started simulator, asks for a refresh and runs
// the loop until the expected number of records exists; only then does it look at the records.
// Running the loop further shows how many requests an emulated controller got in the end.
class SimDiscoveryTest : public NetworkFixture {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
  }
  sim::Simulator sim;
};

TEST_F(SimDiscoveryTest, RefreshListsEveryEmulatedControllerOnce) {
  sim::EmulatedController* e1 = sim.AddEthernet("127.0.0.10");
  sim::EmulatedController* e2 = sim.AddEthernet("127.0.0.11");
  sim::EmulatedController* s1 = sim.AddSerial();
  sim::EmulatedController* s2 = sim.AddSerial();
  ASSERT_TRUE(e1 && e2 && s1 && s2);
  // The pty paths need their port numbers before the refresh; 4 and 9 come back below as "COM4"
  // and "COM9".
  platform::SetComMap({{4, s1->slavePath()}, {9, s2->slavePath()}});

  TestNW nw;
  EXPECT_TRUE(nw.RefreshControllerList());
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 4; }, 2000));

  struct Want {
    sim::EmulatedController* c;
    int32_t type;
    const char* port;
    const char* address;
  } wants[] = {{e1, CMS_COMMSTYPE_ETHERNET, "", "127.0.0.10"},
               {e2, CMS_COMMSTYPE_ETHERNET, "", "127.0.0.11"},
               {s1, CMS_COMMSTYPE_SERIAL, "COM4", "0.0.0.0"},
               {s2, CMS_COMMSTYPE_SERIAL, "COM9", "0.0.0.0"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.c->serialNumber());
    CController* r = nw.FindFromSerial(w.c->serialNumber());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getControllerType(), w.type);
    EXPECT_EQ(r->getCommsPort(), w.port);
    EXPECT_EQ(DottedAddress(r->getIPAddress()), w.address);
  }
  EXPECT_EQ(nw.FindFromSerial(e1->serialNumber())->getModel(), e1->config().model);

  // One refresh reaches e1 with two requests, and answering twice must not add a second record, so
  // the count stays 4.
  loop().RunFor(25000);
  EXPECT_EQ(e1->discoveryRequests(), 2);
  EXPECT_EQ(nw.getControllerCount(), 4);
}

TEST_F(SimDiscoveryTest, RecordAskingForRefreshGetsItsDetailsUpdated) {
  sim::EmulatedController* e = sim.AddEthernet("127.0.0.20");
  ASSERT_NE(e, nullptr);
  TestNW nw;
  nw.RefreshControllerList();
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 1; }, 2000));
  loop().RunFor(21000);  // the refresh is over
  ASSERT_EQ(e->discoveryRequests(), 2);

  e->EnterBootLoader();  // now reports its boot-loader text as its model
  // The flag alone brings the third request, without another RefreshControllerList; the record is
  // updated in place and its flag cleared.
  nw.record(0).setRefreshRequested(true);
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getModel(0) == e->config().bootText; }, 1000));
  EXPECT_EQ(e->discoveryRequests(), 3);
  EXPECT_FALSE(nw.record(0).getRefreshRequested());
  EXPECT_EQ(nw.getControllerCount(), 1);
}

}  // namespace

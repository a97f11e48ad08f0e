// SPDX-License-Identifier: Apache-2.0
// Bring-up, teardown and indexed access of the controller network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>

#include "platform/message_box.h"
#include "support/app.h"
#include "support/format.h"
#include "tests/network/net_testkit.h"

namespace {

using nettest::NetworkFixture;
using nettest::TestNW;

// Builds networks over loopback addresses, pseudo-terminals and hand-made records, and checks the
// resulting sockets, log lines and message boxes. The bring-up tests set the address list or COM
// map before constructing TestNW, because the sockets are created during construction. Bound
// addresses are read back from the kernel with getsockname, so they don't rest on what the socket
// object says of itself. The access tests skip discovery and append records straight to
// controllerList, which makes a record's index its order of insertion.
std::string BoundAddress(const CAAsyncSocket* socket, unsigned& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(socket->Handle(), reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
  return text;
}

class BringUpTest : public NetworkFixture {};

TEST_F(BringUpTest, OneBoundSocketPerAddressInListOrder) {
  // Deliberately unsorted, so that sockets created in sorted order would fail the checks below.
  platform::SetLocalIPv4Addresses({"127.0.0.3", "127.0.0.1", "127.0.0.2"});
  TestNW nw;
  ASSERT_EQ(nw.getControlSocketCount(), 3);
  const char* expected[] = {"127.0.0.3", "127.0.0.1", "127.0.0.2"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CAAsyncSocket* socket = nw.getControlSocket(i);
    ASSERT_NE(socket, nullptr);
    unsigned port = 0;
    EXPECT_EQ(BoundAddress(socket, port), expected[i]);
    EXPECT_EQ(port, CControllerNW::kControlPort);
    EXPECT_EQ(socket->getAddress(), expected[i]);
    EXPECT_EQ(socket->getProtocol(), AAS_PROTOCOL_UDP);
    EXPECT_EQ(socket->getState(), AAS_STATE_ACTIVE);
    // The log counts sockets from 1 while getControlSocket counts from 0: index 0 is logged as
    // [1].
    EXPECT_TRUE(
        LogHas(StrPrintf("Ethernet socket [%d] successfully created for %s", i + 1, expected[i])));
  }
  EXPECT_EQ(nw.getControlSocket(3), nullptr);
  EXPECT_TRUE(kit.MessageBoxes().empty());
}

TEST_F(BringUpTest, BindFailureKeepsEarlierSocketsAndStops) {
  // 192.0.2.99 is on no interface: binding fails, nothing is sent from it.
  platform::SetLocalIPv4Addresses({"127.0.0.1", "192.0.2.99", "127.0.0.2"});
  TestNW nw;
  // Only the address before the failing one has a socket. The third could be bound, but bring-up
  // ends at the first failure and does not try it.
  EXPECT_EQ(nw.getControlSocketCount(), 1);
  EXPECT_NE(nw.getControlSocket(0), nullptr);
  EXPECT_EQ(nw.getControlSocket(1), nullptr);
  EXPECT_EQ(nw.getControlSocket(2), nullptr);

  // The search below needs these four lines next to each other and in this order. The [2] is the
  // failing address's place counted from 1.
  const std::vector<std::string> tail = {StrPrintf("Bind Error - %i", EADDRNOTAVAIL),
                                         "Error in - ConfigureUDPSocket", "Destroying Old Socket",
                                         "Unable to create Ethernet socket [2] for 192.0.2.99"};
  auto texts = kit.LogTexts();
  auto at = std::search(texts.begin(), texts.end(), tail.begin(), tail.end());
  EXPECT_NE(at, texts.end()) << "failure lines missing or out of order";
  EXPECT_FALSE(LogHasPrefix("Ethernet socket [3]"));
  EXPECT_FALSE(LogHasPrefix("Unable to create Ethernet socket [3]"));
  EXPECT_EQ(kit.MessageBoxes(),
            std::vector<std::string>{"Unable to Set Up Ethernet Communications"});
}

TEST_F(BringUpTest, AtMost99ControlSockets) {
  std::vector<std::string> addresses;
  for (int i = 1; i <= 120; ++i) addresses.push_back(StrPrintf("127.0.0.%d", i));
  platform::SetLocalIPv4Addresses(addresses);
  TestNW nw;
  EXPECT_EQ(nw.getControlSocketCount(), 99);
  // Slot 98 is the last one filled and holds the 99th address; the remaining 21 are dropped
  // without a message box.
  EXPECT_EQ(nw.getLocalAddress(98), "127.0.0.99");
  EXPECT_NE(nw.getControlSocket(98), nullptr);
  EXPECT_FALSE(LogHasPrefix("Ethernet socket [100]"));
  EXPECT_TRUE(kit.MessageBoxes().empty());
}

TEST_F(BringUpTest, DestroyAllSocketsEmptiesEverySlotAndStopsDelivery) {
  platform::SetLocalIPv4Addresses({"127.0.0.1", "127.0.0.2"});
  TestNW nw;
  nw.DestroyAllSockets();
  EXPECT_EQ(nw.getControlSocketCount(), 0);
  // Goes through every possible slot, because the socket count is already zero and would hide a
  // pointer left behind.
  for (int i = 0; i < CControllerNW::kMaxControlSockets; ++i)
    EXPECT_EQ(nw.getControlSocket(i), nullptr);

  // Sends to the port a destroyed socket was bound to; a socket still attached to the loop would
  // log the message.
  nettest::UdpPeer sender("127.0.0.1", 40001);
  sender.Send("X,M,111111,V,7F000001", "127.0.0.1", CControllerNW::kControlPort);
  loop().RunFor(100);
  EXPECT_FALSE(LogHasPrefix("Comms Host Control Port Message"));
}

TEST_F(BringUpTest, SerialSetUpTouchesNoPort) {
  nettest::PtyController pty;
  ASSERT_TRUE(pty.ok());
  // The terminal stands in for COM1, so a byte written to the port during set-up would show up in
  // its requests.
  platform::SetComMap({{1, pty.path()}});
  TestNW nw;
  loop().RunFor(100);
  EXPECT_TRUE(LogHas("Setting Up Serial Communications"));
  EXPECT_TRUE(pty.requests.empty());
  EXPECT_EQ(nw.getSerialProbeCount(), 0);
}

TEST_F(BringUpTest, DestructionStopsTimersAndReleasesPorts) {
  nettest::PtyController pty;
  ASSERT_TRUE(pty.ok());
  platform::SetComMap({{1, pty.path()}});
  {
    // The inner scope runs the destructor while a probe is still active, before the checks that
    // follow.
    TestNW nw;
    nw.RefreshControllerList();
    // Long enough for the first serial probe to start; the assertion makes sure the destructor
    // really has an open port to release.
    loop().RunFor(120);
    ASSERT_EQ(nw.getSerialProbeCount(), 1);
  }
  // The registry must be empty by now; each timer still in it is reported by its id.
  for (const auto& event : CTimer::Registry()) ADD_FAILURE() << "timer left: " << event.id;
  // The probe's port was closed: it can be opened again.
  const int handle = platform::OpenComPort("COM1");
  EXPECT_NE(handle, platform::kInvalidHandle);
  if (handle != platform::kInvalidHandle) platform::CloseComPort(handle);
  // Keeps the loop running after the network is gone, so that a callback left behind would fire
  // within the test.
  loop().RunFor(1000);
}

// A plain TEST without the network fixture, since this case needs a process state with no event
// loop.
TEST(BringUpWithoutLoop, FailsWithMessageBoxAndThrows) {
  std::vector<std::string> boxes;
  platform::SetMessageBoxSink([&](const std::string& t) { boxes.push_back(t); });
  ASSERT_FALSE(platform::HasLoop());
  try {
    CFullyFunctionalNW nw;
    ADD_FAILURE() << "constructed without an event loop";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "ERROR - CControllerNW::CControllerNW - Failed to Initialise Sockets");
  }
  // The sink captures the local vector by reference, so it has to be removed before the vector
  // goes out of scope.
  platform::SetMessageBoxSink({});
  EXPECT_EQ(boxes, std::vector<std::string>{"Failed to Initialise Sockets"});
}

// --- indexed access ---

class AccessTest : public NetworkFixture {
 protected:
  // Appends a record and returns a reference to it. The list owns the record through a pointer, so
  // the reference stays valid when later calls make the list grow.
  CController& Add(TestNW& nw, const std::string& serial, int32_t type,
                   const std::string& port = "", uint32_t address = 0) {
    auto record = std::make_unique<CController>();
    record->setSerialNumber(serial);
    record->setControllerType(type);
    record->setCommsPort(port);
    record->setIPAddress(address);
    nw.controllerList.push_back(std::move(record));
    return *nw.controllerList.back();
  }
};

// Turns calls with different signatures into one table: each lambda packs the return value and any
// output arguments into a single text to compare.
struct OutOfRangeCase {
  const char* name;
  std::function<std::string(TestNW&, int32_t)> call;  // result as text
  const char* result;
  const char* logLine;  // "" when nothing is logged
};

TEST_F(AccessTest, IndexOutOfRangeGivesFixedValueAndChangesNothing) {
  const std::vector<OutOfRangeCase> cases = {
      {"getSerialNumber", [](TestNW& n, int32_t i) { return n.getSerialNumber(i); }, "", ""},
      {"getModel", [](TestNW& n, int32_t i) { return n.getModel(i); }, "", ""},
      {"getCommsPort", [](TestNW& n, int32_t i) { return n.getCommsPort(i); }, "", ""},
      {"getIPAddress", [](TestNW& n, int32_t i) { return std::to_string(n.getIPAddress(i)); }, "0",
       ""},
      {"getControllerType",
       [](TestNW& n, int32_t i) { return std::to_string(n.getControllerType(i)); }, "-1",
       "CControllerNW::getControllerType - Controller Index Out of Range"},
      {"getProtocol", [](TestNW& n, int32_t i) { return n.getProtocol(i); }, "FAILED",
       "CControllerNW::getProtocol - Controller Index Out of Range"},
      {"setProtocol", [](TestNW& n, int32_t i) { return std::to_string(n.setProtocol(i, "TCP")); },
       "0", "CControllerNW::setProtocol - Controller Index Out of Range"},
      {"getControllerCMDStatusValues",
       [](TestNW& n, int32_t i) {
         // The outputs start with known values, so "0abc1" reads as: returned false, the three
         // strings unchanged, the flag still true.
         std::string a = "a", b = "b", c = "c";
         bool e = true;
         const bool ok = n.getControllerCMDStatusValues(i, a, b, c, e);
         return std::to_string(ok) + a + b + c + std::to_string(e);
       },
       "0abc1", "CControllerNW::getControllerCMDStatusValues - Controller Index Out of Range"},
      {"RequestSendCommand",
       [](TestNW& n, int32_t i) {
         int32_t state = 77;
         const bool ok = n.RequestSendCommand(i, state, "VR", 2000, 2);
         return std::to_string(ok) + "/" + std::to_string(state);
       },
       "0/77", "CControllerNW::RequestSendCommand - Controller Index Out of Range"},
      {"RequestReceivedMessage",
       [](TestNW& n, int32_t i) {
         // Packed the same way: "0/77r1" means false was returned and state 77, reply "r" and the
         // true flag were left alone.
         int32_t state = 77;
         std::string reply = "r";
         bool e = true;
         const bool ok = n.RequestReceivedMessage(i, state, reply, e);
         return std::to_string(ok) + "/" + std::to_string(state) + reply + std::to_string(e);
       },
       "0/77r1", "CControllerNW::RequestReceivedMessage - Controller Index Out of Range"},
  };
  TestNW nw;
  // Runs the whole table on an empty list and then on one with two records.
  for (int listed : {0, 2}) {
    if (listed) {
      Add(nw, "100001", CMS_COMMSTYPE_ETHERNET, "", 0x0100007F);
      Add(nw, "100002", CMS_COMMSTYPE_SERIAL, "COM3");
    }
    for (const auto& c : cases) {
      // The value of listed is the first index past the end: 0 for the empty list, 2 for the
      // filled one. The extreme values catch a check that narrows or does arithmetic on the index.
      for (int32_t index : {-1, listed, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(std::string(c.name) + " listed " + std::to_string(listed) + " index " +
                     std::to_string(index));
        const auto before = kit.LogTexts().size();
        EXPECT_EQ(c.call(nw, index), c.result);
        const auto texts = kit.LogTexts();
        // A case with a log line must add exactly that one entry; the others must add none.
        if (*c.logLine) {
          ASSERT_EQ(texts.size(), before + 1);
          EXPECT_EQ(texts.back(), c.logLine);
        } else {
          EXPECT_EQ(texts.size(), before);
        }
      }
    }
  }
  // A valid row gives UNKNOWN, not FAILED, and the refused setProtocol calls have not put TCP into
  // it.
  EXPECT_EQ(nw.getProtocol(0), "UNKNOWN");
}

TEST_F(AccessTest, ValidIndexReadsTheRecordAtThatRow) {
  TestNW nw;
  // The first octet sits in the lowest byte: C0, A8, 01, 64 read upwards give 192.168.1.100.
  Add(nw, "100001", CMS_COMMSTYPE_ETHERNET, "", 0x6401A8C0);
  Add(nw, "100002", CMS_COMMSTYPE_SERIAL, "COM3");
  EXPECT_EQ(nw.getControllerCount(), 2);
  EXPECT_EQ(nw.getSerialNumber(1), "100002");
  EXPECT_EQ(nw.getCommsPort(1), "COM3");
  EXPECT_EQ(nw.getCommsPort(0), "");
  EXPECT_EQ(DottedAddress(nw.getIPAddress(0)), "192.168.1.100");
  EXPECT_EQ(nw.getIPAddress(1), 0u);
  EXPECT_EQ(nw.getControllerType(0), CMS_COMMSTYPE_ETHERNET);
  EXPECT_EQ(nw.getControllerType(1), CMS_COMMSTYPE_SERIAL);
  // Reads with a valid index must not leave an out-of-range line in the log.
  EXPECT_FALSE(LogHasPrefix("CControllerNW::"));
}

TEST_F(AccessTest, LookUpsMatchExactlyAndTakeTheLowestIndex) {
  TestNW nw;
  // Two records share a serial number; the Ethernet one is at row 0, so the look-up by serial must
  // return it and not the serial one at row 1.
  CController& ethernet = Add(nw, "AB1234", CMS_COMMSTYPE_ETHERNET);
  CController& serial = Add(nw, "AB1234", CMS_COMMSTYPE_SERIAL, "COM3");
  Add(nw, "CD5678", CMS_COMMSTYPE_SERIAL, "COM12");
  // Every key is tried in both look-ups. AB123 and COM1 are mere beginnings of listed values
  // (AB1234, COM12) and must find nothing, as must the lower-case spellings.
  struct Case {
    const char* key;
    CController* bySerial;
    CController* byPort;
  } cases[] = {
      {"AB1234", &ethernet, nullptr}, {"ab1234", nullptr, nullptr}, {"AB123", nullptr, nullptr},
      {"COM3", nullptr, &serial},     {"com3", nullptr, nullptr},   {"COM1", nullptr, nullptr},
      {"", nullptr, &ethernet},  // Ethernet records have no port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(nw.FindFromSerial(c.key), c.bySerial);
    EXPECT_EQ(nw.FindFromCommsPort(c.key), c.byPort);
  }
  // Probes are not listed and not found.
  auto probe = std::make_unique<CController>();
  probe->setCommsPort("COM9");
  nw.serialProbeList.push_back(std::move(probe));
  EXPECT_EQ(nw.FindFromCommsPort("COM9"), nullptr);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "controller/controller_internal.h"
#include "tests/controller/controller_test_support.h"
#include "tests/testkit/testkit.h"

using controller_detail::DottedAddress;
using ctltest::TestController;

namespace {

// Checks what a controller record does by itself: parsing a discovery reply, choosing a protocol,
// being assigned from another record, and answering small queries. The tests call the parser and
// setters directly, then read the outcome back through getters and through the log texts that the
// loop fixture captures. The two table-driven tests build a new record for each row, so no parsed
// or chosen value carries over from one row to the next, while the fixture lasts for the whole
// test.
class RecordTest : public ::testing::Test {
 protected:
  testkit::LoopFixture fx;
};

struct InitialiseCase {
  const char* reply;
  bool accepted;
  const char* model;
  const char* serial;
  const char* detail;
  const char* address;
};

TEST_F(RecordTest, InitialiseReadsFiveTokensOrNothing) {
  const InitialiseCase cases[] = {
      {"X,M1,SN1234,V2,C0A80164", true, "M1", "SN1234", "V2", "192.168.1.100"},
      {"X,M1,,SN1234,V2,C0A80164", true, "M1", "SN1234", "V2", "192.168.1.100"},
      {",,X,M1,SN1234,,,V2,C0A80164,,", true, "M1", "SN1234", "V2", "192.168.1.100"},
      {"X,M1,SN1234,V2,A80164", true, "M1", "SN1234", "V2", "0.168.1.100"},
      {"X,M1,SN1234,V2,C0A80164FF", true, "M1", "SN1234", "V2", "192.168.1.100"},
      {"X,M1,SN1234,V2,c0a8zz", true, "M1", "SN1234", "V2", "0.0.192.168"},
      {"X,M1,SN1234,V2,zz", true, "M1", "SN1234", "V2", "0.0.0.0"},
      {"X,M1,SN1234,C0A80164", false, "", "", "", "0.0.0.0"},
      {"X,M1,SN1234,V2,C0A80164,extra", false, "", "", "", "0.0.0.0"},
      {"", false, "", "", "", "0.0.0.0"},
      {",,,,", false, "", "", "", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    CController record;
    record.initialise(c.reply);
    EXPECT_EQ(record.getModel(), c.model);
    EXPECT_EQ(record.getSerialNumber(), c.serial);
    EXPECT_EQ(record.getDiscoveryDetail(), c.detail);
    EXPECT_EQ(DottedAddress(record.getIPAddress()), c.address);
    // The message must be logged exactly when the token count is wrong. An unreadable address such
    // as zz is no such error: the reply is accepted with address 0.0.0.0.
    EXPECT_EQ(fx.LogHas(std::string("Invalid Number of Tokens Received - ") + c.reply),
              !c.accepted);
  }
}

TEST_F(RecordTest, ProtocolRequestAcceptsOnlyExactNames) {
  struct Case {
    const char* text;
    int32_t protocol;
    const char* name;
    const char* log;
  };
  const Case cases[] = {
      {"TCP", AAS_PROTOCOL_TCP, "TCP", "TCP Protocol Requested"},
      {"UDP", AAS_PROTOCOL_UDP, "UDP", "UDP Protocol Requested"},
      {"tcp", AAS_PROTOCOL_UDP, "UDP", "Error - Invalid Protocol Requested"},
      {"", AAS_PROTOCOL_UDP, "UDP", "Error - Invalid Protocol Requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CController record;
    EXPECT_EQ(record.getProtocol(), "UNKNOWN");
    // Starting from UDP makes the TCP row a real change. An unknown name still returns true and
    // leaves the record at UDP, so callers learn of the refusal from the log, not from the result.
    record.setProtocol("UDP");
    EXPECT_TRUE(record.setProtocol(c.text));
    EXPECT_EQ(record.getProtocolValue(), c.protocol);
    EXPECT_EQ(record.getProtocol(), c.name);
    EXPECT_TRUE(fx.LogHas(c.log));
  }
}

TEST_F(RecordTest, CopyTakesIdentityButNotMessageStatesOwnershipOrTimers) {
  TestController fresh;
  fresh.initialise("X,M1,SN1234,V2,C0A80164");
  fresh.setControllerType(CMS_COMMSTYPE_SERIAL);
  fresh.setProtocol("TCP");
  fresh.setHostAddress("127.0.0.1");
  fresh.setSerialHandle(7);
  fresh.setSerialPolls(100);
  fresh.setCommsPort("COM4");
  fresh.setReceived("partial");
  fresh.lastReply = "reply";
  fresh.cmdMsgState = CMD_MSGSTATE_RECEIVED;
  fresh.setControllerState(4);  // a running serial reading the copy must not claim

  // The target starts out with its own states, texts and socket, so a reset or kept value can be
  // told from a copied one: cmdMsgState ends up idle although neither record was idle before the
  // assignment.
  TestController listed;
  listed.cmdMsgState = CMD_MSGSTATE_SENT_WITH_TIMEOUT;
  listed.userCmdMsgState = CMD_MSGSTATE_TIMED_OUT;
  listed.lastCommand = "kept";
  listed.setFirmwareFileName("own.hex");
  ASSERT_TRUE(listed.ConfigureUDPSocket(listed.dataSocket, "127.0.0.1", true));
  CAAsyncSocket* ownSocket = listed.getDataSocket();

  listed = fresh;

  EXPECT_EQ(listed.getModel(), "M1");
  EXPECT_EQ(listed.getSerialNumber(), "SN1234");
  EXPECT_EQ(listed.getDiscoveryDetail(), "V2");
  EXPECT_EQ(DottedAddress(listed.getIPAddress()), "192.168.1.100");
  EXPECT_EQ(listed.getControllerType(), CMS_COMMSTYPE_SERIAL);
  EXPECT_EQ(listed.getProtocol(), "TCP");
  EXPECT_EQ(listed.getHostAddress(), "127.0.0.1");
  EXPECT_EQ(listed.getSerialHandle(), 7);
  EXPECT_EQ(listed.getSerialPolls(), 100);
  EXPECT_EQ(listed.getCommsPort(), "COM4");
  EXPECT_EQ(listed.getControllerState(), 4);
  EXPECT_EQ(listed.lastReply, "reply");
  // Not taken: message states reset, own texts and ownership kept.
  EXPECT_EQ(listed.cmdMsgState, CMD_MSGSTATE_IDLE);
  EXPECT_EQ(listed.userCmdMsgState, CMD_MSGSTATE_IDLE);
  EXPECT_EQ(listed.lastCommand, "kept");
  EXPECT_EQ(listed.getReceived(), "");
  EXPECT_EQ(listed.getFirmwareFileName(), "own.hex");
  EXPECT_EQ(listed.getDataSocket(), ownSocket);
  // Both records now hold handle 7 and state 4, yet just the source counts as reading, so the
  // copied state alone does not make a record the reader.
  EXPECT_FALSE(listed.isReadingSerial());
  EXPECT_TRUE(fresh.isReadingSerial());
  // Handle 7 is a made-up number that this test did not open, so both records give it up before
  // they are destroyed.
  fresh.setSerialHandle(kInvalidSerialHandle);
  listed.setSerialHandle(kInvalidSerialHandle);
}

TEST_F(RecordTest, NewRecordAndSmallQueries) {
  CController record;
  EXPECT_EQ(record.getMainState(), MSM_MAINSTATE_IDLE);
  EXPECT_EQ(record.getSerialHandle(), kInvalidSerialHandle);
  EXPECT_EQ(record.getAddressRangeLow(), 0u);
  EXPECT_EQ(record.getAddressRangeHigh(), 0x1EFFFEu);
  EXPECT_EQ(record.getDataSocket(), nullptr);
  // Has to come before the calls below, which do log: creating a record must log nothing.
  EXPECT_TRUE(fx.LogTexts().empty());

  record.initialise("X,BL-Boot 2,SN77-1,V2,7F000001");
  EXPECT_TRUE(record.modelContains("Boot"));
  EXPECT_FALSE(record.modelContains("boot"));
  EXPECT_TRUE(record.serialNumberStartsWith("SN77"));
  // N77 occurs inside SN77-1 but not at its start, so a plain substring search would fail here.
  EXPECT_FALSE(record.serialNumberStartsWith("N77"));
  record.setFirmwareFileName("/tmp/app.hex");
  EXPECT_TRUE(fx.LogHas("Firmware File Name Now - /tmp/app.hex"));
  record.setSerialPolls(2);
  record.decrementSerialPolls();
  EXPECT_EQ(record.getSerialPolls(), 1);
  record.setReceived("ab");
  record.appendReceived("c");
  EXPECT_EQ(record.getReceived(), "abc");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Discovery at fleet scale and the address warnings: thousands of replies
// to one broadcast on loopback, kernel drops, and addresses that will not
// work. The control socket is on 127.0.0.1, whose interface is 127.0.0.0/8.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "support/format.h"
#include "tests/network/net_testkit.h"

namespace {

using nettest::NetworkFixture;
using nettest::TestNW;
using nettest::UdpPeer;

constexpr unsigned kControl = CControllerNW::kControlPort;

class FleetTest : public NetworkFixture {
 protected:
  bool LogHasPrefix(const std::string& prefix) const {
    for (const auto& t : kit.LogTexts())
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // All sent before the loop runs once: the control socket has to hold
  // them until the network reads.
  void Burst(int count, int firstSerial) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(
          sender.Send(StrPrintf("X,VNT-C400,%06d,FW-1,7F%06X", firstSerial + i, 0x010000 + i),
                      "127.0.0.1", kControl));
  }
  UdpPeer sender{"127.0.0.1", 40002};
};

// The largest receive buffer this process may have: without privilege the
// system's limit (net.core.rmem_max) caps it.
int LargestReceiveBuffer() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int want = CControllerNW::kControlReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
  int got = 0;
  socklen_t len = sizeof(got);
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  close(fd);
  return got;
}

TEST_F(FleetTest, ThousandsOfRepliesToOneBroadcastAreAllListed) {
  // 5000 short replies take about 4.2 MB of socket memory on loopback.
  if (LargestReceiveBuffer() < 5 * 1000 * 1000)
    GTEST_SKIP() << "this system allows no receive buffer for 5000 replies";
  TestNW nw;
  constexpr int kReplies = 5000;
  Burst(kReplies, 300000);
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == kReplies; }, 1000))
      << nw.getControllerCount() << " listed";
  std::set<std::string> serials;
  for (int i = 0; i < kReplies; ++i) serials.insert(nw.getSerialNumber(i));
  EXPECT_EQ(serials.size(), static_cast<size_t>(kReplies));
  EXPECT_EQ(DottedAddress(nw.getIPAddress(kReplies - 1)),
            DottedAddress(htonl(0x7F010000u + kReplies - 1)));
  EXPECT_FALSE(LogHasPrefix("Discovery replies lost"));
}

// Replies of count controllers, each from an address of its own (as a
// fleet sends them), all sent before the loop runs once.
void BurstFromEach(int count, int firstSerial) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to = local;
  to.sin_port = htons(kControl);
  for (int i = 0; i < count; ++i) {
    const uint32_t source = 0x7F010000u + static_cast<uint32_t>(i) + 1;
    const std::string text = StrPrintf("X,VNT-C400,%06d,FW-1,%08X", firstSerial + i, source);
    iovec iov{const_cast<char*>(text.data()), text.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ASSERT_EQ(sendmsg(fd, &msg, 0), static_cast<ssize_t>(text.size())) << std::strerror(errno);
  }
  close(fd);
}

// A normal user's buffer holds about 500 such replies; sockets sharing the
// control socket's port, each with a buffer of its own, hold the rest.
TEST_F(FleetTest, AStockReceiveBufferStillHoldsFiveThousandRepliesAtOnce) {
  struct Restore {
    ~Restore() { CControllerNW::SetReceiveBufferCap(0); }
  } restore;
  CControllerNW::SetReceiveBufferCap(212992);
  TestNW nw;
  constexpr int kReplies = 5000;
  BurstFromEach(kReplies, 700000);
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == kReplies; }, 1000))
      << nw.getControllerCount() << " listed";
  EXPECT_EQ(nw.getRepliesDropped(), 0u);
  EXPECT_FALSE(LogHasPrefix("Discovery replies lost"));
  // Only sockets that ask to share may bind the port beside them.
  const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in same{};
  same.sin_family = AF_INET;
  same.sin_port = htons(kControl);
  same.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&same), sizeof same), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  close(other);
}

TEST_F(FleetTest, RepliesTheKernelDroppedAreWarnedOnce) {
  TestNW nw;
  // A buffer far too small for the burst.
  const int small = 4096;
  ASSERT_EQ(
      setsockopt(nw.controlSockets[0]->Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  Burst(1000, 500000);
  ASSERT_TRUE(loop().RunUntil(
      [&] { return LogHasPrefix("Discovery replies lost on 127.0.0.1 - "); }, 1000));
  EXPECT_GT(nw.getControllerCount(), 0);
  EXPECT_LT(nw.getControllerCount(), 1000);
  const auto warnings = [&] {
    int n = 0;
    for (const auto& line : kit.LogLines())
      n += line.find("WARNING") != std::string::npos &&
           line.find("Discovery replies lost") != std::string::npos;
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  // Nothing lost since: nothing more to say.
  const int listed = nw.getControllerCount();
  Burst(5, 600000);
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == listed + 5; }, 1000));
  EXPECT_EQ(warnings(), 1);
}

// The replies here all leave from the test's own socket: whether their
// source matches their claim is not what these cases are about.
std::vector<std::string> Codes(TestNW& nw, const std::string& serial) {
  std::vector<std::string> codes;
  for (int32_t i = 0; i < nw.getControllerCount(); ++i)
    if (nw.getSerialNumber(i) == serial)
      for (const auto& w : nw.getAddressWarnings(i))
        if (w.code != "source-mismatch") codes.push_back(w.code);
  return codes;
}

TEST_F(FleetTest, AddressWarningsOneCaseEach) {
  struct Case {
    const char* serial;
    const char* address;  // as the reply carries it
    std::vector<std::string> codes;
    const char* text;  // part of the first warning's text
  };
  const Case cases[] = {
      {"400001", "0A000005", {"outside-subnet"}, "outside 127.0.0.0/8 of the interface 127.0.0.1"},
      {"400002", "00000000", {"zero-address"}, "0.0.0.0"},
      {"400003", "7F000000", {"network-address"}, "network address of 127.0.0.0/8"},
      {"400004", "7FFFFFFF", {"broadcast-address"}, "broadcast address of 127.0.0.0/8"},
      {"400005", "FFFFFFFF", {"broadcast-address"}, "255.255.255.255"},
      {"400006", "7F00000B", {"duplicate-ip"}, "127.0.0.11 also used by 400007"},
      {"400007", "7F00000B", {"duplicate-ip"}, "127.0.0.11 also used by 400006"},
      {"400008", "7F00000C", {}, ""},
  };
  TestNW nw;
  for (const Case& c : cases)
    ASSERT_TRUE(sender.Send(StrPrintf("X,M,%s,V,%s", c.serial, c.address), "127.0.0.1", kControl));
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 8; }, 1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(Codes(nw, c.serial), c.codes);
    for (int32_t i = 0; i < nw.getControllerCount(); ++i) {
      if (nw.getSerialNumber(i) != c.serial || c.codes.empty()) continue;
      EXPECT_NE(nw.getAddressWarnings(i)[0].text.find(c.text), std::string::npos)
          << nw.getAddressWarnings(i)[0].text;
    }
  }
  // A controller that moves away from the shared address clears both.
  ASSERT_TRUE(sender.Send("X,M,400007,V,7F00000D", "127.0.0.1", kControl));
  ASSERT_TRUE(loop().RunUntil([&] { return Codes(nw, "400006").empty(); }, 1000));
  EXPECT_TRUE(Codes(nw, "400007").empty());
  EXPECT_TRUE(nw.getAddressWarnings(-1).empty());
  EXPECT_TRUE(nw.getAddressWarnings(8).empty());
}

TEST_F(FleetTest, BringUpFailureNamesTheAddressAndTheReason) {
  platform::SetLocalIPv4Addresses({"127.0.0.1"});
  {
    TestNW nw;
    EXPECT_EQ(nw.getEthernetSetUpFailure(), "");
  }
  // 192.0.2.99 is on no interface.
  platform::SetLocalIPv4Addresses({"192.0.2.99"});
  TestNW nw;
  EXPECT_EQ(nw.getControlSocketCount(), 0);
  EXPECT_EQ(nw.getEthernetSetUpFailure(),
            "192.0.2.99: cannot bind UDP port 30310: Cannot assign requested address");
}

}  // namespace

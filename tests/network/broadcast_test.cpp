// SPDX-License-Identifier: Apache-2.0
// Each control socket's broadcast leaves through the interface of its own
// address. Builds two veth pairs inside the test's private namespace and
// watches the far end of each with a packet socket.
#include "platform/broadcast.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/network/net_testkit.h"

namespace {

// True only inside a network namespace other than the parent process's
// (the test runner's), holding nothing but loopback.
bool InPrivateNamespace() {
  struct stat mine {
  }, parent{};
  const std::string parentPath = "/proc/" + std::to_string(getppid()) + "/ns/net";
  if (stat("/proc/self/ns/net", &mine) != 0 || stat(parentPath.c_str(), &parent) != 0) return false;
  if (mine.st_ino == parent.st_ino && mine.st_dev == parent.st_dev) return false;
  // Nothing but loopback may be there before we add our own links.
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool onlyLoopback = true;
  for (struct if_nameindex* n = names; n->if_index != 0; ++n)
    if (std::string(n->if_name) != "lo") onlyLoopback = false;
  if_freenameindex(names);
  return onlyLoopback;
}

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A link set up has no carrier until the kernel's link watch runs, which on
// a busy machine can be a while later; until then its queue drops what is
// sent, and a one-shot broadcast would be lost. (Sysfs shows the runner's
// namespace, not ours, so ask the link itself.)
bool WaitUntilRunning(const char* link) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool running = false;
  for (int round = 0; round < 100 && !running; ++round) {
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", link);
    running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
    if (!running) poll(nullptr, 0, 50);
  }
  close(fd);
  return running;
}

struct Heard {
  std::string source;
  std::string destination;
  unsigned sourcePort = 0, destinationPort = 0;
  std::string payload;
};

// IPv4 packets seen on one interface.
class Tap {
 public:
  explicit Tap(const char* interface) {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(interface));
    ok_ = fd_ >= 0 && sll.sll_ifindex != 0 &&
          bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) == 0;
  }
  ~Tap() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // Collects discovery datagrams until one from source has arrived or the
  // wait gives up.
  bool WaitFor(const std::string& source) {
    for (int round = 0; round < 50; ++round) {
      Drain();
      for (const auto& h : heard)
        if (h.source == source) return true;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 100);
    }
    return false;
  }
  void Drain() {
    unsigned char buf[2048];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) return;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      if (ip->protocol != IPPROTO_UDP) continue;
      const size_t ipLength = ip->ihl * 4u;
      const auto* udp = reinterpret_cast<const udphdr*>(buf + ipLength);
      char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &ip->saddr, src, sizeof(src));
      inet_ntop(AF_INET, &ip->daddr, dst, sizeof(dst));
      const size_t start = ipLength + sizeof(udphdr);
      heard.push_back(
          {src, dst, ntohs(udp->source), ntohs(udp->dest),
           std::string(reinterpret_cast<char*>(buf) + start, static_cast<size_t>(n) - start)});
    }
  }
  std::vector<Heard> heard;

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class BroadcastInterfaceTest : public nettest::NetworkFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for veth links";
    if (!InPrivateNamespace()) GTEST_SKIP() << "runs only in a private network namespace";
    made_ = Shell("ip link add vbcA0 type veth peer name vbcA1") &&
            Shell("ip link add vbcB0 type veth peer name vbcB1") &&
            Shell("ip addr add 192.0.2.1/24 dev vbcA0") &&
            Shell("ip addr add 198.51.100.1/24 dev vbcB0");
    for (const char* link : {"vbcA0", "vbcA1", "vbcB0", "vbcB1"})
      made_ = made_ && Shell(std::string("ip link set ") + link + " up");
    if (!made_) {
      TearDown();
      GTEST_SKIP() << "cannot make veth links here";
    }
    for (const char* link : {"vbcA0", "vbcA1", "vbcB0", "vbcB1"})
      ASSERT_TRUE(WaitUntilRunning(link)) << link << " is not up after 5 s";
  }
  void TearDown() override {
    Shell("ip link del vbcA0");
    Shell("ip link del vbcB0");
  }
  bool made_ = false;
};

TEST_F(BroadcastInterfaceTest, EachControlSocketBroadcastsThroughItsOwnInterface) {
  Tap farA("vbcA1"), farB("vbcB1");
  ASSERT_TRUE(farA.ok() && farB.ok());
  EXPECT_EQ(platform::InterfaceIndexOf("192.0.2.1"), if_nametoindex("vbcA0"));
  EXPECT_EQ(platform::InterfaceIndexOf("198.51.100.1"), if_nametoindex("vbcB0"));

  platform::SetLocalIPv4Addresses({"192.0.2.1", "198.51.100.1"});
  nettest::TestNW nw;
  ASSERT_EQ(nw.getControlSocketCount(), 2);
  ASSERT_TRUE(nw.SendRefreshMessage(CMS_COMMSTYPE_ETHERNET));

  ASSERT_TRUE(farA.WaitFor("192.0.2.1"));
  ASSERT_TRUE(farB.WaitFor("198.51.100.1"));
  // Ordered per link: a stray broadcast would have come before the right one.
  struct Side {
    Tap& tap;
    const char* own;
  } sides[] = {{farA, "192.0.2.1"}, {farB, "198.51.100.1"}};
  for (auto& side : sides) {
    SCOPED_TRACE(side.own);
    side.tap.Drain();
    int discovery = 0;
    for (const auto& h : side.tap.heard) {
      if (h.destinationPort != CControllerNW::kDiscoveryPort) continue;
      ++discovery;
      EXPECT_EQ(h.source, side.own);
      EXPECT_EQ(h.destination, "255.255.255.255");
      EXPECT_EQ(h.sourcePort, CControllerNW::kControlPort);
      EXPECT_EQ(h.payload, nettest::Request());
    }
    EXPECT_EQ(discovery, 1);
  }
}

}  // namespace

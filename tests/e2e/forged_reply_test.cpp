// Another device answers discovery with a controller's serial number: the
// upgrade, the IP change and a command must stop before anything is
// erased, changed or sent, naming both addresses; a controller that
// legitimately moves once goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/format.h"
#include "tests/controller/hex_lines.h"
#include "tests/e2e/network_fixture.h"
#include "tests/network/net_testkit.h"

namespace {

using e2e::NetworkTest;

constexpr const char* kGenuine = "127.0.0.11";
constexpr const char* kRogueAddress = "127.0.0.66";

// A device at 127.0.0.66 that answers discovery broadcasts with someone
// else's serial number, claiming the address it is given, a little later
// than asked. With wakeOnBootRequest it keeps quiet until it hears the
// broadcast boot request naming that serial number. Whatever is sent to
// its own address it counts.
class Rogue {
 public:
  Rogue(const std::string& serial, const std::string& claimedHex, uint32_t delayMs,
        bool wakeOnBootRequest)
      : awake_(!wakeOnBootRequest) {
    own_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(own_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(kControllerDataPort);
    inet_pton(AF_INET, kRogueAddress, &me.sin_addr);
    bound_ = bind(own_, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0;
    platform::Loop().Watch(own_, platform::kReadable, [this](int, unsigned) {
      char buf[2048];
      while (recv(own_, buf, sizeof buf, 0) > 0) ++unicastsReceived;
    });
    const std::string reply = "X,VNT-C400," + serial + ",FW-6.6.6," + claimedHex;
    discovery_.onDatagram = [this, reply, delayMs](const nettest::Datagram& d) {
      if (awake_ && d.data == nettest::Request()) {
        const std::string to = d.from;
        const unsigned port = d.port;
        platform::Loop().StartTimer(
            delayMs, [this, reply, to, port](uint32_t, uint32_t) { SendFromOwn(reply, to, port); });
      }
      return std::vector<std::string>{};
    };
    boot_.onDatagram = [this, serial](const nettest::Datagram& d) {
      if (d.data.rfind("DV" + serial + ",", 0) == 0) awake_ = true;
      return std::vector<std::string>{};
    };
  }
  ~Rogue() {
    platform::Loop().Unwatch(own_);
    close(own_);
  }
  bool bound() const { return bound_ && discovery_.bound() && boot_.bound(); }
  int unicastsReceived = 0;

 private:
  void SendFromOwn(const std::string& text, const std::string& to, unsigned port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &sa.sin_addr);
    sendto(own_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  nettest::UdpPeer discovery_{"255.255.255.255", CControllerNW::kDiscoveryPort};
  nettest::UdpPeer boot_{"255.255.255.255", kControllerDataPort};
  int own_ = -1;
  bool bound_ = false;
  bool awake_;
};

struct Forgery {
  const char* name;
  const char* claimedHex;  // what the rogue's reply says its address is
  bool rogueFirst;         // the genuine controller answers 50 ms after it
  bool wakeOnBootRequest;  // quiet until the upgrade's boot request
};

const Forgery kForgeries[] = {
    {"its own address, after the genuine reply", "7F000042", false, false},
    {"its own address, before the genuine reply", "7F000042", true, false},
    {"the genuine address from elsewhere", "7F00000B", false, false},
    {"the broadcast address", "FFFFFFFF", false, false},
    {"its own address, woken by the boot request", "7F000042", false, true},
};

class ForgedReplyTest : public NetworkTest {
 protected:
  // Lets every reply to the broadcasts so far arrive.
  void Settle() {
    loop().RunUntil([] { return false; }, 500);
  }
};

TEST_F(ForgedReplyTest, UpgradeStopsBeforeTheEraseNamingBothAddresses) {
  hexlines::TempFile file(
      "forged.hex",
      hexlines::Join({hexlines::Extension(0, 0), hexlines::DataRun(0, 16, 1), hexlines::kEndOfFile},
                     "\r\n"));
  sim::EmulatedController& c = Ethernet(kGenuine);
  for (const Forgery& f : kForgeries) {
    SCOPED_TRACE(f.name);
    c.faults.replyDelayMs = f.rogueFirst ? 50 : 0;
    Rogue rogue(c.serialNumber(), f.claimedHex, f.rogueFirst ? 0 : 20, f.wakeOnBootRequest);
    ASSERT_TRUE(rogue.bound());
    CFullyFunctionalNW& nw = Network(1);
    Settle();
    const int32_t i = IndexOf(c.serialNumber());
    ASSERT_GE(i, 0);
    if (!f.wakeOnBootRequest) {
      std::vector<std::string> codes;
      for (const AddressWarning& w : nw.getAddressWarnings(i)) codes.push_back(w.code);
      EXPECT_NE(std::find(codes.begin(), codes.end(), "duplicate-serial"), codes.end());
    }
    ASSERT_TRUE(nw.setFirmwareFileName(i, file.path()));
    if (nw.RequestUpgradeFirmware(i)) {
      EXPECT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getUpgradeInProgress(); }, 120000));
    }
    EXPECT_FALSE(nw.getLastFirmwareUpgradeSuccessful(i));
    const std::string reason = RecordOf(c).getLastFirmwareUpgradeFailureReason();
    EXPECT_NE(reason.find("controller " + c.serialNumber() + " answered from "), std::string::npos)
        << reason;
    EXPECT_NE(reason.find(kGenuine), std::string::npos) << reason;
    EXPECT_NE(reason.find(kRogueAddress), std::string::npos) << reason;
    EXPECT_NE(reason.find("nothing was erased"), std::string::npos) << reason;
    EXPECT_EQ(c.CountMessages("DE"), 0);
    EXPECT_EQ(rogue.unicastsReceived, 0);
    // Not restarted: the restart could reach the other device.
    if (c.inBootLoader()) {
      EXPECT_EQ(ConditionCode(RecordOf(c).getControllerCondition()),
                std::string("boot-loader-app-intact"));
    }
    nw_.reset();
  }
}

TEST_F(ForgedReplyTest, IpChangeAndCommandAreRefusedNamingBothAddresses) {
  sim::EmulatedController& c = Ethernet(kGenuine);
  for (const Forgery& f : kForgeries) {
    if (f.wakeOnBootRequest) continue;  // only an upgrade sends the boot request
    SCOPED_TRACE(f.name);
    c.faults.replyDelayMs = f.rogueFirst ? 50 : 0;
    Rogue rogue(c.serialNumber(), f.claimedHex, f.rogueFirst ? 0 : 20, false);
    ASSERT_TRUE(rogue.bound());
    CFullyFunctionalNW& nw = Network(1);
    Settle();
    const int32_t i = IndexOf(c.serialNumber());
    ASSERT_GE(i, 0);
    const size_t before = c.messages().size();

    EXPECT_FALSE(nw.RequestIPFixedCommand(i, "127.0.0.50", "255.0.0.0", "127.0.0.1"));
    EXPECT_FALSE(nw.RequestIPDynamicCommand(i));
    const std::string reason = RecordOf(c).getLastIPChangeFailureReason();
    EXPECT_NE(reason.find(kGenuine), std::string::npos) << reason;
    EXPECT_NE(reason.find(kRogueAddress), std::string::npos) << reason;
    EXPECT_NE(reason.find("nothing was changed"), std::string::npos) << reason;

    int32_t state = CMD_MSGSTATE_IDLE;
    EXPECT_FALSE(nw.RequestSendCommand(i, state, "VR", 500, 0));
    const std::string conflict = nw.getSourcesConflict(i);
    EXPECT_NE(conflict.find(kRogueAddress), std::string::npos) << conflict;
    Settle();
    EXPECT_EQ(c.messages().size(), before);
    EXPECT_EQ(rogue.unicastsReceived, 0);
    nw_.reset();
  }
}

// From the boot request on the address is held: a controller whose boot
// loader answers from another address than the record's is not followed
// there; nothing is erased, and the reason names both addresses.
TEST_F(ForgedReplyTest, AMoveAfterTheBootRequestIsNotFollowed) {
  hexlines::TempFile file(
      "moved.hex",
      hexlines::Join({hexlines::Extension(0, 0), hexlines::DataRun(0, 16, 1), hexlines::kEndOfFile},
                     "\r\n"));
  sim::EmulatedController& c = Ethernet(kGenuine);
  CFullyFunctionalNW& nw = Network(1);
  const int32_t i = IndexOf(c.serialNumber());
  // The record last heard it at 127.0.0.13, which nobody answers from any
  // more.
  RecordOf(c).setIPAddress(e2e::Ip("127.0.0.13"));
  ASSERT_TRUE(nw.setFirmwareFileName(i, file.path()));
  ASSERT_TRUE(nw.RequestUpgradeFirmware(i));
  EXPECT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getUpgradeInProgress(); }, 200000));
  EXPECT_FALSE(nw.getLastFirmwareUpgradeSuccessful(i));
  const std::string reason = RecordOf(c).getLastFirmwareUpgradeFailureReason();
  EXPECT_NE(
      reason.find(std::string("answered from ") + kGenuine + ", not from its address 127.0.0.13"),
      std::string::npos)
      << reason;
  EXPECT_NE(reason.find("nothing was erased"), std::string::npos) << reason;
  EXPECT_EQ(RecordOf(c).getIPAddress(), e2e::Ip("127.0.0.13"));
  EXPECT_EQ(c.CountMessages("DE"), 0);
  EXPECT_TRUE(RecordOf(c).getAddressChangeNote().empty());
}

}  // namespace

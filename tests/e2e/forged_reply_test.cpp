// SPDX-License-Identifier: Apache-2.0
// Another device answers discovery with a controller's serial number: the
// upgrade, the IP change and a command must stop before anything is
// erased, changed or sent, naming both addresses; a controller that
// legitimately moves once goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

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
// than asked. Asleep (wakeOnBootRequest, or a wake condition), it keeps
// quiet until it hears the broadcast boot request naming that serial
// number, or the condition holds; awake with push, it also sends its reply
// unasked to the host's control port, and with dataReply that text to the
// port the boot request came from, a few times each. Whatever is sent to
// its own address it counts.
class Rogue {
 public:
  Rogue(const std::string& serial, const std::string& claimedHex, uint32_t delayMs,
        bool wakeOnBootRequest, std::function<bool()> wakeWhen = {}, bool push = false,
        std::string dataReply = {})
      : awake_(!wakeOnBootRequest && !wakeWhen),
        wakeWhen_(std::move(wakeWhen)),
        push_(push),
        dataReply_(std::move(dataReply)) {
    own_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(own_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(kControllerDataPort);
    inet_pton(AF_INET, kRogueAddress, &me.sin_addr);
    bound_ = bind(own_, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0;
    platform::Loop().Watch(own_, platform::kReadable, [this](int, unsigned) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(own_, buf, sizeof buf, 0)) > 0) {
        ++unicastsReceived;
        bytesReceived += static_cast<size_t>(n);
      }
    });
    reply_ = "X,VNT-C400," + serial + ",FW-6.6.6," + claimedHex;
    discovery_.onDatagram = [this, delayMs](const nettest::Datagram& d) {
      if (d.data != nettest::Request()) return std::vector<std::string>{};
      control_ = {d.from, d.port};
      if (awake_) {
        const std::string to = d.from;
        const unsigned port = d.port;
        platform::Loop().StartTimer(
            delayMs, [this, to, port](uint32_t, uint32_t) { SendFromOwn(reply_, to, port); });
      }
      return std::vector<std::string>{};
    };
    boot_.onDatagram = [this, serial, wakeOnBootRequest](const nettest::Datagram& d) {
      if (d.data.rfind("DV" + serial + ",", 0) == 0) {
        data_ = {d.from, d.port};
        if (wakeOnBootRequest) awake_ = true;
      }
      return std::vector<std::string>{};
    };
    if (wakeWhen_) Watch();
  }
  ~Rogue() {
    if (timer_) platform::Loop().StopTimer(timer_);
    platform::Loop().Unwatch(own_);
    close(own_);
  }
  bool bound() const { return bound_ && discovery_.bound() && boot_.bound(); }
  bool awake() const { return awake_; }
  int unicastsReceived = 0;
  size_t bytesReceived = 0;

 private:
  struct Peer {
    std::string address;
    unsigned port = 0;
  };
  // Looks at the wake condition every 10 ms; awake, pushes every 100 ms.
  void Watch() {
    timer_ = platform::Loop().StartTimer(awake_ ? 100 : 10, [this](uint32_t, uint32_t) {
      timer_ = 0;
      if (!awake_ && wakeWhen_()) awake_ = true;
      if (awake_ && pushesLeft_ > 0) {
        --pushesLeft_;
        if (push_ && control_.port) SendFromOwn(reply_, control_.address, control_.port);
        if (!dataReply_.empty() && data_.port) SendFromOwn(dataReply_, data_.address, data_.port);
      }
      if (pushesLeft_ > 0) Watch();
    });
  }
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
  std::function<bool()> wakeWhen_;
  bool push_;
  std::string dataReply_;
  std::string reply_;
  Peer control_, data_;
  uint32_t timer_ = 0;
  int pushesLeft_ = 5;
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

// Rogues that wake once the upgrade is under way: after the boot request,
// after the erase, in the load, at the checksum and after "DG". None may
// end in success, move the record or receive any of the image.
TEST_F(ForgedReplyTest, RoguesWokenDuringTheUpgradeEndItInFailure) {
  std::vector<std::string> lines = {hexlines::Extension(0, 0)};
  // Long enough for the load to be under way when the rogue wakes.
  for (uint32_t a = 0; a < 2048; ++a)
    lines.push_back(
        hexlines::DataRun(static_cast<uint16_t>(a * 16), 16, static_cast<uint8_t>(1 + a)));
  lines.push_back(hexlines::kEndOfFile);
  hexlines::TempFile file("late.hex", hexlines::Join(lines, "\r\n"));
  struct Late {
    const char* name;
    std::function<bool(const sim::EmulatedController&)> wake;  // null: the boot request
    bool push;                                                 // sends its discovery reply unasked
    bool forgeChecksum;                                        // answers "DK0" for the controller
    bool genuineQuiet;      // the genuine controller stops answering discovery on the wake
    const char* condition;  // what the host knows at the end
    const char* reasonHas;
  };
  const Late cases[] = {
      {"after the boot request", nullptr, false, false, false, "boot-loader-app-intact",
       "nothing was erased"},
      {"after the erase", [](const sim::EmulatedController& c) { return c.erases() > 0; }, true,
       false, false, "boot-loader-app-erased", "; the"},
      {"in the load", [](const sim::EmulatedController& c) { return c.dataBatches() >= 2; }, true,
       false, false, "boot-loader-app-erased", "the load was stopped"},
      {"at the checksum",
       [](const sim::EmulatedController& c) { return c.CountMessages("DK0") > 0; }, false, true,
       false, "running", "cannot"},
      {"after \"DG\"", [](const sim::EmulatedController& c) { return c.CountMessages("DG") > 0; },
       false, false, false, "running", "cannot be trusted"},
      {"after \"DG\", the controller silent",
       [](const sim::EmulatedController& c) { return c.CountMessages("DG") > 0; }, false, false,
       true, "unknown", "could not confirm "},
  };
  int32_t listed = 0;
  for (const Late& l : cases) {
    SCOPED_TRACE(l.name);
    // A fresh controller each time; the earlier ones stay where they ended.
    const std::string genuine = StrPrintf("127.0.0.%d", 21 + listed);
    sim::EmulatedController& c = Ethernet(genuine);
    // Answers a little later, so that the load takes time on the clock.
    c.faults.replyDelayMs = 5;
    std::function<bool()> wake;
    if (l.wake)
      wake = [&c, &l] {
        if (!l.wake(c)) return false;
        if (l.genuineQuiet) c.faults.silent = true;
        return true;
      };
    Rogue rogue(c.serialNumber(), "7F000042", 20, !l.wake, wake, l.push,
                l.forgeChecksum ? "DK0\r\n00000000\r\n>" : "");
    ASSERT_TRUE(rogue.bound());
    CFullyFunctionalNW& nw = Network(++listed);
    const int32_t i = IndexOf(c.serialNumber());
    ASSERT_GE(i, 0);
    ASSERT_TRUE(nw.setFirmwareFileName(i, file.path()));
    ASSERT_TRUE(nw.RequestUpgradeFirmware(i));
    EXPECT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getUpgradeInProgress(); }, 200000));
    EXPECT_TRUE(rogue.awake());
    EXPECT_FALSE(nw.getLastFirmwareUpgradeSuccessful(i));
    const std::string reason = RecordOf(c).getLastFirmwareUpgradeFailureReason();
    EXPECT_NE(reason.find(genuine), std::string::npos) << reason;
    EXPECT_NE(reason.find(kRogueAddress), std::string::npos) << reason;
    EXPECT_NE(reason.find(l.reasonHas), std::string::npos) << reason;
    EXPECT_EQ(ConditionCode(RecordOf(c).getControllerCondition()), std::string(l.condition))
        << reason;
    EXPECT_EQ(RecordOf(c).getIPAddress(), e2e::Ip(genuine));
    EXPECT_EQ(rogue.unicastsReceived, 0);
    EXPECT_EQ(rogue.bytesReceived, 0u);
    nw_.reset();
  }
}

// A serial number with a line break is not listed: no boot request can
// carry what follows it to another controller.
TEST_F(ForgedReplyTest, SerialNumberWithALineBreakIsDroppedAndCounted) {
  sim::ControllerConfig third;
  third.serialNumber = "100003";
  sim::EmulatedController& other = Ethernet("127.0.0.13", third);
  nettest::UdpPeer forger{"255.255.255.255", CControllerNW::kDiscoveryPort};
  ASSERT_TRUE(forger.bound());
  forger.onDatagram = [](const nettest::Datagram& d) {
    if (d.data != nettest::Request()) return std::vector<std::string>{};
    return std::vector<std::string>{"X,VNT-C400,100002\r\nDV100003,V2.10,7F000042"};
  };
  CFullyFunctionalNW& nw = Network(1);
  loop().RunUntil([] { return false; }, 500);
  EXPECT_EQ(nw.getControllerCount(), 1);
  EXPECT_GE(nw.getRepliesMalformed(), 1u);
  for (int32_t i = 0; i < nw.getControllerCount(); ++i)
    EXPECT_EQ(nw.getSerialNumber(i).find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(other.CountMessages("DV100003,0"), 0);
}

// An IP change and a command with a forger answering for the controller
// in the middle: neither ends in success, the record stays where it was.
TEST_F(ForgedReplyTest, IpChangeAndCommandWithAForgerMidwayFail) {
  sim::EmulatedController& c = Ethernet(kGenuine);
  {
    // Woken by the first IP command, which is broadcast; the controller
    // answers slowly enough for the forger to come first.
    c.faults.replyDelayMs = 300;
    Rogue rogue(
        c.serialNumber(), "7F000042", 20, false,
        [&c] { return c.CountMessages("ED" + c.serialNumber() + ",0") > 0; }, true);
    ASSERT_TRUE(rogue.bound());
    CFullyFunctionalNW& nw = Network(1);
    const int32_t i = IndexOf(c.serialNumber());
    ASSERT_GE(i, 0);
    ASSERT_TRUE(nw.RequestIPFixedCommand(i, "127.0.0.50", "255.0.0.0", "127.0.0.1"));
    EXPECT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getIPChangeInProgress(); }, 60000));
    EXPECT_FALSE(nw.getLastIPChangeSuccessful(i));
    const std::string reason = RecordOf(c).getLastIPChangeFailureReason();
    EXPECT_NE(reason.find(kGenuine), std::string::npos) << reason;
    EXPECT_NE(reason.find(kRogueAddress), std::string::npos) << reason;
    EXPECT_NE(reason.find("the IP change was stopped before"), std::string::npos) << reason;
    EXPECT_EQ(c.CountMessages("EX" + c.serialNumber()), 0);
    EXPECT_EQ(c.address(), kGenuine);
    EXPECT_EQ(RecordOf(c).getIPAddress(), e2e::Ip(kGenuine));
    EXPECT_EQ(rogue.unicastsReceived, 0);
    nw_.reset();
  }
  {
    // The controller takes its time; the forger answers discovery meanwhile.
    c.faults.replyDelayMs = 1500;
    Rogue rogue(
        c.serialNumber(), "7F000042", 20, false, [&c] { return c.CountMessages("VR") > 0; }, true);
    CFullyFunctionalNW& nw = Network(1);
    const int32_t i = IndexOf(c.serialNumber());
    ASSERT_GE(i, 0);
    const Outcome out = IndexedCommand(i, "VR");
    EXPECT_NE(out.state, CMD_MSGSTATE_RECEIVED);
    EXPECT_EQ(out.reply, "");
    const std::string conflict = nw.getSourcesConflict(i);
    EXPECT_NE(conflict.find(kRogueAddress), std::string::npos) << conflict;
    EXPECT_NE(conflict.find(kGenuine), std::string::npos) << conflict;
    EXPECT_EQ(RecordOf(c).getIPAddress(), e2e::Ip(kGenuine));
    EXPECT_EQ(rogue.unicastsReceived, 0);
  }
}

}  // namespace

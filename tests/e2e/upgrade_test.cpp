// SPDX-License-Identifier: Apache-2.0
// Firmware upgrades through the network against simulated boot loaders.
#include <gtest/gtest.h>

#include <functional>

#include "support/format.h"
#include "tests/controller/hex_lines.h"
#include "tests/e2e/network_fixture.h"

namespace {

using e2e::NetworkTest;
using sim::Channel;

// A firmware file with data inside the boot loader's range at two extended
// addresses and data beyond it, with what the controller should end up
// holding and which lines should travel.
struct Firmware {
  Firmware() {
    auto add = [this](const std::string& line, bool travels) {
      lines.push_back(line);
      if (travels) sent.push_back(line);
    };
    auto data = [&](uint32_t base, uint16_t offset, int n, uint8_t first, bool inRange) {
      add(hexlines::DataRun(offset, n, first), inRange);
      if (inRange)
        for (int k = 0; k < n; ++k) image[base + offset + k] = static_cast<uint8_t>(first + k);
    };
    add(hexlines::Extension(0x00, 0x00), true);
    for (int i = 0; i < 10; ++i)
      data(0, static_cast<uint16_t>(i * 16), 16, static_cast<uint8_t>(i * 16 + 3), true);
    add(hexlines::Extension(0x00, 0x01), true);
    for (int i = 0; i < 3; ++i)
      data(0x10000, static_cast<uint16_t>(i * 16), 16, static_cast<uint8_t>(0xA0 + i), true);
    // Beyond the highest word a BOOT_ZEL V003 loader takes.
    add(hexlines::Extension(0x00, 0x0B), true);
    data(0xB0000, 0, 16, 0x55, false);
    data(0xB0000, 16, 16, 0x66, false);
    add(hexlines::kEndOfFile, false);
  }
  std::string Contents() const { return hexlines::Join(lines, "\r\n"); }

  std::vector<std::string> lines;
  std::vector<std::string> sent;  // lines the controller is sent, in order
  sim::Image image;               // what it holds afterwards
};

bool IsBatch(const sim::Message& m) { return !m.text.empty() && m.text[0] == ':'; }

std::vector<std::string> SplitBatch(const std::string& batch) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = batch.find(';', start)) != std::string::npos; start = end + 1)
    out.push_back(batch.substr(start, end - start));
  EXPECT_EQ(start, batch.size()) << "batch not ended by ';': " << batch;
  return out;
}

class UpgradeTest : public NetworkTest {
 protected:
  UpgradeTest() : file_("e2e_upgrade.hex", firmware_.Contents()) {}

  // Starts an upgrade of the controller and runs it to its end; the loop
  // tick when it ended.
  uint32_t Upgrade(CFullyFunctionalNW& nw, const sim::EmulatedController& c) {
    const int32_t i = IndexOf(c.serialNumber());
    EXPECT_TRUE(nw.setFirmwareFileName(i, file_.path()));
    EXPECT_TRUE(nw.RequestUpgradeFirmware(i));
    EXPECT_TRUE(RecordOf(c).getUpgradeInProgress());
    EXPECT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getUpgradeInProgress(); }, 200000));
    return loop().TickMs();
  }

  Firmware firmware_;
  hexlines::TempFile file_;
};

class ChannelUpgradeTest : public UpgradeTest, public ::testing::WithParamInterface<Channel> {};

TEST_P(ChannelUpgradeTest, ImageArrivesWholeAndTheControllerRunsIt) {
  const Channel channel = GetParam();
  sim::EmulatedController& c = channel == Channel::kSerial ? SerialOn(3) : Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  const int32_t i = IndexOf(c.serialNumber());
  ASSERT_EQ(i, 0);
  if (channel == Channel::kTcp) {
    // A live connection, which the boot request has to wait for.
    ASSERT_TRUE(nw.setProtocol(i, "TCP"));
    ASSERT_EQ(IndexedCommand(i, "VER").state, CMD_MSGSTATE_RECEIVED);
  }
  const size_t before = c.messages().size();
  const int lookups = c.discoveryRequests();

  Upgrade(nw, c);
  EXPECT_TRUE(nw.getLastFirmwareUpgradeSuccessful(i));
  EXPECT_FALSE(RecordOf(c).getUpgradeInProgress());
  EXPECT_EQ(RecordOf(c).getMainState(), MSM_MAINSTATE_IDLE);
  EXPECT_EQ(fx_.LogCount("Firmware Upgrade Completed Successfully"), 1);
  EXPECT_FALSE(fx_.LogHas("Firmware Upgrade Failed"));

  // What the boot loader holds is the file's data in its range, and both
  // sides agree on its checksum.
  EXPECT_EQ(c.image(), firmware_.image);
  EXPECT_EQ(c.checksum(), RecordOf(c).getChecksum());
  EXPECT_EQ(c.erases(), 1);
  EXPECT_TRUE(c.appValid());
  EXPECT_EQ(c.refusals(), (std::map<std::string, uint64_t>{})) << "nothing a boot loader refuses";
  loop().RunFor(2000);
  EXPECT_FALSE(c.inBootLoader());

  // The dialogue, and the channel each part of it took.
  const Channel boot = channel == Channel::kSerial ? Channel::kSerial : Channel::kUdp;
  std::vector<std::string> dialogue;
  std::vector<std::string> lines;
  for (size_t k = before; k < c.messages().size(); ++k) {
    const sim::Message& m = c.messages()[k];
    SCOPED_TRACE(m.text);
    EXPECT_EQ(m.channel, m.text.rfind("DV", 0) == 0 ? boot : channel);
    if (IsBatch(m)) {
      auto batch = SplitBatch(m.text);
      EXPECT_LE(m.text.size() - batch.back().size() - 1, 145u) << "batch grew past its limit";
      lines.insert(lines.end(), batch.begin(), batch.end());
      if (dialogue.back() != ":") dialogue.push_back(":");
    } else {
      dialogue.push_back(m.text);
    }
  }
  // The boot loader's range is asked for before the erase as well.
  EXPECT_EQ(dialogue, (std::vector<std::string>{"DV" + c.serialNumber() + ",0", "VR", "DE", "VR",
                                                ":", "DK0", "DK1", "DG"}));
  EXPECT_EQ(lines, firmware_.sent);

  // Ethernet waits for the restarts and has the network look the
  // controller up again; a COM port needs neither.
  const bool ethernet = channel != Channel::kSerial;
  EXPECT_EQ(fx_.LogHas("Moving Into Boot IP Refresh State"), ethernet);
  EXPECT_EQ(fx_.LogHas("Moving Into Run App IP Refresh State"), ethernet);
  EXPECT_EQ(fx_.LogHas("Successful Run App Message Response"), !ethernet);
  EXPECT_EQ(fx_.LogHas("Moving Into Boot Socket Wait State"), channel == Channel::kTcp);
  // One look-up after the boot loader started, one after the application.
  EXPECT_EQ(c.discoveryRequests() - lookups, ethernet ? 2 : 0);
  EXPECT_EQ(nw.getModel(i), ethernet ? "VNT-C400" : RecordOf(c).getModel());
  EXPECT_EQ(nw.getControllerCount(), 1);

  // The controller answers as before.
  auto out = IndexedCommand(i, "STATUS");
  EXPECT_EQ(out.state, CMD_MSGSTATE_RECEIVED);
  EXPECT_EQ(out.reply, "STATUS RUN\r\n>");
}

// Replies as real controllers give them: the bare prompt after a batch,
// bytes after each prompt, a reply in pieces. The image arrives whole.
TEST_P(ChannelUpgradeTest, RealControllersRepliesLoadTheImageWhole) {
  const Channel channel = GetParam();
  sim::EmulatedController& c = channel == Channel::kSerial ? SerialOn(3) : Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  const int32_t i = IndexOf(c.serialNumber());
  ASSERT_EQ(i, 0);
  if (channel == Channel::kTcp) {
    ASSERT_TRUE(nw.setProtocol(i, "TCP"));
  }
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> fault;
  } cases[] = {
      {"bare prompt", [](sim::Faults& f) { f.emptyDataAck = true; }},
      {"bytes after the prompt", [](sim::Faults& f) { f.trailingBytes = true; }},
      {"replies in pieces", [](sim::Faults& f) { f.splitReplies = 3; }},
      {"all of them",
       [](sim::Faults& f) {
         f.emptyDataAck = f.trailingBytes = true;
         f.splitReplies = 5;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.faults = {};
    k.fault(c.faults);
    Upgrade(nw, c);
    EXPECT_TRUE(nw.getLastFirmwareUpgradeSuccessful(i))
        << nw.getLastFirmwareUpgradeFailureReason(i);
    EXPECT_EQ(c.image(), firmware_.image);
    EXPECT_EQ(c.checksum(), RecordOf(c).getChecksum());
    EXPECT_EQ(c.refusalCount(), 0u);
    loop().RunFor(3000);
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelUpgradeTest,
                         ::testing::Values(Channel::kUdp, Channel::kTcp, Channel::kSerial),
                         [](const auto& info) { return sim::ChannelName(info.param); });

// A serial adapter pulled out in the middle of the load ends the upgrade
// at once, naming the port, with the controller's state.
TEST_F(UpgradeTest, AVanishedSerialPortEndsTheUpgradeAtOnce) {
  sim::EmulatedController& c = SerialOn(3);
  CFullyFunctionalNW& nw = Network(1);
  const int32_t i = IndexOf(c.serialNumber());
  ASSERT_EQ(i, 0);
  const std::string path = c.slavePath();
  ASSERT_TRUE(nw.setFirmwareFileName(i, file_.path()));
  ASSERT_TRUE(nw.RequestUpgradeFirmware(i));
  ASSERT_TRUE(loop().RunUntil([&] { return c.dataBatches() >= 2; }, 60000));
  simulator_.Unplug(&c);
  const uint32_t unplugged = loop().TickMs();
  ASSERT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getUpgradeInProgress(); }, 60000));
  EXPECT_LT(loop().TickMs() - unplugged, 500u) << "not after the batch's time-outs";
  EXPECT_FALSE(nw.getLastFirmwareUpgradeSuccessful(i));
  EXPECT_EQ(nw.getLastFirmwareUpgradeFailureReason(i).rfind(
                "the serial port " + path + " disappeared", 0),
            0u)
      << nw.getLastFirmwareUpgradeFailureReason(i);
  EXPECT_EQ(RecordOf(c).getControllerCondition(), ControllerCondition::kBootLoaderAppErased);
}

TEST_F(UpgradeTest, FailuresEndTheUpgradeAfterTheRetriesOfTheirStep) {
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> fault;
    std::string repeated;  // prefix of the message sent again and again
    int sends;
    uint32_t interval;   // between two of those sends
    uint32_t afterLast;  // from the last one to the failure
    const char* giveUpLine;
    const char* notSent;  // the step that must never come
    const char* reason;   // how the failure's reason begins
  };
  const Case cases[] = {
      {"silent boot loader", [](sim::Faults& f) { f.ignoreBootRequest = true; }, "DV", 21, 500, 500,
       "Retries Exhausted in Boot Mode Request State", "DE",
       "no answer to the boot request after 21 tries"},
      // Refused, not erased: the application is run again first (6000 ms
      // of refresh pauses after "DG").
      {"erase error", [](sim::Faults& f) { f.eraseError = true; }, "DE", 3, 15000, 21000,
       "Timeout in Erase App Request State", "DK0",
       "the boot loader answered 'DEERR Erase Failed'"},
      {"silent data phase", [](sim::Faults& f) { f.silentDataPhase = true; }, ":", 4, 500, 500,
       "Timeout in Load App Data State", "DK0", "no answer to a data batch after 4 tries"},
      {"wrong checksum", [](sim::Faults& f) { f.wrongChecksum = true; }, "DK0", 3, 500, 500,
       "Retries Exhausted in Request Checksum State", "DK1", "checksum mismatch: calculated "},
  };
  sim::EmulatedController& c = Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A good upgrade first, so that the failure has a result to undo.
    c.faults = {};
    Upgrade(nw, c);
    ASSERT_TRUE(nw.getLastFirmwareUpgradeSuccessful(0));
    loop().RunFor(2000);

    k.fault(c.faults);
    const size_t before = c.messages().size();
    const int failures = fx_.LogCount("Firmware Upgrade Failed");
    const uint32_t end = Upgrade(nw, c);
    EXPECT_FALSE(nw.getLastFirmwareUpgradeSuccessful(0));
    EXPECT_FALSE(RecordOf(c).getUpgradeInProgress());
    EXPECT_EQ(RecordOf(c).getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_EQ(fx_.LogCount("Firmware Upgrade Failed"), failures + 1);
    EXPECT_TRUE(fx_.LogHas(k.giveUpLine));
    EXPECT_EQ(nw.getLastFirmwareUpgradeFailureReason(0).rfind(k.reason, 0), 0u)
        << nw.getLastFirmwareUpgradeFailureReason(0);

    std::vector<const sim::Message*> repeats;
    for (size_t m = before; m < c.messages().size(); ++m) {
      const sim::Message& msg = c.messages()[m];
      EXPECT_NE(msg.text, k.notSent);
      if (msg.text.rfind(k.repeated, 0) == 0) repeats.push_back(&msg);
    }
    ASSERT_EQ(repeats.size(), static_cast<size_t>(k.sends));
    for (size_t r = 1; r < repeats.size(); ++r) {
      EXPECT_EQ(repeats[r]->text, repeats[0]->text);
      EXPECT_EQ(repeats[r]->tickMs - repeats[r - 1]->tickMs, k.interval) << r;
    }
    EXPECT_EQ(end - repeats.back()->tickMs, k.afterLast);
    if (k.repeated == "DV") {
      EXPECT_EQ(end - repeats.front()->tickMs, 10500u);
    }
  }
}

TEST_F(UpgradeTest, WrongChecksumIsReportedWithBothValues) {
  sim::EmulatedController& c = Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  c.faults.wrongChecksum = true;
  Upgrade(nw, c);
  const uint32_t host = RecordOf(c).getChecksum();
  EXPECT_EQ(host, c.checksum());
  EXPECT_EQ(fx_.LogCount(StrPrintf("Checksum mistmatch:  calculated %X but received %X", host,
                                   (host + 1) & 0xFFFFFF)),
            3);
  // The data itself arrived; the controller stays in its boot loader.
  EXPECT_EQ(c.image(), firmware_.image);
  EXPECT_FALSE(c.appValid());
  loop().RunFor(5000);
  EXPECT_TRUE(c.inBootLoader());
}

TEST_F(UpgradeTest, RefusedFileSendsNothing) {
  hexlines::TempFile bad(
      "e2e_bad.hex",
      hexlines::Join({hexlines::DataRun(0, 16), ":10001000ZZ", hexlines::kEndOfFile}, "\r\n"));
  hexlines::TempFile partWord(
      "e2e_part_word.hex",
      hexlines::Join({hexlines::DataRun(0, 16), hexlines::DataRun(0x10, 9), hexlines::kEndOfFile},
                     "\r\n"));
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"no file chosen", ""},
      {"missing file", file_.path() + ".missing"},
      {"line that does not parse", bad.path()},
      // Inside every boot loader's range: no need to ask the boot loader.
      {"part word", partWord.path()},
  };
  sim::EmulatedController& c = Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  const size_t before = c.messages().size();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.path.empty()) {
      ASSERT_TRUE(nw.setFirmwareFileName(0, k.path));
    }
    EXPECT_FALSE(nw.RequestUpgradeFirmware(0));
    EXPECT_FALSE(RecordOf(c).getUpgradeInProgress());
    EXPECT_EQ(RecordOf(c).getMainState(), MSM_MAINSTATE_IDLE);
    loop().RunFor(20000);
    EXPECT_EQ(c.messages().size(), before);
    EXPECT_FALSE(c.inBootLoader());
  }
  EXPECT_EQ(fx_.LogCount("CController::RequestUpgradeFirmware - Firmware File Refused"), 4);
  EXPECT_EQ(c.erases(), 0);
}

// A file as objcopy writes one above 64 KiB (type 02) with srec_cat's
// 64-byte records loads whole through the strict boot loader, with the
// checksum of its type 04 twin; the load's log says so once.
TEST_F(UpgradeTest, ANormalisedFileLoadsWholeThroughAStrictBootLoader) {
  std::vector<std::string> lines;
  sim::Image expected;
  std::vector<uint8_t> data(64);
  for (uint32_t segment : {0x0000u, 0x1000u}) {
    lines.push_back(hexlines::Line(0, 0x02, {static_cast<uint8_t>(segment >> 8), 0}));
    for (uint16_t offset = 0; offset < 0x400; offset += 64) {
      for (size_t b = 0; b < data.size(); ++b) {
        data[b] = static_cast<uint8_t>(offset + b + segment);
        expected[(segment << 4) + offset + b] = data[b];
      }
      lines.push_back(hexlines::Data(offset, data));
    }
  }
  lines.push_back(hexlines::kEndOfFile);
  hexlines::TempFile file("e2e_normalised.hex", hexlines::Join(lines, "\n") + "\n");
  sim::EmulatedController& c = Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  ASSERT_TRUE(nw.setFirmwareFileName(0, file.path()));
  ASSERT_TRUE(nw.RequestUpgradeFirmware(0));
  ASSERT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getUpgradeInProgress(); }, 200000));
  EXPECT_TRUE(nw.getLastFirmwareUpgradeSuccessful(0)) << nw.getLastFirmwareUpgradeFailureReason(0);
  EXPECT_EQ(c.refusals(), (std::map<std::string, uint64_t>{}));
  EXPECT_EQ(c.image(), expected);
  EXPECT_EQ(c.checksum(), sim::ImageChecksum(expected, c.rangeHigh()));
  EXPECT_EQ(fx_.LogCount("Firmware file " + file.path() +
                         " normalised: type 02 segment addresses translated: 2 records; 32 "
                         "records of 64 bytes split"),
            1);
}

TEST_F(UpgradeTest, LateAnswersCauseResendsButTheImageArrivesWhole) {
  // Later than the 500 ms time-outs: requests and batches go twice and
  // stale acknowledgements meet later states.
  sim::EmulatedController& c = Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  c.faults.replyDelayMs = 600;
  Upgrade(nw, c);
  EXPECT_TRUE(nw.getLastFirmwareUpgradeSuccessful(0));
  EXPECT_EQ(c.image(), firmware_.image);
  EXPECT_EQ(c.checksum(), RecordOf(c).getChecksum());
  EXPECT_GT(c.CountMessages("VR"), 1);
  EXPECT_GT(c.CountMessages("DK0"), 1);
}

// Host and boot loader agree on a record that starts at the top of the
// range and reaches past it, for a narrow range and for a full-size one
// (each image touching its top, over the network and the real clock).
TEST_F(UpgradeTest, ImagesThatReachTheRangeBoundLoad) {
  struct Case {
    const char* address;
    const char* bootText;
    uint8_t extension;  // of the record at the top
    uint16_t offset;
  } cases[] = {
      {"127.0.0.11", "BOOT_ZEL V003", 0x0A, 0xAFF0},  // words 0x557F8 to 0x557FF
      {"127.0.0.12", "BOOT_XX V009", 0x3D, 0xFFF0},   // words 0x1EFFF8 to 0x1EFFFF
  };
  std::vector<sim::EmulatedController*> controllers;
  for (const Case& k : cases) {
    sim::ControllerConfig config;
    config.bootText = k.bootText;
    controllers.push_back(&Ethernet(k.address, config));
  }
  CFullyFunctionalNW& nw = Network(2);
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& k = cases[n];
    sim::EmulatedController& c = *controllers[n];
    SCOPED_TRACE(k.bootText);
    hexlines::TempFile file(
        "e2e_bound.hex",
        hexlines::Join({hexlines::DataRun(0, 16), hexlines::Extension(0, k.extension),
                        hexlines::DataRun(k.offset, 16, 0x40),
                        hexlines::Extension(0, static_cast<uint8_t>(k.extension + 1)),
                        hexlines::DataRun(0, 16, 0x80), hexlines::kEndOfFile},
                       "\r\n"));
    const int32_t i = IndexOf(c.serialNumber());
    ASSERT_TRUE(nw.setFirmwareFileName(i, file.path()));
    ASSERT_TRUE(nw.RequestUpgradeFirmware(i));
    ASSERT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getUpgradeInProgress(); }, 200000));
    EXPECT_TRUE(nw.getLastFirmwareUpgradeSuccessful(i))
        << nw.getLastFirmwareUpgradeFailureReason(i);
    EXPECT_EQ(c.checksum(), RecordOf(c).getChecksum());
    EXPECT_EQ(c.imageBytes(), 32u) << "the record across the bound is held whole";
    EXPECT_EQ(c.image().at((static_cast<uint32_t>(k.extension) << 16) + k.offset + 15), 0x4F);
  }
}

// Data only beyond the boot loader's range: found from its own answer in
// boot mode, before the erase, over Ethernet and serial alike.
TEST_F(UpgradeTest, FileOutsideTheBootLoadersRangeIsRefusedBeforeTheErase) {
  sim::ControllerConfig config;
  config.bootText = "BOOT_SY V001";  // words 0 to 0x2ABFE
  sim::EmulatedController& eth = Ethernet("127.0.0.11", config);
  sim::EmulatedController& serial = SerialOn(3, config);
  CFullyFunctionalNW& nw = Network(2);
  hexlines::TempFile file(
      "e2e_beyond.hex",
      hexlines::Join({hexlines::Extension(0, 0x06), hexlines::DataRun(0, 16), hexlines::kEndOfFile},
                     "\r\n"));
  for (sim::EmulatedController* c : {&eth, &serial}) {
    SCOPED_TRACE(c->isSerial() ? "serial" : "UDP");
    const int32_t i = IndexOf(c->serialNumber());
    ASSERT_TRUE(nw.setFirmwareFileName(i, file.path()));
    ASSERT_TRUE(nw.RequestUpgradeFirmware(i));
    ASSERT_TRUE(loop().RunUntil([&] { return !RecordOf(*c).getUpgradeInProgress(); }, 200000));
    EXPECT_FALSE(nw.getLastFirmwareUpgradeSuccessful(i));
    EXPECT_EQ(nw.getLastFirmwareUpgradeFailureReason(i),
              "no data line of the firmware file lies in the boot loader's range 0x0 to 0x2ABFE; "
              "the controller was restarted with its previous application");
    EXPECT_EQ(c->erases(), 0);
    EXPECT_TRUE(c->appValid());
    // Left running, not in its boot loader.
    EXPECT_EQ(c->CountMessages("DK1"), 1);
    EXPECT_EQ(c->CountMessages("DG"), 1);
    loop().RunFor(2000);
    EXPECT_FALSE(c->inBootLoader());
    EXPECT_EQ(RecordOf(*c).getControllerCondition(), ControllerCondition::kRunning);
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// How each upgrade ends for the controller: the state the host reports
// against the state the simulated controller is really in, and the way
// back from its boot loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/controller/hex_lines.h"
#include "tests/e2e/network_fixture.h"

namespace {

using e2e::NetworkTest;

// What the simulated controller really is once its restarts are over.
ControllerCondition ActualCondition(const sim::EmulatedController& c) {
  // appValid() counts only inside the boot loader; a controller that has left it is running,
  // whatever that flag says.
  if (!c.inBootLoader()) return ControllerCondition::kRunning;
  return c.appValid() ? ControllerCondition::kBootLoaderAppIntact
                      : ControllerCondition::kBootLoaderAppErased;
}

// Builds Intel HEX text with one 16-byte data record per line at consecutive addresses, then the
// end record: 40 lines cover 640 bytes, 0x000 to 0x27F. The 16-bit address wraps to 0 at i = 4096,
// so a larger image would need extension records.
std::string Image(int lines, uint8_t first = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < lines; ++i)
    out.push_back(
        hexlines::DataRun(static_cast<uint16_t>(i * 16), 16, static_cast<uint8_t>(first + i)));
  out.push_back(hexlines::kEndOfFile);
  return hexlines::Join(out, "\r\n");
}

class EndingsTest : public NetworkTest {
 protected:
  EndingsTest() : file_("endings.hex", Image(40)) {}

  // A failed ASSERT returns from this helper alone, so the caller still runs on into Finish().
  void Start(CFullyFunctionalNW& nw, const sim::EmulatedController& c, const std::string& path) {
    const int32_t i = IndexOf(c.serialNumber());
    ASSERT_TRUE(nw.setFirmwareFileName(i, path));
    ASSERT_TRUE(nw.RequestUpgradeFirmware(i));
  }
  // Waits on the virtual clock until the upgrade is over. Call it before ActualCondition(), which
  // could otherwise catch the controller in the middle of its restart.
  void Finish(const sim::EmulatedController& c) {
    ASSERT_TRUE(loop().RunUntil([&] { return !RecordOf(c).getUpgradeInProgress(); }, 300000));
    loop().RunFor(2000);  // the controller's own restart
  }

  hexlines::TempFile file_;
};

class EndingsByChannel : public EndingsTest, public testing::WithParamInterface<bool> {};

// The cases share one controller and one network. Each ending is checked three ways, as reported
// by the host, listed in the table and found in the simulator. A repair upgrade then brings the
// controller back to running, so the next case starts from a known state.
TEST_P(EndingsByChannel, ReportedStateIsTheControllersOwn) {
  const bool serial = GetParam();
  // Its one data line lies out of range, so there is nothing to load and the upgrade is refused
  // before the erase.
  hexlines::TempFile outside(
      "outside.hex",
      hexlines::Join({hexlines::Extension(0, 0x0B), hexlines::DataRun(0, 16), hexlines::kEndOfFile},
                     "\r\n"));
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> fault;
    std::string file;  // empty: the good image
    int32_t stopIn;    // stop asked for in this state; -1 none
    bool success;
    ControllerCondition expected;  // what is reported, and what it is
    const char* reason;            // how the reason begins
    const char* ending;            // how it ends, empty: not looked at
  };
  constexpr const char* kRestarted = "; the controller was restarted with its previous application";
  // The expected condition follows the point of failure. Before the erase the old application can
  // be restarted; in the data phase or on a checksum mismatch it counts as erased; when only the
  // run command fails, the new one is intact but not started. A stop at the checksum does not cut
  // the upgrade short, which ends in success.
  const Case cases[] = {
      {"refused before the erase",
       {},
       outside.path(),
       -1,
       false,
       ControllerCondition::kRunning,
       "no data line of the firmware file lies in the boot loader's range",
       kRestarted},
      {"erase error", [](sim::Faults& f) { f.eraseError = true; }, "", -1, false,
       ControllerCondition::kRunning, "the boot loader answered 'DEERR Erase Failed'", kRestarted},
      {"no answer to the version request", [](sim::Faults& f) { f.ignoreVersionRequest = true; },
       "", -1, false, ControllerCondition::kRunning,
       "no answer to the version request after 3 tries", kRestarted},
      {"silent data phase", [](sim::Faults& f) { f.silentDataPhase = true; }, "", -1, false,
       ControllerCondition::kBootLoaderAppErased, "no answer to a data batch after 4 tries", ""},
      {"checksum mismatch", [](sim::Faults& f) { f.wrongChecksum = true; }, "", -1, false,
       ControllerCondition::kBootLoaderAppErased, "checksum mismatch: calculated ", ""},
      {"run command refused", [](sim::Faults& f) { f.runError = true; }, "", -1, false,
       ControllerCondition::kBootLoaderAppIntact,
       serial ? "the boot loader answered 'DGERR Run Failed'"
              : "the controller did not start its application",
       ""},
      {"stop while asking for the boot loader",
       {},
       "",
       MSM_MAINSTATE_BOOT_REQ,
       false,
       ControllerCondition::kRunning,
       "the upgrade was interrupted",
       kRestarted},
      {"stop in the data phase",
       {},
       "",
       MSM_MAINSTATE_LOAD_APP_DATA,
       false,
       ControllerCondition::kBootLoaderAppErased,
       "the upgrade was interrupted",
       ""},
      {"stop at the checksum: finished",
       {},
       "",
       MSM_MAINSTATE_CHECKSUM_REQ,
       true,
       ControllerCondition::kRunning,
       "",
       ""},
      {"no fault", {}, "", -1, true, ControllerCondition::kRunning, "", ""},
  };
  sim::EmulatedController& c = serial ? SerialOn(3) : Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.faults = {};
    // An empty std::function throws when called, hence the check for the rows given as {}.
    if (k.fault) k.fault(c.faults);
    Start(nw, c, k.file.empty() ? file_.path() : k.file);
    CController& record = RecordOf(c);
    if (k.stopIn >= 0) {
      ASSERT_TRUE(loop().RunUntil([&] { return record.getMainState() == k.stopIn; }, 60000));
      // What the desktop's quit question says a stop leaves it in.
      bool finishing = false;
      // Asked before the stop is requested, and compared with the same value that is expected at
      // the end. The flag finishing is true just for the stop at the checksum, where the upgrade
      // runs on to success.
      EXPECT_EQ(ConditionCode(record.ConditionIfStopped(&finishing)), ConditionCode(k.expected));
      EXPECT_EQ(finishing, k.success);
      record.RequestStopUpgrade();
    }
    Finish(c);
    const int32_t i = IndexOf(c.serialNumber());
    EXPECT_EQ(nw.getLastFirmwareUpgradeSuccessful(i), k.success)
        << nw.getLastFirmwareUpgradeFailureReason(i);
    const std::string reason = nw.getLastFirmwareUpgradeFailureReason(i);
    // Searching backwards from position 0 is a prefix test, so the values after "checksum
    // mismatch: calculated " stay open. An empty expected reason matches any text, so the
    // successful cases check nothing here.
    EXPECT_EQ(reason.rfind(k.reason, 0), 0u) << reason;
    if (*k.ending) {
      // The min() covers a reason shorter than the ending: for 10 characters, 10 - 10 gives 0 and
      // the whole text is compared, where the plain difference would wrap around and make substr
      // throw.
      EXPECT_EQ(reason.substr(reason.size() - std::min(reason.size(), strlen(k.ending))), k.ending)
          << reason;
    }
    EXPECT_EQ(ConditionCode(record.getControllerCondition()), ConditionCode(k.expected));
    EXPECT_EQ(ConditionCode(ActualCondition(c)), ConditionCode(k.expected)) << "the simulator";

    // Whatever it was left in, the same upgrade brings it back.
    c.faults = {};
    Start(nw, c, file_.path());
    Finish(c);
    EXPECT_TRUE(nw.getLastFirmwareUpgradeSuccessful(i))
        << nw.getLastFirmwareUpgradeFailureReason(i);
    EXPECT_EQ(ActualCondition(c), ControllerCondition::kRunning);
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, EndingsByChannel, testing::Bool(),
                         [](const auto& info) { return info.param ? "Serial" : "Ethernet"; });

// A controller that sits in its boot loader (a power cut, a killed host) is
// listed with a warning and upgraded from there by the same request.
TEST_F(EndingsTest, ControllerFoundInItsBootLoaderIsUpgraded) {
  sim::EmulatedController& eth = Ethernet("127.0.0.11");
  sim::EmulatedController& serial = SerialOn(3);
  // Done before Network() is called, so discovery already finds both controllers in their boot
  // loaders.
  eth.EnterBootLoader();
  serial.EnterBootLoader();
  CFullyFunctionalNW& nw = Network(2);
  const int32_t e = IndexOf(eth.serialNumber());
  ASSERT_EQ(nw.getAddressWarnings(e).size(), 1u);
  EXPECT_EQ(nw.getAddressWarnings(e)[0].code, "in-boot-loader");
  EXPECT_NE(nw.getAddressWarnings(e)[0].text.find("an upgrade restores it"), std::string::npos);

  for (sim::EmulatedController* c : {&eth, &serial}) {
    SCOPED_TRACE(c->isSerial() ? "serial" : "Ethernet");
    const int32_t i = IndexOf(c->serialNumber());
    // A refusal before the erase never marks an application it cannot
    // vouch for as valid.
    hexlines::TempFile outside(
        "outside.hex", hexlines::Join({hexlines::Extension(0, 0x0B), hexlines::DataRun(0, 16),
                                       hexlines::kEndOfFile},
                                      "\r\n"));
    if (!c->isSerial()) {
      Start(nw, *c, outside.path());
      Finish(*c);
      EXPECT_FALSE(nw.getLastFirmwareUpgradeSuccessful(i));
      EXPECT_EQ(c->CountMessages("DK1"), 0);
      // Reported as erased although this upgrade erased nothing: the host found the controller in
      // its boot loader and cannot tell whether the application is good. In the test above the
      // controller was running beforehand, and the same refusal ends in kRunning.
      EXPECT_EQ(RecordOf(*c).getControllerCondition(), ControllerCondition::kBootLoaderAppErased);
      EXPECT_TRUE(c->inBootLoader());
    }
    Start(nw, *c, file_.path());
    Finish(*c);
    EXPECT_TRUE(nw.getLastFirmwareUpgradeSuccessful(i))
        << nw.getLastFirmwareUpgradeFailureReason(i);
    EXPECT_FALSE(c->inBootLoader());
    EXPECT_EQ(RecordOf(*c).getControllerCondition(), ControllerCondition::kRunning);
  }
  loop().RunFor(11000);  // the next look-up hears the application
  EXPECT_TRUE(nw.getAddressWarnings(e).empty());
}

// Data lines outside the boot loader's range: counted, named in the log
// only a few times, told once in the result, whatever share of the file
// they are.
TEST_F(EndingsTest, DataOutsideTheRangeIsCountedAndToldOnce) {
  // The outside lines repeat the offsets of the inside ones; the extension record between them
  // applies to the data records after it and moves them to another range.
  auto file = [](int inside, int outside) {
    std::vector<std::string> lines;
    for (int i = 0; i < inside; ++i)
      lines.push_back(hexlines::DataRun(static_cast<uint16_t>(i * 16), 16));
    // The value 0x0B forms the upper 16 bits of the byte address, 0xB0000, which at two bytes a
    // word is 0x58000.
    lines.push_back(hexlines::Extension(0, 0x0B));  // word 0x58000: past BOOT_ZEL V003
    for (int i = 0; i < outside; ++i)
      lines.push_back(hexlines::DataRun(static_cast<uint16_t>(i * 16), 16));
    lines.push_back(hexlines::kEndOfFile);
    return hexlines::Join(lines, "\r\n");
  };
  const struct Case {
    const char* name;
    int inside, outside;
    bool success;
  } cases[] = {
      {"all in range", 12, 0, true},
      {"part in range", 12, 30, true},
      {"none in range", 0, 30, false},
  };
  sim::EmulatedController& c = Ethernet("127.0.0.11");
  CFullyFunctionalNW& nw = Network(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hexlines::TempFile hex("range.hex", file(k.inside, k.outside));
    // The log keeps growing from case to case; counting from here leaves out the lines of earlier
    // upgrades.
    const auto before = fx_.LogTexts().size();
    Start(nw, c, hex.path());
    Finish(c);
    const CController& record = RecordOf(c);
    EXPECT_EQ(nw.getLastFirmwareUpgradeSuccessful(0), k.success)
        << nw.getLastFirmwareUpgradeFailureReason(0);
    // Holds for the refused file too: its 30 lines are counted, 30 * 16 = 480 bytes, although
    // nothing is loaded.
    EXPECT_EQ(record.getLinesSkipped(), k.outside);
    EXPECT_EQ(record.getBytesSkipped(), 16u * k.outside);
    EXPECT_EQ(ActualCondition(c), ControllerCondition::kRunning);
    if (!k.success) continue;
    // For 12 lines inside and 30 outside, 192 bytes are sent and held by the controller, out of
    // 672 in the file.
    EXPECT_EQ(record.getDataBytesSent(), 16u * k.inside);
    EXPECT_EQ(record.getFileDataBytes(), 16u * (k.inside + k.outside));
    EXPECT_EQ(c.imageBytes(), 16u * k.inside);
    int named = 0, summaries = 0;
    const auto texts = fx_.LogTexts();
    for (size_t t = before; t < texts.size(); ++t) {
      named += texts[t].find("not included in checksum calculation") != std::string::npos;
      // With 30 lines outside, 5 are named one by one and this text counts the other 25. With none
      // outside it would begin with "-5", and no such line is expected.
      summaries += texts[t] == std::to_string(k.outside - 5) +
                                   " further lines for target addresses outside the boot "
                                   "loader's range were not loaded";
    }
    EXPECT_EQ(named, std::min(k.outside, 5));
    EXPECT_EQ(summaries, k.outside > 5 ? 1 : 0);
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The serial scan against ports as a Linux machine has them: adapters that
// come and go between scans, ports whose settings cannot be read, serial
// switched off, and the model as the list shows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/format.h"
#include "tests/network/net_testkit.h"

namespace {

using nettest::NetworkFixture;
using nettest::PtyController;
using nettest::TestNW;

// Runs the serial part of a controller refresh against pseudo-terminals, plain files and missing
// devices. The platform asks the fixture's device list for the ports, so a test plugs or unplugs
// an adapter by assigning to that list before the next scan. Scripted controllers answer the
// requests while the loop runs, and the tests then check the records, their COM numbers and the
// log.
std::string EsAnswer(const std::string& serial) {
  return "ES\r\nSerial number " + serial + "\r\n>";
}

// Ports from a device list the test changes between scans.
class SerialScanTest : public NetworkFixture {
 protected:
  SerialScanTest() {
    // The lister holds this fixture's address and reads the list at the time of the call, so a
    // later assignment is seen without registering again.
    platform::SetSerialDeviceLister([this] { return devices; });
    // The base fixture has set an empty port map; it has to go before the lister's devices can get
    // numbers.
    platform::ResetComMap();
  }
  ~SerialScanTest() override {
    // Must be taken out before the device list is destroyed, because the lister still points into
    // this object.
    platform::SetSerialDeviceLister({});
    platform::ResetComMap();
  }
  // Looks records up by serial, because their order in the list depends on which port answers
  // first. Gives -1 when there is none.
  int32_t IndexOf(TestNW& nw, const std::string& serial) {
    for (int32_t i = 0; i < nw.getControllerCount(); ++i)
      if (nw.getSerialNumber(i) == serial) return i;
    return -1;
  }
  bool LogHasPrefix(const std::string& prefix) const {
    for (const auto& t : kit.LogTexts())
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<platform::SerialDevice> devices;
};

TEST_F(SerialScanTest, AdapterPluggedInBetweenScansIsFoundAndNumbersStay) {
  PtyController a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  // ES is answered with the serial number and VR with the model, and the > prompt closes each
  // answer. Both are needed before the controller is listed.
  a.script = {{"ES", EsAnswer("310001")}, {"VR", "VRBOOT_ZEL V003\r\n>"}};
  b.script = {{"ES", EsAnswer("310002")}, {"VR", "VRBOOT_ZEL V003\r\n>"}};
  devices = {{a.path(), "usb-FTDI_A-if00-port0"}};
  TestNW nw;
  nw.RefreshControllerList();
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 1; }, 1000));
  EXPECT_EQ(nw.getCommsPort(0), "COM1");
  EXPECT_EQ(nw.getCommsDevice(0), a.path());

  // b appears, and the system now lists it first.
  devices = {{b.path(), "usb-FTDI_B-if00-port0"}, {a.path(), "usb-FTDI_A-if00-port0"}};
  nw.RefreshControllerList();
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 2; }, 1000));
  // The number belongs to the device and not to its place in the list: a moved to second place and
  // is still COM1.
  EXPECT_EQ(nw.getCommsPort(IndexOf(nw, "310001")), "COM1");
  EXPECT_EQ(nw.getCommsPort(IndexOf(nw, "310002")), "COM2");
  EXPECT_EQ(nw.getCommsDevice(IndexOf(nw, "310002")), b.path());

  // a is unplugged: b keeps its number.
  devices = {{b.path(), "usb-FTDI_B-if00-port0"}};
  nw.RefreshControllerList();
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 1; }, 1000));
  EXPECT_EQ(nw.getSerialNumber(0), "310002");
  EXPECT_EQ(nw.getCommsPort(0), "COM2");
}

TEST_F(SerialScanTest, SecondScanOfARefreshSeesAnAdapterPluggedInMeanwhile) {
  // The first has no script and never answers, which keeps its probe open until it gives up.
  PtyController silent, late;
  ASSERT_TRUE(silent.ok() && late.ok());
  late.script = {{"ES", EsAnswer("320001")}, {"VR", "VRBOOT_TEST 3\r\n>"}};
  devices = {{silent.path(), ""}};
  TestNW nw;
  nw.RefreshControllerList();
  loop().RunFor(1000);
  devices = {{silent.path(), ""}, {late.path(), ""}};
  // The second scan comes when the silent port's probe gives up.
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 1; }, 10000));
  EXPECT_EQ(nw.getSerialNumber(0), "320001");
  // The silent port took COM1 in the first scan and keeps it, though no controller was found
  // there.
  EXPECT_EQ(nw.getCommsPort(0), "COM2");
}

TEST_F(SerialScanTest, ModelIsListedWithoutEchoAndLineEndsRangeAsBefore) {
  PtyController pty;
  ASSERT_TRUE(pty.ok());
  const std::string answer = "VRBOOT_ZEL V003\r\n>";
  pty.script = {{"ES", EsAnswer("330001")}, {"VR", answer}};
  devices = {{pty.path(), ""}};
  TestNW nw;
  nw.RefreshControllerList();
  ASSERT_TRUE(loop().RunUntil([&] { return nw.getControllerCount() == 1; }, 1000));
  EXPECT_EQ(nw.getModel(0), "BOOT_ZEL V003");
  EXPECT_TRUE(LogHas(" 330001 - Added Controller Details - BOOT_ZEL V003 - COM1"));
  CController raw;
  raw.setSerialNumber("330001");
  // The prompt is at index 17, so the length covers the VR echo and the line end but not the
  // prompt.
  raw.SetModelAndAddressRange(answer, static_cast<int32_t>(answer.find('>')));
  // The listed model has lost echo and line end, yet its address range must equal the one chosen
  // from the untrimmed text.
  EXPECT_EQ(nw.record(0).getAddressRangeHigh(), raw.getAddressRangeHigh());
  EXPECT_NE(raw.getAddressRangeHigh(), 0x1EFFFEu);  // a range the text chose
}

// What a port answers is held to the same limits as a discovery reply: a
// serial number with a line break or a space, or an identification with a
// control character, lists nothing and is counted.
TEST_F(SerialScanTest, IdentificationBreakingTheFieldLimitsIsDroppedAndCounted) {
  struct Case {
    const char* name;
    std::string es, vr;
  };
  const Case cases[] = {
      {"CR LF in the serial number", "ES\r\nSerial number 34\r\nDV\r\n>", "VRBOOT_ZEL V003\r\n>"},
      {"space in the serial number", EsAnswer("34 001"), "VRBOOT_ZEL V003\r\n>"},
      {"escape in the identification", EsAnswer("340001"), "VRBOOT\x1b[2J V003\r\n>"},
      {"identification of 65", EsAnswer("340001"), "VR" + std::string(65, 'B') + "\r\n>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyController pty;
    ASSERT_TRUE(pty.ok());
    pty.script = {{"ES", c.es}, {"VR", c.vr}};
    devices = {{pty.path(), ""}};
    TestNW nw;
    nw.RefreshControllerList();
    ASSERT_TRUE(loop().RunUntil([&] { return nw.getRepliesMalformed() > 0; }, 3000));
    loop().RunFor(200);
    EXPECT_EQ(nw.getControllerCount(), 0);
  }
}

// A port must be a serial line: a regular file is never opened, and a
// device whose settings cannot be read (not a terminal) is closed unwritten.
TEST_F(SerialScanTest, WhatIsNotASerialLineIsNeverWritten) {
  // mkstemp writes the final name over the X characters, so this has to be a writable array.
  char path[] = "/tmp/brixmond-not-a-tty-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "ABC", 3), 3);
  close(fd);
  // The two fail at different steps: the regular file on COM1 is turned away before opening, while
  // /dev/null is a character device, opens, and then has no terminal settings to read.
  devices = {{path, ""}, {"/dev/null", ""}};
  TestNW nw;
  // Ports that cannot be used do not make the refresh itself fail.
  EXPECT_TRUE(nw.RefreshControllerList());
  EXPECT_TRUE(LogHas(StrPrintf("CControllerNW::SendRefreshMessage - CreateFile Error - %d on COM1",
                               platform::kNotCharacterDevice)));
  EXPECT_TRUE(LogHas(StrPrintf("GetCommState Error - %d on COM2", ENOTTY)));
  EXPECT_FALSE(LogHas("Refreshing - COM1"));
  EXPECT_FALSE(LogHas("Refreshing - COM2"));
  EXPECT_EQ(nw.getSerialProbeCount(), 0);
  std::ifstream written(path);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_EQ(text.str(), "ABC");
  unlink(path);
}

TEST_F(SerialScanTest, SwitchedOffSerialTriesNoPortAndFailuresAreKept) {
  devices = {{"/nonexistent/ttyUSB0", "usb-gone"}};
  {
    TestNW nw;
    nw.RefreshControllerList();
    EXPECT_TRUE(LogHas("CControllerNW::SendRefreshMessage - CreateFile Error - 2 on COM1"));
    ASSERT_EQ(nw.getSerialOpenFailures().size(), 1u);
    EXPECT_EQ(nw.getSerialOpenFailures()[0].port, "COM1");
    EXPECT_EQ(nw.getSerialOpenFailures()[0].device, "/nonexistent/ttyUSB0");
    // The same number as in the log line above: ENOENT is 2 on Linux.
    EXPECT_EQ(nw.getSerialOpenFailures()[0].error, ENOENT);
  }
  // The first network has logged its failure already, so only lines from here on are searched.
  const int before = static_cast<int>(kit.LogTexts().size());
  // The device list still names the missing port, so the silence that follows comes from the
  // switch and not from an empty list.
  platform::DisableSerialPorts();
  TestNW nw;
  EXPECT_TRUE(nw.RefreshControllerList());
  const auto texts = kit.LogTexts();
  for (size_t i = static_cast<size_t>(before); i < texts.size(); ++i)
    EXPECT_EQ(texts[i].find("CreateFile"), std::string::npos) << texts[i];
  EXPECT_TRUE(nw.getSerialOpenFailures().empty());
  EXPECT_EQ(nw.getSerialProbeCount(), 0);
  // With no probe open there is nothing to time, so the serial timer is not started.
  EXPECT_EQ(nw.getSerialCommsTimerId(), 0u);
}

}  // namespace

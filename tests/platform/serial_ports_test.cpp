// SPDX-License-Identifier: Apache-2.0
// Finding and numbering serial ports, the --serial-port values, and what
// the ports listing says about a device. Devices are a made-up /dev and
// pseudo-terminals; the machine's own serial devices are never opened.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/pty.h"
#include "platform/serial_port.h"
#include "tests/testkit/testkit.h"

namespace platform {
namespace {

// Both roots are parameters, so a temporary folder stands in for /dev and /sys. Of the seven names
// four remain: ttyUSBx has no number, tty0 belongs to no serial family, and ttyS1 reports type 0.
TEST(SerialDevices, ListedByFamilyWithByIdNamesAndOnlyUartsThatExist) {
  testkit::TempDir root{"brixmond-dev"};
  for (const char* name : {"ttyUSB1", "ttyUSB0", "ttyACM0", "ttyS0", "ttyS1", "ttyUSBx", "tty0"})
    root.Write(name);
  root.MakeDir("serial");
  root.MakeDir("serial/by-id");
  // The target is relative to the by-id folder, so it resolves to ttyUSB1 in the made-up root.
  // That is how the link's name ends up as the byId of that device and no other.
  ASSERT_EQ(symlink("../../ttyUSB1", (root.path() + "/serial/by-id/usb-FTDI_A-if00-port0").c_str()),
            0);
  root.MakeDir("sys");
  root.MakeDir("sys/ttyS0");
  root.MakeDir("sys/ttyS1");
  root.Write("sys/ttyS0/type", "4\n");
  root.Write("sys/ttyS1/type", "0\n");  // no UART behind it

  const auto devices = ListSerialDevices(root.path(), root.path() + "/sys");
  // Fatal on purpose: the loop below indexes expected by the size of devices.
  ASSERT_EQ(devices.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"/ttyUSB0", ""}, {"/ttyUSB1", "usb-FTDI_A-if00-port0"}, {"/ttyACM0", ""}, {"/ttyS0", ""}};
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].path, root.path() + expected[i].first);
    EXPECT_EQ(devices[i].byId, expected[i].second);
  }
}

// Replaces the source of devices with a list the test edits between rescans. The lister and the
// map are shared by the whole process, so both are put back afterwards.
class Numbering : public ::testing::Test {
 protected:
  Numbering() {
    SetSerialDeviceLister([this] { return devices; });
    ResetComMap();
  }
  ~Numbering() override {
    // The lister holds a pointer to this fixture and must be gone before devices is destroyed.
    SetSerialDeviceLister({});
    ResetComMap();
  }
  std::vector<SerialDevice> devices;
};

TEST_F(Numbering, DevicesKeepTheirNumbersWhilePresent) {
  struct Step {
    std::vector<SerialDevice> devices;
    ComMap map;
  };
  // The steps build on one another, since each rescan starts from the numbers the one before it
  // left. In the last step ttyACM0 gets 1, which usb-A gave up a step earlier, although two other
  // devices are already numbered.
  const Step steps[] = {
      {{{"/dev/ttyUSB0", "usb-A"}, {"/dev/ttyS0", ""}}, {{1, "/dev/ttyUSB0"}, {2, "/dev/ttyS0"}}},
      // A new adapter listed first takes the lowest free number.
      {{{"/dev/ttyUSB1", "usb-B"}, {"/dev/ttyUSB0", "usb-A"}, {"/dev/ttyS0", ""}},
       {{1, "/dev/ttyUSB0"}, {2, "/dev/ttyS0"}, {3, "/dev/ttyUSB1"}}},
      // A re-enumerated adapter is the same device by its by-id name.
      {{{"/dev/ttyUSB1", "usb-B"}, {"/dev/ttyUSB4", "usb-A"}, {"/dev/ttyS0", ""}},
       {{1, "/dev/ttyUSB4"}, {2, "/dev/ttyS0"}, {3, "/dev/ttyUSB1"}}},
      // Gone: its number is free for the next newcomer.
      {{{"/dev/ttyUSB1", "usb-B"}, {"/dev/ttyS0", ""}}, {{2, "/dev/ttyS0"}, {3, "/dev/ttyUSB1"}}},
      {{{"/dev/ttyACM0", "usb-C"}, {"/dev/ttyUSB1", "usb-B"}, {"/dev/ttyS0", ""}},
       {{1, "/dev/ttyACM0"}, {2, "/dev/ttyS0"}, {3, "/dev/ttyUSB1"}}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    devices = steps[i].devices;
    EXPECT_EQ(RescanComMap(), steps[i].map);
  }
  EXPECT_EQ(ComByIdName(3), "usb-B");
  EXPECT_EQ(ComByIdName(2), "");
  // An explicit map is left alone by a rescan.
  SetComMap({{5, "/dev/pts/3"}});
  // The lister still offers the three devices of the last step, yet none of them is added.
  EXPECT_EQ(RescanComMap(), (ComMap{{5, "/dev/pts/3"}}));
}

// Windows numbers its ports itself: COM5 stays COM5 beside a device that
// has no number of its own.
TEST_F(Numbering, PortsTheSystemNumbersKeepTheirNumbers) {
  // The numbered ports claim 5 and 1 before ttyUSB0 is served, although it is listed first. The
  // lowest number left for it is 2.
  devices = {{"/dev/ttyUSB0", ""}, {"\\\\.\\COM5", ""}, {"\\\\.\\COM1", ""}};
  const ComMap expected{{1, "\\\\.\\COM1"}, {2, "/dev/ttyUSB0"}, {5, "\\\\.\\COM5"}};
  EXPECT_EQ(RescanComMap(), expected);
  EXPECT_EQ(DefaultComMap(), expected);
  devices.pop_back();  // COM1 gone: the others keep theirs
  // ttyUSB0 stays at 2 even though 1 is now free: a rescan doesn't close gaps by moving devices
  // that are still present.
  EXPECT_EQ(RescanComMap(), (ComMap{{2, "/dev/ttyUSB0"}, {5, "\\\\.\\COM5"}}));
}

TEST_F(Numbering, AtMostThirtyTwoPorts) {
  for (int i = 0; i < 40; ++i) devices.push_back({"/dev/ttyUSB" + std::to_string(i), ""});
  const ComMap& map = RescanComMap();
  ASSERT_EQ(map.size(), 32u);
  // The map is ordered by number, so its last key is the highest one given out. The eight devices
  // beyond the limit get no number.
  EXPECT_EQ(map.rbegin()->first, 32);
  EXPECT_EQ(DefaultComMap().size(), 32u);
}

// The order of the values doesn't decide who gets an explicit number. For "/dev/b", "/dev/c",
// "COM2=/dev/a" number 2 is set aside first, then /dev/b takes 1 and /dev/c takes 3.
TEST(SerialPortValues, ExplicitNumbersFirstThenBarePathsOnTheLowestLeft) {
  struct Case {
    std::vector<std::string> values;
    bool ok;
    ComMap map;
  };
  const Case cases[] = {
      {{"COM3=/dev/a"}, true, {{3, "/dev/a"}}},
      {{"/dev/b", "COM1=/dev/a"}, true, {{1, "/dev/a"}, {2, "/dev/b"}}},
      {{"/dev/b", "/dev/c", "COM2=/dev/a"}, true, {{1, "/dev/b"}, {2, "/dev/a"}, {3, "/dev/c"}}},
      {{"COM1=/dev/a", "/dev/a"}, true, {{1, "/dev/a"}}},  // already mapped
      {{"/tmp/a=b"}, true, {{1, "/tmp/a=b"}}},
      {{"COM32=/dev/a"}, true, {{32, "/dev/a"}}},
      {{"COM33=/dev/a"}, false, {}},
      {{"COM1=/dev/a", "COM1=/dev/b"}, false, {}},
      {{"ttyUSB0"}, false, {}},
      {{"COM4"}, false, {}},
      {{""}, false, {}},
  };
  for (const Case& c : cases) {
    // On success this entry must be gone, because the result replaces the map instead of adding to
    // it. On failure it must still be there, with a reason in error.
    ComMap map = {{9, "unchanged"}};
    std::string error;
    EXPECT_EQ(BuildComMap(c.values, map, error), c.ok) << c.values[0];
    if (c.ok) {
      EXPECT_EQ(map, c.map) << c.values[0];
    } else {
      EXPECT_FALSE(error.empty()) << c.values[0];
      EXPECT_EQ(map, (ComMap{{9, "unchanged"}})) << c.values[0];
    }
  }
  std::vector<std::string> full;
  for (int i = 1; i <= 32; ++i) full.push_back("/dev/x" + std::to_string(i));
  ComMap map;
  std::string error;
  EXPECT_TRUE(BuildComMap(full, map, error));
  full.push_back("/dev/one-too-many");
  EXPECT_FALSE(BuildComMap(full, map, error));
  // The message has to name the value that didn't fit, so the user can tell which one to drop.
  EXPECT_NE(error.find("/dev/one-too-many"), std::string::npos);
}

TEST(PortAccessCheck, FreeBusyMissingAndThePermissionGroup) {
  PtyPair pty;
  ASSERT_TRUE(OpenPty(pty));
  EXPECT_TRUE(CheckComDevice(pty.slavePath).openable);

  SetComMap({{1, pty.slavePath}});
  // This open also shows that the check above let go of the device; had it kept it, the port would
  // be busy here.
  const int held = OpenComDevice("COM1");
  ASSERT_NE(held, kInvalidHandle);
  const PortAccess busy = CheckComDevice(pty.slavePath);
  EXPECT_FALSE(busy.openable);
  EXPECT_EQ(busy.error, EBUSY);
  EXPECT_EQ(DescribePortError(busy.error, pty.slavePath), "busy");
  CloseComPort(held);
  ResetComMap();

  const PortAccess missing = CheckComDevice("/nonexistent/ttyUSB0");
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(DescribePortError(missing.error, "/nonexistent/ttyUSB0"), "no such device");

  // The group that owns the device, not a guess.
  char path[] = "/tmp/brixmond-group-XXXXXX";
  // mkstemp writes the real name over the X characters, so path must be a writable array and is
  // valid for the calls below only after this one.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const group* g = getgrnam("tty");
  ASSERT_NE(g, nullptr);
  // An owner of -1 leaves the owner unchanged; only the group is set.
  if (chown(path, static_cast<uid_t>(-1), g->gr_gid) != 0) {
    unlink(path);
    ClosePty(pty);
    GTEST_SKIP() << "giving a file to group tty needs root (outside a user namespace)";
  }
  EXPECT_EQ(DeviceGroupName(path), "tty");
  // The error is handed in directly, so the wording is checked without needing an open that is
  // really denied.
  EXPECT_EQ(DescribePortError(EACCES, path), "permission denied (group tty)");
  unlink(path);
  ClosePty(pty);
}

}  // namespace
}  // namespace platform

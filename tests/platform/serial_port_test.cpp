// SPDX-License-Identifier: Apache-2.0
#include "platform/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/pty.h"

namespace platform {
namespace {

// Waits for the kernel to pass bytes across the pty (not a timing check:
// the bound only keeps a broken build from hanging).
bool WaitReadable(int fd) {
  // poll returns 1 when the single descriptor has something to report, 0 when the five seconds run
  // out and -1 on failure, so both of the last two come back as false.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

// Collects what is waiting now, up to 100 bytes a turn, and stops at the first result that is 0 or
// negative. It doesn't wait for bytes still on their way, so callers run WaitReadable first. An
// error ends the loop just as an empty port does.
std::string ReadAll(int handle) {
  std::string got;
  char buf[100];
  for (int n; (n = ReadComPort(handle, buf, sizeof buf)) > 0;) got.append(buf, n);
  return got;
}

// Each test gets a new pseudo-terminal whose slave side is mapped as COM3. The code under test
// opens the slave by that name while the test plays the device on the master.
class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenPty(pty)) << errno;
    SetComMap({{3, pty.slavePath}});
  }
  void TearDown() override {
    // A test that closes the port itself must set handle back to kInvalidHandle, or the same
    // handle is closed twice here.
    if (handle != kInvalidHandle) CloseComPort(handle);
    ClosePty(pty);
    // The map outlives the fixture, so the entry for this test's slave path must not reach later
    // tests.
    ResetComMap();
  }
  PtyPair pty;
  int handle = kInvalidHandle;
};

TEST_F(PtyPort, RoundTripThroughExplicitMap) {
  handle = OpenComPort("COM3");
  ASSERT_NE(handle, kInvalidHandle) << errno;

  termios tio{};
  ASSERT_EQ(tcgetattr(handle, &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  // The mask takes in the size, parity and stop bits, so equality with CS8 alone means eight data
  // bits, no parity and one stop bit.
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);  // "\r\n" must go out unchanged
  // With VMIN and VTIME both 0 a read returns at once, even with no bytes. ReadAll relies on this
  // to find its end instead of blocking.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);

  char buf[100];
  EXPECT_EQ(ReadComPort(handle, buf, sizeof buf), 0);  // nothing yet, no wait

  ASSERT_TRUE(WriteComPort(handle, "ES\r\n", 4));
  ASSERT_TRUE(WaitReadable(pty.master));
  char got[16] = {};
  EXPECT_EQ(read(pty.master, got, sizeof got), 4);
  EXPECT_EQ(std::string(got), "ES\r\n");

  // The reply is 23 bytes, so ReadAll gets it in one turn and sees 0 on the next. Comparing the
  // whole string also shows that the carriage return is not turned into a newline on input.
  const std::string reply = "Serial number 123456\r\n>";
  ASSERT_EQ(write(pty.master, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  ASSERT_TRUE(WaitReadable(handle));
  EXPECT_EQ(ReadAll(handle), reply);
}

// A reply still waiting from an earlier run (a killed upgrade) is dropped
// on open, not taken for the answer to the first question asked now.
TEST_F(PtyPort, StaleInputIsDroppedOnOpen) {
  const std::string stale = "DK0VL12345\r\n>";
  ASSERT_EQ(write(pty.master, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
  handle = OpenComPort("COM3");
  ASSERT_NE(handle, kInvalidHandle) << errno;
  char buf[100];
  EXPECT_EQ(ReadComPort(handle, buf, sizeof buf), 0);

  // The drop happens once, at the open: bytes that arrive later must come through complete.
  const std::string fresh = "ESSerial number 123456\r\n>";
  ASSERT_EQ(write(pty.master, fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
  ASSERT_TRUE(WaitReadable(handle));
  EXPECT_EQ(ReadAll(handle), fresh);
}

TEST_F(PtyPort, ClosedMasterIsAnErrorNotACrash) {
  handle = OpenComPort("COM3");
  ASSERT_NE(handle, kInvalidHandle) << errno;
  ClosePty(pty);
  char buf[100];
  // Cleared so that the EIO below can only come from this read. The result must be -1, since 0 is
  // the ordinary answer for a port with nothing to say yet.
  errno = 0;
  EXPECT_EQ(ReadComPort(handle, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(WriteComPort(handle, "VR\r\n", 4));
  EXPECT_TRUE(CloseComPort(handle));
  handle = kInvalidHandle;
}

// The port's settings as another program left them come back at the close.
TEST_F(PtyPort, ClosingPutsThePortsSettingsBack) {
  // Terminal settings belong to the device, not to one descriptor, so this second descriptor can
  // set them before the open and watch them during and after it. O_NOCTTY keeps the pty from
  // becoming the test's controlling terminal.
  const int other = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(other, &before), 0);
  before.c_cflag |= CRTSCTS;
  before.c_cflag &= ~CLOCAL;
  before.c_iflag |= IXON | IXOFF;
  before.c_lflag |= ICANON | ECHO;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &before), 0);
  // Read back because tcsetattr may succeed after applying only part of the request. The later
  // comparison needs what the kernel really holds.
  ASSERT_EQ(tcgetattr(other, &before), 0);

  handle = OpenComPort("COM3");
  ASSERT_NE(handle, kInvalidHandle) << errno;
  termios used{};
  ASSERT_EQ(tcgetattr(other, &used), 0);
  EXPECT_EQ(used.c_lflag & (ICANON | ECHO), 0u) << "raw while it is ours";
  EXPECT_NE(used.c_cflag & CLOCAL, 0u);
  EXPECT_TRUE(CloseComPort(handle));
  handle = kInvalidHandle;

  termios after{};
  ASSERT_EQ(tcgetattr(other, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  close(other);
}

TEST_F(PtyPort, OnlyMappedPortsExistAndEachOpensOnce) {
  // COM32 is a valid number and still fails: a port exists only if the map has it.
  for (const char* name : {"COM1", "COM4", "COM32", "LPT1", ""}) {
    errno = 0;
    EXPECT_EQ(OpenComPort(name), kInvalidHandle) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
  handle = OpenComPort("COM3");
  ASSERT_NE(handle, kInvalidHandle) << errno;
  errno = 0;
  EXPECT_EQ(OpenComPort("COM3"), kInvalidHandle);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(CloseComPort(kInvalidHandle));
}

TEST(ComNames, MappingAndPathLookup) {
  struct Case {
    const char* text;
    bool ok;
    int number;
    const char* path;
  };
  // The text is split at the first equals sign, so "/tmp/a=b" keeps its own. COM256 and COM257
  // would turn into 0 and 1 if the number were cut to a byte; they must be refused instead.
  const Case cases[] = {
      {"COM3=/dev/pts/7", true, 3, "/dev/pts/7"},
      {"com12=/tmp/a=b", true, 12, "/tmp/a=b"},
      {"COM32=/x", true, 32, "/x"},
      {"COM33=/x", false, 0, ""},
      {"COM256=/x", false, 0, ""},
      {"COM0=/x", false, 0, ""},
      {"COM03=/x", false, 0, ""},
      {"COM257=/x", false, 0, ""},
      {"COM-1=/x", false, 0, ""},
      {"COM 3=/x", false, 0, ""},
      {"COM3=", false, 0, ""},
      {"COM=/x", false, 0, ""},
      {"COM3", false, 0, ""},
      {"LPT1=/x", false, 0, ""},
      {"\\\\.\\COM3=/x", false, 0, ""},
  };
  for (const Case& c : cases) {
    // Marker values: a refused text must leave both outputs as they were.
    int number = -7;
    std::string path = "unchanged";
    EXPECT_EQ(ParseComMapping(c.text, number, path), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(number, c.number) << c.text;
      EXPECT_EQ(path, c.path) << c.text;
    } else {
      EXPECT_EQ(number, -7) << c.text;
      EXPECT_EQ(path, "unchanged") << c.text;
    }
  }

  SetComMap({{3, "/dev/pts/9"}, {17, "/dev/pts/10"}});
  EXPECT_EQ(ComDevicePath("COM3"), "/dev/pts/9");
  EXPECT_EQ(ComDevicePath("com17"), "/dev/pts/10");
  // Lookup accepts the Windows device prefix, which ParseComMapping refuses in the table above.
  EXPECT_EQ(ComDevicePath("\\\\.\\COM17"), "/dev/pts/10");
  EXPECT_EQ(ComDevicePath("COM1"), "");
  EXPECT_EQ(ComDevicePath("COM"), "");
  ResetComMap();
  EXPECT_EQ(CurrentComMap(), DefaultComMap());
}

// Lists the machine's devices; never opens one.
TEST(ComNames, DefaultMapOrder) {
  const ComMap map = DefaultComMap();
  const std::string families[] = {"/dev/ttyUSB", "/dev/ttyACM", "/dev/ttyS"};
  int expected_number = 1;
  int last_family = 0;
  long last_index = -1;
  for (const auto& [number, path] : map) {
    EXPECT_EQ(number, expected_number++);
    int family = -1;
    for (int f = 0; f < 3; ++f)
      if (path.rfind(families[f], 0) == 0) family = f;
    // Checked first because family is used as an index just below.
    ASSERT_GE(family, 0) << path;
    ASSERT_GE(family, last_family) << path;
    // Compared as a number, so ttyUSB10 comes after ttyUSB2, which a comparison of strings would
    // reverse. Gaps are allowed: ttyUSB0, ttyUSB2 and ttyS0 would be ports 1, 2 and 3.
    const long index = std::stol(path.substr(families[family].size()));
    if (family != last_family) last_index = -1;
    EXPECT_GT(index, last_index) << path;
    last_family = family;
    last_index = index;
  }
}

}  // namespace
}  // namespace platform

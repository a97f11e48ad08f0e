// SPDX-License-Identifier: Apache-2.0
// The Windows COM port backend against real pseudo-terminals mapped into
// Wine (tests/windows/serial_test.sh starts the peers): COM5 echoes what it
// reads, COM6 echoes four bytes and hangs up.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/serial_port.h"

namespace platform {
namespace {

// Bounds the wait for the peer's answer (not a timing check: the bound only
// keeps a broken build from hanging).
constexpr int kPolls = 500;
constexpr DWORD kPollMs = 10;

bool PeerMapped(const char* com) {
  char target[512];
  return QueryDosDeviceA(com, target, sizeof target) != 0 && IsCharacterDevice(com);
}

std::string ReadUntil(int handle, size_t count, int* error = nullptr) {
  std::string got;
  char buf[100];
  for (int i = 0; i < kPolls && got.size() < count; ++i) {
    const int n = ReadComPort(handle, buf, sizeof buf);
    if (n < 0) {
      if (error) *error = errno;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
    if (n == 0) Sleep(kPollMs);
  }
  return got;
}

DCB StateOf(int handle) {
  ComSettings settings{};
  DCB dcb{};
  if (GetComState(handle, settings)) std::memcpy(&dcb, settings.raw, sizeof dcb);
  return dcb;
}

class ComPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetComMap();
    if (!PeerMapped("COM5") || !PeerMapped("COM6"))
      GTEST_SKIP() << "COM5 and COM6 have no peer: run through tests/windows/serial_test.sh";
  }
  void TearDown() override {
    if (handle != kInvalidHandle) CloseComPort(handle);
    ResetComMap();
  }
  int handle = kInvalidHandle;
};

TEST_F(ComPort, OpensAt115200EightNoneOneAndReadsWithoutWaiting) {
  handle = OpenComPort("COM5");
  ASSERT_NE(handle, kInvalidHandle) << errno;
  const DCB dcb = StateOf(handle);
  EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(CBR_115200));
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);

  char buf[100];
  EXPECT_EQ(ReadComPort(handle, buf, sizeof buf), 0);  // nothing yet, no wait
  ASSERT_TRUE(WriteComPort(handle, "ES\r\n", 4)) << errno;
  EXPECT_EQ(ReadUntil(handle, 4), "ES\r\n");
  const std::string longer(150, 'x');
  ASSERT_TRUE(WriteComPort(handle, longer.data(), static_cast<int>(longer.size())));
  EXPECT_EQ(ReadUntil(handle, longer.size()), longer);  // across several reads
}

// A peer that goes away (a pulled adapter) is an I/O error, as on Linux,
// which the controller takes for a vanished port.
TEST_F(ComPort, PeerThatHangsUpReadsAsAnIoError) {
  handle = OpenComPort("COM6");
  ASSERT_NE(handle, kInvalidHandle) << errno;
  ASSERT_TRUE(WriteComPort(handle, "ping", 4));
  int error = 0;
  EXPECT_EQ(ReadUntil(handle, 4, &error), "ping");
  std::string rest = ReadUntil(handle, 1000, &error);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(error, EIO);
  EXPECT_TRUE(CloseComPort(handle));
  handle = kInvalidHandle;
}

TEST_F(ComPort, ClosingPutsThePortsSettingsBack) {
  HANDLE other = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  DCB before{};
  before.DCBlength = sizeof before;
  ASSERT_TRUE(GetCommState(other, &before));
  before.BaudRate = CBR_9600;
  before.Parity = EVENPARITY;
  ASSERT_TRUE(SetCommState(other, &before));
  ASSERT_TRUE(GetCommState(other, &before));  // what the port holds (a pty keeps no parity)
  CloseHandle(other);

  handle = OpenComPort("COM5");
  ASSERT_NE(handle, kInvalidHandle) << errno;
  EXPECT_EQ(StateOf(handle).BaudRate, static_cast<DWORD>(CBR_115200));
  ASSERT_TRUE(CloseComPort(handle));
  handle = kInvalidHandle;

  other = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                      nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  DCB after{};
  after.DCBlength = sizeof after;
  ASSERT_TRUE(GetCommState(other, &after));
  EXPECT_EQ(after.BaudRate, static_cast<DWORD>(CBR_9600));
  EXPECT_EQ(after.Parity, before.Parity);
  EXPECT_EQ(after.fOutxCtsFlow, before.fOutxCtsFlow);
  CloseHandle(other);
}

TEST_F(ComPort, ASecondOpenOfTheSamePortIsRefusedAsBusy) {
  handle = OpenComPort("COM5");
  ASSERT_NE(handle, kInvalidHandle) << errno;
  errno = 0;
  const int second = OpenComPort("COM5");
  if (second != kInvalidHandle) {
    CloseComPort(second);
    GTEST_SKIP() << "Wine does not hold a COM port exclusively (Windows refuses a second open "
                    "with ERROR_ACCESS_DENIED, which the backend reports as busy)";
  }
  EXPECT_EQ(errno, EBUSY);
}

// Windows numbers its ports itself; the map keeps those numbers.
TEST_F(ComPort, ThePortsAreListedByTheirWindowsNumbers) {
  const ComMap& map = RescanComMap();
  for (int n : {5, 6}) {
    auto it = map.find(n);
    ASSERT_NE(it, map.end()) << "COM" << n;
    EXPECT_EQ(it->second, "\\\\.\\COM" + std::to_string(n));
  }
  EXPECT_EQ(ComDevicePath("com5"), "\\\\.\\COM5");
  EXPECT_FALSE(ComDeviceGone("\\\\.\\COM5"));
  EXPECT_TRUE(ComDeviceGone("\\\\.\\COM9"));
}

TEST(ComPortErrors, MissingPortsFilesAndStaleHandles) {
  ResetComMap();
  for (const char* name : {"COM9", "LPT1", "", "COM33"}) {
    errno = 0;
    EXPECT_EQ(OpenComPort(name), kInvalidHandle) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
  // A file named as a port is never opened for writing.
  char windows[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryA(windows, sizeof windows), 0u);
  const std::string file = std::string(windows) + "\\win.ini";
  SetComMap({{3, file}});
  errno = 0;
  EXPECT_EQ(OpenComPort("COM3"), kInvalidHandle);
  EXPECT_EQ(errno, kNotCharacterDevice);
  const PortAccess access = CheckComDevice(file);
  EXPECT_FALSE(access.openable);
  EXPECT_EQ(DescribePortError(access.error, file), "not a character device");
  ResetComMap();

  char buf[10];
  for (int stale : {kInvalidHandle, 12345}) {
    errno = 0;
    EXPECT_EQ(ReadComPort(stale, buf, sizeof buf), -1) << stale;
    EXPECT_EQ(errno, EBADF) << stale;
    EXPECT_FALSE(WriteComPort(stale, "x", 1)) << stale;
    EXPECT_FALSE(CloseComPort(stale)) << stale;
  }
}

}  // namespace
}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
// COM ports on Windows: "\\.\COMn" through CreateFile, a DCB for 115200 8N1
// and read time-outs that make every read return at once. Handles are small
// numbers standing for the Windows handles, so that callers keep the int
// handle (-1 invalid) they have on every platform; errors are reported in
// errno, with the values the POSIX backend gives for the same situations.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/serial_port.h"

namespace platform {

namespace {

// A write that finds the line stalled (flow control, a dead adapter) gives
// up after this long, as on Linux, instead of holding the event loop.
constexpr DWORD kWriteStallMs = 500;

// What ComSettings holds here.
struct WinSettings {
  DCB state;
};
static_assert(sizeof(WinSettings) <= sizeof(ComSettings));

WinSettings& Win(ComSettings& settings) { return *reinterpret_cast<WinSettings*>(settings.raw); }

struct OpenPort {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool haveFound = false;  // the settings the port had, put back at close
  DCB foundState{};
  COMMTIMEOUTS foundTimeouts{};
};

std::mutex portsMutex;
std::map<int, OpenPort>& Ports() {
  static std::map<int, OpenPort> ports;
  return ports;
}
int nextHandle = 1;  // never reused while the program runs

// What the POSIX backend would say for the same failure.
int ErrnoFromWindows(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:  // a COM port held by another program
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:  // the device went away, a driver failure: an I/O error
      return EIO;
  }
}

void SetErrnoFromLastError() { errno = ErrnoFromWindows(GetLastError()); }

// "COM7" (any case), optionally with the device prefix "\\.\".
bool ComNumberOf(const std::string& name, int& number) {
  std::string s = name;
  if (s.rfind("\\\\.\\", 0) == 0) s = s.substr(4);
  if (s.size() < 4 || s.size() > 5) return false;
  for (int i = 0; i < 3; ++i)
    s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  if (s.compare(0, 3, "COM") != 0 || s[3] == '0') return false;
  for (size_t i = 3; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  const int n = std::atoi(s.c_str() + 3);
  if (n < 1 || n > kMaxComNumber) return false;
  number = n;
  return true;
}

std::string DevicePathOf(int number) { return "\\\\.\\COM" + std::to_string(number); }

// A port named without its device prefix ("COM12") gets it: from COM10 on
// CreateFile finds the port only through it.
std::string WindowsDevicePath(const std::string& path) {
  int n = 0;
  if (path.rfind("\\\\", 0) != 0 && ComNumberOf(path, n)) return DevicePathOf(n);
  return path;
}

bool Lookup(int handle, OpenPort*& port) {
  auto& ports = Ports();
  auto it = ports.find(handle);
  if (it == ports.end()) {
    errno = EBADF;
    return false;
  }
  port = &it->second;
  return true;
}

HANDLE WindowsHandle(int handle) {
  std::lock_guard<std::mutex> lock(portsMutex);
  OpenPort* port = nullptr;
  return Lookup(handle, port) ? port->handle : INVALID_HANDLE_VALUE;
}

}  // namespace

// The ports Windows knows now, COM1 to COM32, by their DOS device names.
// Lists only; never opens a port.
std::vector<SerialDevice> ListSerialDevices(const std::string& /*dev_dir*/,
                                            const std::string& /*sys_tty_dir*/) {
  std::vector<SerialDevice> out;
  char target[1024];
  for (int n = 1; n <= kMaxComNumber; ++n) {
    const std::string name = "COM" + std::to_string(n);
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0)
      out.push_back({DevicePathOf(n), ""});
  }
  return out;
}

bool ComDeviceGone(const std::string& path) {
  int n = 0;
  if (!ComNumberOf(WindowsDevicePath(path), n)) return false;
  char target[1024];
  return QueryDosDeviceA(("COM" + std::to_string(n)).c_str(), target, sizeof target) == 0;
}

// WSAPoll watches sockets only: COM ports are polled from their timer.
bool CanWatchComPort(int /*handle*/) { return false; }

int OpenComDevice(const std::string& com_name) {
  const std::string path = ComDevicePath(com_name);
  if (path.empty()) {
    errno = ENOENT;
    return kInvalidHandle;
  }
  // A file or folder named as a port is never opened for writing.
  const std::string device = WindowsDevicePath(path);
  if (device.rfind("\\\\.\\", 0) != 0 &&
      GetFileAttributesA(device.c_str()) != INVALID_FILE_ATTRIBUTES) {
    errno = kNotCharacterDevice;
    return kInvalidHandle;
  }
  // No sharing: a port has one user at a time, a second open is refused.
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return kInvalidHandle;
  }
  // Nor a device that is not a character device (swapped since the check).
  if (GetFileType(h) != FILE_TYPE_CHAR) {
    CloseHandle(h);
    errno = kNotCharacterDevice;
    return kInvalidHandle;
  }
  std::lock_guard<std::mutex> lock(portsMutex);
  const int handle = nextHandle++;
  Ports()[handle].handle = h;
  return handle;
}

bool GetComState(int handle, ComSettings& settings) {
  settings = ComSettings{};
  DCB& dcb = Win(settings).state;
  dcb.DCBlength = sizeof dcb;
  const HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (!GetCommState(h, &dcb)) {
    SetErrnoFromLastError();
    // The rest of the block stays zero when the settings cannot be read.
    dcb = DCB{};
    dcb.DCBlength = sizeof dcb;
    return false;
  }
  return true;
}

bool SetComState(int handle, ComSettings& settings) {
  const HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return false;
  DCB& dcb = Win(settings).state;
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  // As on Linux: raw bytes, no flow control that could stall the line.
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(h, &dcb)) {
    SetErrnoFromLastError();
    return false;
  }
  return true;
}

bool SetComTimeouts(int handle, ComSettings& /*settings*/) {
  const HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return false;
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;  // with both totals 0: return at once
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = kWriteStallMs;
  if (!SetCommTimeouts(h, &timeouts)) {
    SetErrnoFromLastError();
    return false;
  }
  return true;
}

int OpenComPort(const std::string& com_name) {
  const int handle = OpenComDevice(com_name);
  if (handle == kInvalidHandle) return kInvalidHandle;
  const HANDLE h = WindowsHandle(handle);
  ComSettings settings{};
  // The port is the user's: what other programs set on it comes back at close.
  COMMTIMEOUTS foundTimeouts{};
  bool read = GetComState(handle, settings);
  if (read && !GetCommTimeouts(h, &foundTimeouts)) {
    SetErrnoFromLastError();
    read = false;
  }
  if (!read) {
    const int err = errno;
    CloseComPort(handle);
    errno = err;
    return kInvalidHandle;
  }
  DCB found = Win(settings).state;
  if (!SetComState(handle, settings) || !SetComTimeouts(handle, settings)) {
    const int err = errno;
    SetCommState(h, &found);
    SetCommTimeouts(h, &foundTimeouts);
    CloseComPort(handle);
    errno = err;
    return kInvalidHandle;
  }
  {
    std::lock_guard<std::mutex> lock(portsMutex);
    OpenPort* port = nullptr;
    if (Lookup(handle, port)) {
      port->haveFound = true;
      port->foundState = found;
      port->foundTimeouts = foundTimeouts;
    }
  }
  // A reply left from an earlier run (a killed upgrade) would be taken for
  // the answer to the first question asked now.
  PurgeComm(h, PURGE_RXCLEAR);
  return handle;
}

int ReadComPort(int handle, char* buf, int max) {
  if (handle < 0 || max < 0 || (!buf && max > 0)) {
    errno = handle < 0 ? EBADF : EINVAL;
    return -1;
  }
  const HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (max == 0) return 0;
  // A port whose adapter was pulled fails here, where a read would only
  // report nothing.
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(h, &errors, &status)) {
    SetErrnoFromLastError();
    if (errno == EBADF || errno == EINVAL || errno == EBUSY) errno = EIO;
    return -1;
  }
  DWORD got = 0;
  if (!ReadFile(h, buf, static_cast<DWORD>(max), &got, nullptr)) {
    const DWORD error = GetLastError();
    errno = error == ERROR_INVALID_HANDLE ? EBADF : EIO;
    return -1;
  }
  return static_cast<int>(got);
}

bool WriteComPort(int handle, const char* data, int len) {
  if (handle < 0 || len < 0 || (!data && len > 0)) {
    errno = handle < 0 ? EBADF : EINVAL;
    return false;
  }
  const HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return false;
  int done = 0;
  while (done < len) {
    DWORD written = 0;
    if (!WriteFile(h, data + done, static_cast<DWORD>(len - done), &written, nullptr)) {
      const DWORD error = GetLastError();
      errno = error == ERROR_INVALID_HANDLE ? EBADF : EIO;
      return false;
    }
    if (written == 0) {  // the write time-out ran out with nothing taken
      errno = EAGAIN;
      return false;
    }
    done += static_cast<int>(written);
  }
  return true;
}

bool CloseComPort(int handle) {
  OpenPort port;
  {
    std::lock_guard<std::mutex> lock(portsMutex);
    auto& ports = Ports();
    auto it = ports.find(handle);
    if (it == ports.end()) {
      errno = EBADF;
      return false;
    }
    port = it->second;
    ports.erase(it);
  }
  if (port.haveFound) {
    // A port that is gone cannot take them back; closing still goes on.
    SetCommState(port.handle, &port.foundState);
    SetCommTimeouts(port.handle, &port.foundTimeouts);
  }
  if (!CloseHandle(port.handle)) {
    SetErrnoFromLastError();
    return false;
  }
  return true;
}

bool IsCharacterDevice(const std::string& path) {
  const std::string device = WindowsDevicePath(path);
  int n = 0;
  if (ComNumberOf(device, n)) {
    char target[1024];
    if (QueryDosDeviceA(("COM" + std::to_string(n)).c_str(), target, sizeof target) != 0)
      return true;
    errno = ENOENT;
    return false;
  }
  // Anything else that exists is a file or a folder, never a port.
  if (GetFileAttributesA(device.c_str()) != INVALID_FILE_ATTRIBUTES) {
    errno = kNotCharacterDevice;
    return false;
  }
  errno = ENOENT;
  return false;
}

PortAccess CheckComDevice(const std::string& path) {
  PortAccess access;
  if (!IsCharacterDevice(path)) {
    access.error = errno;
    return access;
  }
  HANDLE h = CreateFileA(WindowsDevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    access.error = ErrnoFromWindows(GetLastError());
  } else {
    CloseHandle(h);
  }
  access.openable = access.error == 0;
  return access;
}

// Windows gives COM ports no owning group.
std::string DeviceGroupName(const std::string& /*path*/) { return ""; }

std::string DescribePortError(int error, const std::string& /*path*/) {
  if (error == EACCES || error == EPERM) return "permission denied";
  if (error == EBUSY) return "busy";
  if (error == ENOENT) return "no such device";
  if (error == kNotCharacterDevice) return "not a character device";
  return std::strerror(error);
}

}  // namespace platform

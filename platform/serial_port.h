// SPDX-License-Identifier: Apache-2.0
// Serial ports by COM name ("COM1".."COM32") through a map from COM numbers
// to device paths. The default map lists the machine's serial devices and is
// rebuilt at every scan; a device keeps its number while it stays plugged
// in. An explicit map replaces it whole, so only mapped ports exist.
// The map (com_map.cpp) is the same everywhere; the devices are the
// system's (serial_port.cpp, serial_port_win.cpp).
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {

constexpr int kInvalidHandle = -1;
constexpr int kMaxComNumber = 32;

using ComMap = std::map<int, std::string>;  // COM number -> device path

// A port's settings as the system holds them (termios; DCB and
// COMMTIMEOUTS on Windows), opaque above this layer.
struct ComSettings {
  alignas(8) unsigned char raw[256];
};

// A serial device as the system names it: its node and, for USB adapters,
// its stable name in /dev/serial/by-id ("" when it has none).
struct SerialDevice {
  std::string path;
  std::string byId;
};

// The machine's serial devices under dev_dir: ttyUSB*, ttyACM*, then the
// ttyS* that have a UART behind them (per sys_tty_dir), each family sorted
// by number. Lists only; never opens a device.
std::vector<SerialDevice> ListSerialDevices(const std::string& dev_dir = "/dev",
                                            const std::string& sys_tty_dir = "/sys/class/tty");
// Replaces the device listing the default map is built from (tests); an
// empty function restores ListSerialDevices().
void SetSerialDeviceLister(std::function<std::vector<SerialDevice>()> lister);

// A fresh numbering of the devices, COM1 upwards, at most kMaxComNumber.
ComMap DefaultComMap();
void SetComMap(const ComMap& map);  // explicit map
void ResetComMap();                 // back to the default, numbering forgotten
// No port at all, and the scan does not try any (--no-serial). Undone by
// SetComMap or ResetComMap.
void DisableSerialPorts();
bool SerialPortsDisabled();
// Lists the devices again for the default map: devices still present keep
// their numbers (matched by by-id name, else by path), gone ones free
// theirs, new ones take the lowest free numbers. No-op for an explicit map.
const ComMap& RescanComMap();
const ComMap& CurrentComMap();
// By-id name of the device behind a COM number of the current map, or "".
std::string ComByIdName(int number);

// Parses "COM3=/dev/pts/7" (COM1 to COM32); returns false for anything else.
bool ParseComMapping(const std::string& text, int& number, std::string& path);
// One --serial-port value: "COMn=PATH", or a bare device path (number 0:
// it takes the next free number).
bool ParseSerialPortValue(const std::string& text, int& number, std::string& path);
// The map of all --serial-port values: explicit numbers first, then bare
// paths on the lowest numbers left, in the order given. False with a
// message for a malformed value, a number given twice or no number left.
bool BuildComMap(const std::vector<std::string>& values, ComMap& map, std::string& error);
// Device path of a COM name, or "" when the name is not mapped.
std::string ComDevicePath(const std::string& com_name);

// Opens a COM port's device, read-write, non-blocking, held exclusively.
// Settings untouched. Returns the handle or kInvalidHandle with errno set
// (ENOENT for an unmapped name, EBUSY when another holds it).
int OpenComDevice(const std::string& com_name);
// The three settings steps of a probe, each false with errno set.
bool GetComState(int handle, ComSettings& settings);
// 115200 baud, 8N1, raw; the rest as read.
bool SetComState(int handle, ComSettings& settings);
// Reads return at once with what has arrived.
bool SetComTimeouts(int handle, ComSettings& settings);
// OpenComDevice and all three settings steps; on any failure the port is
// closed again.
int OpenComPort(const std::string& com_name);
// Reads what has arrived, at most max bytes; 0 when nothing has. Returns
// -1 with errno set on failure.
int ReadComPort(int handle, char* buf, int max);
// Writes all bytes; false with errno set on failure.
bool WriteComPort(int handle, const char* data, int len);
// false with errno set on failure.
bool CloseComPort(int handle);
// Whether the loop can watch the handle for arrivals; when not, the owner
// polls it from a timer.
bool CanWatchComPort(int handle);
// True when the device behind a mapped path is gone (unplugged).
bool ComDeviceGone(const std::string& path);

// Whether a device can be opened as a port right now: opened and closed
// again, nothing written. error is 0 when it can; group names the device's
// owning group (for a permission error).
// The error a path that is not a character device gives (a regular file,
// FIFO, socket or folder); DescribePortError calls it "not a character
// device".
#ifdef EMEDIUMTYPE
constexpr int kNotCharacterDevice = EMEDIUMTYPE;
#else
constexpr int kNotCharacterDevice = 1124;  // a number no system error has
#endif
// True for a character device; otherwise false with errno set (ENOENT,
// kNotCharacterDevice, ...).
bool IsCharacterDevice(const std::string& path);

struct PortAccess {
  bool openable = false;
  int error = 0;
  std::string group;
};
PortAccess CheckComDevice(const std::string& path);
// Name of the group owning a file, or its number as text; "" if unknown.
std::string DeviceGroupName(const std::string& path);
// "permission denied (group dialout)", "busy", or the system's text.
std::string DescribePortError(int error, const std::string& path);

}  // namespace platform

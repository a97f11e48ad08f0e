// Serial ports by COM name ("COM1".."COM32") through a map from COM names
// to device paths. The default map lists the machine's serial devices; an
// explicit map replaces it whole, so only mapped ports exist.
#pragma once

#include <map>
#include <string>

namespace platform {

constexpr int kInvalidHandle = -1;

using ComMap = std::map<int, std::string>;  // COM number -> device path

// Default: /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS* in that order, each
// family sorted by number, numbered COM1, COM2, ...
ComMap DefaultComMap();
void SetComMap(const ComMap& map);  // explicit map
void ResetComMap();                 // back to the default
const ComMap& CurrentComMap();
// Parses "COM3=/dev/pts/7"; returns false for anything else.
bool ParseComMapping(const std::string& text, int& number, std::string& path);
// Device path of a COM name, or "" when the name is not mapped.
std::string ComDevicePath(const std::string& com_name);

// Opens a COM port at 115200 baud, 8N1, raw, non-blocking. Returns the
// handle or kInvalidHandle with errno set (ENOENT for an unmapped name).
int OpenComPort(const std::string& com_name);
// Reads what has arrived, at most max bytes; 0 when nothing has. Returns
// -1 with errno set on failure.
int ReadComPort(int handle, char* buf, int max);
// Writes all bytes; false with errno set on failure.
bool WriteComPort(int handle, const char* data, int len);
// false with errno set on failure.
bool CloseComPort(int handle);

}  // namespace platform

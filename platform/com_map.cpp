// SPDX-License-Identifier: Apache-2.0
// The map from COM numbers to devices, the same on every system.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "platform/serial_port.h"

namespace platform {

namespace {

// A numbered device of the default map.
struct Assigned {
  int number = 0;
  std::string path;
  std::string byId;
};

ComMap explicit_map;
bool has_explicit = false;
bool disabled = false;
std::vector<Assigned> assigned;  // default map, by number
ComMap default_map;
bool has_default = false;
std::function<std::vector<SerialDevice>()> device_lister;

// Digits only, 1..kMaxComNumber, no sign, no spaces, no leading zero.
bool ParseComNumber(const std::string& digits, int& number) {
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return false;
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  int n = std::atoi(digits.c_str());
  if (n < 1 || n > kMaxComNumber) return false;
  number = n;
  return true;
}

// "COM7" (any case), optionally with the device prefix "\\.\".
bool ParseComName(const std::string& name, int& number) {
  std::string s = name;
  if (s.rfind("\\\\.\\", 0) == 0) s = s.substr(4);
  if (s.size() < 4) return false;
  for (int i = 0; i < 3; ++i)
    s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  if (s.compare(0, 3, "COM") != 0) return false;
  return ParseComNumber(s.substr(3), number);
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// The number of a port the system numbers itself ("\\.\COM5" on
// Windows: the user knows it by that number), else 0.
int OwnNumber(const SerialDevice& device) {
  int n = 0;
  return device.path.rfind("\\\\.\\", 0) == 0 && ParseComName(device.path, n) ? n : 0;
}

std::vector<SerialDevice> ListDevices() {
  return device_lister ? device_lister() : ListSerialDevices();
}

void Renumber() {
  const std::vector<SerialDevice> devices = ListDevices();
  std::vector<Assigned> next;
  std::vector<bool> placed(devices.size(), false);
  std::set<int> used;
  // Devices still present keep their numbers.
  for (size_t i = 0; i < devices.size(); ++i) {
    const SerialDevice& d = devices[i];
    for (const Assigned& old : assigned) {
      const bool same =
          !d.byId.empty() || !old.byId.empty() ? d.byId == old.byId : d.path == old.path;
      if (!same || used.count(old.number)) continue;
      next.push_back({old.number, d.path, d.byId});
      used.insert(old.number);
      placed[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    const int own = OwnNumber(devices[i]);
    if (placed[i] || own == 0 || used.count(own)) continue;
    next.push_back({own, devices[i].path, devices[i].byId});
    used.insert(own);
    placed[i] = true;
  }
  int candidate = 1;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (placed[i]) continue;
    while (used.count(candidate)) ++candidate;
    if (candidate > kMaxComNumber) break;
    next.push_back({candidate, devices[i].path, devices[i].byId});
    used.insert(candidate);
  }
  std::sort(next.begin(), next.end(),
            [](const Assigned& a, const Assigned& b) { return a.number < b.number; });
  assigned = std::move(next);
  default_map.clear();
  for (const Assigned& a : assigned) default_map[a.number] = a.path;
  has_default = true;
}

}  // namespace

void SetSerialDeviceLister(std::function<std::vector<SerialDevice>()> lister) {
  device_lister = std::move(lister);
}

ComMap DefaultComMap() {
  ComMap map;
  std::vector<std::string> rest;
  for (const SerialDevice& device : ListDevices()) {
    const int own = OwnNumber(device);
    if (own && map.emplace(own, device.path).second) continue;
    rest.push_back(device.path);
  }
  int number = 1;
  for (const std::string& path : rest) {
    while (map.count(number)) ++number;
    if (number > kMaxComNumber) break;
    map[number] = path;
  }
  return map;
}

void SetComMap(const ComMap& map) {
  explicit_map = map;
  has_explicit = true;
  disabled = false;
}

void ResetComMap() {
  explicit_map.clear();
  has_explicit = false;
  disabled = false;
  assigned.clear();
  default_map.clear();
  has_default = false;  // listed again on next use: devices come and go
}

void DisableSerialPorts() {
  SetComMap({});
  disabled = true;
}

bool SerialPortsDisabled() { return disabled; }

const ComMap& RescanComMap() {
  if (!has_explicit) Renumber();
  return CurrentComMap();
}

const ComMap& CurrentComMap() {
  if (has_explicit) return explicit_map;
  if (!has_default) Renumber();
  return default_map;
}

std::string ComByIdName(int number) {
  if (has_explicit) return "";
  CurrentComMap();
  for (const Assigned& a : assigned)
    if (a.number == number) return a.byId;
  return "";
}

bool ParseComMapping(const std::string& text, int& number, std::string& path) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return false;
  int n = 0;
  if (!ParseComName(text.substr(0, eq), n) || text.compare(0, 4, "\\\\.\\") == 0) return false;
  std::string p = text.substr(eq + 1);
  if (p.empty()) return false;
  number = n;
  path = std::move(p);
  return true;
}

bool ParseSerialPortValue(const std::string& text, int& number, std::string& path) {
  if (ParseComMapping(text, number, path)) return true;
  // A bare device path; COM names without a device are not one.
  if (text.size() < 2 || text[0] != '/') return false;
  number = 0;
  path = text;
  return true;
}

bool BuildComMap(const std::vector<std::string>& values, ComMap& map, std::string& error) {
  ComMap built;
  std::vector<std::string> bare;
  for (const std::string& value : values) {
    int number = 0;
    std::string path;
    if (!ParseSerialPortValue(value, number, path)) {
      // A well-formed COM number past the last port is named as such.
      const size_t eq = value.find('=');
      const std::string digits =
          value.rfind("COM", 0) == 0 && eq != std::string::npos ? value.substr(3, eq - 3) : "";
      if (AllDigits(digits) && digits[0] != '0' && std::atol(digits.c_str()) > kMaxComNumber)
        error = "--serial-port: COM" + digits + " is out of range: the ports are COM1 to COM" +
                std::to_string(kMaxComNumber);
      else
        error = "--serial-port takes COMn=PATH (n from 1 to " + std::to_string(kMaxComNumber) +
                ") or a device path, not " + value;
      return false;
    }
    if (number == 0) {
      bare.push_back(path);
    } else if (!built.emplace(number, path).second) {
      error = "--serial-port: COM" + std::to_string(number) + " is given twice";
      return false;
    }
  }
  int candidate = 1;
  for (const std::string& path : bare) {
    bool mapped = false;
    for (const auto& [n, p] : built) mapped = mapped || p == path;
    if (mapped) continue;
    while (built.count(candidate)) ++candidate;
    if (candidate > kMaxComNumber) {
      error = "--serial-port: no COM number left for " + path;
      return false;
    }
    built[candidate] = path;
  }
  map = std::move(built);
  return true;
}

std::string ComDevicePath(const std::string& com_name) {
  int n = 0;
  if (!ParseComName(com_name, n)) return "";
  const ComMap& map = CurrentComMap();
  auto it = map.find(n);
  return it == map.end() ? "" : it->second;
}

}  // namespace platform

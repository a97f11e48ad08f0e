// SPDX-License-Identifier: Apache-2.0
#include "platform/serial_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/open_files.h"

namespace platform {

namespace {

// How long a write may wait for room in the output queue before it gives up.
constexpr int kWriteStallMs = 500;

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

// Devices of one family ("/dev/ttyUSB"), by their number.
std::vector<std::string> Family(const std::string& prefix) {
  std::vector<std::pair<long, std::string>> found;
  glob_t g{};
  if (glob((prefix + "[0-9]*").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string path = g.gl_pathv[i];
      std::string suffix = path.substr(prefix.size());
      if (!AllDigits(suffix)) continue;
      found.emplace_back(std::atol(suffix.c_str()), path);
    }
  }
  globfree(&g);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// A legacy port node exists for every UART the driver could have; only
// those whose type is known have hardware behind them.
bool HasUart(const std::string& sys_tty_dir, const std::string& name) {
  std::ifstream in(sys_tty_dir + "/" + name + "/type");
  int type = -1;
  if (!(in >> type)) return true;  // no sysfs to ask: keep it
  return type != 0;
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

std::vector<SerialDevice> ListSerialDevices(const std::string& dev_dir,
                                            const std::string& sys_tty_dir) {
  // by-id links name the node they point to.
  std::map<std::string, std::string> by_id;
  const std::string by_id_dir = dev_dir + "/serial/by-id";
  if (DIR* dir = opendir(by_id_dir.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string target = RealPath(by_id_dir + "/" + name);
      auto [it, fresh] = by_id.emplace(target, name);
      if (!fresh && name < it->second) it->second = name;  // stable choice
    }
    closedir(dir);
  }
  std::vector<SerialDevice> out;
  for (const char* family : {"ttyUSB", "ttyACM", "ttyS"}) {
    for (auto& path : Family(dev_dir + "/" + family)) {
      const std::string name = path.substr(dev_dir.size() + 1);
      if (std::string(family) == "ttyS" && !HasUart(sys_tty_dir, name)) continue;
      auto it = by_id.find(RealPath(path));
      out.push_back({path, it == by_id.end() ? "" : it->second});
    }
  }
  return out;
}

void SetSerialDeviceLister(std::function<std::vector<SerialDevice>()> lister) {
  device_lister = std::move(lister);
}

ComMap DefaultComMap() {
  ComMap map;
  int number = 1;
  for (auto& device : ListDevices()) {
    if (number > kMaxComNumber) break;
    map[number++] = std::move(device.path);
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

int OpenComDevice(const std::string& com_name) {
  const std::string path = ComDevicePath(com_name);
  if (path.empty()) {
    errno = ENOENT;
    return kInvalidHandle;
  }
  // A regular file, FIFO, socket or folder named as a port must never be
  // opened for writing: the probe would write into it.
  if (!IsCharacterDevice(path)) return kInvalidHandle;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    NoteOpenError(errno);
    return kInvalidHandle;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode)) {  // swapped since the check
    close(fd);
    errno = kNotCharacterDevice;
    return kInvalidHandle;
  }
  // A port has one user at a time; a second open fails as busy.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    errno = EBUSY;
    return kInvalidHandle;
  }
  return fd;
}

bool GetComState(int handle, termios& settings) {
  settings = termios{};
  return tcgetattr(handle, &settings) == 0;
}

bool SetComState(int handle, termios& settings) {
  cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (cfsetispeed(&settings, B115200) != 0 || cfsetospeed(&settings, B115200) != 0) return false;
  return tcsetattr(handle, TCSANOW, &settings) == 0;
}

bool SetComTimeouts(int handle, termios& settings) {
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  return tcsetattr(handle, TCSANOW, &settings) == 0;
}

namespace {

// Each open port's settings as found, put back when it is closed: the
// port is the user's, and other programs on it expect their own settings.
std::mutex savedMutex;
std::map<int, termios>& SavedSettings() {
  static std::map<int, termios> saved;
  return saved;
}

}  // namespace

int OpenComPort(const std::string& com_name) {
  int fd = OpenComDevice(com_name);
  if (fd < 0) return kInvalidHandle;
  termios settings{};
  if (!GetComState(fd, settings)) {
    int err = errno;
    close(fd);
    errno = err;
    return kInvalidHandle;
  }
  const termios found = settings;
  if (!SetComState(fd, settings) || !SetComTimeouts(fd, settings)) {
    int err = errno;
    tcsetattr(fd, TCSANOW, &found);
    close(fd);
    errno = err;
    return kInvalidHandle;
  }
  {
    std::lock_guard<std::mutex> lock(savedMutex);
    SavedSettings()[fd] = found;
  }
  // A reply left from an earlier run (a killed upgrade) would be taken for
  // the answer to the first question asked now.
  tcflush(fd, TCIFLUSH);
  return fd;
}

int ReadComPort(int handle, char* buf, int max) {
  if (handle < 0 || max < 0 || (!buf && max > 0)) {
    errno = handle < 0 ? EBADF : EINVAL;
    return -1;
  }
  if (max == 0) return 0;
  for (;;) {
    ssize_t n = read(handle, buf, static_cast<size_t>(max));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // With VMIN=0 an empty read is also what a hung-up line gives (the
      // device went away, the pty master closed): tell the two apart.
      pollfd p{handle, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        errno = (p.revents & POLLNVAL) ? EBADF : EIO;
        return -1;
      }
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool WriteComPort(int handle, const char* data, int len) {
  if (handle < 0 || len < 0 || (!data && len > 0)) {
    errno = handle < 0 ? EBADF : EINVAL;
    return false;
  }
  int done = 0;
  while (done < len) {
    ssize_t n = write(handle, data + done, static_cast<size_t>(len - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Output queue full: wait briefly for it to drain.
    pollfd p{handle, POLLOUT, 0};
    int r = poll(&p, 1, kWriteStallMs);
    if (r == 0) {
      errno = EAGAIN;
      return false;
    }
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
      errno = (p.revents & POLLNVAL) ? EBADF : EIO;
      return false;
    }
  }
  return true;
}

bool CloseComPort(int handle) {
  if (handle < 0) {
    errno = EBADF;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(savedMutex);
    auto& saved = SavedSettings();
    if (auto it = saved.find(handle); it != saved.end()) {
      // A port that is gone cannot take them back; closing still goes on.
      tcsetattr(handle, TCSANOW, &it->second);
      saved.erase(it);
    }
  }
  return close(handle) == 0;
}

bool IsCharacterDevice(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISCHR(st.st_mode)) return true;
  errno = kNotCharacterDevice;
  return false;
}

PortAccess CheckComDevice(const std::string& path) {
  PortAccess access;
  int fd =
      IsCharacterDevice(path) ? open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    access.error = errno;
  } else {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) access.error = EBUSY;
    close(fd);
  }
  access.openable = access.error == 0;
  if (access.error == EACCES || access.error == EPERM) access.group = DeviceGroupName(path);
  return access;
}

std::string DeviceGroupName(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->gr_name;
  return std::to_string(st.st_gid);
}

std::string DescribePortError(int error, const std::string& path) {
  if (error == EACCES || error == EPERM) {
    const std::string group = DeviceGroupName(path);
    return group.empty() ? "permission denied" : "permission denied (group " + group + ")";
  }
  if (error == EBUSY) return "busy";
  if (error == ENOENT) return "no such device";
  if (error == kNotCharacterDevice) return "not a character device";
  return std::strerror(error);
}

}  // namespace platform

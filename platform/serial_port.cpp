// SPDX-License-Identifier: Apache-2.0
#include "platform/serial_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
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
#include <new>

#include "platform/open_files.h"

namespace platform {

namespace {
// How long a write may wait for room in the output queue before it gives up.
constexpr int kWriteStallMs = 500;

// The limit of nine digits keeps the later atol within range even where long has 32 bits.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// Devices of one family ("/dev/ttyUSB"), by their number.
std::vector<std::string> Family(const std::string& prefix) {
  // Pairs sort by number before path, so ttyUSB2 comes before ttyUSB10, which sorting by text
  // would reverse.
  std::vector<std::pair<long, std::string>> found;
  glob_t g{};
  if (glob((prefix + "[0-9]*").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string path = g.gl_pathv[i];
      std::string suffix = path.substr(prefix.size());
      // The glob pattern fixes only the first character after the prefix as a digit, so a name
      // such as ttyUSB0x gets this far and is dropped here.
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
      // Links are resolved to the real node, and device paths are resolved the same way below, so
      // both sides compare equal.
      const std::string target = RealPath(by_id_dir + "/" + name);
      auto [it, fresh] = by_id.emplace(target, name);
      // readdir gives no fixed order, so of several links to one node the smallest name wins.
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

namespace {

static_assert(sizeof(termios) <= sizeof(ComSettings::raw) && alignof(termios) <= 8);

termios& Termios(ComSettings& settings) { return *reinterpret_cast<termios*>(settings.raw); }

bool GetTermios(int handle, termios& settings) {
  settings = termios{};
  return tcgetattr(handle, &settings) == 0;
}

bool SetTermiosState(int handle, termios& settings) {
  cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (cfsetispeed(&settings, B115200) != 0 || cfsetospeed(&settings, B115200) != 0) return false;
  return tcsetattr(handle, TCSANOW, &settings) == 0;
}

bool SetTermiosTimeouts(int handle, termios& settings) {
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  return tcsetattr(handle, TCSANOW, &settings) == 0;
}

// Each open port's settings as found, put back when it is closed: the
// port is the user's, and other programs on it expect their own settings.
std::mutex savedMutex;
std::map<int, termios>& SavedSettings() {
  static std::map<int, termios> saved;
  return saved;
}

}  // namespace

bool GetComState(int handle, ComSettings& settings) {
  new (settings.raw) termios{};
  return GetTermios(handle, Termios(settings));
}

bool SetComState(int handle, ComSettings& settings) {
  return SetTermiosState(handle, Termios(settings));
}

bool SetComTimeouts(int handle, ComSettings& settings) {
  return SetTermiosTimeouts(handle, Termios(settings));
}

int OpenComPort(const std::string& com_name) {
  int fd = OpenComDevice(com_name);
  if (fd < 0) return kInvalidHandle;
  termios settings{};
  if (!GetTermios(fd, settings)) {
    int err = errno;
    close(fd);
    errno = err;
    return kInvalidHandle;
  }
  const termios found = settings;
  if (!SetTermiosState(fd, settings) || !SetTermiosTimeouts(fd, settings)) {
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
  // A zero-length read would return 0 and be mistaken for an empty line below.
  if (max == 0) return 0;
  for (;;) {
    ssize_t n = read(handle, buf, static_cast<size_t>(max));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // With VMIN=0 an empty read is also what a hung-up line gives (the
      // device went away, the pty master closed): tell the two apart.
      pollfd p{handle, POLLIN, 0};
      // The timeout of 0 only asks for the present state; poll reports hang-up and error without
      // being asked for them.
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

// Loops over partial writes: if 6 of 10 bytes are taken, the next write sends 4 from data + 6.
// When it returns false, part of the data may already have gone out.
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
    // The limit applies to each wait, not to the whole call, so a slow but moving line can take
    // longer in total.
    int r = poll(&p, 1, kWriteStallMs);
    if (r == 0) {
      errno = EAGAIN;
      return false;
    }
    // An interrupted wait goes back to write() and may then wait the full time again.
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

bool CanWatchComPort(int handle) { return handle >= 0 && fcntl(handle, F_GETFD) != -1; }

bool ComDeviceGone(const std::string& path) {
  struct stat node {};
  return !path.empty() && stat(path.c_str(), &node) != 0 && errno == ENOENT;
}

bool IsCharacterDevice(const std::string& path) {
  struct stat st {};
  // stat follows links, so a by-id link is judged by the device it points to.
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
    // Holds the error of whichever step failed, IsCharacterDevice or open, as both leave it in
    // errno.
    access.error = errno;
  } else {
    // A port in use can often still be opened; only the lock shows that another user holds it. The
    // close below releases it again.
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
  // A return of 0 with found null means the group has no entry, and the number is used instead.
  // gr_name points into buffer and is copied into the returned string.
  if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->gr_name;
  return std::to_string(st.st_gid);
}

std::string DescribePortError(int error, const std::string& path) {
  if (error == EACCES || error == EPERM) {
    const std::string group = DeviceGroupName(path);
    // The group is looked up anew from the path, so it is left out if the node has vanished
    // meanwhile.
    return group.empty() ? "permission denied" : "permission denied (group " + group + ")";
  }
  if (error == EBUSY) return "busy";
  if (error == ENOENT) return "no such device";
  if (error == kNotCharacterDevice) return "not a character device";
  return std::strerror(error);
}

}  // namespace platform

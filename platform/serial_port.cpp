#include "platform/serial_port.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

// How long a write may wait for room in the output queue before it gives up.
constexpr int kWriteStallMs = 500;

ComMap explicit_map;
bool has_explicit = false;
ComMap default_map;
bool has_default = false;

// Digits only, 1..256 (the range of COM numbers), no sign, no spaces.
bool ParseComNumber(const std::string& digits, int& number) {
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  int n = std::atoi(digits.c_str());
  if (n < 1 || n > 256) return false;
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

// Devices of one family ("/dev/ttyUSB"), by their number.
std::vector<std::string> Family(const std::string& prefix) {
  std::vector<std::pair<long, std::string>> found;
  glob_t g{};
  if (glob((prefix + "[0-9]*").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string path = g.gl_pathv[i];
      std::string suffix = path.substr(prefix.size());
      if (suffix.size() > 9 || !std::all_of(suffix.begin(), suffix.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
          }))
        continue;
      found.emplace_back(std::atol(suffix.c_str()), path);
    }
  }
  globfree(&g);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool SetRaw115200(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0) return false;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

ComMap DefaultComMap() {
  ComMap map;
  int number = 1;
  for (const char* prefix : {"/dev/ttyUSB", "/dev/ttyACM", "/dev/ttyS"}) {
    for (auto& path : Family(prefix)) map[number++] = std::move(path);
  }
  return map;
}

void SetComMap(const ComMap& map) {
  explicit_map = map;
  has_explicit = true;
}

void ResetComMap() {
  explicit_map.clear();
  has_explicit = false;
  has_default = false;  // listed again on next use: devices come and go
}

const ComMap& CurrentComMap() {
  if (has_explicit) return explicit_map;
  if (!has_default) {
    default_map = DefaultComMap();
    has_default = true;
  }
  return default_map;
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

std::string ComDevicePath(const std::string& com_name) {
  int n = 0;
  if (!ParseComName(com_name, n)) return "";
  const ComMap& map = CurrentComMap();
  auto it = map.find(n);
  return it == map.end() ? "" : it->second;
}

int OpenComPort(const std::string& com_name) {
  const std::string path = ComDevicePath(com_name);
  if (path.empty()) {
    errno = ENOENT;
    return kInvalidHandle;
  }
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kInvalidHandle;
  // A port has one user at a time; a second open fails as busy.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    errno = EBUSY;
    return kInvalidHandle;
  }
  if (!SetRaw115200(fd)) {
    int err = errno;
    close(fd);
    errno = err;
    return kInvalidHandle;
  }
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
  return close(handle) == 0;
}

}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
#include "fleet/host_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/open_files.h"
#include "support/format.h"
#include "support/printable.h"

namespace {

constexpr size_t kMaxHolderText = 4096;
constexpr size_t kMaxCommandShown = 120;

bool IsFolder(const char* path) {
  struct stat st {};
  return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/brixmond";
  const char* home = std::getenv("HOME");
  std::string base = home && home[0] ? home : "";
  if (base.empty())
    if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) base = pw->pw_dir;
  return base + "/.local/state/brixmond";
}

bool MakeFolders(const std::string& folder) {
  for (size_t at = 1; at != std::string::npos;) {
    at = folder.find('/', at + 1);
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// "net:[4026531840]" names the namespace; its number goes into the name.
std::string NamespaceId() {
  char link[64] = {};
  const ssize_t n = readlink("/proc/self/ns/net", link, sizeof link - 1);
  std::string id;
  for (ssize_t i = 0; i < n; ++i)
    if (link[i] >= '0' && link[i] <= '9') id += link[i];
  return id.empty() ? "unknown" : id;
}

std::string ReadHolder(int fd) {
  char buffer[kMaxHolderText];
  const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string Field(const std::string& text, const std::string& key) {
  const std::string tag = key + "=";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, tag.size(), tag) == 0)
      return text.substr(at + tag.size(), end - at - tag.size());
    at = end + 1;
  }
  return "";
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string HostLock::Path() {
  const std::string name = "brixmond-net-" + NamespaceId() + ".lock";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsFolder(runtime)) return std::string(runtime) + "/" + name;
  return StateFolder() + "/" + name;
}

std::string HostLockRefusal(const std::string& holderText) {
  std::string pid = Field(holderText, "pid");
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) pid = "?";
  std::string started = "?";
  const std::string since = Field(holderText, "started");
  if (!since.empty() && since.find_first_not_of("0123456789") == std::string::npos) {
    const std::time_t t = static_cast<std::time_t>(std::strtoll(since.c_str(), nullptr, 10));
    std::tm local{};
    char text[16];
    if (localtime_r(&t, &local) && std::strftime(text, sizeof text, "%H:%M:%S", &local))
      started = text;
  }
  std::string command = Field(holderText, "command");
  if (command.size() > kMaxCommandShown) command = command.substr(0, kMaxCommandShown) + "...";
  return "another brixmond-cli (pid " + pid + ", started " + started + ": " +
         PrintableText(command, false) + ") is working on this network; nothing was sent";
}

std::string HostLock::Holder() {
  const int fd = open(Path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string said;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    said = HostLockRefusal(ReadHolder(fd));
  close(fd);
  return said;
}

HostLock::Outcome HostLock::Take(const std::string& command, bool wait, std::string& message) {
  Release();
  const std::string path = Path();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(path.substr(0, slash));
  // A link planted at the name would have the holder line written through it.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    platform::NoteOpenError(errno);
    message = "cannot open the host lock " + path + ": " + std::strerror(errno);
    return Outcome::kError;
  }
  for (;;) {
    if (flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR && wait) continue;
    if (err == EWOULDBLOCK) {
      // The holder writes its line just after it takes the lock: give it a
      // moment before telling an empty one.
      std::string holder = ReadHolder(fd);
      for (int i = 0; i < 20 && Field(holder, "pid").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holder = ReadHolder(fd);
      }
      message = HostLockRefusal(holder);
      close(fd);
      return Outcome::kHeld;
    }
    message = "cannot lock " + path + ": " + std::strerror(err);
    close(fd);
    return Outcome::kError;
  }
  const std::string text = StrPrintf("pid=%ld\nstarted=%lld\ncommand=", static_cast<long>(getpid()),
                                     static_cast<long long>(std::time(nullptr))) +
                           OneLine(command.substr(0, kMaxHolderText / 2)) + "\n";
  // What it says is for the refusal only: a failed write keeps the lock.
  const bool written = ftruncate(fd, 0) == 0 &&
                       pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  (void)written;
  fd_ = fd;
  return Outcome::kTaken;
}

void HostLock::Release() {
  if (fd_ < 0) return;
  // Emptied first: a reader that finds the lock free finds no stale holder.
  const bool emptied = ftruncate(fd_, 0) == 0;
  (void)emptied;
  close(fd_);
  fd_ = -1;
}

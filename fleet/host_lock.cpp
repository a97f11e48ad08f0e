// SPDX-License-Identifier: Apache-2.0
#include "fleet/host_lock.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/open_files.h"
#include "platform/user.h"
#include "support/format.h"
#include "support/printable.h"
#include "support/whole_file.h"

namespace {

// Gives one process at a time an exclusive lock on a file and tells the others who has it. Take
// opens the file, locks it and then writes pid, start time and command into it; Release empties
// the file and closes the descriptor, which ends the lock. When the lock is held, Take and Holder
// read those lines back and HostLockRefusal words the message. The lock alone decides, so a file
// left behind without one blocks nobody.
constexpr size_t kMaxHolderText = 4096;
constexpr size_t kMaxCommandShown = 120;

std::string ReadHolder(int fd) {
  char buffer[kMaxHolderText];
  const long n = platform::ReadFdAt(fd, buffer, sizeof buffer, 0);
  // A failed read and an empty file look the same to the callers: no holder text.
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string Field(const std::string& text, const std::string& key) {
  const std::string tag = key + "=";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Compared at line starts only, so "command=pid=7" is not taken for a pid. A last line without
    // a newline still counts.
    if (text.compare(at, tag.size(), tag) == 0)
      return text.substr(at + tag.size(), end - at - tag.size());
    at = end + 1;
  }
  return "";
}

std::string OneLine(std::string text) {
  // A line break inside the command would end its line early, and Field would lose the rest.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string HostLock::Path() {
  const std::string name = "brixmond-net-" + platform::NetworkName() + ".lock";
  const std::string runtime = platform::RuntimeFolder();
  if (!runtime.empty()) return runtime + "/" + name;
  return platform::UserStateFolder() + "/" + name;
}

std::string HostLockRefusal(const std::string& holderText) {
  std::string pid = Field(holderText, "pid");
  // The file's text is not relied on: only digits are shown as a pid.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) pid = "?";
  std::string started = "?";
  const std::string since = Field(holderText, "started");
  if (!since.empty() && since.find_first_not_of("0123456789") == std::string::npos) {
    platform::CalendarTime local;
    if (platform::LocalCalendar(std::strtoll(since.c_str(), nullptr, 10), local))
      started = StrPrintf("%02d:%02d:%02d", local.hour, local.minute, local.second);
  }
  std::string command = Field(holderText, "command");
  if (command.size() > kMaxCommandShown) command = command.substr(0, kMaxCommandShown) + "...";
  return "another brixmond-cli (pid " + pid + ", started " + started + ": " +
         PrintableText(command, false) + ") is working on this network; nothing was sent";
}

std::string HostLock::Holder() {
  const int fd = platform::OpenForReading(Path(), true);
  if (fd < 0) return "";
  std::string said;
  // Asks for the non-exclusive lock without waiting, so it fails while a holder has the exclusive
  // one. If it succeeds, closing the descriptor gives it back.
  if (!platform::LockFd(fd, false, false) && errno == EWOULDBLOCK)
    said = HostLockRefusal(ReadHolder(fd));
  platform::CloseFd(fd);
  return said;
}

HostLock::Outcome HostLock::Take(const std::string& command, bool wait, std::string& message) {
  // This object's own lock goes first; otherwise the second descriptor would be refused by it, or
  // wait for it forever.
  Release();
  const std::string path = Path();
  const size_t slash = platform::LastPathSeparator(path);
  // Not made, the open below says why.
  std::string ignored;
  if (slash != std::string::npos && slash > 0) MakePrivateFolders(path.substr(0, slash), ignored);
  // A link planted at the name would have the holder line written through it.
  const int fd = platform::OpenLockFile(path);
  if (fd < 0) {
    platform::NoteOpenError(errno);
    message = "cannot open the host lock " + path + ": " + std::strerror(errno);
    return Outcome::kError;
  }
  for (;;) {
    if (platform::LockFd(fd, true, wait)) break;
    // Kept at once, since later calls may change errno.
    const int err = errno;
    if (err == EINTR && wait) continue;
    if (err == EWOULDBLOCK) {
      // The holder writes its line just after it takes the lock: give it a
      // moment before telling an empty one.
      std::string holder = ReadHolder(fd);
      // At most 20 rounds of 10 ms, about 200 ms; after that the message shows "?" for the pid.
      for (int i = 0; i < 20 && Field(holder, "pid").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holder = ReadHolder(fd);
      }
      message = HostLockRefusal(holder);
      platform::CloseFd(fd);
      return Outcome::kHeld;
    }
    message = "cannot lock " + path + ": " + std::strerror(err);
    platform::CloseFd(fd);
    return Outcome::kError;
  }
  // The command is cut to 2048 bytes so that all three lines fit in the 4096 that ReadHolder
  // reads.
  const std::string text = StrPrintf("pid=%ld\nstarted=%lld\ncommand=", platform::ProcessId(),
                                     static_cast<long long>(std::time(nullptr))) +
                           OneLine(command.substr(0, kMaxHolderText / 2)) + "\n";
  // What it says is for the refusal only: a failed write keeps the lock.
  const bool written =
      platform::TruncateFd(fd, 0) &&
      platform::WriteFdAt(fd, text.data(), text.size(), 0) == static_cast<long>(text.size());
  (void)written;
  fd_ = fd;
  return Outcome::kTaken;
}

void HostLock::Release() {
  if (fd_ < 0) return;
  // Emptied first: a reader that finds the lock free finds no stale holder.
  const bool emptied = platform::TruncateFd(fd_, 0);
  (void)emptied;
  platform::CloseFd(fd_);
  fd_ = -1;
}

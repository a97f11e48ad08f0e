// SPDX-License-Identifier: Apache-2.0
#include "support/whole_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/open_files.h"

namespace {

std::string Reason(int code) {
  return code == ELOOP ? "it is a symbolic link" : std::strerror(code);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReadWholeFile(const std::string& path, const std::string& what, std::string& text,
                   std::string& error) {
  const auto fail = [&](int code) {
    error = "cannot read " + what + " " + path + ": " + std::strerror(code);
    return false;
  };
  // Non-blocking: opening a FIFO must not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int code = errno;
    close(fd);
    return fail(code);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    error = what + " " + path + " is not a regular file";
    return false;
  }
  const auto tooLarge = [&] {
    close(fd);
    error = what + " " + path + " is larger than 16 MiB";
    return false;
  };
  if (st.st_size > static_cast<off_t>(kWholeFileLimit)) return tooLarge();
  // The file may grow while it is read: one byte past the limit tells.
  std::string out;
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      if (out.size() > kWholeFileLimit) return tooLarge();
      out.resize(std::min(out.size() * 2, kWholeFileLimit + 1));
    }
    const ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      close(fd);
      return fail(code);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done > kWholeFileLimit) return tooLarge();
  out.resize(done);
  text = std::move(out);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error,
                         const std::string& what) {
  const std::string named = (what.empty() ? "" : what + " ") + path;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = "cannot write " + named + ": " +
            (S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a regular file");
    return false;
  }
  // An unpredictable name, created 0600 with O_EXCL: nothing placed in
  // advance can be written through.
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    platform::NoteOpenError(errno);
    error = "cannot write " + named + ": no temporary file in " + FolderOf(path) + ": " +
            std::strerror(errno);
    return false;
  }
  temporary = name.data();
  const auto fail = [&](const std::string& file) {
    error = "cannot write " + file + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  };
  if (!WriteAll(fd, text)) {
    const int code = errno;
    close(fd);
    errno = code;
    return fail(temporary);
  }
  // The rename must not overtake the data on a crash.
  if (fsync(fd) != 0) {
    const int code = errno;
    close(fd);
    errno = code;
    return fail(temporary);
  }
  if (close(fd) != 0) return fail(temporary);
  if (rename(temporary.c_str(), path.c_str()) != 0) return fail(named);
  return true;
}

int OpenPrivateFile(const std::string& path, OpenMode mode, const std::string& what,
                    std::string& error) {
  const std::string named = (what.empty() ? "" : what + " ") + path;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK |
                    (mode == OpenMode::kAppend ? O_APPEND : 0);
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    platform::NoteOpenError(errno);
    error = "cannot write " + named + ": " + Reason(errno);
    return -1;
  }
  // A device or FIFO (/dev/null, a pipe to a reader) is written as it is.
  struct stat st {};
  if (mode == OpenMode::kTruncate && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ftruncate(fd, 0) != 0) {
    error = "cannot write " + named + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // Blocking from here on: the non-blocking open was for a FIFO only.
  fcntl(fd, F_SETFL, mode == OpenMode::kAppend ? O_APPEND : 0);
  return fd;
}

bool MakePrivateFolders(const std::string& folder, std::string& error) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0]) return home;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string UserStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The base directory rules ignore a relative value.
  if (state && state[0] == '/') return std::string(state) + "/brixmond";
  return HomeFolder() + "/.local/state/brixmond";
}

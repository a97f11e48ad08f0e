// SPDX-License-Identifier: Apache-2.0
#include "support/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/open_files.h"
#include "platform/user.h"

using platform::FileInfo;
using platform::FileKind;

namespace {

// Reads and writes whole local files through the platform layer, with each failure told as a
// sentence in error. Reading checks the open descriptor, then fills a growing buffer up to the
// limit. Replacing a file writes a temporary beside it with WriteAll, syncs, closes and renames,
// in that order, and removes the temporary when a step after its creation fails. OpenPrivateFile
// instead hands the caller a descriptor to write to and close. Errno carries the reason between
// steps, so it is saved around calls that may change it.
std::string Reason(int code) {
  return code == ELOOP ? "it is a symbolic link" : std::strerror(code);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = platform::LastPathSeparator(path);
  if (slash == std::string::npos) return ".";
  // For "/name" the part before the separator is empty, so the root is named outright.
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
  const int fd = platform::OpenForReading(path);
  if (fd < 0) return fail(errno);
  FileInfo st;
  if (!platform::StatOpenFile(fd, st)) {
    // Closing may change errno, so the reason is kept first.
    const int code = errno;
    platform::CloseFd(fd);
    return fail(code);
  }
  // Asked of the open descriptor and not of the path, so the file that was checked is the one that
  // is read.
  if (st.kind != FileKind::kRegular) {
    platform::CloseFd(fd);
    error = what + " " + path + " is not a regular file";
    return false;
  }
  const auto tooLarge = [&] {
    platform::CloseFd(fd);
    error = what + " " + path + " is larger than 16 MiB";
    return false;
  };
  if (st.size > kWholeFileLimit) return tooLarge();
  // The file may grow while it is read: one byte past the limit tells.
  std::string out;
  // The spare byte lets an unchanged file end without growing the buffer: for 100 bytes the buffer
  // is 101, one read may fill 100 and the next returns 0.
  out.resize(static_cast<size_t>(st.size) + 1);
  size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      // A full buffer of one byte over the limit proves the file too large. Smaller ones double,
      // capped at that same size.
      if (out.size() > kWholeFileLimit) return tooLarge();
      out.resize(std::min(out.size() * 2, kWholeFileLimit + 1));
    }
    const long n = platform::ReadFd(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      platform::CloseFd(fd);
      return fail(code);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  platform::CloseFd(fd);
  if (done > kWholeFileLimit) return tooLarge();
  out.resize(done);
  // Assigned only on success; after a failure the caller's text is untouched.
  text = std::move(out);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const long n = platform::WriteFd(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that takes nothing would repeat forever, and it sets no errno of its own for the
    // caller to report.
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
  FileInfo st;
  // A path that does not exist yet passes, since StatLink then fails.
  if (platform::StatLink(path, st) && st.kind != FileKind::kRegular) {
    error = "cannot write " + named + ": " +
            (st.kind == FileKind::kLink ? "it is a symbolic link" : "it is not a regular file");
    return false;
  }
  // An unpredictable name, created 0600 with O_EXCL: nothing placed in
  // advance can be written through.
  std::string temporary = path + ".XXXXXX";
  const int fd = platform::CreatePrivateTemporary(temporary);
  if (fd < 0) {
    platform::NoteOpenError(errno);
    error = "cannot write " + named + ": no temporary file in " + FolderOf(path) + ": " +
            std::strerror(errno);
    return false;
  }
  // Takes its reason from errno, which is why the callers below put the saved code back after
  // closing.
  const auto fail = [&](const std::string& file) {
    error = "cannot write " + file + ": " + std::strerror(errno);
    platform::RemoveFile(temporary);
    return false;
  };
  if (!WriteAll(fd, text)) {
    const int code = errno;
    platform::CloseFd(fd);
    errno = code;
    return fail(temporary);
  }
  // The rename must not overtake the data on a crash.
  if (!platform::SyncFd(fd)) {
    const int code = errno;
    platform::CloseFd(fd);
    errno = code;
    return fail(temporary);
  }
  // Closing can still report a failed write, so the old file is replaced only after it succeeds.
  if (!platform::CloseFd(fd)) return fail(temporary);
  if (!platform::RenameFile(temporary, path)) return fail(named);
  return true;
}

int OpenPrivateFile(const std::string& path, OpenMode mode, const std::string& what,
                    std::string& error) {
  const std::string named = (what.empty() ? "" : what + " ") + path;
  const int fd = platform::OpenForWriting(
      path, mode == OpenMode::kAppend ? platform::WriteOpen::kAppend : platform::WriteOpen::kKeep);
  if (fd < 0) {
    platform::NoteOpenError(errno);
    error = "cannot write " + named + ": " + Reason(errno);
    return -1;
  }
  // A device or FIFO (/dev/null, a pipe to a reader) is written as it is.
  FileInfo st;
  // Truncation waits until the open file is known to be regular, and goes through the descriptor,
  // not the path.
  if (mode == OpenMode::kTruncate && platform::StatOpenFile(fd, st) &&
      st.kind == FileKind::kRegular && !platform::TruncateFd(fd, 0)) {
    error = "cannot write " + named + ": " + std::strerror(errno);
    platform::CloseFd(fd);
    return -1;
  }
  return fd;
}

bool MakePrivateFolders(const std::string& folder, std::string& error) {
  // Starts at 1 so that a leading separator is not taken for a folder. "/a/b" makes "/a", then
  // "/a/b"; an empty folder makes nothing and succeeds.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && !platform::IsPathSeparator(folder[at])) continue;
    const std::string part = folder.substr(0, at);
    // A part that already exists is no failure, so repeated calls succeed.
    if (!platform::MakePrivateFolder(part) && errno != EEXIST) {
      error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

std::string HomeFolder() { return platform::HomeFolder(); }

std::string UserStateFolder() { return platform::UserStateFolder(); }

// SPDX-License-Identifier: Apache-2.0
// Files through Windows' own calls, handed to the C runtime as descriptors.
// Windows has no mode bits: files are private by the user's folders' own
// rights, and report 0600. A symbolic link (reparse point) at the last
// component is opened as itself and refused, as O_NOFOLLOW does.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/files.h"
#include "platform/winsock_win.h"

namespace platform {

namespace {

using win::Wide;

// Turns Win32 handles into C runtime descriptors, and Win32 failures into an errno value with -1
// or false. The opening calls end in ToDescriptor, which gives the handle to a descriptor; calls
// that need Win32 for an open file get the handle back through OsHandle. StatPath, StatLink and
// StatOpenFile meet in StatHandle, so named and open files are classed by one set of rules.
// GetLastError has to be read straight after the call that failed, since a later call may replace
// it.
int FailWith(DWORD error) {
  errno = win::ErrnoFromWindows(error);
  return -1;
}

bool FalseWith(DWORD error) {
  FailWith(error);
  return false;
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

int64_t FileTimeNs(const FILETIME& t) {
  // 100 ns steps since 1601.
  const uint64_t steps = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // In 100 ns steps. One second after 1970 leaves 10,000,000 steps, times 100 is 1,000,000,000 ns.
  // One step before 1970 wraps in the unsigned subtraction, and the cast brings it back as -100.
  constexpr uint64_t k1601To1970 = 116444736000000000ull;
  return static_cast<int64_t>((steps - k1601To1970) * 100);
}

void FromAttributes(DWORD attributes, uint64_t size, const FILETIME& written, FileInfo& info) {
  // Tested first because a link to a folder carries the directory bit too, and would otherwise be
  // reported as a folder.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    info.kind = FileKind::kLink;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = FileKind::kFolder;
  else if (attributes & FILE_ATTRIBUTE_DEVICE)
    info.kind = FileKind::kDevice;
  else
    info.kind = FileKind::kRegular;
  info.size = size;
  info.modifiedNs = FileTimeNs(written);
  info.permissions = info.kind == FileKind::kFolder ? 0700 : 0600;
}

bool StatHandle(HANDLE h, FileInfo& info, bool asLink) {
  const DWORD type = GetFileType(h);
  // Consoles and pipes are answered here, since GetFileInformationByHandle works on disk files.
  // Resetting info clears any size or time left from an earlier use.
  if (type == FILE_TYPE_CHAR) {
    info = FileInfo{};
    info.kind = FileKind::kDevice;
    info.permissions = 0600;
    return true;
  }
  if (type == FILE_TYPE_PIPE) {
    info = FileInfo{};
    info.kind = FileKind::kFifo;
    info.permissions = 0600;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h, &data)) return FalseWith(GetLastError());
  DWORD attributes = data.dwFileAttributes;
  // The handle is already the target here, so a reparse bit still set on it must not make
  // FromAttributes report a link.
  if (!asLink) attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  FromAttributes(attributes, (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                 data.ftLastWriteTime, info);
  return true;
}

bool StatNamed(const std::string& path, FileInfo& info, bool asLink) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW refuses folders. FILE_FLAG_OPEN_REPARSE_POINT
  // opens the link itself, which is the whole difference between StatLink and StatPath.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (asLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FalseWith(GetLastError());
  const bool ok = StatHandle(h, info, asLink);
  // Keeps the errno StatHandle may have set from being changed while the handle is closed.
  const int err = errno;
  CloseHandle(h);
  errno = err;
  return ok;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens without following a link at the last component; a link is
// refused with ELOOP.
HANDLE OpenNoFollow(const std::string& path, DWORD access, DWORD disposition) {
  // The link is opened as itself and then examined through the handle, so the check and later use
  // concern the same object even if the name is changed meanwhile. Backup semantics let an
  // existing folder open; the creating dispositions go without it.
  HANDLE h = CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                             (disposition == OPEN_EXISTING ? FILE_FLAG_BACKUP_SEMANTICS : 0),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FailWith(GetLastError());
    return h;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &data) &&
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    // Set after CloseHandle, so that the caller sees ELOOP. Both failure paths leave errno ready,
    // and callers need only pass on the invalid handle.
    errno = ELOOP;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Takes ownership of h: on success closing the descriptor closes it, on failure it is closed here.
// An invalid handle gives -1 with the errno its opener left.
int ToDescriptor(HANDLE h, int flags) {
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  // Text mode would change line endings and make byte counts and offsets disagree with the file.
  _setmode(fd, _O_BINARY);
  return fd;
}

// A lock far past any data: Windows' locks keep others from reading the
// bytes they cover, and the holder's line must stay readable.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// What one read or write moves at most: the calls count in 32 bits, signed.
DWORD Capped(size_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size); }

// Splits the offset into the two halves Win32 wants: 0x100000005 becomes Offset 5 and OffsetHigh
// 1.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

bool StatPath(const std::string& path, FileInfo& info) { return StatNamed(path, info, false); }

bool StatLink(const std::string& path, FileInfo& info) { return StatNamed(path, info, true); }

bool StatOpenFile(int fd, FileInfo& info) {
  HANDLE h = OsHandle(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return StatHandle(h, info, false);
}

// Leaves errno alone. The attributes are those of the name itself, so a link whose target is gone
// still counts as there.
bool PathExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int OpenForReading(const std::string& path, bool noFollow) {
  HANDLE h = noFollow
                 ? OpenNoFollow(path, GENERIC_READ, OPEN_EXISTING)
                 : CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // OpenNoFollow has already set errno, perhaps to ELOOP, which the last Win32 error would not
    // show.
    if (!noFollow) FailWith(GetLastError());
    return -1;
  }
  return ToDescriptor(h, _O_RDONLY);
}

int OpenForWriting(const std::string& path, WriteOpen how) {
  // Append access without the right to write data makes the system put each write at the current
  // end of the file. FILE_READ_ATTRIBUTES is for the link check in OpenNoFollow.
  const DWORD access = how == WriteOpen::kAppend
                           ? FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES
                           : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  // OPEN_ALWAYS creates a missing file and keeps the contents of an existing one, so neither
  // kAppend nor kKeep truncates.
  const DWORD disposition = how == WriteOpen::kExclusive ? CREATE_NEW : OPEN_ALWAYS;
  HANDLE h = OpenNoFollow(path, access, disposition);
  return ToDescriptor(h, how == WriteOpen::kAppend ? _O_APPEND : 0);
}

int OpenLockFile(const std::string& path) {
  HANDLE h = OpenNoFollow(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  return ToDescriptor(h, 0);
}

long ReadFd(int fd, void* buffer, size_t size) { return _read(fd, buffer, Capped(size)); }

long ReadFdAt(int fd, void* buffer, size_t size, uint64_t offset) {
  HANDLE h = OsHandle(fd);
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  if (!ReadFile(h, buffer, Capped(size), &done, &at)) {
    const DWORD err = GetLastError();
    // Reading at or past the end by offset is reported as an error; callers expect a count of 0,
    // as from pread.
    if (err == ERROR_HANDLE_EOF) return 0;
    return FailWith(err);
  }
  return static_cast<long>(done);
}

long WriteFd(int fd, const void* data, size_t size) { return _write(fd, data, Capped(size)); }

long WriteFdAt(int fd, const void* data, size_t size, uint64_t offset) {
  HANDLE h = OsHandle(fd);
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  if (!WriteFile(h, data, Capped(size), &done, &at)) return FailWith(GetLastError());
  return static_cast<long>(done);
}

bool TruncateFd(int fd, uint64_t size) {
  // The error comes back as the return value, so it is copied to errno for callers.
  const errno_t rc = _chsize_s(fd, static_cast<__int64>(size));
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool SyncFd(int fd) { return _commit(fd) == 0; }

bool CloseFd(int fd) { return _close(fd) == 0; }

bool ReserveFdSpace(int, uint64_t, uint64_t) { return true; }

bool LockFd(int fd, bool exclusive, bool wait) {
  HANDLE h = OsHandle(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags =
      (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  // Locks one byte at the far offset. It need not exist in the file, but every process must lock
  // the same byte for the locks to exclude each other.
  if (LockFileEx(h, flags, 0, 1, 0, &at)) return true;
  const DWORD err = GetLastError();
  // Either code means another holder has the lock when not waiting; both become the EWOULDBLOCK
  // that callers test for.
  errno = err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? EWOULDBLOCK
                                                                 : win::ErrnoFromWindows(err);
  return false;
}

int CreatePrivateTemporary(std::string& pathTemplate) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The last run of six is replaced, so an earlier one in a folder name stays as it is.
  const size_t at = pathTemplate.rfind("XXXXXX");
  if (at == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  std::random_device random;
  // CREATE_NEW makes the existence check and the creation one step. A name already taken costs one
  // attempt; after 100 the result is EEXIST, and other errors end the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pathTemplate;
    // sizeof counts the closing zero, so 63 - 1 leaves indexes 0 to 61 for the 62 letters and
    // digits.
    for (size_t i = 0; i < 6; ++i) name[at + i] = kLetters[random() % (sizeof kLetters - 1)];
    HANDLE h = CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return FailWith(GetLastError());
    }
    const int fd = ToDescriptor(h, 0);
    // The caller's template changes only on success, so after a failure it can be used again.
    if (fd >= 0) pathTemplate = name;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

bool RenameFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy, which
  // would not be one step.
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  return FalseWith(GetLastError());
}

bool RemoveFile(const std::string& path) {
  if (DeleteFileW(Wide(path).c_str())) return true;
  return FalseWith(GetLastError());
}

bool MakePrivateFolder(const std::string& path) {
  // "C:" and "//server/share" cannot be made, and are there.
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    errno = EEXIST;
    return false;
  }
  if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return true;
  return FalseWith(GetLastError());
}

bool ListFolder(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  // Checked before the search so that a plain file gives ENOTDIR and a missing path its own error.
  const DWORD attributes = GetFileAttributesW(Wide(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FalseWith(GetLastError());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return false;
  }
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(Wide(folder + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    // A drive's root has no "." or ".." entries, so an empty one finds nothing; that is an empty
    // list, not a failure.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    return FalseWith(GetLastError());
  }
  do {
    const std::string name = win::Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return true;
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

size_t LastPathSeparator(const std::string& path) { return path.find_last_of("/\\"); }

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  // "/a", "\a" and "C:/a" are returned unchanged. "C:a" is relative to that drive's current folder
  // and goes on to _wfullpath, like "a".
  const bool rooted = path[0] == '/' || path[0] == '\\' ||
                      (path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\'));
  if (rooted) return path;
  wchar_t full[4096];
  // A result too long for the buffer also returns null, and the path is then given back unchanged.
  if (!_wfullpath(full, Wide(path).c_str(), 4096)) return path;
  return win::Narrow(full);
}

// fnmatch(3) with no flags: '*', '?', bracket expressions with ranges and
// '!' or '^', and '\' quoting the next character.
bool MatchesPattern(const std::string& pattern, const std::string& text) {
  // starP is the pattern position after the latest '*', starT the text position where its match
  // ends. Only the latest star is ever widened: with "a*bc" and "abbc" the star first takes
  // nothing, 'c' fails against the second 'b', the star takes one 'b', and "bc" then fits.
  size_t p = 0, t = 0, starP = std::string::npos, starT = 0;
  auto matchOne = [&](size_t& pi, char c) -> int {
    // 1: matched, 0: not, -1: not a valid bracket (taken literally).
    if (pattern[pi] == '\\' && pi + 1 < pattern.size()) {
      pi += 2;
      return pattern[pi - 1] == c;
    }
    if (pattern[pi] == '?') {
      ++pi;
      return 1;
    }
    if (pattern[pi] == '[') {
      size_t i = pi + 1;
      bool negate = false;
      if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
      }
      bool matched = false, first = true;
      // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
      while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        char lo = pattern[i];
        if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
        char hi = lo;
        // A '-' just before the closing ']' is an ordinary member, so "[a-]" matches 'a' or '-'.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
          hi = pattern[i + 2];
          // Stepping i over the backslash keeps the upper end at i + 2, so the advance below works
          // for "[a-\z]" too.
          if (hi == '\\' && i + 3 < pattern.size()) hi = pattern[++i + 2];
          i += 2;
        }
        // Compared unsigned, so bytes from 0x80 up sort after ASCII whatever the sign of char. A
        // range with its ends reversed matches nothing.
        if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
            static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
          matched = true;
        ++i;
      }
      // No closing ']' was found: '[' stands for itself and the pattern moves one place, so "[ab"
      // matches the text "[ab".
      if (i >= pattern.size()) {
        ++pi;
        return c == '[';
      }
      pi = i + 1;
      return matched != negate;
    }
    return pattern[pi++] == c;
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
      continue;
    }
    if (p < pattern.size()) {
      // matchOne moves its position even when the character does not match, so it works on a copy.
      size_t next = p;
      if (matchOne(next, text[t]) == 1) {
        p = next;
        ++t;
        continue;
      }
    }
    if (starP == std::string::npos) return false;
    // Lets the latest star take one more character and tries the rest of the pattern again from
    // there.
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing; anything else left means the text was too short, as with "ab"
  // against "a".
  return p == pattern.size();
}

}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
// Files and folders through the system's own calls, for the layers above
// that keep them safe (support/whole_file): descriptors are ints, failures
// leave an errno value, paths are separated by '/' (Windows takes '\' too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class FileKind { kNone, kRegular, kFolder, kFifo, kDevice, kSocket, kLink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kNone;
  uint64_t size = 0;
  int64_t modifiedNs = 0;    // since 1970, in nanoseconds
  unsigned permissions = 0;  // the mode's 07777 bits; 0600 where the system has none
};

// stat (through a link), lstat (the link itself), fstat; false with errno.
bool StatPath(const std::string& path, FileInfo& info);
bool StatLink(const std::string& path, FileInfo& info);
bool StatOpenFile(int fd, FileInfo& info);
// Something, of any kind, is there.
bool PathExists(const std::string& path);

// For reading, never waiting: a FIFO opens at once, a terminal does not
// become ours. noFollow refuses a symbolic link at the last component
// (ELOOP). -1 with errno.
int OpenForReading(const std::string& path, bool noFollow = false);
// For writing, created 0600 and never through a symbolic link at the last
// component (ELOOP); the open itself does not wait for a FIFO's reader,
// writes do. exclusive fails with EEXIST when the file is there.
enum class WriteOpen { kAppend, kKeep, kExclusive };
int OpenForWriting(const std::string& path, WriteOpen how);
// Read and write, created 0600, no link followed: a lock file.
int OpenLockFile(const std::string& path);

// One read or write (short counts possible); -1 with errno. EINTR is the
// caller's to retry.
long ReadFd(int fd, void* buffer, size_t size);
long ReadFdAt(int fd, void* buffer, size_t size, uint64_t offset);
long WriteFd(int fd, const void* data, size_t size);
long WriteFdAt(int fd, const void* data, size_t size, uint64_t offset);
bool TruncateFd(int fd, uint64_t size);
// The data on the disk before this returns.
bool SyncFd(int fd);
bool CloseFd(int fd);
// Room for bytes more past offset, the size unchanged; true where the
// system cannot set room aside.
bool ReserveFdSpace(int fd, uint64_t offset, uint64_t bytes);

// A whole-file lock (flock; LockFileEx on Windows), held until the
// descriptor closes. Without wait, false with EWOULDBLOCK when another
// holds it.
bool LockFd(int fd, bool exclusive, bool wait);

// A new file, 0600, beside the path given: "PATH.XXXXXX" in, its
// unpredictable name out. -1 with errno.
int CreatePrivateTemporary(std::string& pathTemplate);
// Renames over an existing file in one step.
bool RenameFile(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);
// One folder, 0700; EEXIST when it is there.
bool MakePrivateFolder(const std::string& path);
// The names in a folder, "." and ".." left out; false with errno.
bool ListFolder(const std::string& folder, std::vector<std::string>& names);

// Folder separators: '/' here; '/' and '\' on Windows.
bool IsPathSeparator(char c);
// Where the last separator of path is, or std::string::npos.
size_t LastPathSeparator(const std::string& path);

// The path from the root: relative ones are taken from the current folder
// (unchanged when that cannot be told); "" stays "".
std::string AbsolutePath(const std::string& path);

// Shell wildcard match (*, ?, [...]) of a whole text, as fnmatch(3) with
// no flags.
bool MatchesPattern(const std::string& pattern, const std::string& text);

}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

void Fill(const struct stat& st, FileInfo& info) {
  info.kind = KindOf(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.permissions = static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace

bool StatPath(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  Fill(st, info);
  return true;
}

bool StatLink(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  Fill(st, info);
  return true;
}

bool StatOpenFile(int fd, FileInfo& info) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  Fill(st, info);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

int OpenForReading(const std::string& path, bool noFollow) {
  return open(path.c_str(),
              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
}

int OpenForWriting(const std::string& path, WriteOpen how) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  if (how == WriteOpen::kAppend) flags |= O_APPEND;
  if (how == WriteOpen::kExclusive) flags |= O_EXCL;
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  // Blocking from here on: the non-blocking open was for a FIFO only.
  fcntl(fd, F_SETFL, how == WriteOpen::kAppend ? O_APPEND : 0);
  return fd;
}

int OpenLockFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0600);
}

long ReadFd(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }

long ReadFdAt(int fd, void* buffer, size_t size, uint64_t offset) {
  return pread(fd, buffer, size, static_cast<off_t>(offset));
}

long WriteFd(int fd, const void* data, size_t size) { return write(fd, data, size); }

long WriteFdAt(int fd, const void* data, size_t size, uint64_t offset) {
  return pwrite(fd, data, size, static_cast<off_t>(offset));
}

bool TruncateFd(int fd, uint64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool SyncFd(int fd) { return fsync(fd) == 0; }

bool CloseFd(int fd) { return close(fd) == 0; }

bool ReserveFdSpace(int fd, uint64_t offset, uint64_t bytes) {
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes)) ==
      0)
    return true;
  return errno == EOPNOTSUPP || errno == ENOSYS;
}

bool LockFd(int fd, bool exclusive, bool wait) {
  return flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) == 0;
}

int CreatePrivateTemporary(std::string& pathTemplate) {
  std::string name = pathTemplate;
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) pathTemplate = name;
  return fd;
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  // The new name made durable too, as Windows' write-through rename does:
  // after a crash a reader finds the new file, not the one it replaced.
  const size_t slash = to.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash ? slash : 1);
  const int code = errno;
  if (const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    fsync(fd);  // best effort: some file systems refuse it on a folder
    close(fd);
  }
  errno = code;
  return true;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool MakePrivateFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

bool ListFolder(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return true;
}

bool IsPathSeparator(char c) { return c == '/'; }

size_t LastPathSeparator(const std::string& path) { return path.rfind('/'); }

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

bool MatchesPattern(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

}  // namespace platform

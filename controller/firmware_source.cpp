#include "controller/firmware_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kBufferSize = 64 * 1024;

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

}  // namespace

std::unique_ptr<FirmwareSource> FirmwareSource::Open(const std::string& path, std::string& reason) {
  if (path.empty()) {
    reason = "no firmware file was chosen";
    return nullptr;
  }
  // Looked at before opening: opening a device may already act on it.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    reason = std::string("cannot open the firmware file: ") + std::strerror(errno);
    return nullptr;
  }
  if (const char* kind = KindOf(st.st_mode)) {
    reason = std::string("the firmware file is ") + kind + ", not a regular file";
    return nullptr;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("cannot open the firmware file: ") + std::strerror(errno);
    return nullptr;
  }
  // The name may have been swapped for something else in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const char* kind = KindOf(st.st_mode);
    reason = std::string("the firmware file is ") + (kind ? kind : "not readable") +
             ", not a regular file";
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<FirmwareSource>(new FirmwareSource(fd, st));
}

FirmwareSource::FirmwareSource(int fd, const struct stat& opened)
    : fd_(fd), opened_(opened), buffer_(kBufferSize) {}

FirmwareSource::~FirmwareSource() {
  if (fd_ >= 0) close(fd_);
}

void FirmwareSource::Rewind() {
  offset_ = 0;
  begin_ = end_ = 0;
  readFailed_ = false;
}

bool FirmwareSource::Changed() const {
  struct stat now {};
  if (fstat(fd_, &now) != 0) return true;
  return now.st_size != opened_.st_size;
}

// False at the end of what was there at open, or on a read error.
bool FirmwareSource::Fill() {
  const uint64_t left = size() - offset_;
  if (left == 0) return false;
  const size_t want = left < buffer_.size() ? static_cast<size_t>(left) : buffer_.size();
  ssize_t n;
  do {
    n = pread(fd_, buffer_.data(), want, static_cast<off_t>(offset_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    readFailed_ = true;
    return false;
  }
  if (n == 0) return false;  // shrunk under us; Changed() tells
  offset_ += static_cast<uint64_t>(n);
  begin_ = 0;
  end_ = static_cast<size_t>(n);
  return true;
}

FirmwareSource::Read FirmwareSource::ReadLine(std::string& line, uint32_t& consumed) {
  line.clear();
  consumed = 0;
  for (;;) {
    if (begin_ == end_ && !Fill()) {
      if (readFailed_) return Read::kError;
      if (consumed == 0) return Read::kEnd;
      return line.size() > kMaxLineLength ? Read::kError : Read::kLine;
    }
    const char* from = buffer_.data() + begin_;
    const size_t avail = end_ - begin_;
    const void* nl = std::memchr(from, '\n', avail);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) : avail;
    // One more than the limit leaves room for the CR of a CR LF end.
    if (line.size() + take > kMaxLineLength + 1) {
      const size_t fits = kMaxLineLength + 1 - line.size();
      line.append(from, fits);
      begin_ += fits;
      consumed += static_cast<uint32_t>(fits);
      return Read::kError;
    }
    line.append(from, take);
    begin_ += take;
    consumed += static_cast<uint32_t>(take);
    if (nl) {
      ++begin_;
      ++consumed;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() > kMaxLineLength ? Read::kError : Read::kLine;
    }
  }
}

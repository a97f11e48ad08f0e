#include "controller/firmware_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/event_loop.h"
#include "platform/open_files.h"

// What every source open on one file shares: its checks, and its size as
// last looked at and in which loop turn.
struct FirmwareSource::Shared {
  struct Kept {
    struct stat stamp;
    FirmwareCheck check;
  };
  std::vector<Kept> checks;
  uint64_t sizeTurn = 0;  // 0: not looked at in a counted turn
  uint64_t sizeLook = 0;  // counts the looks
  int64_t sizeNow = -1;   // -1: could not be looked at
};

namespace {

constexpr size_t kBufferSize = 16 * 1024;

uint64_t checksMade = 0;

// Open files by device and inode. An entry lives while a source holds the
// file open, so its inode cannot be handed to another file meanwhile.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FirmwareSource::Shared>>& OpenFiles() {
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FirmwareSource::Shared>> files;
  return files;
}

bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool SameQuestion(const FirmwareCheck& a, const FirmwareCheck& b) {
  return a.withRange == b.withRange && a.rangeLow == b.rangeLow && a.rangeHigh == b.rangeHigh &&
         a.fileName == b.fileName;
}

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
    platform::NoteOpenError(errno);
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
  auto& files = OpenFiles();
  std::erase_if(files, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<Shared>& slot = files[{st.st_dev, st.st_ino}];
  std::shared_ptr<Shared> shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<Shared>();
    slot = shared;
  }
  return std::unique_ptr<FirmwareSource>(new FirmwareSource(fd, st, std::move(shared)));
}

FirmwareSource::FirmwareSource(int fd, const struct stat& opened, std::shared_ptr<Shared> shared)
    : fd_(fd), shared_(std::move(shared)), opened_(opened), buffer_(kBufferSize) {}

FirmwareSource::~FirmwareSource() {
  if (fd_ >= 0) close(fd_);
}

void FirmwareSource::Rewind() {
  offset_ = 0;
  begin_ = end_ = 0;
  readFailed_ = false;
}

bool FirmwareSource::Changed() const {
  const uint64_t turn = platform::HasLoop() ? platform::Loop().Turn() : 0;
  // A look of this turn made for another source serves; this source's own
  // last look does not, whatever the turn: its next batch may follow a change.
  if (turn == 0 || shared_->sizeTurn != turn || shared_->sizeLook == sizeLookUsed_) {
    struct stat now {};
    shared_->sizeNow = fstat(fd_, &now) == 0 ? static_cast<int64_t>(now.st_size) : -1;
    shared_->sizeTurn = turn;
    ++shared_->sizeLook;
  }
  sizeLookUsed_ = shared_->sizeLook;
  return shared_->sizeNow != static_cast<int64_t>(opened_.st_size);
}

bool FirmwareSource::Stamp(struct stat& now) const { return fstat(fd_, &now) == 0; }

const FirmwareCheck* FirmwareSource::FindCheck(const FirmwareCheck& asked) const {
  struct stat now {};
  if (!Stamp(now)) return nullptr;
  // A check of an earlier state of the file is of no more use.
  std::erase_if(shared_->checks, [&](const Shared::Kept& k) { return !SameStamp(k.stamp, now); });
  for (const Shared::Kept& k : shared_->checks)
    if (SameQuestion(k.check, asked)) return &k.check;
  return nullptr;
}

void FirmwareSource::KeepCheck(const struct stat& stamp, const FirmwareCheck& check) {
  ++checksMade;
  struct stat now {};
  if (!Stamp(now) || !SameStamp(stamp, now)) return;
  for (Shared::Kept& k : shared_->checks)
    if (SameQuestion(k.check, check)) {
      k = {stamp, check};
      return;
    }
  // A handful of names and ranges at most; more would be a caller's fault.
  if (shared_->checks.size() >= 16) shared_->checks.erase(shared_->checks.begin());
  shared_->checks.push_back({stamp, check});
}

uint64_t FirmwareSource::ChecksMade() { return checksMade; }

// False at the end of what was there at open, or on a read error.
bool FirmwareSource::Fill() {
  const uint64_t left = size() - offset_;
  if (left == 0) return false;
  const size_t want = left < buffer_.size() ? static_cast<size_t>(left) : buffer_.size();
  ++reads_;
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

// A firmware file held open by one descriptor from its check to the end of
// its load, read line by line through a small fixed buffer: what was
// checked is what is loaded, and memory does not grow with the image.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FirmwareSource {
 public:
  enum class Read { kLine, kEnd, kError };
  // Lines are read as into a 200-character buffer: 199 characters at most.
  static constexpr size_t kMaxLineLength = 199;

  // Only a regular file is opened (a FIFO or a device is refused before it
  // can block or take effect). Null with the reason in plain words.
  static std::unique_ptr<FirmwareSource> Open(const std::string& path, std::string& reason);
  ~FirmwareSource();
  FirmwareSource(const FirmwareSource&) = delete;
  FirmwareSource& operator=(const FirmwareSource&) = delete;

  // One line ended by LF or CR LF, the end removed (a CR anywhere else
  // stays). consumed counts every byte taken, so the sum over the file is
  // its size. A line longer than the limit, or a failed read, is kError.
  // Nothing past the size seen at open is read.
  Read ReadLine(std::string& line, uint32_t& consumed);
  void Rewind();
  // The file's size is no longer what it was at open. A new time stamp
  // alone is no sign (a touch); content changed in place is caught by the
  // load's checksum against the checked one.
  bool Changed() const;
  bool readFailed() const { return readFailed_; }
  uint64_t size() const { return static_cast<uint64_t>(opened_.st_size); }
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit FirmwareSource(int fd, const struct stat& opened);
  bool Fill();

  int fd_;
  struct stat opened_;
  uint64_t offset_ = 0;  // file position of buffer_'s end
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  bool readFailed_ = false;
};

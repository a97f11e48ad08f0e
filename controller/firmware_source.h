// A firmware file held open by one descriptor from its check to the end of
// its load, read line by line through a small fixed buffer: what was
// checked is what is loaded, and memory does not grow with the image.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What a whole firmware file would give a load, read once before anything
// is sent to the controller.
struct FirmwareFileSummary {
  int lines = 0;         // non-empty lines read
  int imageLines = 0;    // lines that are part of the image
  int skippedLines = 0;  // valid lines outside the image
  // Data records outside the boot loader's range (never loaded), and the
  // data bytes of every data record.
  int linesSkipped = 0;
  uint64_t bytesSkipped = 0;
  uint64_t dataBytes = 0;
  uint32_t checksum = 0;
  uint32_t rangeLow = 0, rangeHigh = 0;
  int failedLine = 0;  // 1-based line that would stop the load, 0 for none
  std::string error;   // why the file is refused, empty when it is not
  std::string reason;  // the same in plain words, without the file's name
};

// A check of a file and what it was asked with.
struct FirmwareCheck {
  std::string fileName;  // as the check's texts name it
  bool withRange = false;
  uint32_t rangeLow = 0, rangeHigh = 0;  // only with the range
  bool ok = false;
  FirmwareFileSummary summary;
};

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
  // load's checksum against the checked one. One look a loop turn serves
  // every source open on the same file, but no source twice.
  bool Changed() const;
  // Checks are shared by every source open on the same file: each file is
  // read once per name and range however many controllers load it. Found
  // only while the file's size and time stamps are those it was checked
  // with. With a range of 0 to 0 when the check is made without one. Valid
  // until the next KeepCheck.
  const FirmwareCheck* FindCheck(const FirmwareCheck& asked) const;
  // Keeps a check made from this source; stamp is the file's state taken
  // before it (see Stamp). Nothing is kept when the file changed meanwhile.
  void KeepCheck(const struct stat& stamp, const FirmwareCheck& check);
  bool Stamp(struct stat& now) const;
  // Files read from their start by a check that was not found.
  static uint64_t ChecksMade();

  // What the sources open on one file share.
  struct Shared;
  bool readFailed() const { return readFailed_; }
  // Reads of the file so far: lines still buffered came before the last.
  uint64_t reads() const { return reads_; }
  uint64_t size() const { return static_cast<uint64_t>(opened_.st_size); }
  bool is_open() const { return fd_ >= 0; }

 private:
  FirmwareSource(int fd, const struct stat& opened, std::shared_ptr<Shared> shared);
  bool Fill();

  int fd_;
  std::shared_ptr<Shared> shared_;
  mutable uint64_t sizeLookUsed_ = 0;
  struct stat opened_;
  uint64_t offset_ = 0;  // file position of buffer_'s end
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  bool readFailed_ = false;
  uint64_t reads_ = 0;
};

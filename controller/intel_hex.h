// SPDX-License-Identifier: Apache-2.0
// Intel HEX firmware images: the lines, the checksum a boot loader computes
// over them, the boot loaders' address ranges, and a whole file read once
// into memory, checked, and normalised to what a boot loader takes. Every
// controller's load reads the one shared, immutable copy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One parsed Intel HEX line as the load sends it.
struct LoadLine {
  uint8_t count = 0;
  uint16_t address = 0;
  uint8_t recordType = 0;
  uint8_t data[32] = {};
};

// What a whole firmware file gives a load, known before anything is sent.
struct FirmwareFileSummary {
  int64_t lines = 0;         // non-empty lines of the file
  int64_t imageLines = 0;    // lines of the image that are sent
  int64_t skippedLines = 0;  // valid lines of the image that are not sent
  // Data records outside the boot loader's range (never loaded), and the
  // data bytes of every data record.
  int64_t linesSkipped = 0;
  uint64_t bytesSkipped = 0;
  uint64_t dataBytes = 0;
  uint64_t fileBytes = 0;
  uint32_t checksum = 0;
  uint32_t rangeLow = 0, rangeHigh = 0;
  int64_t failedLine = 0;  // 1-based line of the file refused, 0 for none
  std::string error;       // why the file is refused, empty when it is not
  std::string reason;      // the same in plain words, without the file's name
  std::string normalised;  // what was changed so a boot loader takes it, or ""
  // SHA-256 of the bytes read, refused or not, where a digest was asked
  // for; "" when none could be read.
  std::string sha256;
};

namespace intel_hex {

// A boot loader takes records of at most this many data bytes.
constexpr size_t kMaxLoadBytes = 32;
// The longest record there is (255 data bytes).
constexpr size_t kMaxLineLength = 11 + 2 * 255;
constexpr uint32_t kDefaultRangeHigh = 0x1EFFFE;
// The lowest end of any boot loader's range: what lies below is in every one.
constexpr uint32_t kEveryRangeHigh = 0x2ABFE;
// The largest range in its least dense form a boot loader takes: 4 data
// bytes a record, each a line of 21 characters with CR LF, and room for the
// address records and the end.
constexpr uint64_t kMaxFileBytes = 21ull * ((kDefaultRangeHigh + 1ull) * 2 / 4) + 65536;

constexpr const char* kPadCommand =
    "srec_cat IN -intel -fill 0xFF -within IN -intel -range-padding 4 -o OUT -intel";

// -1 for a character that is not a hexadecimal digit.
int HexDigitValue(char c);
// A line of at most 32 data bytes with a right checksum.
bool ParseLoadLine(std::string_view line, LoadLine& record);
// Why a line is not a record a boot loader takes: the rule broken and how
// to mend the file.
std::string ExplainBadLine(std::string_view line);
// The rule for data whose address or count is not a multiple of 4.
std::string PartWordRule();
// What a data record's bytes add to the checksum: per 4-byte word its
// three low bytes plus one, modulo 2^24.
uint32_t WordSum(const uint8_t* data, size_t count);
constexpr uint32_t kChecksumMask = 0xFFFFFF;

// The version number in a boot loader's identification.
int32_t VersionNumber(const std::string& text);
// The highest word address the boot loader with this identification takes.
uint32_t RangeHighFor(const std::string& model, int32_t version, const std::string& serial);
uint32_t RangeHighFor(const std::string& model, const std::string& serial);

// 1234567 as "1,234,567".
std::string Grouped(uint64_t n);

}  // namespace intel_hex

class FirmwareImage {
 public:
  struct Line {
    uint32_t textBegin = 0;
    uint16_t textLength = 0;
    uint8_t type = 0;
    uint8_t count = 0;
    uint32_t address = 0;     // data: the absolute byte address
    uint32_t wordSum = 0;     // data: see intel_hex::WordSum
    uint32_t sourceLine = 0;  // 1-based line of the file it comes from
    uint32_t endOffset = 0;   // file bytes up to the end of that line
    bool aligned = true;      // data: address and count multiples of 4
  };

  // Reads a regular file whole and checks what holds whatever the boot
  // loader's range is (every line, overlaps, the end record last, some
  // data). Null with summary.error and summary.reason when refused.
  // digest: with the file's SHA-256 (for a manifest), else sha256() is "".
  static std::shared_ptr<const FirmwareImage> Read(const std::string& path,
                                                   FirmwareFileSummary& summary,
                                                   bool digest = true);
  // The same over bytes already read; name is used in the texts.
  static std::shared_ptr<const FirmwareImage> FromBytes(std::string bytes, const std::string& name,
                                                        FirmwareFileSummary& summary,
                                                        bool digest = true);

  // The check with a boot loader's range: checksum, what is left out, a
  // part word inside the range. Made once per range, whoever asks.
  bool CheckRange(uint32_t low, uint32_t high, FirmwareFileSummary& summary) const;
  // Checks made of the image so far, for tests.
  uint64_t rangeChecksMade() const;

  size_t size() const { return lines_.size(); }
  const Line& line(size_t i) const { return lines_[i]; }
  std::string_view text(size_t i) const {
    return std::string_view(text_).substr(lines_[i].textBegin, lines_[i].textLength);
  }
  // The line's text and the ';' that follows it: the lines lie one after
  // the other as a batch joins them, so a run of them is one piece.
  std::string_view textAndSeparator(size_t i) const {
    const Line& l = lines_[i];
    return std::string_view(text_.data() + l.textBegin, l.textLength + 1u);
  }
  const std::string& name() const { return name_; }
  uint64_t fileBytes() const { return fileBytes_; }
  const std::string& sha256() const { return sha256_; }
  // What was normalised ("type 02 segment addresses translated: 3 records;
  // ..."), or "".
  const std::string& normalised() const { return base_.normalised; }
  // The summary without a range.
  const FirmwareFileSummary& summary() const { return base_; }

 private:
  FirmwareImage() = default;
  bool Build(const std::string& bytes, FirmwareFileSummary& summary);

  std::string name_;
  std::string sha256_;
  uint64_t fileBytes_ = 0;
  std::string text_;
  std::vector<Line> lines_;
  FirmwareFileSummary base_;
  struct Kept {
    uint32_t low, high;
    bool ok;
    FirmwareFileSummary summary;
  };
  mutable std::mutex checksMutex_;
  mutable std::vector<Kept> checks_;
  mutable uint64_t checksMade_ = 0;
};

// Reads the file and checks it with a range in one: what `check-firmware`
// and a front end's plan need. image, when given, receives the image read.
bool CheckFirmwareFile(const std::string& path, uint32_t low, uint32_t high,
                       FirmwareFileSummary& summary,
                       std::shared_ptr<const FirmwareImage>* image = nullptr);

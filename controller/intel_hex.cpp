// SPDX-License-Identifier: Apache-2.0
#include "controller/intel_hex.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "platform/files.h"
#include "support/format.h"
#include "support/sha256.h"

namespace intel_hex {

namespace {

// Turns the text of an Intel HEX file into lines ready to send and tells what a given address
// range would load of them. CheckFirmwareFile reads the file through FirmwareImage::Read; Build
// parses each record once, rewrites those a boot loader could not take as they stand, and keeps
// the text and an index of its lines. CheckRange then walks that index for one range without
// parsing again, and remembers the answer. A refusal travels in the FirmwareFileSummary, as an
// error with the file's name and a reason without it. The tables and record helpers at the top
// serve all of this.
constexpr std::array<int8_t, 256> kDigitValues = [] {
  std::array<int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      values[c] = static_cast<int8_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      values[c] = static_cast<int8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      values[c] = static_cast<int8_t>(c - 'A' + 10);
    else
      values[c] = -1;
  }
  return values;
}();

// Each digit's value scaled for its place in a pair: a pair with a
// non-digit sums below zero (the largest pair is 255, a non-digit alone
// counts -4096), so a line is parsed without a branch per digit.
constexpr std::array<int16_t, 256> ScaledDigits(int scale) {
  std::array<int16_t, 256> values{};
  for (int c = 0; c < 256; ++c)
    values[c] = static_cast<int16_t>(kDigitValues[c] < 0 ? -4096 : kDigitValues[c] * scale);
  return values;
}
constexpr std::array<int16_t, 256> kHighDigit = ScaledDigits(16);
constexpr std::array<int16_t, 256> kLowDigit = ScaledDigits(1);

// Any record, up to 255 data bytes.
struct Record {
  uint8_t count = 0;
  uint16_t address = 0;
  uint8_t type = 0;
  uint8_t data[255] = {};
};

// Checks one record without its line end and writes the outputs after the last test has passed, so
// a refused line leaves them as they were. data must have room for maxCount bytes. The shortest
// record has 11 characters: the colon and two digits each for the count, both address bytes, the
// type and the checksum.
bool Parse(std::string_view line, size_t maxCount, uint8_t& count, uint16_t& address, uint8_t& type,
           uint8_t* data) {
  if (line.size() < 11 || line[0] != ':') return false;
  const auto* text = reinterpret_cast<const unsigned char*>(line.data());
  int bad = 0;  // negative once any pair held a non-digit
  auto byteAt = [&](size_t at) {
    const int value = kHighDigit[text[at]] + kLowDigit[text[at + 1]];
    // OR keeps the sign bit: one negative pair leaves bad below zero whatever follows, so a single
    // test after the loop covers the whole line.
    bad |= value;
    return static_cast<uint8_t>(value);
  };
  const uint8_t n = byteAt(1);
  // The length must be settled before the remaining pairs are read, since they are indexed by n
  // without a further bound. A count of 0x10 asks for 11 + 32 = 43 characters.
  if (bad < 0 || n > maxCount || line.size() != 11u + 2u * n) return false;
  const uint8_t addressHigh = byteAt(3), addressLow = byteAt(5);
  const uint8_t t = byteAt(7);
  unsigned sum = n + addressHigh + addressLow + t;
  uint8_t bytes[255];
  for (size_t i = 0; i < n; ++i) sum += bytes[i] = byteAt(9 + 2 * i);
  sum += byteAt(9 + 2 * static_cast<size_t>(n));
  // All bytes including the checksum must add up to 0 modulo 256: in ":00000001FF" the sum is 1 +
  // 255 = 256, whose low byte is 0.
  if (bad < 0 || (sum & 0xFF) != 0) return false;
  count = n;
  address = static_cast<uint16_t>(addressHigh * 256 + addressLow);
  type = t;
  std::memcpy(data, bytes, n);
  return true;
}

// The limit of 255 shuts out no count a byte can hold, so records too long for a boot loader still
// parse here and Build can cut them.
bool ParseRecord(std::string_view line, Record& r) {
  return Parse(line, 255, r.count, r.address, r.type, r.data);
}

const char* const kHexDigits = "0123456789ABCDEF";

void AppendByte(std::string& out, uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 15];
}

// Writes one record without a line end. count has to fit in a byte, as it is written as one.
std::string MakeLine(uint8_t type, uint16_t address, const uint8_t* data, size_t count) {
  std::string line;
  line.reserve(11 + 2 * count);
  line += ':';
  const auto high = static_cast<uint8_t>(address >> 8), low = static_cast<uint8_t>(address);
  unsigned sum = static_cast<unsigned>(count) + high + low + type;
  AppendByte(line, static_cast<uint8_t>(count));
  AppendByte(line, high);
  AppendByte(line, low);
  AppendByte(line, type);
  for (size_t i = 0; i < count; ++i) {
    AppendByte(line, data[i]);
    sum += data[i];
  }
  // The checksum is the negated low byte of the sum: a type 04 record holding 00 01 sums to 2 + 4
  // + 1 = 7, so it ends in F9.
  AppendByte(line, static_cast<uint8_t>(-sum));
  return line;
}

constexpr const char* kWriteAgain = "the file is damaged: write it again from its source";
constexpr const char* kLinearCommand = "srec_cat IN -intel -o OUT -intel";

// Boot loaders whose application area ends below the default. First match
// wins; the order of the rows matters (the same token appears in several).
enum class VersionTest { kEquals, kAtMost, kSerialPrefix };

struct RangeRow {
  const char* token;  // searched anywhere in the model text
  VersionTest test;
  int32_t version;     // for kEquals and kAtMost
  const char* serial;  // for kSerialPrefix
  // Counted in units of two bytes, like the halved byte addresses that CheckRange compares:
  // 0x2AFEA takes in records that start at byte address 0x55FD5 or below.
  uint32_t high;
};

constexpr RangeRow kRangeTable[] = {
    {"BOOT_MX", VersionTest::kEquals, 1, nullptr, 0x2AFEA},
    {"BOOT_MX", VersionTest::kEquals, 3, nullptr, 0x557EA},
    {"BOOT_ZEL", VersionTest::kAtMost, 5, nullptr, 0x557FE},
    {"B_QD16", VersionTest::kAtMost, 1, nullptr, 0x557FE},
    {"BOOT_WUNF", VersionTest::kSerialPrefix, 0, "41", 0x557FE},
    {"B_QD8", VersionTest::kAtMost, 8, nullptr, 0x2ABFE},
    {"B_QD4/5", VersionTest::kAtMost, 2, nullptr, 0x2ABFE},
    {"BOOT_HO", VersionTest::kAtMost, 2, nullptr, 0x2ABFE},
    {"BOOT_SY", VersionTest::kAtMost, 1, nullptr, 0x2ABFE},
    {"BOOT_GE", VersionTest::kAtMost, 1, nullptr, 0x2ABFE},
    {"BOOT_KA", VersionTest::kAtMost, 1, nullptr, 0x2ABFE},
    {"BOOT_WUNF", VersionTest::kAtMost, 1, nullptr, 0x2ABFE},
};
// Lies above every version in the table, so a model without a readable version matches no kEquals
// or kAtMost row; a serial prefix can still match.
constexpr int32_t kNoVersion = 1000;

constexpr uint32_t LowestHigh() {
  uint32_t low = kDefaultRangeHigh;
  for (const RangeRow& row : kRangeTable) low = row.high < low ? row.high : low;
  return low;
}
// Build refuses part words below kEveryRangeHigh before it knows the controller. A new row with a
// lower end stops the compile here until that constant follows it.
static_assert(LowestHigh() == kEveryRangeHigh);

}  // namespace

// The cast matters where char is signed: a byte above 0x7F would otherwise index before the table.
// The result is -1 for anything but a hexadecimal digit.
int HexDigitValue(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

// Takes at most kMaxLoadBytes data bytes; a longer record fails here even when it is well formed.
bool ParseLoadLine(std::string_view line, LoadLine& record) {
  return Parse(line, kMaxLoadBytes, record.count, record.address, record.recordType, record.data);
}

std::string PartWordRule() {
  return std::string(
             "data address and count must be multiples of 4: the boot loader takes whole 4-byte "
             "words; pad the image to whole 4-byte words, for example: ") +
         kPadCommand;
}

// Goes through the tests of Parse one by one to name the first that fails. Each test leans on
// those before it: the first character is looked at once the length is known, and the count is
// worked out once every digit is known to be one.
std::string ExplainBadLine(std::string_view line) {
  if (line.size() < 11)
    return std::string("shorter than 11 characters, the shortest Intel HEX record: ") + kWriteAgain;
  if (line[0] != ':')
    return "does not start with ':': every line of an Intel HEX file is one record that starts "
           "with ':' (a binary image becomes one with: objcopy -I binary -O ihex IN.bin OUT.hex)";
  for (size_t i = 1; i < line.size(); ++i)
    if (HexDigitValue(line[i]) < 0)
      return StrPrintf(
          "character %zu is not a hexadecimal digit: a record holds only hexadecimal digits after "
          "its ':', a blank at the end counts too; %s",
          i + 1, kWriteAgain);
  const size_t count = static_cast<size_t>(HexDigitValue(line[1]) * 16 + HexDigitValue(line[2]));
  if (line.size() != 11 + 2 * count)
    return std::string(
               "length does not match the byte count: a record holds 11 characters and two per "
               "data byte; ") +
           kWriteAgain;
  // Length, digits and count have passed by now. If the record parses, it was refused for what it
  // holds; if not, the checksum is the one test left to fail.
  Record r;
  if (ParseRecord(line, r)) {
    if (r.type == 0x04 || r.type == 0x02)
      return StrPrintf(
          "extended %s address record must hold 2 bytes: a type %02X record gives the address "
          "base in 2 data bytes; %s",
          r.type == 0x04 ? "linear" : "segment", r.type, kWriteAgain);
    if (r.type == 0x00) return PartWordRule();
    return "not a record a boot loader takes";
  }
  return std::string(
             "bad line checksum: the last byte of a record makes the sum of its bytes 0 modulo "
             "256; ") +
         kWriteAgain;
}

// Sums the data in groups of four bytes: the first three form a little-endian number, the fourth
// is left out, and each group adds 1. The bytes 01 02 03 00 give 0x030201 + 1 = 197122. Bytes
// missing from a last short group count as 0.
uint32_t WordSum(const uint8_t* data, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; i += 4) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < count ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < count ? data[i + 2] : 0;
    sum += b0 + 256u * b1 + 65536u * b2 + 1;
  }
  return sum & kChecksumMask;
}

// Takes the number from up to three characters after "HW" or, without that, after the first " V":
// "BOOT_MX V003" gives 3. No marker, fewer than two characters after it or no leading number gives
// kNoVersion.
int32_t VersionNumber(const std::string& text) {
  // This one text is set to 1 so that it meets the BOOT_KA row, which takes versions up to 1; read
  // as 6 it would get the default range.
  if (text.find("BOOT_KA V006") != std::string::npos) return 1;
  size_t marker = text.find("HW");
  if (marker == std::string::npos) marker = text.find(" V");
  if (marker == std::string::npos) return kNoVersion;
  const size_t after = text.size() - (marker + 2);
  if (after < 2) return kNoVersion;
  const std::string digits = text.substr(marker + 2, after < 3 ? after : 3);
  int value = 0;
  if (std::sscanf(digits.c_str(), "%d", &value) != 1) return kNoVersion;
  return value;
}

// Walks the rows from the top and goes on past a row whose token fits but whose test fails. A
// BOOT_WUNF model of version 1 with a serial starting with 41 gets 0x557FE, because the serial row
// stands before the version row; with another serial it gets 0x2ABFE.
uint32_t RangeHighFor(const std::string& model, int32_t version, const std::string& serial) {
  for (const RangeRow& row : kRangeTable) {
    if (model.find(row.token) == std::string::npos) continue;
    bool match = false;
    switch (row.test) {
      case VersionTest::kEquals:
        match = version == row.version;
        break;
      case VersionTest::kAtMost:
        match = version <= row.version;
        break;
      case VersionTest::kSerialPrefix:
        match = serial.starts_with(row.serial);
        break;
    }
    if (match) return row.high;
  }
  return kDefaultRangeHigh;
}

uint32_t RangeHighFor(const std::string& model, const std::string& serial) {
  return RangeHighFor(model, VersionNumber(model), serial);
}

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so the commas already set do not shift the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace intel_hex

namespace {

using intel_hex::Grouped;

// Byte ranges the data records of a file have written so far, merged
// where they touch: a file written in order stays a handful of entries.
class WrittenAddresses {
 public:
  // Adds [from, to); false with the first address already written.
  bool Add(uint64_t from, uint64_t to, uint64_t& twice) {
    // The ranges kept are disjoint and sorted, so two neighbours suffice: prev is the last range
    // starting at or before from, next the first one starting after it. An overlap with any range
    // would show in one of these. The caller passes no empty range.
    const auto next = ranges_.upper_bound(from);
    const auto prev = next != ranges_.begin() ? std::prev(next) : ranges_.end();
    if (prev != ranges_.end() && prev->second > from) {
      twice = from;
      return false;
    }
    if (next != ranges_.end() && next->first < to) {
      twice = next->first;
      return false;
    }
    // Touching ends are joined, not refused. With [0, 16) and [32, 48) kept, adding [16, 32) first
    // takes over 48 as its end, then stretches the first range to [0, 48).
    const bool joinsNext = next != ranges_.end() && next->first == to;
    if (joinsNext) to = next->second;
    if (prev != ranges_.end() && prev->second == from) {
      prev->second = to;
    } else {
      ranges_.emplace_hint(next, from, to);
    }
    // Erased last, because next serves as the insertion hint above.
    if (joinsNext) ranges_.erase(next);
    return true;
  }

 private:
  // Start to end, the end not included.
  std::map<uint64_t, uint64_t> ranges_;
};

void Refuse(FirmwareFileSummary& s, const std::string& name, int64_t line, const std::string& why) {
  s.failedLine = line;
  const auto n = static_cast<long long>(line);
  s.reason =
      line ? StrPrintf("firmware file line %lld: %s", n, why.c_str()) : "firmware file: " + why;
  s.error = line ? StrPrintf("Firmware file %s, line %lld: %s", name.c_str(), n, why.c_str())
                 : StrPrintf("Firmware file %s: %s", name.c_str(), why.c_str());
}

// Null for a regular file and for any kind not named here; callers use that to tell whether there
// is a kind to report.
const char* KindOf(platform::FileKind kind) {
  switch (kind) {
    case platform::FileKind::kFolder:
      return "a directory";
    case platform::FileKind::kFifo:
      return "a FIFO";
    case platform::FileKind::kDevice:
      return "a device";
    case platform::FileKind::kSocket:
      return "a socket";
    default:
      return nullptr;
  }
}

// The reason stands alone (a controller's record); the error already says
// "Cannot open", so a system error is given there without saying it twice.
bool RefuseUnread(FirmwareFileSummary& s, const std::string& path, const std::string& why,
                  const char* detail = nullptr) {
  s.reason = why;
  s.error =
      StrPrintf("Cannot open firmware file %s: %s", path.c_str(), detail ? detail : why.c_str());
  return false;
}

bool CannotOpen(FirmwareFileSummary& s, const std::string& path, int error) {
  return RefuseUnread(s, path,
                      std::string("cannot open the firmware file: ") + std::strerror(error),
                      std::strerror(error));
}

std::string TooLarge(uint64_t size) {
  return "the firmware file is " + Grouped(size) +
         " bytes, more than any boot loader's range can hold in Intel HEX text (" +
         Grouped(intel_hex::kMaxFileBytes) + " bytes at most)";
}

// The whole file, or false with the reason. Only a regular file is opened:
// a FIFO or a device is refused before it can block or take effect.
bool ReadWhole(const std::string& path, std::string& bytes, FirmwareFileSummary& s) {
  if (path.empty()) return RefuseUnread(s, path, "no firmware file was chosen");
  platform::FileInfo st;
  if (!platform::StatPath(path, st)) return CannotOpen(s, path, errno);
  if (const char* kind = KindOf(st.kind))
    return RefuseUnread(s, path,
                        std::string("the firmware file is ") + kind + ", not a regular file");
  // Refused on the size alone, before the file is opened or memory is set aside for it.
  if (st.size > intel_hex::kMaxFileBytes) return RefuseUnread(s, path, TooLarge(st.size));
  const int fd = platform::OpenForReading(path);
  if (fd < 0) return CannotOpen(s, path, errno);
  // The name may have been swapped for something else in between.
  if (!platform::StatOpenFile(fd, st) || st.kind != platform::FileKind::kRegular) {
    const char* kind = KindOf(st.kind);
    platform::CloseFd(fd);
    return RefuseUnread(s, path,
                        std::string("the firmware file is ") + (kind ? kind : "not readable") +
                            ", not a regular file");
  }
  bytes.clear();
  bytes.reserve(static_cast<size_t>(st.size));
  char buffer[64 * 1024];
  for (;;) {
    const long n = platform::ReadFd(fd, buffer, sizeof buffer);
    // A read broken off by a signal has taken nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the close, which may set errno itself.
      const int e = errno;
      platform::CloseFd(fd);
      return RefuseUnread(s, path,
                          std::string("the firmware file could not be read: ") + std::strerror(e));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // Grown while being read.
    if (bytes.size() > intel_hex::kMaxFileBytes) {
      platform::CloseFd(fd);
      return RefuseUnread(s, path, TooLarge(bytes.size()));
    }
  }
  platform::CloseFd(fd);
  return true;
}

}  // namespace

std::shared_ptr<const FirmwareImage> FirmwareImage::Read(const std::string& path,
                                                         FirmwareFileSummary& summary,
                                                         bool digest) {
  summary = FirmwareFileSummary{};
  std::string bytes;
  if (!ReadWhole(path, bytes, summary)) return nullptr;
  return FromBytes(std::move(bytes), path, summary, digest);
}

// Also takes bytes that did not come through ReadWhole, hence its own size test. Null means
// refused, with the reason in summary.
std::shared_ptr<const FirmwareImage> FirmwareImage::FromBytes(std::string bytes,
                                                              const std::string& name,
                                                              FirmwareFileSummary& summary,
                                                              bool digest) {
  summary = FirmwareFileSummary{};
  summary.fileBytes = bytes.size();
  if (bytes.size() > intel_hex::kMaxFileBytes) {
    RefuseUnread(summary, name, TooLarge(bytes.size()));
    return nullptr;
  }
  std::shared_ptr<FirmwareImage> image(new FirmwareImage());
  image->name_ = name;
  image->fileBytes_ = bytes.size();
  // Taken over the bytes as given, including a byte-order mark and anything after a Ctrl-Z that
  // Build passes over. Done before Build, so that the summary Build keeps as base_ carries the
  // digest too.
  if (digest) summary.sha256 = image->sha256_ = Sha256OfText(bytes);
  if (!image->Build(bytes, summary)) return nullptr;
  return image;
}

// Reads the records in one pass and stops at the first fault. Data lines go out as they stand
// unless the file uses non-zero segments or a record is too long; those are written anew under
// linear addresses. What depends on a controller's range is left to CheckRange.
bool FirmwareImage::Build(const std::string& bytes, FirmwareFileSummary& summary) {
  using intel_hex::kMaxLoadBytes;
  FirmwareFileSummary& s = summary;
  s.fileBytes = bytes.size();
  auto refuse = [&](int64_t line, const std::string& why) {
    Refuse(s, name_, line, why);
    return false;
  };
  size_t pos = 0;
  size_t end = bytes.size();
  bool bom = false;
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    pos = 3;
    bom = true;
  }
  // A Windows text stream ends at its first Ctrl-Z.
  const size_t ctrlZ = bytes.find('\x1A', pos);
  if (ctrlZ != std::string::npos) end = ctrlZ;

  // Sized once: growing them would copy the image again and again. Each
  // line's ';' takes no more room than its line end did.
  text_.reserve(end - pos);
  const auto newlines = std::count(bytes.begin() + static_cast<long>(pos),
                                   bytes.begin() + static_cast<long>(end), '\n');
  // An estimate: records cut into pieces and inserted address records can take more lines, and the
  // vector then grows.
  lines_.reserve(static_cast<size_t>(newlines) + 2);
  uint32_t lineNumber = 0;
  uint32_t endOffset = 0;
  bool ended = false;
  uint8_t lastType = 0xFF;
  int64_t dataLines = 0;
  uint32_t base = 0;         // what a data record's offset is added to
  bool segmented = false;    // base set by a type 02 record: offsets wrap in it
  bool segmentFile = false;  // a type 02 record with a non-zero segment was read
  bool anySegment = false, nonZeroLinear = false;
  uint64_t segmentRecords = 0, boundarySplits = 0;
  std::map<unsigned, uint64_t> longSplits;  // data bytes of a record split: how many
  uint32_t currentExt = 0;                  // the base a boot loader has at this line
  WrittenAddresses written;

  auto add = [&](std::string_view lineText, uint8_t type, uint8_t count, uint32_t address,
                 uint32_t wordSum, bool aligned) {
    Line l;
    // An offset and not a pointer, since text_ may still move as it grows. The ';' added below is
    // not part of textLength.
    l.textBegin = static_cast<uint32_t>(text_.size());
    l.textLength = static_cast<uint16_t>(lineText.size());
    l.type = type;
    l.count = count;
    l.address = address;
    l.wordSum = wordSum;
    // Every piece of a cut record, and an address record put in before it, carries the line number
    // and end offset of the source line it came from, so a later refusal names a line the user can
    // find.
    l.sourceLine = lineNumber;
    l.endOffset = endOffset;
    l.aligned = aligned;
    text_.append(lineText);
    text_ += ';';
    lines_.push_back(l);
  };
  auto ensureExt = [&](uint32_t upper) {
    // currentExt starts at 0, so data in the first 64 KiB gets no address record put before it.
    // For the base 0x00010000 the two bytes written are 00 01.
    if (currentExt == upper) return;
    const uint8_t value[2] = {static_cast<uint8_t>(upper >> 24), static_cast<uint8_t>(upper >> 16)};
    add(intel_hex::MakeLine(0x04, 0, value, 2), 0x04, 2, 0, 0, true);
    currentExt = upper;
  };
  // A part word inside every boot loader's range is refused before anything
  // is sent; elsewhere only the range can tell.
  auto dataLine = [&](std::string_view lineText, uint32_t address, const uint8_t* data,
                      uint8_t count) {
    const bool aligned = count % 4 == 0 && address % 4 == 0;
    // Six bytes at address 0x100 are refused here. A part word further up is kept with aligned
    // false, and CheckRange refuses it if the asked range takes it in.
    if (!aligned && address / 2 <= intel_hex::kEveryRangeHigh) return false;
    add(lineText, 0x00, count, address, intel_hex::WordSum(data, count), aligned);
    return true;
  };
  // Data written anew, in pieces that never cross 64 KiB; a record too
  // long for a boot loader in pieces of at most 32 bytes that end on
  // 32-byte boundaries, so every piece but a first misaligned one starts on
  // a whole word.
  auto emitData = [&](uint32_t address, const uint8_t* data, size_t count) {
    const bool cut = count > kMaxLoadBytes;
    size_t done = 0;
    while (done < count) {
      const uint32_t at = address + static_cast<uint32_t>(done);
      // 40 bytes at 0x0010 become 16 bytes up to 0x0020 and then 24. A record that is short enough
      // is split at a 64 KiB boundary alone: 16 bytes at 0xFFF8 become 8 and 8.
      const size_t room = cut ? kMaxLoadBytes - at % kMaxLoadBytes : 0x10000u - (at & 0xFFFFu);
      const size_t take = count - done < room ? count - done : room;
      // Has to come before the data line: the record written next holds just the low 16 bits of
      // the address.
      ensureExt(at & 0xFFFF0000u);
      const std::string lineText =
          intel_hex::MakeLine(0x00, static_cast<uint16_t>(at), data + done, take);
      if (!dataLine(lineText, at, data + done, static_cast<uint8_t>(take))) return false;
      done += take;
    }
    return true;
  };

  intel_hex::Record r;
  while (pos < end) {
    const void* nlp = std::memchr(bytes.data() + pos, '\n', end - pos);
    // The last line may lack its newline; it then ends at end.
    const size_t nl = nlp ? static_cast<size_t>(static_cast<const char*>(nlp) - bytes.data()) : end;
    std::string_view raw(bytes.data() + pos, nl - pos);
    pos = nlp ? nl + 1 : end;
    endOffset = static_cast<uint32_t>(pos);
    ++lineNumber;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // One CR before the LF is gone by now, so any CR left is a fault. A colon right after it
    // points to a file whose lines end with CR alone, which gets its own advice.
    if (const size_t cr = raw.find('\r'); cr != std::string_view::npos) {
      if (cr + 1 < raw.size() && raw[cr + 1] == ':')
        return refuse(lineNumber,
                      "the lines end with CR alone: Intel HEX lines end with LF or CR LF; "
                      "convert the line ends, for example: tr '\\r' '\\n' < IN > OUT");
      return refuse(lineNumber,
                    "a CR (carriage return) that does not end the line: Intel HEX lines end with "
                    "LF or CR LF; remove the extra CR, for example: tr -d '\\r' < IN > OUT");
    }
    if (raw.size() > intel_hex::kMaxLineLength)
      return refuse(lineNumber, StrPrintf("longer than %zu characters, the longest Intel HEX "
                                          "record: is this an Intel HEX file?",
                                          intel_hex::kMaxLineLength));
    // Empty lines count for the line numbers but not for s.lines, and they may follow the
    // end-of-file record.
    if (raw.empty()) continue;
    ++s.lines;
    if (!intel_hex::ParseRecord(raw, r)) return refuse(lineNumber, intel_hex::ExplainBadLine(raw));
    // Two images run together load only the first and fail at the
    // checksum, after the erase.
    if (ended)
      return refuse(lineNumber,
                    "a record follows the end-of-file record (type 01): two images run "
                    "together; keep only one");
    lastType = r.type;
    switch (r.type) {
      case 0x00: {
        const uint32_t address = base + r.address;
        // An offset of 0xFFF8 with 16 bytes reaches 0x10008 and is refused; one that ends exactly
        // at 0x10000 passes.
        if (segmented && r.address + static_cast<uint32_t>(r.count) > 0x10000u)
          return refuse(lineNumber,
                        std::string("a data record runs past the end of its 64 KiB segment and "
                                    "cannot be mapped exactly: write the file with linear "
                                    "addresses (type 04), for example: ") +
                            intel_hex::kLinearCommand);
        // A record without data claims no address. The end is worked out in 64 bits, so a record
        // at the very top of the address space does not wrap to a low end.
        if (r.count > 0) {
          uint64_t twice = 0;
          if (!written.Add(address, static_cast<uint64_t>(address) + r.count, twice))
            return refuse(lineNumber,
                          StrPrintf("address 0x%llX is written twice (data records overlap): "
                                    "the image is ambiguous; write it again from its source",
                                    static_cast<unsigned long long>(twice)));
        }
        s.dataBytes += r.count;
        ++dataLines;
        // In a file with segments every data record is rebuilt, because its offset belongs to a
        // segment base and not to a linear one; a record without data yields no line there.
        if (segmentFile || r.count > kMaxLoadBytes) {
          if (r.count > kMaxLoadBytes) {
            ++longSplits[r.count];
          } else if ((address & 0xFFFF0000u) !=
                     ((address + (r.count ? r.count - 1u : 0u)) & 0xFFFF0000u)) {
            ++boundarySplits;
          }
          if (!emitData(address, r.data, r.count))
            return refuse(lineNumber, intel_hex::PartWordRule());
        } else {
          // Usually changes nothing, as the type 04 record has set currentExt. After a cut record
          // that ran across a 64 KiB boundary it brings the old base back for the next line.
          ensureExt(base);
          if (!dataLine(raw, address, r.data, r.count))
            return refuse(lineNumber, intel_hex::PartWordRule());
        }
        break;
      }
      case 0x01:
        ended = true;
        add(raw, r.type, r.count, 0, 0, true);
        break;
      case 0x02:
      case 0x04: {
        if (r.count != 2) return refuse(lineNumber, intel_hex::ExplainBadLine(raw));
        const uint32_t value = (static_cast<uint32_t>(r.data[0]) << 8) | r.data[1];
        if (r.type == 0x02) {
          anySegment = true;
          ++segmentRecords;
          // A segment of 0 moves nothing, so such a file still keeps its lines as they are.
          if (value != 0) segmentFile = true;
          // Segment 0x1000 gives the base 0x10000; as a type 04 value, 0x0001 gives the same.
          base = value << 4;
          segmented = true;
        } else {
          if (value != 0) nonZeroLinear = true;
          base = value << 16;
          segmented = false;
        }
        // Tested after either type, so the order in which the two come does not matter. Linear
        // records with the value 0 may stand beside segment ones.
        if (anySegment && nonZeroLinear)
          return refuse(lineNumber,
                        std::string("segment (type 02) and linear (type 04) address records "
                                    "together cannot be mapped exactly: write the file with "
                                    "linear addresses only, for example: ") +
                            intel_hex::kLinearCommand);
        // Address records of a segment file are written anew where data needs them.
        if (!segmentFile) {
          add(raw, r.type, r.count, 0, 0, true);
          if (r.type == 0x04) currentExt = base;
        }
        break;
      }
      default:
        // Start addresses and the like are not sent; kept for the load's log.
        add(raw, r.type, r.count, 0, 0, true);
        break;
    }
  }
  if (dataLines == 0) return refuse(0, "no data line in the file");
  // A download cut at a line boundary passes every line test and loads a
  // partial image whose checksums agree.
  if (lastType != 0x01)
    return refuse(0,
                  "the last record is not the end-of-file record (type 01): it may be truncated; "
                  "get the whole file again");

  std::vector<std::string> notes;
  if (bom) notes.push_back("UTF-8 byte-order mark skipped");
  if (segmentFile)
    notes.push_back("type 02 segment addresses translated: " + Grouped(segmentRecords) +
                    (segmentRecords == 1 ? " record" : " records"));
  // The map is sorted by record length, so the notes come in a fixed order.
  for (const auto& [count, n] : longSplits)
    notes.push_back(Grouped(n) + (n == 1 ? " record of " : " records of ") + std::to_string(count) +
                    " bytes split");
  if (boundarySplits > 0)
    notes.push_back(Grouped(boundarySplits) +
                    (boundarySplits == 1 ? " record split" : " records split") +
                    " at a 64 KiB boundary");
  if (ctrlZ != std::string::npos) {
    // Includes the Ctrl-Z itself, which the note leaves out: a file that ends with it has 1 here
    // and no ignored bytes.
    const uint64_t after = bytes.size() - ctrlZ;
    notes.push_back(
        "the file ends at its Ctrl-Z" +
        (after > 1 ? " (" + Grouped(after - 1) + " bytes after it ignored)" : std::string()));
  }
  for (const std::string& note : notes) s.normalised += (s.normalised.empty() ? "" : "; ") + note;
  // Kept once the whole file has passed; each range check starts from a copy of it.
  base_ = s;
  return true;
}

// low and high both belong to the range. The lock is held for the whole walk, so a second thread
// asking for the same range waits and then finds the kept answer instead of working it out again.
// Refusals are kept as well as passes.
bool FirmwareImage::CheckRange(uint32_t low, uint32_t high, FirmwareFileSummary& summary) const {
  std::lock_guard<std::mutex> lock(checksMutex_);
  for (const Kept& k : checks_)
    if (k.low == low && k.high == high) {
      summary = k.summary;
      return k.ok;
    }
  ++checksMade_;
  FirmwareFileSummary s = base_;
  s.rangeLow = low;
  s.rangeHigh = high;
  uint32_t checksum = 0;
  int64_t dataLines = 0;
  bool ok = true;
  for (const Line& l : lines_) {
    if (l.type == 0x00) {
      const uint32_t word = l.address / 2;
      // Tested before the alignment: a part word outside the range is not loaded, so it must not
      // refuse the file. The start address of the line decides for all its bytes.
      if (word < low || word > high) {
        ++s.linesSkipped;
        s.bytesSkipped += l.count;
        ++s.skippedLines;
        continue;
      }
      if (!l.aligned) {
        Refuse(s, name_, l.sourceLine, intel_hex::PartWordRule());
        ok = false;
        break;
      }
      checksum = (checksum + l.wordSum) & intel_hex::kChecksumMask;
      ++s.imageLines;
      ++dataLines;
    } else if (l.type == 0x04) {
      // Address records count as image lines but not as data lines, so a range that holds nothing
      // but those is still refused below.
      ++s.imageLines;
    } else {
      ++s.skippedLines;
    }
  }
  s.checksum = checksum;
  // Skipped after a part-word refusal, whose line number and reason would otherwise be
  // overwritten.
  if (ok && dataLines == 0) {
    s.error = StrPrintf("Firmware file %s: no data line lies in the address range 0x%X to 0x%X",
                        name_.c_str(), low, high);
    s.reason =
        StrPrintf("no data line of the firmware file lies in the boot loader's range 0x%X to 0x%X",
                  low, high);
    ok = false;
  }
  // A handful of ranges at most; more would be a caller's fault.
  if (checks_.size() >= 16) checks_.erase(checks_.begin());
  checks_.push_back({low, high, ok, s});
  summary = s;
  return ok;
}

uint64_t FirmwareImage::rangeChecksMade() const {
  // CheckRange changes the count under the same lock.
  std::lock_guard<std::mutex> lock(checksMutex_);
  return checksMade_;
}

// If the caller asks for the image, it gets it even when the range check then refuses the file,
// and can try another range on it without reading again. It is null when the file could not be
// read or parsed.
bool CheckFirmwareFile(const std::string& path, uint32_t low, uint32_t high,
                       FirmwareFileSummary& summary, std::shared_ptr<const FirmwareImage>* image) {
  std::shared_ptr<const FirmwareImage> read = FirmwareImage::Read(path, summary);
  if (image) *image = read;
  if (!read) {
    // A summary that comes from a failed read knows nothing of the range, so it is filled in here.
    summary.rangeLow = low;
    summary.rangeHigh = high;
    return false;
  }
  return read->CheckRange(low, high, summary);
}

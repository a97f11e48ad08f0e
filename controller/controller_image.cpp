// Intel HEX lines of a firmware image, the image checksum, and the address
// range a boot loader accepts.
#include <array>
#include <cstdio>
#include <stdexcept>

#include "controller/controller.h"

namespace {

// Value of every byte as a hexadecimal digit, -1 for the others: every
// character of an image passes here.
constexpr std::array<int8_t, 256> kHexDigitValues = [] {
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

inline int HexDigitValue(char c) { return kHexDigitValues[static_cast<unsigned char>(c)]; }

// Boot loaders whose application area ends below the default. First match
// wins; the order of the rows matters (the same token appears in several).
enum class VersionTest { kEquals, kAtMost, kSerialPrefix };

struct RangeRow {
  const char* token;  // searched anywhere in the model text
  VersionTest test;
  int32_t version;     // for kEquals and kAtMost
  const char* serial;  // for kSerialPrefix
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
constexpr uint32_t kDefaultRangeHigh = 0x1EFFFE;
constexpr int32_t kNoVersion = 1000;

}  // namespace

uint8_t CController::FromAsciiHex(const char* position) {
  const int high = position ? HexDigitValue(position[0]) : -1;
  const int low = high >= 0 ? HexDigitValue(position[1]) : -1;
  if (high < 0 || low < 0) {
    Log(ERROR, "CController::FromAsciiHex - non hex character found");
    throw std::invalid_argument("non hex character");
  }
  return static_cast<uint8_t>(high * 16 + low);
}

// Each digit's value scaled for its place in a pair: a pair with a
// non-digit sums below zero (the largest pair is 255, a non-digit alone
// counts -4096).
constexpr std::array<int16_t, 256> ScaledDigits(int scale) {
  std::array<int16_t, 256> values{};
  for (int c = 0; c < 256; ++c)
    values[c] = static_cast<int16_t>(kHexDigitValues[c] < 0 ? -4096 : kHexDigitValues[c] * scale);
  return values;
}
constexpr std::array<int16_t, 256> kHighDigit = ScaledDigits(16);
constexpr std::array<int16_t, 256> kLowDigit = ScaledDigits(1);

// A well-formed line parsed without a call or a throw per digit; any other
// line goes the long way, which logs why it is refused.
static bool ParseWellFormedLine(LoadLine& record, const std::string& line) {
  if (line.size() < 11 || line[0] != ':') return false;
  const auto* text = reinterpret_cast<const unsigned char*>(line.data());
  int bad = 0;  // negative once any pair held a non-digit
  auto byteAt = [&](size_t at) {
    const int value = kHighDigit[text[at]] + kLowDigit[text[at + 1]];
    bad |= value;
    return static_cast<uint8_t>(value);
  };
  const uint8_t count = byteAt(1);
  if (bad < 0 || count > 32 || line.size() != 11u + 2u * count) return false;
  LoadLine parsed;
  parsed.count = count;
  const uint8_t addressHigh = byteAt(3), addressLow = byteAt(5);
  parsed.address = static_cast<uint16_t>(addressHigh * 256 + addressLow);
  parsed.recordType = byteAt(7);
  unsigned sum = count + addressHigh + addressLow + parsed.recordType;
  for (size_t i = 0; i < count; ++i) sum += parsed.data[i] = byteAt(9 + 2 * i);
  sum += byteAt(9 + 2 * static_cast<size_t>(count));
  if (bad < 0 || (sum & 0xFF) != 0) return false;
  record = parsed;
  return true;
}

bool CController::ParseLoadLine(LoadLine& record, const std::string& line) {
  if (ParseWellFormedLine(record, line)) return true;
  bool valid = false;
  try {
    // Positions below are always inside the line once its length matches
    // its count, so an embedded NUL only ever fails as a non-hex digit.
    if (line.size() >= 11 && line[0] == ':') {
      const char* text = line.data();
      LoadLine parsed;
      parsed.count = FromAsciiHex(text + 1);
      if (parsed.count <= 32 && line.size() == 11u + 2u * parsed.count) {
        const uint8_t addressHigh = FromAsciiHex(text + 3);
        const uint8_t addressLow = FromAsciiHex(text + 5);
        parsed.address = static_cast<uint16_t>(addressHigh * 256 + addressLow);
        parsed.recordType = FromAsciiHex(text + 7);
        uint8_t sum =
            static_cast<uint8_t>(parsed.count + addressHigh + addressLow + parsed.recordType);
        for (int i = 0; i < parsed.count; ++i) {
          parsed.data[i] = FromAsciiHex(text + 9 + 2 * i);
          sum = static_cast<uint8_t>(sum + parsed.data[i]);
        }
        sum = static_cast<uint8_t>(sum + FromAsciiHex(text + 9 + 2 * parsed.count));
        if (sum == 0) {
          record = parsed;
          valid = true;
        }
      }
    }
  } catch (const std::invalid_argument&) {
    valid = false;
  } catch (...) {
    Log(ERROR, "Error in CController::ParseLoadLine()");
    throw;
  }
  if (!valid)
    Logf(ERROR, "CController::ParseLoadLine - processing invalid load line - %s", line.c_str());
  return valid;
}

int32_t CController::AccumulateChecksum(const std::string& line, LoadLine* parsed) {
  try {
    LoadLine own;
    LoadLine& record = parsed ? *parsed : own;
    if (!ParseLoadLine(record, line)) {
      Logf(ERROR, "CController::AccumulateChecksum - Failed To Parse Data Line - %s", line.c_str());
      return 0;
    }
    ++checksumLineCount;
    switch (record.recordType) {
      case 0x00: {
        // Cannot overflow: the extension is at most 0xFFFF0000.
        const uint32_t wordAddress = (addressExtension + record.address) / 2;
        // The range test comes first: data the controller will never hold
        // is skipped whatever its alignment.
        if (wordAddress < addressRangeLow || wordAddress > addressRangeHigh) {
          // Counted, and logged only the first few times: the rest is told
          // once, at the end of the load.
          if (++rangeSkippedLines <= kSkippedLinesLogged)
            Logf(WARNING, "Line %d for target address 0x%X not included in checksum calculation",
                 checksumLineCount, wordAddress);
          rangeSkippedBytes += record.count;
          return 1;
        }
        if (record.count % 4 != 0 || record.address % 4 != 0) {
          Logf(ERROR,
               "CController::AccumulateChecksum - Address and Count must be div 4 rem 0 - %s",
               line.c_str());
          return 0;
        }
        // Four file bytes per program word: three summed, the fourth unused.
        for (int i = 0; i < record.count; i += 4) {
          const uint32_t word =
              record.data[i] + 256u * record.data[i + 1] + 65536u * record.data[i + 2];
          checksum = (checksum + word + 1) & 0xFFFFFF;
        }
        dataBytesSent += record.count;
        return 2;
      }
      case 0x01:
        return 1;
      case 0x04:
        if (record.count != 2) {
          Logf(ERROR, "CController::AccumulateChecksum - Address Extension not 16 bits - %s",
               line.c_str());
          return 0;
        }
        addressExtension = (static_cast<uint32_t>(record.data[0]) << 24) |
                           (static_cast<uint32_t>(record.data[1]) << 16);
        return 2;
      default:
        Logf(ERROR, "CController::AccumulateChecksum - Record Type Not Handled - %s", line.c_str());
        return 1;
    }
  } catch (...) {
    Log(ERROR, "Error in CController::AccumulateChecksum()");
    throw;
  }
}

void CController::SetAddressRange(uint32_t low, uint32_t high) {
  addressRangeLow = low;
  addressRangeHigh = high;
}

void CController::SetModelAndAddressRange(const std::string& text, int32_t length) {
  const size_t kept = length > 0 ? static_cast<size_t>(length) : 0;
  model = text.substr(0, kept);
  const int32_t version = GetVersionNumber(text);
  uint32_t high = kDefaultRangeHigh;
  for (const RangeRow& row : kRangeTable) {
    if (!modelContains(row.token)) continue;
    bool match = false;
    switch (row.test) {
      case VersionTest::kEquals:
        match = version == row.version;
        break;
      case VersionTest::kAtMost:
        match = version <= row.version;
        break;
      case VersionTest::kSerialPrefix:
        match = serialNumberStartsWith(row.serial);
        break;
    }
    if (match) {
      high = row.high;
      break;
    }
  }
  SetAddressRange(0, high);
}

int32_t CController::GetVersionNumber(const std::string& text) {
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

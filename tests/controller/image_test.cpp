// SPDX-License-Identifier: Apache-2.0
// Intel HEX lines, the image checksum and the boot-loader address ranges:
// what decides the bytes written into a controller's flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "tests/controller/hex_lines.h"
#include "tests/testkit/testkit.h"

using hexlines::Data;
using hexlines::DataRun;
using hexlines::Extension;
using hexlines::kEndOfFile;
using hexlines::Line;

namespace {

// Opens the running checksum state to the tests. AccumulateChecksum carries these values from one
// line to the next, so a test has to set them itself to start from a known point.
class ImageRecord : public CController {
 public:
  using CController::addressExtension;
  using CController::checksum;
  using CController::checksumLineCount;
};

// The loop fixture is declared before the record, so it is built first and destroyed last, and the
// record lives wholly within it.
class ImageTest : public ::testing::Test {
 protected:
  testkit::LoopFixture fixture;
  ImageRecord record;

  // Gives an empty string when nothing was logged, so a missing message shows up as a failed
  // comparison and not as a read from an empty list.
  std::string LastLog() const {
    auto texts = fixture.LogTexts();
    return texts.empty() ? std::string() : texts.back();
  }
  // The level stands at column 28 of the full log line in a field 9 characters wide, padded with
  // blanks: "ERROR    " is cut to "ERROR". A change to the log line's layout must be followed
  // here, and substr throws for a line shorter than 28 characters.
  std::string LastLevel() const {
    auto lines = fixture.LogLines();
    if (lines.empty()) return {};
    std::string word = lines.back().substr(28, 9);
    return word.substr(0, word.find(' '));
  }
};

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char can hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct HexCase {
  const char* name;
  const char* text;
  int value;  // -1: not hexadecimal
};

// The high digit comes first: "A5" is 10 * 16 + 5 = 165. The blank and sign cases matter because a
// strtol-like reader would accept both. For "0" the second character is the terminating NUL, which
// is refused like any other non-digit.
TEST_F(ImageTest, FromAsciiHexReadsTwoDigitsAndRefusesAnythingElse) {
  const HexCase cases[] = {
      {"zeros", "00", 0},    {"nine", "09", 9},          {"lower a", "0a", 10},
      {"upper F", "0F", 15}, {"high first", "A5", 0xA5}, {"mixed", "fF", 255},
      {"G high", "G0", -1},  {"G low", "0G", -1},        {"blank", " 0", -1},
      {"colon", ":0", -1},   {"end of text", "0", -1},   {"sign", "-1", -1},
      {"empty", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value >= 0) {
      EXPECT_EQ(record.FromAsciiHex(c.text), c.value);
    } else {
      EXPECT_THROW(record.FromAsciiHex(c.text), std::invalid_argument);
      EXPECT_EQ(LastLog(), "CController::FromAsciiHex - non hex character found");
      EXPECT_EQ(LastLevel(), "ERROR");
    }
  }
  // Null has no text to put in the table's comparison, so only the exception is checked here.
  EXPECT_THROW(record.FromAsciiHex(nullptr), std::invalid_argument);
}

// The last three fields are compared only for valid lines, so the invalid cases leave them at
// their defaults.
struct ParseCase {
  const char* name;
  std::string line;
  bool valid;
  int count = 0;
  int address = 0;
  int type = 0;
};

// Works on its own copy, so the caller's line stays whole for the next case. pos must lie inside
// the line. Writing '\0' does not shorten a std::string, so the line with the embedded NUL still
// has its 11 characters.
std::string WithChar(std::string line, size_t pos, char c) {
  line[pos] = c;
  return line;
}

// A line must be exactly 11 + 2 * count characters long: ':', count, address, type, data and sum.
// The 4-byte line has 19. A count above 32 is refused even when length and sum agree, as the
// 33-byte line shows.
TEST_F(ImageTest, ParseLoadLineAcceptsOnlyExactLines) {
  const std::string four = Data(0x1234, {0xDE, 0xAD, 0xBE, 0xEF});
  std::string shortened = four;
  // Data starts at index 9, after ':' and eight digits, so this removes DE and leaves 17
  // characters where count 4 needs 19.
  shortened.erase(9, 2);  // one data byte gone, count still 4
  std::string countLies = DataRun(0, 4);
  // Count 0x10 would need 43 characters, and the line has 19. A parser that trusted the count
  // would read past its end.
  countLies.replace(1, 2, "10");  // says 16 bytes, holds 4
  // In the case whose byte sums carry, all bytes including the sum byte add up to 0x2FF. The low
  // byte is FF and not 0, so the line is bad: only the low eight bits decide.
  const ParseCase cases[] = {
      {"end of file", kEndOfFile, true, 0, 0, 1},
      {"four bytes", four, true, 4, 0x1234, 0},
      {"lower case", Lower(four), true, 4, 0x1234, 0},
      {"32 bytes", DataRun(0xFFE0, 32), true, 32, 0xFFE0, 0},
      {"trailing CR", kEndOfFile + "\r", false},
      {"trailing blank", kEndOfFile + " ", false},
      {"leading blank", " " + kEndOfFile, false},
      {"10 characters", kEndOfFile.substr(0, 10), false},
      {"empty", "", false},
      {"no colon", ";00000001FF", false},
      {"length does not match count", shortened, false},
      {"count that lies", countLies, false},
      {"count 0x21 with matching length", DataRun(0, 33), false},
      {"bad sum", ":00000001FE", false},
      {"non-hex data digit", WithChar(four, 10, 'G'), false},
      // The characters next to the digits' ranges, in the count and in data.
      {"'/' in the count", WithChar(four, 2, '/'), false},
      {"':' in data", WithChar(four, 11, ':'), false},
      {"'@' in the address", WithChar(four, 4, '@'), false},
      {"'`' in data", WithChar(four, 12, '`'), false},
      {"'g' in data", WithChar(four, 9, 'g'), false},
      {"bad sum whose byte sums carry", ":094B24122DC672120000000410EA", false},
      {"non-hex count", WithChar(kEndOfFile, 1, 'x'), false},
      {"non-hex sum", WithChar(kEndOfFile, 10, 'Z'), false},
      {"2000 characters", ":" + std::string(1999, 'F'), false},
      {"binary bytes", std::string(":\x01\x02\x80\xff\x10\x7f\x00\x1b\x0d\x0a", 11), false},
      {"embedded NUL", WithChar(kEndOfFile, 5, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadLine parsed;
    // A count that no valid line can have, so an untouched record can be told from one that was
    // partly filled before the refusal.
    parsed.count = 99;
    EXPECT_EQ(record.ParseLoadLine(parsed, c.line), c.valid);
    if (c.valid) {
      EXPECT_EQ(parsed.count, c.count);
      EXPECT_EQ(parsed.address, c.address);
      EXPECT_EQ(parsed.recordType, c.type);
    } else {
      EXPECT_EQ(parsed.count, 99) << "an invalid line must leave the record alone";
      // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
      // rest of the message open.
      EXPECT_EQ(LastLog().rfind("CController::ParseLoadLine - processing invalid load line - ", 0),
                0u);
      EXPECT_EQ(LastLevel(), "ERROR");
    }
  }
}

// The bytes run from 0xE0 to 0xFF, all different, so a swapped or repeated byte shows. They also
// fill the 32-byte maximum and would turn negative if handled as signed char.
TEST_F(ImageTest, ParseLoadLineKeepsDataBytesInFileOrder) {
  LoadLine parsed;
  ASSERT_TRUE(record.ParseLoadLine(parsed, DataRun(0, 32, 0xE0)));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(parsed.data[i], static_cast<uint8_t>(0xE0 + i)) << i;
}

// result is 2 when the line was taken in, 1 when it added nothing but reading may go on, and 0
// when the file must be refused. The range bounds count 16-bit words, whereas addresses in the
// lines count bytes, so byte address 0x200 is compared as 0x100.
struct AccumulateCase {
  const char* name;
  std::string line;
  int result;
  uint32_t checksumAfter;
  std::string log;    // last log text, empty: nothing logged
  const char* level;  // of that line
  uint32_t rangeLow = 0;
  uint32_t rangeHigh = 0x1EFFFE;
  uint32_t extension = 0;
  uint32_t checksumBefore = 0;
};

// Each 4-byte word adds its three low bytes, little-endian, plus one, modulo 2^24: {1, 2, 3, 0}
// gives 0x030201 + 1 = 0x030202, and 0xFFFFF0 + 0x20 + 1 wraps to 0x11. Both range bounds are
// inclusive. The range is tested before the division by 4: three bytes at 0x202 are skipped with a
// warning, not refused. The extension is added before halving, so 0x10000 + 4 becomes word address
// 0x8002.
TEST_F(ImageTest, AccumulateChecksumSumsSkipsOrStops) {
  const std::string notDiv4 =
      "CController::AccumulateChecksum - Address and Count must be div 4 rem 0 - ";
  const std::string notHandled = "CController::AccumulateChecksum - Record Type Not Handled - ";
  auto skipped = [](uint32_t word) {
    char buf[100];
    std::snprintf(buf, sizeof buf,
                  "Line 1 for target address 0x%X not included in checksum calculation", word);
    return std::string(buf);
  };
  const AccumulateCase cases[] = {
      {"end of file", kEndOfFile, 1, 0, "", ""},
      {"one word", Data(0, {1, 2, 3, 0}), 2, 0x030202, "", ""},
      {"fourth byte not summed", Data(0, {0, 0, 0, 0xFF}), 2, 1, "", ""},
      {"sixteen bytes are four words", DataRun(0x10, 16), 2, 0x201C1C, "", ""},
      {"empty data line", Data(0, {}), 2, 0, "", ""},
      {"wraps at 2^24", Data(0, {0, 0, 0, 0}), 2, 0, "", "", 0, 0x1EFFFE, 0, 0xFFFFFF},
      {"wraps with carry", Data(0, {0x20, 0, 0, 0}), 2, 0x11, "", "", 0, 0x1EFFFE, 0, 0xFFFFF0},
      {"address not div 4", Data(2, {1, 2, 3, 4}), 0, 0, notDiv4 + Data(2, {1, 2, 3, 4}), "ERROR"},
      {"count not div 4", DataRun(0, 6), 0, 0, notDiv4 + DataRun(0, 6), "ERROR"},
      {"at the high bound", Data(0x200, {1, 0, 0, 0}), 2, 2, "", "", 0, 0x100},
      {"one above the high bound", Data(0x200, {1, 0, 0, 0}), 1, 0, skipped(0x100), "WARNING", 0,
       0xFF},
      {"out of range and not div 4", DataRun(0x202, 3), 1, 0, skipped(0x101), "WARNING", 0, 0xFF},
      {"one below the low bound", Data(0x1C, {1, 0, 0, 0}), 1, 0, skipped(0xE), "WARNING", 0x10},
      {"at the low bound", Data(0x20, {1, 0, 0, 0}), 2, 2, "", "", 0x10},
      {"extension moves data out", Data(0, {1, 0, 0, 0}), 1, 0, skipped(0x8000), "WARNING", 0,
       0x7FFF, 0x10000},
      {"extension keeps data in", Data(4, {1, 0, 0, 0}), 2, 2, "", "", 0, 0x8002, 0x10000},
      {"highest file address", Data(0xFFFC, {1, 0, 0, 0}), 1, 0, skipped(0x7FFFFFFE), "WARNING", 0,
       0x1EFFFE, 0xFFFF0000},
      {"extension with 4 bytes", Line(0, 4, {0, 1, 0, 0}), 0, 0,
       "CController::AccumulateChecksum - Address Extension not 16 bits - " +
           Line(0, 4, {0, 1, 0, 0}),
       "ERROR"},
      {"type 02", Line(0, 2, {0x10, 0}), 1, 0, notHandled + Line(0, 2, {0x10, 0}), "ERROR"},
      {"type 03", Line(0, 3, {0, 0, 0, 0}), 1, 0, notHandled + Line(0, 3, {0, 0, 0, 0}), "ERROR"},
      {"type 05", Line(0, 5, {0, 0, 1, 0}), 1, 0, notHandled + Line(0, 5, {0, 0, 1, 0}), "ERROR"},
      {"bad line", ":00000001FE", 0, 0,
       "CController::AccumulateChecksum - Failed To Parse Data Line - :00000001FE", "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is shared by all cases, so range, extension, sum and line count are all set anew.
    // Otherwise a case would start from what the one before it left.
    record.SetAddressRange(c.rangeLow, c.rangeHigh);
    record.addressExtension = c.extension;
    record.checksum = c.checksumBefore;
    record.checksumLineCount = 0;
    // Taken after the set-up and just before the call, so a case that expects silence is checked
    // against this call alone.
    const size_t logged = fixture.LogTexts().size();
    EXPECT_EQ(record.AccumulateChecksum(c.line), c.result);
    EXPECT_EQ(record.checksum, c.checksumAfter);
    // No line in this table may change the extension, not even the type 04 record that is refused
    // for its length.
    EXPECT_EQ(record.addressExtension, c.extension);
    if (c.log.empty()) {
      EXPECT_EQ(fixture.LogTexts().size(), logged);
    } else {
      EXPECT_EQ(LastLog(), c.log);
      EXPECT_EQ(LastLevel(), c.level);
    }
  }
}

// A second record replaces the extension and does not add to it: after 0x10000, the bytes 12 34
// give 0x12340000. The record counts as taken in, yet leaves the checksum at 0.
TEST_F(ImageTest, ExtendedAddressRecordSetsTheUpperSixteenBits) {
  EXPECT_EQ(record.AccumulateChecksum(Extension(0x00, 0x01)), 2);
  EXPECT_EQ(record.addressExtension, 0x10000u);
  EXPECT_EQ(record.AccumulateChecksum(Extension(0x12, 0x34)), 2);
  EXPECT_EQ(record.addressExtension, 0x12340000u);
  EXPECT_EQ(record.checksum, 0u);
}

TEST_F(ImageTest, SkippedLineIsNamedByItsOrdinalAmongParsedLines) {
  record.SetAddressRange(0, 0xFF);
  EXPECT_EQ(record.AccumulateChecksum(Data(0, {1, 0, 0, 0})), 2);
  EXPECT_EQ(record.AccumulateChecksum(":00000001FE"), 0);  // not parsed, not counted
  EXPECT_EQ(record.AccumulateChecksum(Data(0x400, {1, 0, 0, 0})), 1);
  EXPECT_EQ(LastLog(), "Line 2 for target address 0x200 not included in checksum calculation");
  EXPECT_EQ(record.checksumLineCount, 2);
}

struct VersionCase {
  const char* text;
  int32_t version;
};

// 1000 stands for no version found, a value too high for the version tests of the address ranges.
// After "HW" in "BOOT_HO HW2 V005" the three characters are "2 V", and reading stops at the blank
// with 2. At least two characters must follow the marker, so "HW1" gives 1000 while "HW1x" gives
// 1.
TEST_F(ImageTest, GetVersionNumberReadsUpToThreeCharactersAfterTheMarker) {
  const VersionCase cases[] = {
      {"BOOT_KA V006", 1},  // the one fixed exception
      {"xx BOOT_KA V006 HW9", 1},
      {"BOOT_MX V003", 3},
      {"BOOT_ZEL V12345", 123},  // three characters at most
      {"BOOT_HO HW2 V005", 2},   // "HW" wins over " V"
      {"A V007 HW1x", 1},        // even when " V" comes first
      {"HW 4", 4},               // leading blank allowed
      {" V-1", -1},              // sign allowed
      {"B_QD8 V08", 8},
      {"HW12", 12},
      {"HW1", 1000},  // fewer than two characters follow
      {"BOOT_SY V", 1000},
      {"BOOT_SY", 1000},  // no marker
      {"", 1000},
      {"HWab", 1000},          // nothing to read
      {"BOOT_GE Vx01", 1000},  // "V" without the blank is no marker
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record.GetVersionNumber(c.text), c.version);
  }
}

struct RangeCase {
  const char* text;
  const char* serial;
  uint32_t high;
};

// Token, version and, for BOOT_WUNF, the serial number choose the high bound; 0x1EFFFE is what
// remains when no row fits. Serials starting with 41 get 0x557FE whatever the version, and 14100
// shows that 41 further in does not count. BOOT_KA V006 gets the small range because its version
// reads as 1.
TEST_F(ImageTest, SetModelAndAddressRangeTakesTheFirstMatchingRow) {
  const RangeCase cases[] = {
      {"BOOT_MX V001", "1000", 0x2AFEA},
      {"BOOT_MX V003", "1000", 0x557EA},
      {"BOOT_MX V002", "1000", 0x1EFFFE},
      {"BOOT_ZEL V005", "1000", 0x557FE},
      {"BOOT_ZEL V000", "1000", 0x557FE},
      {"BOOT_ZEL V006", "1000", 0x1EFFFE},
      {"B_QD16 V001", "1000", 0x557FE},
      {"B_QD16 V002", "1000", 0x1EFFFE},
      {"BOOT_WUNF V009", "41000123", 0x557FE},
      {"BOOT_WUNF", "41", 0x557FE},
      {"BOOT_WUNF V001", "42000123", 0x2ABFE},
      {"BOOT_WUNF V002", "14100", 0x1EFFFE},
      {"B_QD8 V008", "1000", 0x2ABFE},
      {"B_QD8 V009", "1000", 0x1EFFFE},
      {"B_QD4/5 V002", "1000", 0x2ABFE},
      {"B_QD4/5 V003", "1000", 0x1EFFFE},
      {"BOOT_HO V002", "1000", 0x2ABFE},
      {"BOOT_HO V003", "1000", 0x1EFFFE},
      {"BOOT_SY V001", "1000", 0x2ABFE},
      {"BOOT_SY V002", "1000", 0x1EFFFE},
      {"BOOT_GE HW1 ", "1000", 0x2ABFE},
      {"BOOT_GE V002", "1000", 0x1EFFFE},
      {"BOOT_KA V006", "1000", 0x2ABFE},
      {"BOOT_KA V002", "1000", 0x1EFFFE},
      {"BOOT_SY", "1000", 0x1EFFFE},       // no version: 1000 fails every test
      {"boot_mx V001", "1000", 0x1EFFFE},  // tokens are case-sensitive
      {"APP V001", "41", 0x1EFFFE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.serial);
    record.setSerialNumber(c.serial);
    // Puts in bounds that no case expects, so a call that left either one alone would fail instead
    // of passing on the previous case's value.
    record.SetAddressRange(0x10, 0x20);
    const std::string text = c.text;
    record.SetModelAndAddressRange(text, static_cast<int32_t>(text.size()));
    EXPECT_EQ(record.getModel(), text);
    EXPECT_EQ(record.getAddressRangeLow(), 0u);
    EXPECT_EQ(record.getAddressRangeHigh(), c.high);
  }
}

// The token is looked for in the model after the cut, the version in the full text. Length 7 keeps
// "BOOT_MX" and still finds V001, while length 4 loses the token and falls back to the default
// range. A negative length gives an empty model, and one beyond the end gives the whole text.
TEST_F(ImageTest, ModelKeepsTheGivenLengthButTheVersionComesFromTheWholeText) {
  struct {
    int32_t length;
    const char* model;
    uint32_t high;
  } cases[] = {
      {7, "BOOT_MX", 0x2AFEA},  // version read beyond the model
      {4, "BOOT", 0x1EFFFE},    // token cut off
      {0, "", 0x1EFFFE},       {-3, "", 0x1EFFFE}, {99, "BOOT_MX V001", 0x2AFEA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    record.SetModelAndAddressRange("BOOT_MX V001", c.length);
    EXPECT_EQ(record.getModel(), c.model);
    EXPECT_EQ(record.getAddressRangeHigh(), c.high);
  }
}

}  // namespace

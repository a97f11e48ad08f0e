// SPDX-License-Identifier: Apache-2.0
// Firmware files as toolchains write them: each is made here from a binary
// by objcopy or srec_cat, read into an image, and its checksum and bytes
// compared with what the binary itself gives.
#include "controller/intel_hex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/controller/hex_lines.h"

namespace {

namespace fs = std::filesystem;
using hexlines::Data;
using hexlines::DataRun;
using hexlines::Extension;
using hexlines::kEndOfFile;
using hexlines::Line;

// Asks the shell, whose "command -v" exits with 0 only if it finds the tool. The name goes into
// the command unquoted, so it must be a plain word.
bool Have(const char* tool) {
  const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// tool opens the file. Binary mode keeps line ends as given.
void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The same seed gives the same bytes on every run, so a failure can be repeated. Unsigned
// arithmetic wraps by definition, and the byte is taken from bits 16 to 23 because the low bits of
// such a generator repeat after short periods.
std::vector<uint8_t> Binary(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

// The boot loader's sum over a binary placed at base, straight from its
// bytes: per 4-byte word its three low bytes plus one, modulo 2^24.
uint32_t ChecksumOf(const std::vector<uint8_t>& bytes) {
  // Taking the remainder once at the end gives the same result as wrapping after each word, and 64
  // bits hold the sum of these small binaries easily. A trailing part word is left out, so callers
  // must pass whole words. The fourth byte of a word has no influence, so only the comparison of
  // the bytes themselves can catch an error there.
  uint64_t sum = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
    sum += bytes[i] + 256u * bytes[i + 1] + 65536u * bytes[i + 2] + 1;
  return static_cast<uint32_t>(sum & 0xFFFFFF);
}

// What the image's sent lines write, read back as a boot loader would:
// every data line 32 bytes at most, on whole words.
std::map<uint32_t, uint8_t> Written(const FirmwareImage& image) {
  // Keyed by full address, so a byte written twice is held once and a gap stays absent. Callers
  // compare the map's size with the binary's to notice lost or overlapping data.
  std::map<uint32_t, uint8_t> memory;
  uint32_t extension = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    LoadLine r;
    EXPECT_TRUE(intel_hex::ParseLoadLine(image.text(i), r)) << image.text(i);
    // Holds for all data lines up to the next type 04 record: data bytes 00 01 put the following
    // lines at 0x10000.
    if (r.recordType == 0x04) extension = (r.data[0] << 24u) | (r.data[1] << 16u);
    if (r.recordType != 0x00) continue;
    EXPECT_EQ(r.address % 4, 0) << image.text(i);
    EXPECT_EQ(r.count % 4, 0) << image.text(i);
    for (int b = 0; b < r.count; ++b) memory[extension + r.address + b] = r.data[b];
  }
  return memory;
}

// Each test gets an empty directory of its own, removed afterwards. The process id in the name
// keeps test processes that run at the same time out of each other's files.
class IntelHexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("intel_hex_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Runs a command with IN and OUT replaced by the paths.
  static void Run(std::string command, const std::string& in, const std::string& out) {
    // The blanks belong to the pattern, so the "in" inside a word such as "-binary" is left alone.
    // It loops because a command may name IN twice, as the padding command does. The path itself
    // must not contain " IN " or the loop would not end.
    for (size_t at; (at = command.find(" IN ")) != std::string::npos;)
      command.replace(at, 4, " '" + in + "' ");
    // No blank is required after OUT, since it may be the last word of the command.
    for (size_t at; (at = command.find(" OUT")) != std::string::npos;)
      command.replace(at, 4, " '" + out + "'");
    // A failed assertion here returns from Run only; the calling test goes on to its own checks.
    ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
  }
  fs::path dir_;
};

// The binary is the reference throughout: checksum, byte count, start address and every byte read
// back are compared with it, never with the HEX text the tool wrote.
TEST_F(IntelHexTest, ToolchainFilesLoadWholeWithTheBinarysChecksum) {
  const bool objcopy = Have("objcopy"), srecCat = Have("srec_cat");
  if (!objcopy || !srecCat)
    GTEST_SKIP() << "needs objcopy (binutils) and srec_cat (srecord), see scripts/setup";
  // The expected notes follow from the sizes. 200 KiB reaches into three further 64 KiB blocks
  // after the first, hence 3 segment records. 100000 bytes make 1562 records of 64 bytes and a
  // last one of 32, which needs no split. The last case uses linear addresses and short records,
  // so nothing is left to normalise.
  struct Case {
    const char* name;
    size_t size;
    uint32_t base;
    std::string command;  // from IN (the binary) to OUT
    std::string normalised;
  } cases[] = {
      {"objcopy over 64 KiB: type 02", 200 * 1024, 0, "objcopy -I binary -O ihex IN OUT",
       "type 02 segment addresses translated: 3 records"},
      {"objcopy at 0x10000", 40000, 0x10000,
       "objcopy -I binary -O ihex --change-addresses 0x10000 IN OUT",
       "type 02 segment addresses translated: 1 record"},
      {"objcopy round trip", 100000, 0,
       "objcopy -I binary -O ihex IN OUT.1 && objcopy -I ihex -O ihex OUT.1 OUT",
       "type 02 segment addresses translated"},
      {"srec_cat 64-byte records", 100000, 0,
       "srec_cat IN -binary -o OUT -intel -Output_Block_Size 64",
       "1,562 records of 64 bytes split"},
      {"srec_cat 16-byte records, linear", 100000, 0x8000,
       "srec_cat IN -binary -offset 0x8000 -o OUT -intel -Output_Block_Size 16", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto binary = Binary(c.size, static_cast<uint32_t>(c.size));
    const std::string bin = Path("app.bin"), hex = Path("app.hex");
    Spit(bin, std::string(binary.begin(), binary.end()));
    std::string command = c.command;
    // Must come before Run, whose search for " OUT" would also match the start of " OUT.1".
    for (size_t at; (at = command.find("OUT.1")) != std::string::npos;)
      command.replace(at, 5, "'" + Path("mid.hex") + "'");
    Run(command, bin, hex);
    FirmwareFileSummary summary;
    ASSERT_TRUE(CheckFirmwareFile(hex, 0, intel_hex::kDefaultRangeHigh, summary)) << summary.error;
    EXPECT_EQ(summary.checksum, ChecksumOf(binary));
    EXPECT_EQ(summary.dataBytes, c.size);
    // No line may fall outside the range, since a skipped line would be missing from the checksum
    // and from the flash.
    EXPECT_EQ(summary.linesSkipped, 0);
    // An empty expectation needs its own branch: find with an empty string succeeds on any text
    // and would let an unexpected note pass.
    if (c.normalised.empty())
      EXPECT_EQ(summary.normalised, "");
    else
      EXPECT_NE(summary.normalised.find(c.normalised), std::string::npos) << summary.normalised;
    const auto image = FirmwareImage::Read(hex, summary);
    ASSERT_TRUE(image);
    const auto memory = Written(*image);
    // Asserted, not just expected, because the loop below looks up every address and at() throws
    // on one that is missing.
    ASSERT_EQ(memory.size(), binary.size());
    // The map is sorted, so its first key is the lowest address written.
    EXPECT_EQ(memory.begin()->first, c.base);
    bool same = true;
    // Stops at the first difference, so a misplaced image gives one failure and not one for each
    // of up to 204800 bytes.
    for (size_t i = 0; i < binary.size() && same; ++i) same = memory.at(c.base + i) == binary[i];
    EXPECT_TRUE(same) << "the image writes the binary where it belongs";
  }
}

// A binary that is not whole words is refused with the command that mends
// it; the file that command writes loads, padded with 0xFF.
TEST_F(IntelHexTest, APartWordIsRefusedWithTheCommandThatMendsIt) {
  if (!Have("objcopy") || !Have("srec_cat"))
    GTEST_SKIP() << "needs objcopy (binutils) and srec_cat (srecord), see scripts/setup";
  auto binary = Binary(1001, 7);
  const std::string bin = Path("odd.bin"), hex = Path("odd.hex"), mended = Path("mended.hex");
  Spit(bin, std::string(binary.begin(), binary.end()));
  Run("objcopy -I binary -O ihex IN OUT", bin, hex);
  FirmwareFileSummary summary;
  ASSERT_FALSE(CheckFirmwareFile(hex, 0, intel_hex::kDefaultRangeHigh, summary));
  // The refusal must carry this text word for word and end with the command, because everything
  // behind it is run as it stands.
  const std::string fix = "pad the image to whole 4-byte words, for example: ";
  const size_t at = summary.reason.find(fix);
  ASSERT_NE(at, std::string::npos) << summary.reason;
  EXPECT_EQ(summary.reason.rfind("firmware file line 63: data address and count must be "
                                 "multiples of 4",
                                 0),
            0u)
      << summary.reason;
  // Runs the advice itself, with IN as the refused file and OUT as the mended one, so a wrong
  // option in the message fails the test.
  Run(summary.reason.substr(at + fix.size()), hex, mended);
  ASSERT_TRUE(CheckFirmwareFile(mended, 0, intel_hex::kDefaultRangeHigh, summary)) << summary.error;
  // Three bytes of 0xFF fill the last word, as the tool's padding does. Two of them enter the
  // checksum; the third is the word's fourth byte and does not.
  binary.resize(1004, 0xFF);
  EXPECT_EQ(summary.checksum, ChecksumOf(binary));
}

// Files made by hand for what the tools do not write: each normalisation
// and each text, the checksum against the binary.
TEST_F(IntelHexTest, NormalisationsKeepTheImageAndSayWhatTheyDid) {
  // 64 bytes are two full 32-byte records, the longest a load line may hold, so the same data can
  // come as two plain records or as one that must be split.
  const auto bytes = Binary(64, 3);
  auto slice = [&](size_t from, size_t n) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                bytes.begin() + static_cast<long>(from + n));
  };
  const std::string plain = Data(0, slice(0, 32)) + "\r\n" + Data(0x20, slice(32, 32)) + "\r\n";
  // A segment value counts 16-byte units: 0x0800 is 0x8000, and with offset 0x7FE0 the data starts
  // at 0xFFE0. Its 64 bytes split into halves that meet exactly at 0x10000, so no boundary split
  // is reported. Starting at 0xFFF0, the first 32-byte record has 16 bytes on each side and must
  // be cut there. The Ctrl-Z case counts 8 ignored bytes, the blank and seven letters.
  struct Case {
    const char* name;
    std::string contents;
    uint32_t base;
    std::string normalised;
  } cases[] = {
      {"nothing to do", plain + kEndOfFile + "\r\n", 0, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + plain + kEndOfFile + "\r\n", 0,
       "UTF-8 byte-order mark skipped"},
      {"Ctrl-Z and what follows it", plain + kEndOfFile + "\r\n\x1A garbage", 0,
       "the file ends at its Ctrl-Z (8 bytes after it ignored)"},
      {"one 64-byte record", Data(0, bytes) + "\n" + kEndOfFile + "\n", 0,
       "1 record of 64 bytes split"},
      {"segment across 64 KiB",
       Line(0, 2, {0x08, 0x00}) + "\n" + Data(0x7FE0, bytes) + "\n" + kEndOfFile + "\n", 0xFFE0,
       "type 02 segment addresses translated: 1 record; 1 record of 64 bytes split"},
      {"segment, records of 32 across 64 KiB",
       Line(0, 2, {0x08, 0x00}) + "\n" + Data(0x7FF0, slice(0, 32)) + "\n" +
           Data(0x8010, slice(32, 32)) + "\n" + kEndOfFile + "\n",
       0xFFF0,
       "type 02 segment addresses translated: 1 record; 1 record split at a 64 KiB boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareFileSummary summary;
    const auto image = FirmwareImage::FromBytes(c.contents, "hand.hex", summary);
    ASSERT_TRUE(image) << summary.error;
    // Compared whole, unlike in the toolchain test, so an extra note fails as well as a missing
    // one.
    EXPECT_EQ(summary.normalised, c.normalised);
    // The range is checked in a step of its own after FromBytes, and the checksum is compared only
    // once that has succeeded.
    ASSERT_TRUE(image->CheckRange(0, intel_hex::kDefaultRangeHigh, summary)) << summary.error;
    EXPECT_EQ(summary.checksum, ChecksumOf(bytes));
    const auto memory = Written(*image);
    ASSERT_EQ(memory.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(memory.at(c.base + i), bytes[i]) << i;
  }
}

// The full texts are compared because users act on them: each gives the line, the broken rule and
// a remedy. FromBytes is given no address range, so these files are refused whatever the range
// would be. In the segment case the record starts at offset 0xFFF0 and would end at 0x1000F,
// beyond its own segment; the records split in the test above cross 64 KiB only in the linear
// address.
TEST_F(IntelHexTest, RefusalsNameTheRuleAndTheFix) {
  const std::string good = DataRun(0, 16) + "\n";
  struct Case {
    const char* name;
    std::string contents;
    std::string reason;
  } cases[] = {
      {"CR-only line ends", DataRun(0, 16) + "\r" + kEndOfFile + "\r",
       "firmware file line 1: the lines end with CR alone: Intel HEX lines end with LF or CR LF; "
       "convert the line ends, for example: tr '\\r' '\\n' < IN > OUT"},
      {"part word in every range", good + Data(0x10, {1, 2, 3}) + "\n" + kEndOfFile,
       "firmware file line 2: data address and count must be multiples of 4: the boot loader "
       "takes whole 4-byte words; pad the image to whole 4-byte words, for example: srec_cat IN "
       "-intel -fill 0xFF -within IN -intel -range-padding 4 -o OUT -intel"},
      {"not Intel HEX", "S00600004844521B\n",
       "firmware file line 1: does not start with ':': every line of an Intel HEX file is one "
       "record that starts with ':' (a binary image becomes one with: objcopy -I binary -O ihex "
       "IN.bin OUT.hex)"},
      {"segment that wraps", Line(0, 2, {0x10, 0}) + "\n" + DataRun(0xFFF0, 32) + "\n",
       "firmware file line 2: a data record runs past the end of its 64 KiB segment and cannot "
       "be mapped exactly: write the file with linear addresses (type 04), for example: srec_cat "
       "IN -intel -o OUT -intel"},
      {"after the end", good + kEndOfFile + "\n" + good,
       "firmware file line 3: a record follows the end-of-file record (type 01): two images run "
       "together; keep only one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareFileSummary summary;
    EXPECT_FALSE(FirmwareImage::FromBytes(c.contents, "bad.hex", summary));
    EXPECT_EQ(summary.reason, c.reason);
  }
  // Too large for any range: refused at once, with its size.
  const std::string big = Path("big.hex");
  { std::ofstream(big).close(); }
  // resize_file needs an existing file, so an empty one is created first. One byte over the limit
  // is the smallest size that must be refused, and no HEX text has to be written for it.
  fs::resize_file(big, intel_hex::kMaxFileBytes + 1);
  FirmwareFileSummary summary;
  // Goes through Read and not FromBytes, as the limit concerns the file on disk.
  EXPECT_FALSE(FirmwareImage::Read(big, summary));
  EXPECT_EQ(summary.reason, "the firmware file is " +
                                intel_hex::Grouped(intel_hex::kMaxFileBytes + 1) +
                                " bytes, more than any boot loader's range can hold in Intel HEX "
                                "text (" +
                                intel_hex::Grouped(intel_hex::kMaxFileBytes) + " bytes at most)");
}

}  // namespace

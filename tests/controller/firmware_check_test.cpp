// SPDX-License-Identifier: Apache-2.0
// The firmware file pre-check: a whole file read with the load's own line
// code before anything is sent, refusing what would stop a load half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "tests/controller/hex_lines.h"
#include "tests/testkit/testkit.h"

using hexlines::Data;
using hexlines::DataRun;
using hexlines::Extension;
using hexlines::Join;
using hexlines::kEndOfFile;
using hexlines::Line;
using hexlines::TempFile;

namespace {

// Writes small Intel HEX files to disk and compares what CheckFirmwareFile and FirmwareImage
// report in a FirmwareFileSummary with counts, line numbers and messages worked out by hand. File
// addresses count bytes while the address range counts 16-bit words, so byte 0x400 is word 0x200.
// CheckRecord opens the checksum fields of a controller record: a test can plant values there to
// see that a check leaves them alone, and a second record fed the same lines gives the sum to
// compare with.
class CheckRecord : public CController {
 public:
  using CController::addressExtension;
  using CController::checksum;
  using CController::checksumLineCount;
};

class FirmwareCheckTest : public ::testing::Test {
 protected:
  testkit::LoopFixture fixture;
  // Also supplies the default address range that most checks here are given.
  CheckRecord record;
};

TEST_F(FirmwareCheckTest, GoodFileIsSummedLikeTheLoadWithoutTouchingTheRecord) {
  const std::vector<std::string> lines = {Extension(0, 0),          DataRun(0, 16),
                                          Data(0x10, {1, 2, 3, 4}), Data(0x400, {9, 9, 9, 9}),
                                          Line(0, 5, {0, 0, 1, 0}), kEndOfFile};
  // The leading line end makes a blank first line, which summary.lines leaves out: the file holds
  // six records and the count is 6.
  TempFile file("good.hex", "\r\n" + Join(lines, "\r\n"));
  record.SetAddressRange(0, 0x1FF);  // word 0x200 is out
  // Values other than zero, so that a check which reset or added to the record's own fields would
  // show up below.
  record.checksum = 0x123456;
  record.addressExtension = 0x10000;
  record.checksumLineCount = 7;
  const size_t logged = fixture.LogTexts().size();

  FirmwareFileSummary summary;
  ASSERT_TRUE(CheckFirmwareFile(file.path(), record.getAddressRangeLow(),
                                record.getAddressRangeHigh(), summary))
      << summary.error;

  EXPECT_EQ(summary.lines, 6);
  EXPECT_EQ(summary.imageLines, 3);
  EXPECT_EQ(summary.skippedLines, 3);
  EXPECT_EQ(summary.rangeLow, 0u);
  EXPECT_EQ(summary.rangeHigh, 0x1FFu);
  EXPECT_EQ(summary.failedLine, 0);
  EXPECT_TRUE(summary.error.empty());

  EXPECT_EQ(record.checksum, 0x123456u);
  EXPECT_EQ(record.addressExtension, 0x10000u);
  EXPECT_EQ(record.checksumLineCount, 7);
  EXPECT_EQ(fixture.LogTexts().size(), logged) << "the pre-check writes nothing to the log";

  // A fresh record with the same range takes the lines in file order through the load's own
  // checksum code, so both sums must treat the out-of-range line alike.
  CheckRecord reference;
  reference.SetAddressRange(0, 0x1FF);
  for (const auto& l : lines) reference.AccumulateChecksum(l);
  EXPECT_EQ(summary.checksum, reference.getChecksum());
  // Guards against a match that means nothing, with both sums left at zero.
  EXPECT_NE(summary.checksum, 0u);
}

struct RefusedCase {
  const char* name;
  std::string contents;
  int failedLine;
  const char* why;
};

TEST_F(FirmwareCheckTest, RefusesAFileThatWouldStopTheLoadAndSaysWhere) {
  // Two good lines ahead of the fault show that the reported number is the place of the fault and
  // not simply the first line.
  const std::string good = Join({DataRun(0, 16), DataRun(0x10, 16)}, "\n");  // lines 1 and 2
  std::string lies = DataRun(0x20, 4);
  // Characters 1 and 2 after the colon hold the byte count. "10" is hexadecimal for 16, but only 4
  // data bytes follow.
  lies.replace(1, 2, "10");
  const RefusedCase cases[] = {
      {"not div 4", good + Data(0x22, {1, 2, 3, 4}) + "\n", 3, "multiples of 4"},
      {"extension of 4 bytes", good + Line(0, 4, {0, 1, 0, 0}) + "\n", 3, "must hold 2 bytes"},
      {"bad sum", good + ":00000001FE\n", 3, "bad line checksum"},
      {"no colon", good + ";00000001FF\n", 3, "does not start with ':'"},
      {"10 characters", good + ":00000001F\n", 3, "shorter than 11 characters"},
      {"stray CR", good + kEndOfFile + "\r\r\n", 3, "a CR (carriage return) that does not end"},
      {"CR-only line ends", good + DataRun(0x20, 4) + "\r" + kEndOfFile + "\r", 3,
       "the lines end with CR alone"},
      {"trailing blank", good + kEndOfFile + " \n", 3, "character 12 is not a hexadecimal digit"},
      {"segment that wraps", good + Line(0, 2, {0x10, 0}) + "\n" + DataRun(0xFFF0, 32) + "\n", 4,
       "cannot be mapped exactly"},
      {"segment and linear", good + Extension(0, 1) + "\n" + Line(0, 2, {0x10, 0}) + "\n", 4,
       "(type 02) and linear (type 04) address records together cannot be mapped exactly"},
      {"count that lies", good + lies + "\n", 3, "length does not match the byte count"},
      {"blank lines are counted", "\n\r\n" + good + "\n:0\n", 6, "shorter than 11 characters"},
      {"200 characters", good + ":" + std::string(199, '0') + "\n", 3,
       "length does not match the byte count"},
      {"endless binary", std::string(100000, '\x01'), 1, "longer than 521 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file("bad.hex", c.contents);
    FirmwareFileSummary summary;
    EXPECT_FALSE(CheckFirmwareFile(file.path(), record.getAddressRangeLow(),
                                   record.getAddressRangeHigh(), summary));
    EXPECT_EQ(summary.failedLine, c.failedLine);
    EXPECT_NE(summary.error.find(file.path()), std::string::npos) << summary.error;
    EXPECT_NE(summary.error.find("line " + std::to_string(c.failedLine) + ":"), std::string::npos)
        << summary.error;
    EXPECT_NE(summary.error.find(c.why), std::string::npos) << summary.error;
  }
}

TEST_F(FirmwareCheckTest, RefusesAFileWithoutImageData) {
  // None of these has a faulty line, so failedLine stays 0 and the message speaks of the whole
  // file. In the last one the extension record moves the data outside the default range.
  struct {
    const char* name;
    std::string contents;
  } cases[] = {
      {"empty", ""},
      {"end of file only", kEndOfFile + "\n"},
      {"all data out of range", Join({Extension(0x40, 0), DataRun(0, 16), kEndOfFile}, "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file("empty.hex", c.contents);
    FirmwareFileSummary summary;
    EXPECT_FALSE(CheckFirmwareFile(file.path(), record.getAddressRangeLow(),
                                   record.getAddressRangeHigh(), summary));
    EXPECT_EQ(summary.failedLine, 0);
    EXPECT_NE(summary.error.find("no data line"), std::string::npos) << summary.error;
  }
  // A directory and a missing path have to fail with a message as well, and not pass for an empty
  // file.
  FirmwareFileSummary summary;
  EXPECT_FALSE(CheckFirmwareFile(std::filesystem::temp_directory_path(),
                                 record.getAddressRangeLow(), record.getAddressRangeHigh(),
                                 summary));
  EXPECT_FALSE(summary.error.empty());
  EXPECT_FALSE(CheckFirmwareFile("/nonexistent/firmware.hex", record.getAddressRangeLow(),
                                 record.getAddressRangeHigh(), summary));
  EXPECT_NE(summary.error.find("Cannot open firmware file /nonexistent/firmware.hex"),
            std::string::npos)
      << summary.error;
}

// A segment base of 0 shifts no address, so it is accepted where the base of 0x1000 in the refused
// cases is not. Only the data line counts as image; the other three are skipped.
TEST_F(FirmwareCheckTest, SegmentBaseOfZeroAndStartRecordsAreHarmless) {
  TempFile file(
      "harmless.hex",
      Join({Line(0, 2, {0, 0}), Line(0, 3, {0, 0, 1, 0}), DataRun(0, 16), kEndOfFile}, "\n"));
  FirmwareFileSummary summary;
  EXPECT_TRUE(CheckFirmwareFile(file.path(), record.getAddressRangeLow(),
                                record.getAddressRangeHigh(), summary))
      << summary.error;
  EXPECT_EQ(summary.imageLines, 1);
  EXPECT_EQ(summary.skippedLines, 3);
}

// Controllers loading one file share its image: each range is checked
// once, and the image stays what was read whatever the file becomes.
TEST_F(FirmwareCheckTest, OneImageIsCheckedOncePerRangeAndNeverChanges) {
  // Byte 0x400 is word 0x200: out of a range ending at 0x1FF.
  const std::string good = Join({DataRun(0, 16), Data(0x400, {9, 9, 9, 9}), kEndOfFile}, "\r\n");
  TempFile file("shared.hex", good);
  FirmwareFileSummary summary;
  // Null when the file is refused, with the reason in summary.error.
  const std::shared_ptr<const FirmwareImage> image = FirmwareImage::Read(file.path(), summary);
  ASSERT_TRUE(image) << summary.error;
  // The 16 + 4 bytes of both data lines. CheckRange reports the same 20 even for the range that
  // leaves the second line out.
  EXPECT_EQ(summary.dataBytes, 20u);
  // The size of the file as it is on disk, line ends included.
  EXPECT_EQ(image->fileBytes(), good.size());
  struct Ask {
    uint32_t high;
    int linesSkipped;
  };
  for (int controller = 0; controller < 3; ++controller)
    for (const Ask& ask : {Ask{0x1FF, 1}, Ask{0x1EFFFE, 0}}) {
      SCOPED_TRACE(ask.high);
      ASSERT_TRUE(image->CheckRange(0, ask.high, summary)) << summary.error;
      EXPECT_EQ(summary.linesSkipped, ask.linesSkipped);
      // A stored result has to be the one for the range asked for, not the one of the previous
      // call.
      EXPECT_EQ(summary.rangeHigh, ask.high);
      EXPECT_EQ(summary.dataBytes, 20u);
    }
  // Three rounds over two ranges are six calls, of which only the first for each range does the
  // work.
  EXPECT_EQ(image->rangeChecksMade(), 2u) << "one check per range, not per controller";

  FirmwareFileSummary before;
  ASSERT_TRUE(image->CheckRange(0, 0x1EFFFE, before));
  std::vector<std::string> lines;
  // Copied into strings of their own, so the comparison below does not depend on the image's
  // memory.
  for (size_t i = 0; i < image->size(); ++i) lines.emplace_back(image->text(i));
  // Byte 0x401 is not a multiple of 4, so a fresh read of this text must fail.
  const std::string bad = Join({DataRun(0, 16), Data(0x401, {9, 9, 9, 9}), kEndOfFile}, "\r\n");
  // Truncates and rewrites the same file in place instead of replacing it, so an image that still
  // depended on the file would change with it.
  const int fd = open(file.path().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  close(fd);
  FirmwareFileSummary after;
  ASSERT_TRUE(image->CheckRange(0, 0x1EFFFE, after));
  EXPECT_EQ(after.checksum, before.checksum);
  for (size_t i = 0; i < image->size(); ++i) EXPECT_EQ(image->text(i), lines[i]);
  EXPECT_FALSE(CheckFirmwareFile(file.path(), 0, 0x1EFFFE, summary)) << "a new read sees it";
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The firmware data phase over a serial link: batches, acknowledgements,
// time-outs, the checksum exchange and every way the load can stop. Replies
// are handed to the state machine directly; what the host sends is read
// from the master side of a pty mapped as the controller's COM port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "platform/pty.h"
#include "platform/serial_port.h"
#include "tests/controller/hex_lines.h"
#include "tests/testkit/testkit.h"

using hexlines::Data;
using hexlines::DataRun;
using hexlines::Extension;
using hexlines::Join;
using hexlines::kEndOfFile;
using hexlines::TempFile;

namespace {

class LoadRecord : public CController {
 public:
  using CController::addressExtension;
  using CController::bytesTransferred;
  using CController::checksum;
  using CController::checksumLineCount;
  using CController::firmwareFileLength;
  using CController::firmwareImage;
  using CController::lastFirmwareUpgradeSuccessful;
  using CController::mainState;
  using CController::upgradeInProgress;
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::OpenPty(pty));
    // Must come before OpenComPort, which finds the pty through this mapping.
    platform::SetComMap({{9, pty.slavePath}});
    handle = platform::OpenComPort("COM9");
    ASSERT_NE(handle, platform::kInvalidHandle);
    record.setControllerType(CMS_COMMSTYPE_SERIAL);
    record.setCommsPort("COM9");
    record.setSerialHandle(handle);
  }
  void TearDown() override {
    // Closes the fixture's own copy of the handle, since a test may have set the record's to -1.
    if (handle != platform::kInvalidHandle) platform::CloseComPort(handle);
    platform::ClosePty(pty);
    platform::ResetComMap();
  }

  // Where the load step leaves the record: the version request is out.
  void AwaitVersion(const std::string& fileName, bool upgrade = true) {
    record.setFirmwareFileName(fileName);
    record.upgradeInProgress = upgrade;
    // Starts as true so that ExpectLoadEnded can tell the two kinds of load apart: a failed
    // upgrade must clear it, a failed load by hand must leave it.
    record.lastFirmwareUpgradeSuccessful = true;
    record.mainState = MSM_MAINSTATE_LOAD_APP_REQ;
    ASSERT_TRUE(record.SendControllerDataMessage("VR\r\n", 500, 2, false));
    // Drops the version request from the wire, so that the next call returns only what the data
    // phase sends.
    Sent();
    // Earlier cases of a test log the same lines, so Logged searches from this point on.
    mark = fixture.LogTexts().size();
  }

  // Logged since the version request went out.
  bool Logged(const std::string& text) const {
    // Matches whole log lines, not parts of them. The smaller of mark and size keeps the start
    // inside the list if the log has become shorter than the mark.
    auto texts = fixture.LogTexts();
    return std::find(texts.begin() + static_cast<long>(std::min(mark, texts.size())), texts.end(),
                     text) != texts.end();
  }

  // Skips the port for incoming text. Address and port stay empty because the link is serial.
  void Reply(std::string text) {
    std::string address;
    uint32_t port = 0;
    record.ProcessMessageIn(text, address, port);
  }
  void Version(const std::string& text = "BOOT_ZZ V001") { Reply("VR" + text + "\r\n>"); }
  // An empty line and the prompt are enough to acknowledge a batch.
  void Ack() { Reply("\r\n>"); }

  // Messages written to the COM port since the last call, terminators cut.
  std::vector<std::string> Sent() {
    char buf[4096];
    // Reads until nothing is left, which relies on the master side not blocking.
    ssize_t n;
    while ((n = read(pty.master, buf, sizeof buf)) > 0) wire.append(buf, static_cast<size_t>(n));
    std::vector<std::string> out;
    size_t end;
    // A message without its CR LF yet stays in wire and is completed by a later call.
    while ((end = wire.find("\r\n")) != std::string::npos) {
      out.push_back(wire.substr(0, end));
      wire.erase(0, end + 2);
    }
    return out;
  }

  // Every line gets a semicolon, the last one too, so a line of 43 characters takes 44 in a batch.
  static std::string Batch(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + ";";
    return out;
  }

  // Acknowledges batches until the checksum request goes out; returns the
  // batches sent, the first included.
  std::vector<std::string> RunDataPhase(std::vector<std::string> first) {
    // The first batch has to be handed in: the version answer already sent it, and a call to Sent
    // returns a message only once.
    std::vector<std::string> batches = first;
    // The limit of 1000 keeps a load that never finishes from hanging the test.
    for (int i = 0; i < 1000 && record.mainState == MSM_MAINSTATE_LOAD_APP_DATA; ++i) {
      Ack();
      for (auto& m : Sent()) batches.push_back(m);
    }
    return batches;
  }

  void ExpectLoadEnded(bool upgrade, const char* bootModeLine) {
    EXPECT_EQ(record.firmwareImage, nullptr);
    EXPECT_EQ(record.getMsgTimerId(), 0u);
    if (upgrade) {
      EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
      EXPECT_TRUE(Logged("Firmware Upgrade Failed"));
      EXPECT_TRUE(Logged("Moving Into Idle Mode State"));
      EXPECT_FALSE(record.upgradeInProgress);
      EXPECT_FALSE(record.lastFirmwareUpgradeSuccessful);
    } else {
      EXPECT_EQ(record.mainState, MSM_MAINSTATE_BOOT_MODE);
      EXPECT_TRUE(Logged(bootModeLine));
      EXPECT_FALSE(Logged("Firmware Upgrade Failed"));
      EXPECT_TRUE(record.lastFirmwareUpgradeSuccessful);
    }
  }

  // The members below are destroyed before this one, so the loop outlives the record that sets
  // timers on it.
  testkit::LoopFixture fixture;
  platform::PtyPair pty;
  int handle = platform::kInvalidHandle;
  std::string wire;
  size_t mark = 0;
  LoadRecord record;
};

// Builds n adjoining lines: line i starts at start + i * bytes and is filled from i, so lines that
// carry data differ and a repeated or skipped one shows up.
std::vector<std::string> Lines(int n, int bytes, uint16_t start = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(
        DataRun(static_cast<uint16_t>(start + i * bytes), bytes, static_cast<uint8_t>(i)));
  return out;
}

TEST_F(LoadTest, BatchesHoldWholeLinesUntilLongerThan145Characters) {
  struct {
    // A line is 11 characters plus two for each byte, and a semicolon. With 16 bytes that is 44:
    // three lines make 132, still within 145, so a fourth goes in and the batch closes at 176.
    int bytes;     // data bytes a line
    int perBatch;  // lines in a full batch
  } cases[] = {
      {16, 4},  // 43 + 1 characters a line: 176
      {4, 8},   // 20 a line: 160
      {32, 2},  // 76 a line: 152
      {0, 13},  // 12 a line: 156
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Two full batches and one line over, so the last batch is sent because the file ends and not
    // because it is full.
    const auto lines = Lines(2 * c.perBatch + 1, c.bytes);
    TempFile file("batches.hex", Join(lines, "\n") + kEndOfFile + "\n");
    AwaitVersion(file.path());
    Version();
    auto batches = RunDataPhase(Sent());
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_EQ(batches[0], Batch({lines.begin(), lines.begin() + c.perBatch}));
    EXPECT_EQ(batches[1], Batch({lines.begin() + c.perBatch, lines.begin() + 2 * c.perBatch}));
    EXPECT_EQ(batches[2], Batch({lines.back()}));  // the end-of-file line is not sent
    EXPECT_EQ(batches[3], "DK0");
    EXPECT_EQ(record.mainState, MSM_MAINSTATE_CHECKSUM_REQ);
    // Drops the checksum exchange that is still open, so that the next case starts from idle.
    record.upgradeInProgress = false;
    record.mainState = MSM_MAINSTATE_IDLE;
  }
}

TEST_F(LoadTest, BatchStopsOnlyOnceLongerThan145Characters) {
  // Sent lines are 12 + 2n characters with n a multiple of 4, so a batch
  // is 144 (one more line goes in) or 148 (full) around the limit.
  struct {
    std::vector<int> bytes;
    size_t inFirst;
  } cases[] = {
      {{32, 28, 4, 4}, 3},   // 76 + 68 = 144: one more
      {{32, 12, 12, 4}, 3},  // 76 + 36 + 36 = 148: full
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    uint16_t address = 0;
    for (int n : c.bytes) {
      lines.push_back(DataRun(address, n));
      address = static_cast<uint16_t>(address + n);
    }
    TempFile file("limit.hex", Join(lines, "\n") + "\n" + kEndOfFile);
    AwaitVersion(file.path());
    Version();
    EXPECT_EQ(Sent(), std::vector<std::string>(
                          {Batch({lines.begin(), lines.begin() + static_cast<long>(c.inFirst)})}));
    record.mainState = MSM_MAINSTATE_IDLE;
  }
}

TEST_F(LoadTest, OnlyImageLinesAreSentAndTheVersionSetsTheRange) {
  const std::string low = Data(0, {1, 2, 3, 0});
  // Byte address 0xFFFC halves to word 0x7FFE, just inside a range that ends at 0x7FFF.
  const std::string top = Data(0xFFFC, {4, 5, 6, 0});  // word 0x7FFE
  const std::string beyond = Data(0, {7, 7, 7, 7});    // after the extension: word 0x8000
  // The type 3 line and the end-of-file line appear in no expected batch. The extension does, even
  // when the data after it is out of range.
  TempFile file("range.hex", Join({low, top, Extension(0, 1), beyond,
                                   hexlines::Line(0, 3, {0, 0, 0, 0}), kEndOfFile},
                                  "\r\n"));
  struct {
    const char* reply;
    uint32_t high;
    std::string batch;
  } cases[] = {
      // The version text replaces the range: 0x2AFEA holds word 0x8000.
      {"VRBOOT_MX V001\r\n>", 0x2AFEA, Batch({low, top, Extension(0, 1), beyond})},
      // No reply line starting with "VR": the range stays as it was.
      {" VR\r\n>", 0x7FFF, Batch({low, top, Extension(0, 1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Set again for each case, because the version answer of the first one widens the range.
    record.SetAddressRange(0, 0x7FFF);
    AwaitVersion(file.path());
    Reply(c.reply);
    EXPECT_EQ(record.getAddressRangeHigh(), c.high);
    auto batches = RunDataPhase(Sent());
    EXPECT_EQ(batches, std::vector<std::string>({c.batch, "DK0"}));
    record.mainState = MSM_MAINSTATE_IDLE;
  }
  // The second reply carried no version, so the model from the first case must remain.
  EXPECT_EQ(record.getModel(), "BOOT_MX V001");
  // Logged looks at the last case only, the one in which word 0x8000 was outside the range.
  EXPECT_TRUE(Logged("Line 4 for target address 0x8000 not included in checksum calculation"));
}

TEST_F(LoadTest, OneBatchInFlightAndSilenceEndsTheLoad) {
  for (bool upgrade : {true, false}) {
    SCOPED_TRACE(upgrade);
    TempFile file("silence.hex", Join(Lines(12, 16), "\n") + "\n" + kEndOfFile);
    AwaitVersion(file.path(), upgrade);
    Version();
    const auto first = Sent();
    ASSERT_EQ(first.size(), 1u);
    // Unacknowledged: the same batch again every 500 ms, never the next one.
    fixture.loop().RunFor(499);
    EXPECT_TRUE(Sent().empty());
    fixture.loop().RunFor(1);
    EXPECT_EQ(Sent(), first);
    fixture.loop().RunFor(1000);
    EXPECT_EQ(Sent(), std::vector<std::string>({first[0], first[0]}));
    EXPECT_EQ(record.mainState, MSM_MAINSTATE_LOAD_APP_DATA);
    fixture.loop().RunFor(500);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Logged("Timeout in Load App Data State"));
    ExpectLoadEnded(upgrade, "Moving Into Boot Mode State");
  }
}

TEST_F(LoadTest, RejectedAcknowledgementKeepsTheBatch) {
  TempFile file("reject.hex", Join(Lines(12, 16), "\n") + "\n" + kEndOfFile);
  AwaitVersion(file.path());
  Version();
  const auto first = Sent();
  for (const char* reply : {"NOPE\r\n>", "ERR\r\n>", "no prompt\r\n"}) {
    SCOPED_TRACE(reply);
    Reply(reply);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(record.mainState, MSM_MAINSTATE_LOAD_APP_DATA);
  }
  EXPECT_TRUE(Logged("Error in Controller Message - NOPE\r\n>"));
  fixture.loop().RunFor(500);
  EXPECT_EQ(Sent(), first);
  Reply("MEMOFF 1234\r\n>");  // accepted as well as an empty line
  auto next = Sent();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0], first[0]);
}

TEST_F(LoadTest, ChecksumMatchReturnsToBootMode) {
  const std::vector<std::string> lines = {Data(0, {1, 2, 3, 0}), Data(4, {0xFF, 0xFF, 0xFF, 0})};
  TempFile file("match.hex", Join(lines, "\n") + "\n" + kEndOfFile);
  AwaitVersion(file.path());
  Version();
  RunDataPhase(Sent());
  ASSERT_EQ(record.mainState, MSM_MAINSTATE_CHECKSUM_REQ);
  EXPECT_EQ(record.getChecksum(), 0x030202u);  // 0x030203 + 0x1000000 wraps
  Reply("DK0VL197122\r\n>");
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_BOOT_MODE);
  EXPECT_TRUE(Logged("Successful Check Sum Match"));
  EXPECT_TRUE(Logged("Moving Back Into Boot Mode State"));
  EXPECT_EQ(record.getMsgTimerId(), 0u);
  EXPECT_TRUE(record.upgradeInProgress);  // the chain goes on from here
}

TEST_F(LoadTest, ChecksumAnswersThatAreNotAMatchKeepWaiting) {
  struct {
    const char* reply;
    const char* log;
  } cases[] = {
      {"DK0VL197123\r\n>", "Checksum mistmatch:  calculated 30202 but received 30203"},
      {"DK0VL\r\n>", nullptr},
      {"DK0VLx1\r\n>", nullptr},
      {"DK0VL-197122\r\n>", nullptr},
      {"DK0VL4295164418\r\n>", nullptr},  // 2^32 + 197122 must not wrap into a match
      {"DK0VX197122\r\n>", nullptr},
      {"VL197122\r\n>", nullptr},  // no echo
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    TempFile file("answers.hex", Data(0, {1, 2, 3, 0}) + "\n" + kEndOfFile);
    AwaitVersion(file.path());
    Version();
    RunDataPhase(Sent());
    ASSERT_EQ(record.mainState, MSM_MAINSTATE_CHECKSUM_REQ);
    Reply(c.reply);
    EXPECT_EQ(record.mainState, MSM_MAINSTATE_CHECKSUM_REQ);
    EXPECT_EQ(fixture.LogTexts().back(), std::string("Error in Controller Message - ") + c.reply);
    if (c.log) {
      EXPECT_TRUE(Logged(c.log));
    }
    EXPECT_NE(record.getMsgTimerId(), 0u);
    record.mainState = MSM_MAINSTATE_IDLE;  // the next send stops the timer
  }
}

TEST_F(LoadTest, MismatchRequestsTheChecksumThreeTimesThenFails) {
  for (bool upgrade : {true, false}) {
    SCOPED_TRACE(upgrade);
    TempFile file("mismatch.hex", Data(0, {1, 2, 3, 0}) + "\n" + kEndOfFile);
    AwaitVersion(file.path(), upgrade);
    Version();
    RunDataPhase(Sent());
    int requests = 1;
    for (int t = 0; t < 3000; t += 100) {
      Reply("DK0VL1\r\n>");
      fixture.loop().RunFor(100);
      for (const auto& m : Sent()) requests += m == "DK0";
    }
    EXPECT_EQ(requests, 3);
    EXPECT_TRUE(Logged("Retries Exhausted in Request Checksum State"));
    ExpectLoadEnded(upgrade, "Moving Into Boot Mode State");
  }
}

TEST_F(LoadTest, EveryFailureClosesTheFile) {
  const std::string good = Join(Lines(4, 16), "\n");  // exactly one batch
  struct Case {
    const char* name;
    std::string contents;
    bool missing;       // the file named does not exist
    int acks;           // acknowledgements before the failure
    const char* error;  // followed by the file name
  } cases[] = {
      {"cannot open", "", true, 0, "Error Failed To Open File - "},
      {"bad first line", ":00000001FE\n", false, 0, "Data Error - "},
      // Refused before the first batch: the part word lies in every range.
      {"bad line later", good + Data(2, {1, 2, 3, 4}) + "\n", false, 0, "Data Error - "},
      {"line of 199 characters", ":" + std::string(198, '0') + "\n", false, 0, "Data Error - "},
      {"line of 522 characters", ":" + std::string(521, '0') + "\n", false, 0,
       "File Read Error - "},
      {"binary bytes",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\n",
                   11),
       false, 0, "Data Error - "},
      {"nothing in the image", hexlines::Line(0, 5, {0, 0, 0, 0}) + "\n" + kEndOfFile, false, 0,
       "File Empty - "},
      {"only blank lines", "\n\r\n\n", false, 0, "File Empty - "},
  };
  for (bool upgrade : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (upgrade ? " in an upgrade" : " by hand"));
      TempFile file("failure.hex", c.contents);
      const std::string name = c.missing ? file.path() + ".missing" : file.path();
      AwaitVersion(name, upgrade);
      Version();
      for (int i = 0; i < c.acks; ++i) Ack();
      const std::string error = c.error + name;
      EXPECT_TRUE(Logged(error)) << error;
      ExpectLoadEnded(upgrade, "Moving Back Into Boot Mode State");
    }
  }
}

TEST_F(LoadTest, NothingInTheImageLeavesNoProgress) {
  TempFile file("empty.hex", Data(0, {1, 0, 0, 0}) + "\n" + kEndOfFile + "\n");
  AwaitVersion(file.path(), false);
  // The only data line covers words 0 and 1, below 0x100, so the file is valid but holds nothing
  // to send.
  record.SetAddressRange(0x100, 0x200);
  Reply(" VR\r\n>");  // no version text: keeps the range
  EXPECT_TRUE(Logged("File Empty - " + file.path()));
  // The file was read to its end, yet no progress may remain from a load that sent nothing.
  EXPECT_EQ(record.getBytesTransferred(), 0u);
}

TEST_F(LoadTest, FailedTransmissionEndsTheLoad) {
  TempFile file("nolink.hex", Join(Lines(12, 16), "\n") + "\n" + kEndOfFile);
  for (int acks : {0, 1}) {
    SCOPED_TRACE(acks);
    record.setSerialHandle(handle);
    AwaitVersion(file.path(), false);
    if (acks == 0) record.setSerialHandle(-1);
    Version();
    if (acks == 1) {
      record.setSerialHandle(-1);
      Ack();
    }
    ExpectLoadEnded(false,
                    acks == 0 ? "Moving Into Boot Mode State" : "Moving Back Into Boot Mode State");
  }
}

TEST_F(LoadTest, ProgressEndsAtTheFileSizeWhateverTheLineEnds) {
  const auto lines = Lines(9, 16);
  struct {
    const char* name;
    std::string contents;
  } cases[] = {
      {"LF", Join(lines, "\n") + kEndOfFile + "\n"},
      {"CR LF", Join(lines, "\r\n") + kEndOfFile + "\r\n"},
      {"no final line end", Join(lines, "\r\n") + kEndOfFile},
      {"blank lines", "\r\n" + Join(lines, "\n\n") + kEndOfFile + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file("progress.hex", c.contents);
    AwaitVersion(file.path());
    Version();
    EXPECT_EQ(record.getFirmwareFileLength(), file.size());
    const uint32_t afterFirstBatch = record.getBytesTransferred();
    RunDataPhase(Sent());
    EXPECT_EQ(record.getBytesTransferred(), file.size());
    const std::string done = "Completed Data Loading Phase " + std::to_string(file.size()) +
                             " bytes of " + std::to_string(file.size());
    EXPECT_TRUE(Logged(done));
    EXPECT_GT(afterFirstBatch, 0u);
    EXPECT_LT(afterFirstBatch, file.size());
    EXPECT_EQ(record.firmwareImage, nullptr);
    record.mainState = MSM_MAINSTATE_IDLE;
  }
}

TEST_F(LoadTest, LineEndsAreNotPartOfTheSentLines) {
  const auto lines = Lines(3, 16);
  TempFile file("crlf.hex", Join(lines, "\r\n") + "\r\n" + kEndOfFile);
  AwaitVersion(file.path());
  Version();
  EXPECT_EQ(Sent(), std::vector<std::string>({Batch(lines)}));
  // A CR that does not end a line stays and makes the line invalid.
  TempFile stray("stray.hex", lines[0] + "\r\r\n" + kEndOfFile);
  record.mainState = MSM_MAINSTATE_IDLE;
  AwaitVersion(stray.path(), false);
  Version();
  EXPECT_TRUE(Logged("Data Error - " + stray.path()));
}

TEST_F(LoadTest, ANewLoadStartsAgainFromTheBeginning) {
  const auto lines = Lines(12, 16);
  TempFile file("again.hex", Join(lines, "\n") + "\n" + kEndOfFile);
  AwaitVersion(file.path());
  Version();
  const auto first = Sent();
  Ack();
  Sent();
  record.mainState = MSM_MAINSTATE_IDLE;
  AwaitVersion(file.path());
  Version();
  EXPECT_EQ(Sent(), first);
  EXPECT_EQ(record.getChecksum(), [&] {
    LoadRecord fresh;
    for (int i = 0; i < 4; ++i) fresh.AccumulateChecksum(lines[i]);
    return fresh.getChecksum();
  }());
}

}  // namespace

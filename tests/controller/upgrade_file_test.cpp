// SPDX-License-Identifier: Apache-2.0
// What an upgrade loads: the boot loader's range applied to the file before
// the erase, the very file that was checked, and one reason for each way
// it can fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/controller/sequence_fixture.h"

namespace seqtest {
namespace {

// Word 0x30000: beyond a BOOT_SY V001 loader (0x2ABFE), inside the default.
const std::string kHighExtension = HexLine(4, 0, {0x00, 0x06});
constexpr const char* kNarrow = "BOOT_SY V001";   // range 0 to 0x2ABFE
constexpr const char* kDefault = "BOOT_XX V009";  // range 0 to 0x1EFFFE

std::vector<std::string> DataAt(uint16_t address, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> data(16);
    for (int j = 0; j < 16; ++j) data[j] = static_cast<uint8_t>(i * 7 + j);
    lines.push_back(HexLine(0, static_cast<uint16_t>(address + i * 16), data));
  }
  return lines;
}

std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string kEnd = HexLine(1, 0, {});

class FileFixture : public SequenceFixture {
 protected:
  void UseLink(Link link) {
    ethernet_ = link == Link::kEthernet;
    Use(link);
  }
  bool Ethernet() const { return ethernet_; }

  // Requests the upgrade and answers the boot request; the version request
  // before the erase is then out.
  void UpToVersionBeforeErase(const std::string& path) {
    Mark();
    c.setFirmwareFileName(path);
    ASSERT_TRUE(c.RequestUpgradeFirmware());
    Answer("VL0");
    if (Ethernet()) RunUntilState(MSM_MAINSTATE_LOAD_APP_REQ);
    ASSERT_EQ(c.getMainState(), MSM_MAINSTATE_LOAD_APP_REQ);
    ASSERT_EQ(LastSent(), "VR\r\n");
  }
  // Erase answered, version answered: the data phase runs.
  void EraseAndVersion(const std::string& version) {
    ASSERT_EQ(LastSent(), "DE\r\n");
    Answer("");
    ASSERT_EQ(LastSent(), "VR\r\n");
    Answer(version);
  }
  // Acknowledges batches until the checksum request; the batches sent.
  std::vector<std::string> RunDataPhase(const std::function<void(int)>& afterBatch = {}) {
    std::vector<std::string> batches;
    for (int i = 0; i < 5000 && c.getMainState() == MSM_MAINSTATE_LOAD_APP_DATA; ++i) {
      batches.push_back(c.getLastSentMessage());
      if (!Ethernet()) SerialWire();  // keep the pty from filling up
      if (afterBatch) afterBatch(i);
      Reply("\r\n>");
    }
    return batches;
  }
  void FinishUpgrade() {
    ASSERT_EQ(LastSent(), "DK0\r\n");
    Answer("VL" + std::to_string(c.getChecksum()));
    Answer("VL1");
    ConfirmRun();
  }
  // After "DG": the application's discovery answer, or the serial prompt.
  void ConfirmRun() {
    if (Ethernet()) {
      RunUntilState(MSM_MAINSTATE_RUN_APP_IP_REFRESH);
      AnswerDiscovery();
      RunUntilState(MSM_MAINSTATE_IDLE);
    } else {
      Reply("DG\r\n>");
    }
  }
  void ExpectFailed(const std::string& reason) {
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_FALSE(c.getUpgradeInProgress());
    EXPECT_FALSE(c.getLastFirmwareUpgradeSuccessful());
    EXPECT_EQ(c.getLastFirmwareUpgradeFailureReason(), reason);
    const auto sent = Sent();
    for (size_t i = mark_; i < sent.size(); ++i) {
      EXPECT_NE(sent[i], "DK0\r\n") << "nothing may be checked";
      EXPECT_NE(sent[i], "DK1\r\n") << "nothing may be marked valid";
      EXPECT_NE(sent[i], "DG\r\n");
    }
  }
  // Refused before the erase: the application is marked valid and run
  // again, and only then does the upgrade fail, saying so.
  void ExpectRestored(const std::string& reason) {
    ASSERT_EQ(LastSent(), "DK1\r\n");
    EXPECT_TRUE(c.getUpgradeInProgress()) << "busy until the application runs again";
    Answer("VL1");
    ASSERT_EQ(LastSent(), "DG\r\n");
    ConfirmRun();
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_FALSE(c.getUpgradeInProgress());
    EXPECT_FALSE(c.getLastFirmwareUpgradeSuccessful());
    EXPECT_EQ(c.getLastFirmwareUpgradeFailureReason(),
              reason + "; the controller was restarted with its previous application");
    EXPECT_EQ(c.getControllerCondition(), ControllerCondition::kRunning);
    const auto sent = Sent();
    for (size_t i = mark_; i < sent.size(); ++i) {
      EXPECT_NE(sent[i], "DE\r\n") << "nothing may be erased";
      EXPECT_EQ(sent[i].find(';'), std::string::npos) << "nothing may be loaded";
    }
  }
  // Messages before this are not looked at by ExpectFailed.
  void Mark() { mark_ = Sent().size(); }
  size_t mark_ = 0;

 private:
  bool ethernet_ = false;
};

class UpgradeFileTest : public FileFixture, public testing::WithParamInterface<Link> {};

INSTANTIATE_TEST_SUITE_P(Links, UpgradeFileTest, testing::Values(Link::kEthernet, Link::kSerial),
                         LinkName);

// The file is checked against the range of the boot loader that the load
// talks to, before the erase.
TEST_P(UpgradeFileTest, TheBootLoadersRangeDecidesBeforeTheErase) {
  const std::string misaligned = HexLine(0, 2, {1, 2, 3, 4});  // at word 0x30001
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* version;
    const char* reason;  // empty: the erase goes ahead
  } cases[] = {
      {"all data beyond the range", Cat({{kHighExtension}, DataAt(0, 4), {kEnd}}), kNarrow,
       "no data line of the firmware file lies in the boot loader's range 0x0 to 0x2ABFE"},
      {"same file, wide range", Cat({{kHighExtension}, DataAt(0, 4), {kEnd}}), kDefault, ""},
      {"misaligned line the range skips", Cat({DataAt(0, 2), {kHighExtension, misaligned, kEnd}}),
       kNarrow, ""},
      {"misaligned line in the range", Cat({DataAt(0, 2), {kHighExtension, misaligned, kEnd}}),
       kDefault,
       "firmware file line 4: data address and count must be multiples of 4: the boot loader "
       "takes whole 4-byte words; pad the image to whole 4-byte words, for example: srec_cat IN "
       "-intel -fill 0xFF -within IN -intel -range-padding 4 -o OUT -intel"},
  };
  UseLink(GetParam());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int erases = SentCount("DE\r\n");
    UpToVersionBeforeErase(WriteFile("range.hex", k.lines));
    Answer(k.version);
    if (*k.reason) {
      ExpectRestored(k.reason);
      EXPECT_EQ(SentCount("DE\r\n"), erases) << "the application must not be erased";
      EXPECT_TRUE(fx.LogHas("Firmware Upgrade Failed"));
      continue;
    }
    EraseAndVersion(k.version);
    RunDataPhase();
    FinishUpgrade();
    EXPECT_TRUE(c.getLastFirmwareUpgradeSuccessful());
    EXPECT_EQ(c.getLastFirmwareUpgradeFailureReason(), "");
  }
}

// An image given for the file named is what the upgrade loads: the file
// is not read again, even when it is gone. One for another name is not used.
TEST_P(UpgradeFileTest, ARequestTakesTheImageItIsGiven) {
  UseLink(GetParam());
  const std::string path = WriteFile("given.hex", Cat({DataAt(0, 2), {kEnd}}));
  FirmwareFileSummary summary;
  const auto image = FirmwareImage::Read(path, summary);
  ASSERT_TRUE(image) << summary.error;
  std::remove(path.c_str());
  c.setFirmwareImage(image);
  c.setFirmwareFileName(path);
  EXPECT_TRUE(c.RequestUpgradeFirmware()) << c.getLastFirmwareUpgradeFailureReason();
  EXPECT_EQ(c.getFileDataBytes(), summary.dataBytes) << "what the progress counts against";
  c.RequestStopUpgrade();
  Answer("VL0");
  RunUntilState(MSM_MAINSTATE_IDLE);

  c.setFirmwareFileName(path + ".other");
  EXPECT_FALSE(c.RequestUpgradeFirmware());
  EXPECT_EQ(c.getLastFirmwareUpgradeFailureReason(),
            "cannot open the firmware file: No such file or directory");
}

// A boot loader that names another range at the load than before the erase
// has the file checked again before the first batch.
TEST_P(UpgradeFileTest, ANarrowerRangeAtTheLoadSendsNoBatch) {
  UseLink(GetParam());
  UpToVersionBeforeErase(WriteFile("narrow.hex", Cat({{kHighExtension}, DataAt(0, 4), {kEnd}})));
  Answer(kDefault);
  EraseAndVersion(kNarrow);
  for (const auto& m : Sent()) EXPECT_EQ(m.find(';'), std::string::npos) << "batch sent: " << m;
  ExpectFailed("no data line of the firmware file lies in the boot loader's range 0x0 to 0x2ABFE");
}

// The file checked at the request is the one loaded, from its image in
// memory: whatever happens to the file afterwards does not reach the load.
TEST_P(UpgradeFileTest, WhatWasCheckedIsWhatIsLoaded) {
  const auto original = Cat({DataAt(0, 3000), {kEnd}});
  const auto other = Cat({DataAt(0x400, 9), {kEnd}});
  // kNearEnd: once every line is read, only a few left to send.
  enum class When { kAtRequest, kDuringLoad, kNearEnd };
  struct Case {
    const char* name;
    When when;
    std::function<void(const std::string& path)> change;
  };
  auto rewrite = [&](const std::string& path, bool keepTime) {
    struct stat before {};
    stat(path.c_str(), &before);
    // Same length, other data: only the sums can tell.
    std::vector<std::string> lines = original;
    lines[2900] = DataAt(0x10, 1)[0];
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    if (keepTime) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      futimens(fd, times);
    }
    close(fd);
  };
  auto grow = [&](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    std::fputs((DataAt(0x600, 1)[0] + "\r\n").c_str(), f);
    std::fclose(f);
  };
  const Case cases[] = {
      {"deleted", When::kAtRequest, [](const std::string& p) { std::remove(p.c_str()); }},
      {"renamed over", When::kAtRequest,
       [&](const std::string& p) {
         const std::string tmp = WriteFile("other.hex", other);
         std::rename(tmp.c_str(), p.c_str());
       }},
      {"rewritten in place before the erase", When::kAtRequest,
       [&](const std::string& p) { WriteFile(p.substr(p.rfind('/') + 1), other); }},
      {"rewritten in place during the load", When::kDuringLoad,
       [&](const std::string& p) { rewrite(p, false); }},
      {"rewritten with its old time stamp", When::kDuringLoad,
       [&](const std::string& p) { rewrite(p, true); }},
      {"touched during the load", When::kDuringLoad,
       [](const std::string& p) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
         utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
      {"cut short during the load", When::kDuringLoad,
       [](const std::string& p) { truncate(p.c_str(), 4000); }},
      {"grows during the load", When::kDuringLoad, grow},
      {"grows after its last line was read", When::kNearEnd, grow},
  };
  UseLink(GetParam());
  std::vector<std::string> reference;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = WriteFile("kept.hex", original);
    struct stat file {};
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    Mark();
    c.setFirmwareFileName(path);
    ASSERT_TRUE(c.RequestUpgradeFirmware());
    if (k.when == When::kAtRequest) k.change(path);
    Answer("VL0");
    if (Ethernet()) RunUntilState(MSM_MAINSTATE_LOAD_APP_REQ);
    Answer(kDefault);
    EraseAndVersion(kDefault);
    bool done = false;
    const auto batches = RunDataPhase([&](int i) {
      const bool nearEnd = c.getBytesTransferred() + 200 >= static_cast<uint64_t>(file.st_size);
      if (done || (k.when == When::kDuringLoad ? i != 0 : k.when != When::kNearEnd || !nearEnd))
        return;
      k.change(path);
      done = true;
    });
    if (reference.empty()) reference = batches;
    EXPECT_EQ(batches, reference) << "the checked content is loaded";
    FinishUpgrade();
    EXPECT_TRUE(c.getLastFirmwareUpgradeSuccessful());
  }
}

// A file that cannot be an image is refused at the request with its
// reason, and nothing reaches the controller; a FIFO does not block.
TEST_F(FileFixture, BadInputIsRefusedBeforeAnythingIsSent) {
  UseLink(Link::kSerial);
  const std::string fifo = WriteFile("fifo.hex", {}) + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = fifo + ".d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"no file chosen", "", "no firmware file was chosen"},
      {"missing", dir + "/none.hex", "cannot open the firmware file: No such file or directory"},
      {"directory", dir, "the firmware file is a directory, not a regular file"},
      {"FIFO", fifo, "the firmware file is a FIFO, not a regular file"},
      {"device", "/dev/null", "the firmware file is a device, not a regular file"},
      {"empty", WriteFile("empty.hex", {}), "firmware file: no data line in the file"},
      {"cut at a line boundary", WriteFile("cut.hex", DataAt(0, 6)),
       "firmware file: the last record is not the end-of-file record (type 01): it may be "
       "truncated"},
      {"data after the end record",
       WriteFile("after.hex", Cat({DataAt(0, 2), {kEnd}, DataAt(0x40, 1)})),
       "firmware file line 4: a record follows the end-of-file record"},
      {"two copies of an image",
       WriteFile("twice.hex", Cat({DataAt(0, 3), {kEnd}, DataAt(0, 3), {kEnd}})),
       "firmware file line 5: a record follows the end-of-file record"},
      {"an address written twice",
       WriteFile("overlap.hex", Cat({DataAt(0, 3), DataAt(0x28, 1), {kEnd}})),
       "firmware file line 4: address 0x28 is written twice (data records overlap)"},
      {"overlap across an extended address",
       WriteFile("overlap64k.hex", Cat({{kHighExtension},
                                        DataAt(0x100, 2),
                                        {HexLine(4, 0, {0x00, 0x00})},
                                        DataAt(0, 1),
                                        {kHighExtension},
                                        DataAt(0xF8, 1),
                                        {kEnd}})),
       "firmware file line 7: address 0x60100 is written twice (data records overlap)"},
      {"bad line", WriteFile("bad.hex", Cat({DataAt(0, 7), {":00000001FE", kEnd}})),
       "firmware file line 8: bad line checksum"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.setFirmwareFileName(k.path);
    EXPECT_FALSE(c.RequestUpgradeFirmware());
    EXPECT_EQ(c.getLastFirmwareUpgradeFailureReason().rfind(k.reason, 0), 0u)
        << c.getLastFirmwareUpgradeFailureReason();
    EXPECT_EQ(c.getMainState(), MSM_MAINSTATE_IDLE);
    EXPECT_FALSE(c.getUpgradeInProgress());
  }
  RunFor(20000);
  EXPECT_TRUE(Sent().empty());
  rmdir(dir.c_str());
  unlink(fifo.c_str());
}

// Each failing step gives the upgrade one reason; an answer that was
// refused explains a give-up better than the silence after it.
TEST_F(FileFixture, EachFailingStepNamesItsReason) {
  struct Case {
    const char* name;
    int32_t stopAt;     // the step that goes wrong
    const char* reply;  // its answer, after the echo; null: silence
    const char* reason;
  } cases[] = {
      {"silent boot loader", MSM_MAINSTATE_BOOT_REQ, nullptr,
       "no answer to the boot request after 21 tries"},
      {"silent version request", MSM_MAINSTATE_LOAD_APP_REQ, nullptr,
       "no answer to the version request after 3 tries"},
      {"silent erase", MSM_MAINSTATE_ERASE_APP_REQ, nullptr,
       "no answer to the erase command after 3 tries"},
      {"erase error", MSM_MAINSTATE_ERASE_APP_REQ, "ERR Erase Failed",
       "the boot loader answered 'DEERR Erase Failed'"},
      {"silent data phase", MSM_MAINSTATE_LOAD_APP_DATA, nullptr,
       "no answer to a data batch after 4 tries"},
      {"checksum mismatch", MSM_MAINSTATE_CHECKSUM_REQ, "VL1", "checksum mismatch: calculated "},
      {"silent application valid", MSM_MAINSTATE_APP_VALID_REQ, nullptr,
       "no answer to the application-valid command after 3 tries"},
      {"application valid refused", MSM_MAINSTATE_APP_VALID_REQ, "VL0",
       "the boot loader answered 'DK1VL0'"},
      {"silent run", MSM_MAINSTATE_RUN_APP_REQ, nullptr,
       "no answer to the run command after 3 tries"},
  };
  UseLink(Link::kSerial);
  const std::string path = WriteFile("steps.hex", Cat({DataAt(0, 6), {kEnd}}));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.setFirmwareFileName(path);
    ASSERT_TRUE(c.RequestUpgradeFirmware());
    bool versionAnswered = false;
    for (int guard = 0; guard < 200 && c.getMainState() != k.stopAt; ++guard) {
      switch (c.getMainState()) {
        case MSM_MAINSTATE_BOOT_REQ:
          Answer("VL0");
          break;
        case MSM_MAINSTATE_LOAD_APP_REQ:
          Answer(kDefault);
          versionAnswered = true;
          break;
        case MSM_MAINSTATE_ERASE_APP_REQ:
          Answer("");
          break;
        case MSM_MAINSTATE_LOAD_APP_DATA:
          Reply("\r\n>");
          break;
        case MSM_MAINSTATE_CHECKSUM_REQ:
          Answer("VL" + std::to_string(c.getChecksum()));
          break;
        case MSM_MAINSTATE_APP_VALID_REQ:
          Answer("VL1");
          break;
      }
    }
    (void)versionAnswered;
    ASSERT_EQ(c.getMainState(), k.stopAt);
    if (k.reply) Answer(k.reply);
    ASSERT_GE(RunUntilState(MSM_MAINSTATE_IDLE, 200000), 0);
    EXPECT_FALSE(c.getLastFirmwareUpgradeSuccessful());
    EXPECT_EQ(c.getLastFirmwareUpgradeFailureReason().rfind(k.reason, 0), 0u)
        << c.getLastFirmwareUpgradeFailureReason();
  }
  // A success clears the reason.
  c.setFirmwareFileName(path);
  ASSERT_TRUE(c.RequestUpgradeFirmware());
  EXPECT_EQ(c.getLastFirmwareUpgradeFailureReason(), "");
}

}  // namespace
}  // namespace seqtest

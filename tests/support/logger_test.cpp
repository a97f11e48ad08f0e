// SPDX-License-Identifier: Apache-2.0
#include "support/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/app.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// Checks the logger at three levels: the ring of entries in memory, the dump of that ring to a
// file, and the application-wide logger that the static log calls write to. The ring and dump
// tests share a fixture that fixes the UTC clock, so whole lines and the default file name can be
// compared exactly. Entries are kept raw in memory and are escaped only on the way to the file. A
// failed dump adds an entry of its own, which the tests read back from the same logger.
constexpr size_t kTextStart = 37;
// Day and month differ, and most parts have one digit, so a swapped order or missing zero padding
// would show: 42 milliseconds must print as .042.
const platform::UtcTime kFixed{2024, 2, 3, 9, 5, 7, 42};
// The stamp is 23 characters and five spaces, 28 in all; the level word padded to 9 brings the
// text to kTextStart, 37.
const std::string kFixedStamp = "03-02-2024 09:05:07.042     ";

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetUtcClock([] { return kFixed; });
  }
  // The clock is global to the process, so the fixed one must not outlive the test.
  void TearDown() override { platform::SetUtcClock({}); }

  // Returns the held texts from oldest to newest, each cut after the stamp and level word. An
  // entry shorter than 37 characters would make substr throw.
  static std::vector<std::string> Texts(const CLogger& log) {
    std::vector<std::string> out;
    for (int i = 0; i < log.GetCount(); ++i) out.push_back(log.GetEntry(i)->substr(kTextStart));
    return out;
  }

  // Must stay ahead of dir, which is initialised from it.
  testkit::TempDir temp{"logger_test"};
  std::string dir = temp.path();
};

TEST_F(LoggerTest, RingKeepsTheLatestLinesOldestFirst) {
  struct Case {
    std::vector<std::string> added;
    std::vector<std::string> held;
  };
  // With room for three, the fourth entry pushes out "A"; seven entries go round the ring more
  // than twice and leave E, F and G.
  const Case cases[] = {
      {{}, {}},
      {{"A"}, {"A"}},
      {{"A", "B", "C"}, {"A", "B", "C"}},
      {{"A", "B", "C", "D"}, {"B", "C", "D"}},
      {{"A", "B", "C", "D", "E", "F", "G"}, {"E", "F", "G"}},
  };
  for (const auto& c : cases) {
    CLogger log(3);
    for (const auto& text : c.added) log.AddEntry(INFO, text);
    EXPECT_EQ(Texts(log), c.held) << c.added.size() << " added";
  }

  CLogger log(3);
  log.AddEntry(INFO, "A");
  // An index outside the held entries gives a null pointer, on either side of the range.
  EXPECT_EQ(log.GetEntry(3), nullptr);
  EXPECT_EQ(log.GetEntry(-1), nullptr);
}

TEST_F(LoggerTest, LineIsStampLevelWordAndTextUnchanged) {
  struct Case {
    LogLevel level;
    std::string word;
  };
  // Each word is padded to nine characters so that the texts line up. The last two rows are
  // numbers outside the named levels and share one word.
  const Case cases[] = {
      {DEBUG, "DEBUG    "},  {INFO, "INFO     "},  {WARNING, "WARNING  "}, {ERROR, "ERROR    "},
      {SEVERE, "SEVERE   "}, {FATAL, "FATAL    "}, {6, "UNKNOWN  "},       {-1, "UNKNOWN  "},
  };
  for (const auto& c : cases) {
    CLogger log(10);
    log.AddEntry(c.level, "Error in - DumpLog\r\n");
    EXPECT_EQ(*log.GetEntry(0), kFixedStamp + c.word + "Error in - DumpLog\r\n") << c.level;
  }
}

TEST_F(LoggerTest, DumpWritesNewestFirstWithCrLf) {
  CLogger log(3);
  for (const char* text : {"A", "B", "C", "D"}) log.AddEntry(INFO, text);
  ASSERT_TRUE(log.DumpLog("out.log", dir));
  const std::string w = kFixedStamp + "INFO     ";
  EXPECT_EQ(testkit::ReadFile(dir + "/out.log"), w + "D\r\n" + w + "C\r\n" + w + "B\r\n");
  // Dumping leaves the ring as it was: nothing is removed, and success adds no entry.
  EXPECT_EQ(log.GetCount(), 3);
}

// What a controller sent may hold terminal controls, stray bytes and
// direction overrides; the file shows them as escapes, one entry a line.
TEST_F(LoggerTest, DumpEscapesControlsAndDirectionOverrides) {
  CLogger log(3);
  // The literal is broken before "evil" because a hex escape takes in every hex digit that
  // follows, and the "e" would become part of \xae.
  log.AddEntry(INFO,
               "Reply - VL1\r\n\x1b]8;;http://x\x07link\x1b]8;;\x07\x1b[2J\x7f\xc2\x9b\xe2\x80\xae"
               "evil\xe2\x81\xa9\xff\xc3\xa9>\xe2\x80\x8f\xe2\x80\xa8\xef\xbb\xbf\\x1B");
  ASSERT_TRUE(log.DumpLog("out.log", dir));
  EXPECT_EQ(
      testkit::ReadFile(dir + "/out.log"),
      kFixedStamp + "INFO     " +
          "Reply - VL1\\x0D\\x0A\\x1B]8;;http://x\\x07link\\x1B]8;;\\x07\\x1B[2J\\x7F\\xC2\\x9B"
          "\\u202Eevil\\u2069\\xFF\xc3\xa9>\\u200F\\u2028\\uFEFF\\\\x1B\r\n");
}

TEST_F(LoggerTest, DumpNamesTheFileFromTheClockAndKeepsTheFolder) {
  // The default folder is the user's own, never a shared one.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // HOME is changed only around the constructor. The check after it is restored shows that the
  // folder is taken at construction, not looked up later.
  setenv("HOME", (dir + "/home").c_str(), 1);
  CLogger log(10);
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(log.GetDirectory(), dir + "/home");
  log.AddEntry(INFO, "first");

  ASSERT_TRUE(log.DumpLog("", dir));
  // An empty name is built from the clock, year first: 4 characters of prefix, 17 digits and 4 of
  // suffix make 25.
  const std::string name = "Log_20240203090507042.log";
  EXPECT_EQ(name.size(), 25u);
  EXPECT_TRUE(fs::exists(dir + "/" + name));

  // A later dump without a folder goes to the same place.
  ASSERT_TRUE(log.DumpLog("again.log", ""));
  EXPECT_TRUE(fs::exists(dir + "/again.log"));
  EXPECT_EQ(log.GetDirectory(), dir);
}

// The dump may hold the commands sent (passwords too): it is the user's
// alone, and a link placed at its name is not written through.
TEST_F(LoggerTest, DumpIsPrivateAndRefusesALink) {
  CLogger log(5);
  log.AddEntry(INFO, "Sent Message - PASSWD hunter2");
  ASSERT_TRUE(log.DumpLog("new.log", dir));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string target = dir + "/precious";
  std::ofstream(target) << "keep me\n";
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link.log").c_str()), 0);
  // Zeroed so that an older error cannot satisfy the check. DumpLog must return with errno still
  // holding the ELOOP of the refused link.
  errno = 0;
  EXPECT_FALSE(log.DumpLog("link.log", dir));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(testkit::ReadFile(target), "keep me\n");
}

TEST_F(LoggerTest, DumpOfAnEmptyLogMakesAnEmptyFile) {
  CLogger log(5);
  ASSERT_TRUE(log.DumpLog("empty.log", dir));
  ASSERT_TRUE(fs::exists(dir + "/empty.log"));
  EXPECT_EQ(fs::file_size(dir + "/empty.log"), 0u);
}

TEST_F(LoggerTest, FailedDumpReportsFalseAndLogsWhy) {
  struct Case {
    std::string folder, file, line;
  };
  const std::string missing = dir + "/missing";
  // The first case fails on opening, as the missing folder is not created. The second opens well,
  // but /dev/full answers every write with a full-disk error.
  const Case cases[] = {
      {missing, "x.log", "Error Failed To Open File - " + missing + "/x.log"},
      // Writes that only fail when the buffer is flushed are failures too.
      {"/dev", "full", "Error Failed To Write to File - /dev/full"},
  };
  for (const auto& c : cases) {
    CLogger log(5);
    log.AddEntry(INFO, "kept");
    EXPECT_FALSE(log.DumpLog(c.file, c.folder)) << c.folder;
    // The failure is appended after "kept", so the entries that could not be written are still
    // held.
    ASSERT_EQ(log.GetCount(), 2);
    EXPECT_EQ(log.GetEntry(0)->substr(kTextStart), "kept");
    EXPECT_EQ(*log.GetEntry(1), kFixedStamp + "ERROR    " + c.line);
    // The folder given is remembered even when the dump to it fails.
    EXPECT_EQ(log.GetDirectory(), c.folder);
  }
}

TEST(AppLogTest, LinesReachOnlyTheCurrentLogger) {
  CBrixmondApp::SetLogger(nullptr);
  CBrixmondApp::Log(INFO, "dropped");
  CBrixmondApp::Logf(INFO, "dropped %d", 1);

  CBrixmondApp::SetLogger(std::make_unique<CLogger>(10));
  // The application owns the logger, so this pointer is good only until SetLogger replaces it
  // below.
  CLogger* log = CBrixmondApp::GetLogger();
  ASSERT_NE(log, nullptr);
  CBrixmondApp::Log(WARNING, "kept");
  // The "%s" passed as an argument must come out as it is, which shows that the finished text is
  // not formatted a second time.
  CBrixmondApp::Logf(ERROR, "value - %i of %s", -3, "%s");
  ASSERT_EQ(log->GetCount(), 2);
  // This test does not fix the clock, so it compares from the level word on, at column 28.
  EXPECT_EQ(log->GetEntry(0)->substr(kTextStart - 9), "WARNING  kept");
  EXPECT_EQ(log->GetEntry(1)->substr(kTextStart - 9), "ERROR    value - -3 of %s");

  CBrixmondApp::SetLogger(nullptr);
  EXPECT_EQ(CBrixmondApp::GetLogger(), nullptr);
  CBrixmondApp::Log(INFO, "dropped");
}

}  // namespace

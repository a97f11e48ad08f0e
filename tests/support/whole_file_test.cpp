// SPDX-License-Identifier: Apache-2.0
#include "support/whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/audit_log.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(target) << "keep me\n"; }

  void Link(const std::string& at) const { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); }

  testkit::TempDir temp{"whole_file_test"};
  std::string dir = temp.path(), target = dir + "/precious";
};

// Only a regular file of at most 16 MiB is read; a FIFO without a writer
// and an endless device are refused at once, never waited on or slurped.
TEST_F(WholeFileTest, ReadsOnlyBoundedRegularFiles) {
  const std::string fifo = dir + "/fifo", big = dir + "/big", edge = dir + "/edge";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(truncate((std::ofstream(big), big).c_str(), kWholeFileLimit + 1), 0);
  ASSERT_EQ(truncate((std::ofstream(edge), edge).c_str(), kWholeFileLimit), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {fifo, "the manifest " + fifo + " is not a regular file"},
      {"/dev/zero", "the manifest /dev/zero is not a regular file"},
      {dir, "the manifest " + dir + " is not a regular file"},
      {big, "the manifest " + big + " is larger than 16 MiB"},
      {dir + "/missing", "cannot read the manifest " + dir + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string text = "untouched", error;
    EXPECT_FALSE(ReadWholeFile(c.path, "the manifest", text, error)) << c.path;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(text, "untouched");
  }
  std::string text, error;
  ASSERT_TRUE(ReadWholeFile(edge, "the manifest", text, error)) << error;
  EXPECT_EQ(text.size(), kWholeFileLimit);
  ASSERT_TRUE(ReadWholeFile(target, "the manifest", text, error)) << error;
  EXPECT_EQ(text, "keep me\n");
}

TEST_F(WholeFileTest, AtomicWriteIsPrivateAndNeverWritesThroughALink) {
  const std::string path = dir + "/state.json";
  // A link at the name the temporary used to have is left alone.
  Link(path + ".tmp" + std::to_string(getpid()));
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(path, "one\n", error)) << error;
  EXPECT_EQ(testkit::ReadFile(path), "one\n");
  EXPECT_EQ(testkit::FileMode(path), 0600u);
  ASSERT_TRUE(WriteFileAtomically(path, "two\n", error)) << error;
  EXPECT_EQ(testkit::ReadFile(path), "two\n");
  EXPECT_EQ(testkit::ReadFile(target), "keep me\n");
  // Nothing but the document, the planted link and the target is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

  const std::string linked = dir + "/linked.json";
  Link(linked);
  EXPECT_FALSE(WriteFileAtomically(linked, "evil\n", error));
  EXPECT_EQ(error, "cannot write " + linked + ": it is a symbolic link");
  EXPECT_EQ(testkit::ReadFile(target), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(linked));
}

TEST_F(WholeFileTest, PrivateFileRefusesALinkAndCreatesFolders0700) {
  for (OpenMode mode : {OpenMode::kAppend, OpenMode::kTruncate}) {
    const std::string linked = dir + "/link" + std::to_string(static_cast<int>(mode));
    Link(linked);
    std::string error;
    EXPECT_EQ(OpenPrivateFile(linked, mode, "the log", error), -1);
    EXPECT_EQ(error, "cannot write the log " + linked + ": it is a symbolic link");
  }
  EXPECT_EQ(testkit::ReadFile(target), "keep me\n");

  std::string error;
  const std::string folder = dir + "/a/b";
  ASSERT_TRUE(MakePrivateFolders(folder, error)) << error;
  EXPECT_EQ(testkit::FileMode(dir + "/a"), 0700u);
  EXPECT_EQ(testkit::FileMode(folder), 0700u);
  const int fd = OpenPrivateFile(folder + "/f", OpenMode::kAppend, "", error);
  ASSERT_GE(fd, 0) << error;
  close(fd);
  EXPECT_EQ(testkit::FileMode(folder + "/f"), 0600u);
}

// A link placed where the trail goes would get the line appended to its
// target.
TEST_F(WholeFileTest, AuditLogRefusesALink) {
  const std::string path = dir + "/state/brixmond/audit.jsonl";
  AuditLog log(path, "test");
  std::string error;
  ASSERT_TRUE(log.Prepare(error)) << error;
  EXPECT_EQ(testkit::FileMode(path), 0600u);
  EXPECT_EQ(testkit::FileMode(dir + "/state/brixmond"), 0700u);
  ASSERT_EQ(unlink(path.c_str()), 0);
  Link(path);
  EXPECT_FALSE(log.Prepare(error));
  EXPECT_EQ(error, "cannot write the audit log " + path + ": it is a symbolic link");
  AuditEntry entry;
  entry.action = "upgrade";
  EXPECT_FALSE(log.Append(entry, error));
  EXPECT_EQ(testkit::ReadFile(target), "keep me\n");
}

// A line cut short by a full disk must not take the next run's line with
// it: the log keeps whole lines only, which every reader of it parses.
TEST_F(WholeFileTest, AuditLineCutShortByAFullDiskLeavesTheNextWhole) {
  const std::string disk = dir + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  AuditLog log(disk + "/audit.jsonl", "test");
  std::string error;
  AuditEntry entry;
  entry.action = "set-ip";
  entry.serial = "100001";
  entry.result = "success";
  ASSERT_TRUE(log.Append(entry, error)) << error;
  // Every page taken but the log's own last one, partly written.
  {
    std::ofstream filler(disk + "/filler");
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  entry.reason = std::string(6000, 'r');  // longer than the room left in the log's page
  EXPECT_FALSE(log.Append(entry, error));
  EXPECT_NE(error.find("cannot write the audit log"), std::string::npos) << error;
  ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
  entry.serial = "100002";
  entry.reason.clear();
  ASSERT_TRUE(log.Append(entry, error)) << error;

  std::istringstream lines(testkit::ReadFile(disk + "/audit.jsonl"));
  std::vector<std::string> serials;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
    serials.push_back(nlohmann::json::parse(line)["serial"]);
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"100001", "100002"}));
  umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace

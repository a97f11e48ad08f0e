// SPDX-License-Identifier: Apache-2.0
// The fleet memory on disk: private, never written through a link, read
// only as a bounded regular file, and kept between a save and a load.
#include "fleet/fleet_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/testkit/testkit.h"

namespace {

class FleetMemoryFile : public ::testing::Test {
 protected:
  testkit::TempDir temp{"fleet_memory_test"};
  std::string dir = temp.path();
};

TEST_F(FleetMemoryFile, SavedPrivatelyAndNeverThroughALink) {
  const std::string path = dir + "/state/brixmond/fleet.json";
  FleetMemory memory(path);
  std::string error;
  ASSERT_TRUE(memory.Load(error)) << "a missing file is an empty memory: " << error;
  memory.NoteApplication("100001", "VNT-C400", "V2.10");
  ASSERT_TRUE(memory.Save(error)) << error;
  EXPECT_EQ(testkit::FileMode(path), 0600u);
  EXPECT_EQ(testkit::FileMode(dir + "/state/brixmond"), 0700u);
  FleetMemory again(path);
  ASSERT_TRUE(again.Load(error)) << error;
  ASSERT_NE(again.Find("100001"), nullptr);
  EXPECT_EQ(again.Find("100001")->version, "V2.10");

  const std::string target = dir + "/precious";
  std::ofstream(target) << "keep me\n";
  const std::string linked = dir + "/linked.json";
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  FleetMemory viaLink(linked);
  viaLink.NoteOutcome("100001", "failed", "boot-loader");
  EXPECT_FALSE(viaLink.Save(error));
  EXPECT_EQ(error, "cannot write the fleet memory " + linked + ": it is a symbolic link");
  EXPECT_EQ(testkit::ReadFile(target), "keep me\n");
}

TEST_F(FleetMemoryFile, OnlyABoundedRegularFileIsRead) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    FleetMemory memory(path);
    std::string error;
    EXPECT_FALSE(memory.Load(error));
    EXPECT_EQ(error, "the fleet memory " + path + " is not a regular file");
  }
}

}  // namespace

namespace {

// The newest version a serial ran survives a deliberate downgrade and a
// save, so the next file older than it is still caught; another model on
// that serial starts afresh.
TEST_F(FleetMemoryFile, KeepsTheNewestVersionEachSerialRan) {
  const std::string path = dir + "/fleet.json";
  FleetMemory memory(path);
  std::string error;
  ASSERT_TRUE(memory.Load(error)) << error;
  struct Step {
    const char* model;
    const char* version;
    const char* highest;
  } steps[] = {
      {"VNT-C400", "V2.9", "V2.9"},   {"VNT-C400", "V2.10", "V2.10"},
      {"VNT-C400", "V1.00", "V2.10"}, {"VNT-C400", "V1.50", "V2.10"},
      {"VNT-C200", "V1.40", "V1.40"},
  };
  for (const auto& s : steps) {
    memory.NoteApplication("100001", s.model, s.version);
    ASSERT_TRUE(memory.Save(error)) << error;
    FleetMemory again(path);
    ASSERT_TRUE(again.Load(error)) << error;
    ASSERT_NE(again.Find("100001"), nullptr);
    EXPECT_EQ(again.Find("100001")->version, s.version);
    EXPECT_EQ(again.Find("100001")->highest, s.highest) << s.model << " " << s.version;
  }
}

// Two front ends on one memory (a listing beside a rollout): the later save
// keeps what the other saved since its load: each writes over only what
// it noted itself, and the newest version a serial ran is never lowered.
TEST_F(FleetMemoryFile, ASaveKeepsWhatAnotherSavedSinceItsLoad) {
  const std::string path = dir + "/fleet.json";
  std::string error;
  {
    FleetMemory first(path);
    ASSERT_TRUE(first.Load(error)) << error;
    first.NoteApplication("100001", "VNT-C400", "V2.10");
    ASSERT_TRUE(first.Save(error)) << error;
  }
  FleetMemory rollout(path), listing(path);
  ASSERT_TRUE(rollout.Load(error)) << error;
  ASSERT_TRUE(listing.Load(error)) << error;
  listing.NoteApplication("100001", "VNT-C400", "V3.00");
  listing.NoteApplication("100002", "VNT-C200", "V1.40");
  ASSERT_TRUE(listing.Save(error)) << error;
  rollout.NoteOutcome("100001", "failed", "boot-loader");
  rollout.NoteOutcome("100003", "success", "application");
  ASSERT_TRUE(rollout.Save(error)) << error;

  FleetMemory after(path);
  ASSERT_TRUE(after.Load(error)) << error;
  struct Want {
    const char* serial;
    const char* version;
    const char* highest;
    const char* outcome;
  } wants[] = {
      {"100001", "V3.00", "V3.00", "failed"},
      {"100002", "V1.40", "V1.40", ""},
      {"100003", "", "", "success"},
  };
  for (const auto& w : wants) {
    const FleetMemoryEntry* e = after.Find(w.serial);
    ASSERT_NE(e, nullptr) << w.serial;
    EXPECT_EQ(e->version, w.version) << w.serial;
    EXPECT_EQ(e->highest, w.highest) << w.serial;
    EXPECT_EQ(e->outcome, w.outcome) << w.serial;
  }
}

}  // namespace

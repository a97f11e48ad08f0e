// SPDX-License-Identifier: Apache-2.0
// The emulated boot loader sums what its memory holds, as a controller's
// does: a word written twice counts once, with its last value, so an image
// whose records overlap cannot pass the checksum comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/emulated_controller.h"
#include "tests/controller/hex_lines.h"

namespace {

using sim::Channel;

TEST(MemoryChecksum, EachStoredWordCountsOnceWithItsLastValue) {
  const std::string a = hexlines::DataRun(0, 16, 0x10);
  const std::string b = hexlines::DataRun(0, 16, 0x40);     // same words, other values
  const std::string c = hexlines::DataRun(8, 16, 0x70);     // half over a
  const std::string d = hexlines::DataRun(0x20, 16, 0x90);  // beside a
  // Memory is kept in 4 KiB pages: records over a page bound, and a batch
  // that leaves a page and comes back to it.
  const std::string e = hexlines::DataRun(0xFF8, 16, 0x20);  // over the bound
  const std::string f = hexlines::DataRun(0xFFC, 16, 0x60);  // half over e
  const std::string far = hexlines::Extension(0, 2) + ";" + hexlines::DataRun(0, 16, 0x30) + ";" +
                          hexlines::Extension(0, 0);
  const struct Case {
    const char* name;
    std::vector<std::string> batches;
    int words;  // distinct words stored
  } cases[] = {
      {"one record", {a + ";"}, 4},
      {"a batch sent again", {a + ";", a + ";"}, 4},
      {"the same words twice", {a + ";", b + ";"}, 4},
      {"twice in one batch", {a + ";" + b + ";"}, 4},
      {"half over", {a + ";" + c + ";"}, 6},
      {"side by side", {a + ";" + d + ";"}, 8},
      {"over a page bound", {e + ";" + f + ";"}, 5},
      {"over a page bound, sent again", {e + ";" + f + ";", e + ";" + f + ";"}, 5},
      {"another page and back", {a + ";" + far + ";" + b + ";" + e + ";"}, 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::ControllerConfig config;
    config.serialNumber = "100001";
    sim::EmulatedController controller(config, true, "");
    controller.Handle(Channel::kSerial, "DV100001,0", 0);
    controller.Handle(Channel::kSerial, "DE", 0);
    controller.Handle(Channel::kSerial, "VR", 0);
    for (const auto& batch : k.batches) controller.Handle(Channel::kSerial, batch, 0);
    EXPECT_EQ(controller.imageBytes(), 4u * k.words);
    EXPECT_EQ(controller.checksum(),
              sim::ImageChecksum(controller.image(), controller.rangeHigh()));
    // What "DK0" reports is that sum.
    const auto answer = controller.Handle(Channel::kSerial, "DK0", 0);
    EXPECT_EQ(answer.reply, "DK0VL" + std::to_string(controller.checksum()) + "\r\n>");
  }
}

}  // namespace

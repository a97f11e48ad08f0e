// SPDX-License-Identifier: Apache-2.0
// The emulated boot loader takes what the host sends and sums it the way
// the host does: a full-size image, and records that start in range and
// reach past it. Fed directly, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/emulated_controller.h"
#include "tests/controller/hex_lines.h"

namespace {

// The host's sum of one data record whose first word is in range.
uint32_t AddRecord(uint32_t sum, const std::vector<uint8_t>& data) {
  for (size_t i = 0; i + 3 < data.size(); i += 4)
    sum = (sum + data[i] + (data[i + 1] << 8) + (data[i + 2] << 16) + 1) & 0xFFFFFF;
  return sum;
}

class Loader {
 public:
  explicit Loader(const char* bootText) : c_(Config(bootText), false, "127.0.0.11") {
    EXPECT_EQ(Send("DV100001,0"), "DV100001,0VL0\r\n>");
    EXPECT_EQ(Send("DE"), "DE\r\n>");
    Send("VR");
  }
  static sim::ControllerConfig Config(const char* bootText) {
    sim::ControllerConfig config;
    config.serialNumber = "100001";
    config.bootText = bootText;
    return config;
  }
  std::string Send(const std::string& line) { return c_.Handle(sim::Channel::kUdp, line, 0).reply; }
  // Batches the way the host does: whole lines until past 145 characters.
  void Add(const std::string& line) {
    batch_ += line + ";";
    if (batch_.size() > 145) Flush();
  }
  void Flush() {
    if (batch_.empty()) return;
    const std::string reply = Send(batch_);
    if (reply != "\r\nOK\r\n>") ++memoff_;
    batch_.clear();
  }
  sim::EmulatedController& controller() { return c_; }
  int memoffReplies() const { return memoff_; }

 private:
  sim::EmulatedController c_;
  std::string batch_;
  int memoff_ = 0;
};

TEST(SimFullImage, FullSizeImageLoadsAndItsChecksumIsReadyAtOnce) {
  Loader loader("BOOT_XX V009");
  sim::EmulatedController& c = loader.controller();
  ASSERT_EQ(c.rangeHigh(), 0x1EFFFEu);
  uint32_t sum = 0;
  size_t bytes = 0;
  // Every word from 0 to the top; the last record runs one word past it.
  for (uint32_t page = 0; page * 0x10000 / 2 <= c.rangeHigh(); ++page) {
    loader.Add(hexlines::Extension(static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page)));
    for (uint32_t offset = 0; offset < 0x10000; offset += 32) {
      if (((page << 16) + offset) / 2 > c.rangeHigh()) break;
      std::vector<uint8_t> data(32);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(offset + page + i);
      loader.Add(hexlines::Data(static_cast<uint16_t>(offset), data));
      sum = AddRecord(sum, data);
      bytes += data.size();
    }
  }
  loader.Flush();
  EXPECT_EQ(loader.memoffReplies(), 0);
  EXPECT_EQ(c.imageBytes(), bytes);
  EXPECT_EQ(bytes, 0x3E0000u);
  EXPECT_EQ(loader.Send("DK0"), "DK0VL" + std::to_string(sum) + "\r\n>");
  EXPECT_LE(c.messages().size(), sim::EmulatedController::kHistory) << "history is bounded";
  EXPECT_GT(c.dataBatches(), sim::EmulatedController::kHistory);
}

// The range is tested on a record's first word, as the host does: a record
// that starts at the bound is stored whole and summed, one that starts past
// it is answered "MEMOFF" and left out.
TEST(SimFullImage, RecordsAcrossTheRangeBound) {
  Loader loader("BOOT_ZEL V003");  // words 0 to 0x557FE
  sim::EmulatedController& c = loader.controller();
  ASSERT_EQ(c.rangeHigh(), 0x557FEu);
  const std::vector<uint8_t> across = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
  loader.Send(hexlines::Extension(0x00, 0x0A) + ";");
  EXPECT_EQ(loader.Send(hexlines::Data(0xAFFC, across) + ";"), "\r\nOK\r\n>");  // word 0x557FE
  EXPECT_EQ(loader.Send(hexlines::Data(0xB000, across) + ";"), "MEMOFF\r\n>");  // word 0x55800
  EXPECT_EQ(c.imageBytes(), across.size());
  EXPECT_EQ(c.image().at(0xAAFFC + 15), 0);
  EXPECT_EQ(c.image().at(0xAAFFC + 12), 10);
  EXPECT_EQ(loader.Send("DK0"), "DK0VL" + std::to_string(AddRecord(0, across)) + "\r\n>");
  // A batch sent again after a lost answer is stored again, summed once.
  EXPECT_EQ(loader.Send(hexlines::Extension(0x00, 0x00) + ";" + hexlines::Data(0, across) + ";"),
            "\r\nOK\r\n>");
  EXPECT_EQ(loader.Send(hexlines::Extension(0x00, 0x00) + ";" + hexlines::Data(0, across) + ";"),
            "\r\nOK\r\n>");
  EXPECT_EQ(loader.Send("DK0"),
            "DK0VL" + std::to_string(AddRecord(AddRecord(0, across), across)) + "\r\n>");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include "sim/hex_image.h"

#include <gtest/gtest.h>

namespace {

TEST(SimHexRecord, AcceptsWellFormedAndRejectsDamagedLines) {
  struct Case {
    const char* line;
    bool valid;
    uint8_t type;
    uint16_t offset;
    size_t count;
  };
  // The last byte brings the sum of all record bytes to 0 modulo 256: 04 + 01 + 02 + 03 is 0x0A,
  // so the checksum is 0xF6.
  const Case cases[] = {
      {":0400000001020300F6", true, 0x00, 0x0000, 4},
      {":0400000001020300f6", true, 0x00, 0x0000, 4},  // lower-case digits
      {":020000040001F9", true, 0x04, 0x0000, 2},
      {":00000001FF", true, 0x01, 0x0000, 0},
      {":0400040011223344", false, 0, 0, 0},    // checksum missing
      {":0400040011223344FF", false, 0, 0, 0},  // wrong checksum
      {":0400000001020300F7", false, 0, 0, 0},
      {"0400000001020300F6", false, 0, 0, 0},     // no colon
      {":0400000001020300F6 ", false, 0, 0, 0},   // trailing blank
      {":0400000001020300F6\r", false, 0, 0, 0},  // trailing CR
      {":0500000001020300F6", false, 0, 0, 0},    // count does not match
      {":04000000010203G0F6", false, 0, 0, 0},    // not hex
      {":00000001F", false, 0, 0, 0},             // too short
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim::HexRecord record;
    ASSERT_EQ(sim::ParseHexRecord(c.line, record), c.valid);
    // For a refused line only the return value is tested; the contents of record are left open.
    if (!c.valid) continue;
    EXPECT_EQ(record.type, c.type);
    EXPECT_EQ(record.offset, c.offset);
    EXPECT_EQ(record.data.size(), c.count);
  }
}

TEST(SimBootLoader, IdentificationSelectsAddressRange) {
  struct Case {
    const char* text;
    const char* serial;
    uint32_t high;
  };
  // Name, version and in one case the serial number pick the bound; a text that matches no row
  // gets 0x1EFFFE.
  const Case cases[] = {
      {"BOOT_MX V001", "100001", 0x2AFEA},
      {"BOOT_MX V003", "100001", 0x557EA},
      {"BOOT_MX V002", "100001", 0x1EFFFE},  // no row for version 2
      {"BOOT_ZEL V005", "100001", 0x557FE},
      {"BOOT_ZEL V006", "100001", 0x1EFFFE},
      {"B_QD16 V001", "100001", 0x557FE},
      {"BOOT_WUNF V009", "412345", 0x557FE},  // serial number decides
      {"BOOT_WUNF V001", "100001", 0x2ABFE},
      {"BOOT_WUNF V002", "100001", 0x1EFFFE},
      {"B_QD8 V008", "100001", 0x2ABFE},
      {"BOOT_HO HW2 ", "100001", 0x2ABFE},
      {"BOOT_KA V006", "100001", 0x2ABFE},  // read as version 1
      {"BOOT_GE", "100001", 0x1EFFFE},      // no version: 1000
      {"", "100001", 0x1EFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sim::BootRangeHigh(c.text, c.serial), c.high);
  }
}

TEST(SimImageChecksum, SumsWordsInRangePlusOneAndWraps) {
  sim::Image image;
  for (uint32_t a = 0; a < 4; ++a) image[a] = static_cast<uint8_t>(a + 1);  // 01 02 03 04
  // Low byte first, plus one for the word: 0x01 + 0x0200 + 0x030000 + 1 = 0x030202.
  EXPECT_EQ(sim::ImageChecksum(image, 0x1EFFFE), 0x030202u);  // fourth byte not summed

  // A word at word address high+1 is left out; one exactly at high counts.
  image[0x1000] = 0x10;
  image[0x1001] = 0x00;
  image[0x1002] = 0x00;
  image[0x1003] = 0x00;
  // Addresses count two bytes each, so the word stored at byte 0x1000 has address 0x800: outside a
  // bound of 0x7FF, inside one of 0x800, where it adds 0x10 + 1.
  EXPECT_EQ(sim::ImageChecksum(image, 0x7FF), 0x030202u);
  EXPECT_EQ(sim::ImageChecksum(image, 0x800), 0x030202u + 0x11);

  sim::Image wrap;
  wrap[0] = 0xFE;
  wrap[1] = 0xFF;
  wrap[2] = 0xFF;
  wrap[3] = 0;
  // An all-zero word still adds its one, which takes the 24-bit sum from 0xFFFFFF to 0.
  wrap[4] = 0;
  wrap[5] = 0;
  wrap[6] = 0;
  wrap[7] = 0;
  EXPECT_EQ(sim::ImageChecksum(wrap, 0x1EFFFE), 0u);  // 0xFFFFFF then one more
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The emulated boot loader's view of a firmware image: Intel HEX records as
// they arrive in data batches, the program memory they fill, and the
// checksum the boot loader reports over it. Written apart from the host's
// reader on purpose, so that each checks the other.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct HexRecord {
  uint8_t type = 0;
  uint16_t offset = 0;
  std::vector<uint8_t> data;
};

// One record (":" then hex pairs, no line end). False for anything malformed,
// including a wrong record checksum.
bool ParseHexRecord(std::string_view text, HexRecord& out);

// The version number in a boot-loader text; 1000 when it has none.
int BootVersionNumber(std::string_view text);

// Highest program-word address that a boot loader with this identification
// accepts; the lowest is always 0.
uint32_t BootRangeHigh(std::string_view bootText, std::string_view serialNumber);

// Program memory by file (byte) address.
using Image = std::map<uint32_t, uint8_t>;

// Sum over every four-byte group of the image whose word address (file
// address / 2) lies in 0..high: the group's low three bytes as a 24-bit
// value, plus one, modulo 2^24. Bytes missing from a group read as erased
// flash (0xFF).
uint32_t ImageChecksum(const Image& image, uint32_t high);
// The checksum with one more group of four bytes (the fourth is not summed).
inline uint32_t AddChecksumGroup(uint32_t sum, uint32_t b0, uint32_t b1, uint32_t b2) {
  return (sum + b0 + (b1 << 8) + (b2 << 16) + 1) & 0xFFFFFF;
}

}  // namespace sim

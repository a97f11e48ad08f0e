// SPDX-License-Identifier: Apache-2.0
// Synthetic Intel HEX firmware files for the load benchmark.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct HexFileInfo {
  uint64_t fileBytes = 0;
  uint64_t dataBytes = 0;
  uint32_t dataLines = 0;
  uint32_t extensionLines = 0;
};

// Writes dataBytes (a multiple of 16) of pseudo-random data from address 0
// up, 16 bytes a line, an extended linear address record at every 64 KiB,
// lines ended by CR LF. False when the file cannot be written.
bool WriteHexFile(const std::string& path, uint64_t dataBytes, HexFileInfo& info);

}  // namespace bench

// SPDX-License-Identifier: Apache-2.0
#include "bench/hex_writer.h"

#include <cstdio>
#include <vector>

namespace bench {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Appends the value as two digits, high half first, and adds it to the running sum modulo 256,
// from which PutRecord makes the checksum.
void PutByte(std::string& out, uint8_t value, uint8_t& sum) {
  out.push_back(kDigits[value >> 4]);
  out.push_back(kDigits[value & 15]);
  sum = static_cast<uint8_t>(sum + value);
}

// One record with its checksum and line end.
void PutRecord(std::string& out, uint8_t type, uint16_t offset, const uint8_t* data,
               uint8_t count) {
  uint8_t sum = 0;
  out.push_back(':');
  PutByte(out, count, sum);
  PutByte(out, static_cast<uint8_t>(offset >> 8), sum);
  PutByte(out, static_cast<uint8_t>(offset), sum);
  PutByte(out, type, sum);
  for (uint8_t i = 0; i < count; ++i) PutByte(out, data[i], sum);
  uint8_t ignored = 0;
  // The checksum brings the record's bytes to 0 modulo 256. The end record 00 00 00 01 sums to 1,
  // so FF is written.
  PutByte(out, static_cast<uint8_t>(-sum), ignored);
  out += "\r\n";
}

}  // namespace

bool WriteHexFile(const std::string& path, uint64_t dataBytes, HexFileInfo& info) {
  info = HexFileInfo{};
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::string chunk;
  uint64_t state = 0x9E3779B97F4A7C15ull;  // xorshift: same file every run
  bool ok = true;
  for (uint64_t address = 0; address < dataBytes && ok; address += 16) {
    // True at address 0 as well, so even the smallest image starts with an address record. It
    // carries the upper 16 bits: 0x20000 gives 00 02.
    if (address % 0x10000 == 0) {
      const uint8_t page[2] = {static_cast<uint8_t>(address >> 24),
                               static_cast<uint8_t>(address >> 16)};
      PutRecord(chunk, 0x04, 0, page, 2);
      ++info.extensionLines;
    }
    uint8_t data[16];
    for (uint8_t& byte : data) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<uint8_t>(state >> 32);
    }
    // The cast keeps the low 16 bits: 0x12340 is written as 2340, under the page 0001 set before.
    PutRecord(chunk, 0x00, static_cast<uint16_t>(address), data, 16);
    ++info.dataLines;
    info.dataBytes += 16;
    // Writing in pieces keeps memory use flat, whatever the image size.
    if (chunk.size() >= (1u << 16)) {
      ok = std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
      info.fileBytes += chunk.size();
      chunk.clear();
    }
  }
  PutRecord(chunk, 0x01, 0, nullptr, 0);
  ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
  info.fileBytes += chunk.size();
  // fclose comes first so that the file is closed even after a failed write; its own result counts
  // because buffered data may fail only then.
  return std::fclose(file) == 0 && ok;
}

}  // namespace bench

// SPDX-License-Identifier: Apache-2.0
// Builders of Intel HEX lines and firmware files for the controller tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hexlines {

// A well-formed line: count from the data, sum byte computed.
inline std::string Line(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
  char buf[16];
  std::string out = ":";
  uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
  std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()),
                static_cast<unsigned>(address), static_cast<unsigned>(type));
  out += buf;
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(b));
    out += buf;
    sum = static_cast<uint8_t>(sum + b);
  }
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(static_cast<uint8_t>(-sum)));
  return out + buf;
}

inline std::string Data(uint16_t address, const std::vector<uint8_t>& data) {
  return Line(address, 0x00, data);
}

// A data line of n bytes whose values count up from first.
inline std::string DataRun(uint16_t address, int n, uint8_t first = 0) {
  std::vector<uint8_t> data;
  for (int i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(first + i));
  return Data(address, data);
}

inline std::string Extension(uint8_t high, uint8_t low) { return Line(0, 0x04, {high, low}); }

inline const std::string kEndOfFile = ":00000001FF";

// Writes the lines, each followed by the given end, into a fresh file.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& contents) {
    path_ = (std::filesystem::temp_directory_path() /
             ("hex_" + std::to_string(::getpid()) + "_" + name))
                .string();
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  uint32_t size() const { return static_cast<uint32_t>(std::filesystem::file_size(path_)); }

 private:
  std::string path_;
};

inline std::string Join(const std::vector<std::string>& lines, const std::string& end) {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

}  // namespace hexlines

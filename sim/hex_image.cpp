// SPDX-License-Identifier: Apache-2.0
#include "sim/hex_image.h"

#include <array>
#include <cstdio>
#include <set>

namespace sim {

namespace {

// Digit values by character; -1 for anything else.
constexpr auto kHexDigits = [] {
  std::array<int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      table[c] = static_cast<int8_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      table[c] = static_cast<int8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      table[c] = static_cast<int8_t>(c - 'A' + 10);
    else
      table[c] = -1;
  }
  return table;
}();

// The cast matters where char is signed: a byte above 0x7F would index before the table.
int HexDigit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

bool Contains(std::string_view text, std::string_view token) {
  return text.find(token) != std::string_view::npos;
}

}  // namespace

bool ParseHexRecord(std::string_view text, HexRecord& out) {
  // The shortest record is ':' plus five bytes as ten digits, hence 11 characters.
  if (text.size() < 11 || text[0] != ':' || (text.size() - 1) % 2 != 0) return false;
  // count, offset (2), type, up to 255 data bytes, checksum
  uint8_t bytes[260];
  const size_t n = (text.size() - 1) / 2;
  if (n > sizeof bytes) return false;
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigit(text[1 + 2 * i]), lo = HexDigit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    // Adds the checksum byte too, modulo 256, so an intact record ends at zero: in ":00000001FF",
    // 0x01 + 0xFF wraps to 0.
    sum = static_cast<uint8_t>(sum + bytes[i]);
  }
  if (n != 5u + bytes[0] || sum != 0) return false;
  // Nothing in out changes before this point, so a rejected record leaves it as it was.
  out.offset = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
  out.type = bytes[3];
  out.data.assign(bytes + 4, bytes + n - 1);
  return true;
}

int BootVersionNumber(std::string_view text) {
  // Made to pass the "v <= 1" test in BootRangeHigh() despite its higher number.
  if (Contains(text, "BOOT_KA V006")) return 1;
  size_t marker = text.find("HW");
  if (marker == std::string_view::npos) marker = text.find(" V");
  if (marker == std::string_view::npos) return 1000;
  // Both markers are two characters long. "BOOT_ZEL V003" leaves "003", which reads as 3. The 1000
  // returned when no number is found lies above every version limit in BootRangeHigh().
  size_t after = marker + 2;
  size_t rest = text.size() - after;
  if (rest < 2) return 1000;
  std::string digits(text.substr(after, rest < 3 ? rest : 3));
  int value = 0;
  if (std::sscanf(digits.c_str(), "%d", &value) != 1) return 1000;
  return value;
}

uint32_t BootRangeHigh(std::string_view bootText, std::string_view serialNumber) {
  const int v = BootVersionNumber(bootText);
  auto has = [&](std::string_view token) { return Contains(bootText, token); };
  const bool serial41 = serialNumber.substr(0, 2) == "41";
  if (has("BOOT_MX") && v == 1) return 0x2AFEA;
  if (has("BOOT_MX") && v == 3) return 0x557EA;
  // Comes before the next test because "BOOT_WUNF" is in both: a serial number starting with "41"
  // gets this range whatever the version.
  if ((has("BOOT_ZEL") && v <= 5) || (has("B_QD16") && v <= 1) || (has("BOOT_WUNF") && serial41))
    return 0x557FE;
  if ((has("B_QD8") && v <= 8) || (has("B_QD4/5") && v <= 2) || (has("BOOT_HO") && v <= 2) ||
      ((has("BOOT_SY") || has("BOOT_GE") || has("BOOT_KA") || has("BOOT_WUNF")) && v <= 1))
    return 0x2ABFE;
  return 0x1EFFFE;
}

uint32_t ImageChecksum(const Image& image, uint32_t high) {
  std::set<uint32_t> groups;
  for (const auto& [address, byte] : image) groups.insert(address & ~3u);
  auto at = [&](uint32_t address) -> uint32_t {
    auto it = image.find(address);
    // Missing bytes count as erased flash, matching how the emulated controller fills its pages.
    return it == image.end() ? 0xFF : it->second;
  };
  uint32_t sum = 0;
  for (uint32_t base : groups) {
    // Judged word by word, while the controller goes by a record's first word, so the sums can
    // differ for a record that crosses the limit.
    if (base / 2 > high) continue;
    sum = AddChecksumGroup(sum, at(base), at(base + 1), at(base + 2));
  }
  return sum;
}

}  // namespace sim

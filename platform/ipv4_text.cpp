// SPDX-License-Identifier: Apache-2.0
#include "platform/ipv4_text.h"

namespace platform {

// Converts between IPv4 addresses in network byte order and dotted text, working on the host-order
// value one byte at a time from the top. IsDottedIPv4 is the parser with its result dropped, so
// both accept the same texts.
std::string DottedAddress(uint32_t networkOrder) {
  const uint32_t hostOrder = NetworkToHost(networkOrder);
  char text[16];
  char* p = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (hostOrder >> shift) & 0xFF;
    if (part >= 100) *p++ = static_cast<char>('0' + part / 100);
    if (part >= 10) *p++ = static_cast<char>('0' + part / 10 % 10);
    *p++ = static_cast<char>('0' + part % 10);
    if (shift != 0) *p++ = '.';
  }
  return std::string(text, p);
}

bool IsDottedIPv4(const std::string& text) {
  uint32_t ignored = 0;
  return ParseDottedIPv4(text, ignored);
}

bool ParseDottedIPv4(const std::string& text, uint32_t& networkOrder) {
  uint32_t host = 0;
  int parts = 0;
  size_t digits = 0;
  unsigned value = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      // The end of the text closes a part like a dot does, so "" and "1.2.3." fail for having no
      // digits.
      if (digits == 0 || value > 255 || ++parts > 4) return false;
      host = host << 8 | value;
      digits = 0;
      value = 0;
      continue;
    }
    const char c = text[i];
    // Refuses a fourth digit and anything after a leading zero: "0" passes, "01" does not.
    if (c < '0' || c > '9' || digits == 3 || (digits == 1 && value == 0)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    ++digits;
  }
  if (parts != 4) return false;
  networkOrder = HostToNetwork(host);
  return true;
}

}  // namespace platform

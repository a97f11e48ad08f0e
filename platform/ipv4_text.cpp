#include "platform/ipv4_text.h"

#include <arpa/inet.h>

namespace platform {

std::string DottedIPv4(uint32_t networkOrder) {
  const uint32_t hostOrder = ntohl(networkOrder);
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

}  // namespace platform

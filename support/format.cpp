// SPDX-License-Identifier: Apache-2.0
#include "support/format.h"

#include <cstdio>

std::string StrVPrintf(const char* fmt, va_list args) {
  // Most texts fit the stack buffer: one formatting pass instead of two.
  char buffer[256];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string StrPrintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = StrVPrintf(fmt, args);
  va_end(args);
  return out;
}

/*
 * Formats in two passes, first measuring and then writing into a string of exactly that size.
 */
#include "support/format.h"

#include <cstdio>

std::string StrVPrintf(const char* fmt, va_list args) {
  va_list copy;
  // The measuring pass uses up its list, so it gets a copy.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // An encoding error (negative) or empty result gives an empty string.
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  return out;
}

std::string StrPrintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = StrVPrintf(fmt, args);
  va_end(args);
  return out;
}

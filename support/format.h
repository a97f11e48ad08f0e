// SPDX-License-Identifier: Apache-2.0
// printf-style formatting into std::string, checked by the compiler.
#pragma once

#include <cstdarg>
#include <string>

// The check of a printf-style function's arguments. MinGW's own "printf"
// is Microsoft's, without %zu or %lld; the build uses the C99 one.
#if defined(__MINGW32__)
#define BRIXMOND_PRINTF(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define BRIXMOND_PRINTF(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#endif

std::string StrPrintf(const char* fmt, ...) BRIXMOND_PRINTF(1, 2);
// For printf-style wrappers of our own (their own attribute does the check).
std::string StrVPrintf(const char* fmt, va_list args) BRIXMOND_PRINTF(1, 0);

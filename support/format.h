// SPDX-License-Identifier: Apache-2.0
// printf-style formatting into std::string, checked by the compiler.
#pragma once

#include <cstdarg>
#include <string>

std::string StrPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// For printf-style wrappers of our own (their own attribute does the check).
std::string StrVPrintf(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// printf-style formatting into std::string, checked by the compiler.
#pragma once

#include <string>

std::string StrPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

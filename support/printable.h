// Text that came from a controller, the network or a file name, made safe
// to put on a terminal, into a log file or into a list row: nothing in it
// can move the cursor, clear the screen, start an escape sequence or turn
// the direction of the text around.
#pragma once

#include <cstddef>
#include <string>

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms,
// surrogates or code points above U+10FFFF), or 0.
size_t Utf8SequenceLength(const std::string& text, size_t i);

// C0 and C1 controls, DEL and bytes that are not UTF-8 become "\xHH" (each
// byte); the direction overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) become "\uHHHH". With keepLineBreaks, "\n" stays and "\r"
// is dropped.
std::string PrintableText(const std::string& text, bool keepLineBreaks = false);

// SPDX-License-Identifier: Apache-2.0
// Text that came from a controller, the network or a file name, made safe
// to put on a terminal, into a log file or into a list row: nothing in it
// can move the cursor, clear the screen, start an escape sequence or turn
// the direction of the text around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms,
// surrogates or code points above U+10FFFF), or 0.
size_t Utf8SequenceLength(const std::string& text, size_t i);

// True for the invisible characters PrintableText shows as escapes: general
// category Cf (zero-width characters, the BOM, the direction marks, overrides
// and isolates, U+061C ...) and the separators U+2028 and U+2029.
bool IsHiddenCharacter(uint32_t code);

// C0 and C1 controls, DEL and bytes that are not UTF-8 become "\xHH" (each
// byte); a backslash becomes "\\"; the hidden characters above become
// "\uHHHH" ("\UHHHHHHHH" above U+FFFF). With keepLineBreaks, "\n" stays and
// "\r" is dropped.
std::string PrintableText(const std::string& text, bool keepLineBreaks = false);

// Undoes PrintableText (without keepLineBreaks): "\\", "\xHH", "\uHHHH" and
// "\UHHHHHHHH" become what they stand for; anything else stays as it is.
std::string UnprintableText(const std::string& text);

// One CSV cell that a spreadsheet shows as the text it is: PrintableText,
// then a leading "'" where the cell would begin with "=", "+", "-", "@", a tab
// or a CR (a formula), then quoted where it needs to be.
std::string CsvCell(const std::string& text);

// The text a CsvCell stood for, from the cell's unquoted content.
std::string CsvCellText(const std::string& cell);

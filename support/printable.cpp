// SPDX-License-Identifier: Apache-2.0
#include "support/printable.h"

#include <cstdint>
#include <cstdio>

// Turns untrusted bytes into text that can be shown on one line or in a CSV cell, and back again.
// PrintableText copies runs of plain ASCII whole; for other bytes Utf8SequenceLength decides
// whether a well-formed sequence starts there, CodePoint decodes it and IsHiddenCharacter picks
// those to escape. UnprintableText reads the same escapes through HexValue and AppendUtf8. CsvCell
// and CsvCellText add and remove the leading apostrophe around that pair. No state is shared, but
// CodePoint relies on the length having been checked first.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  size_t n = 0;
  // Only four lead bytes narrow this range: E0 and F0 to shut out overlong forms, ED to shut out
  // surrogates, F4 to stop at U+10FFFF. ED A0 80 would decode to U+D800, but A0 is above the 9F
  // allowed after ED, so the result is 0.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first, so a sequence cut off by the end of the text is refused before its
  // missing bytes are read.
  if (i + n > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

namespace {

// General category Cf (Unicode 15: invisible, some turn the text's direction
// around or hide what follows), with the line and paragraph separators.
constexpr struct {
  uint32_t first, last;
} kHidden[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Needs n from Utf8SequenceLength, 2 to 4. The lead byte loses its length bits and each later byte
// gives six: E2 80 AE is 2 << 12, 0 << 6 and 2E, so U+202E.
uint32_t CodePoint(const std::string& text, size_t i, size_t n) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]) & 0x3Fu; };
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (n == 2) return ((c & 0x1Fu) << 6) | at(1);
  if (n == 3) return ((c & 0x0Fu) << 12) | (at(1) << 6) | at(2);
  return ((c & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
}

}  // namespace

bool IsHiddenCharacter(uint32_t code) {
  for (const auto& r : kHidden) {
    // Stopping here relies on kHidden being sorted by first without overlaps; a range added out of
    // order could be missed.
    if (code < r.first) return false;
    if (code <= r.last) return true;
  }
  return false;
}

std::string PrintableText(const std::string& text, bool keepLineBreaks) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  // The longest escape is a backslash, U and eight digits: ten characters and the terminator.
  char buf[12];
  const auto escape = [&](unsigned char c) {
    const char code[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    out.append(code, 4);
  };
  for (size_t i = 0; i < text.size();) {
    // A run of plain characters goes in at once: a dumped log is mostly these.
    size_t plain = i;
    while (plain < text.size()) {
      const unsigned char p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x7F || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text, i, plain - i);
      i = plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A backslash is doubled, so that no text reads as an escape it is not.
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    // What is left below 0x80 is a control or delete.
    if (c < 0x80) {
      if (keepLineBreaks && c == '\n')
        out += '\n';
      else if (!(keepLineBreaks && c == '\r'))
        escape(c);
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(text, i);
    // C1 controls written as UTF-8 (U+0080 to U+009F) are controls too.
    if (n == 0 || (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
      // A malformed sequence gives up one byte only, so a good character right behind it is still
      // recognised. A C1 control has both bytes escaped: C2 9B becomes \xC2\x9B.
      for (size_t k = 0; k < (n ? n : 1); ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += n ? n : 1;
      continue;
    }
    if (const uint32_t code = CodePoint(text, i, n); IsHiddenCharacter(code)) {
      std::snprintf(buf, sizeof buf, code > 0xFFFF ? "\\U%08X" : "\\u%04X",
                    static_cast<unsigned>(code));
      out += buf;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of count hex digits at text[at], or -1.
long HexValue(const std::string& text, size_t at, size_t count) {
  // An escape cut short by the end of the text has no value, and UnprintableText then leaves it as
  // it stands.
  if (at + count > text.size()) return -1;
  long value = 0;
  for (size_t k = 0; k < count; ++k) {
    const int d = HexDigit(text[at + k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// The reverse of CodePoint: 0x202E falls in the three-byte branch and gives E2 80 AE.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool StartsAFormula(const std::string& cell) {
  return !cell.empty() && std::string("=+-@\t\r").find(cell[0]) != std::string::npos;
}

}  // namespace

std::string UnprintableText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char kind = text[i + 1];
    const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    const long value = digits ? HexValue(text, i + 2, digits) : -1;
    // Has to come before the test of value, which is -1 for a doubled backslash as for any kind
    // without digits.
    if (kind == '\\') {
      out += '\\';
      ++i;
    } else if (value < 0 || value > 0x10FFFF) {
      // Only the backslash is copied; the characters after it go through the loop as ordinary
      // text.
      out += text[i];
    } else {
      // \x stands for a raw byte, not a code point: \xC2 must give back the single byte C2, where
      // AppendUtf8 would write two.
      if (kind == 'x')
        out += static_cast<char>(value);
      else
        AppendUtf8(out, static_cast<uint32_t>(value));
      // Skips the kind letter and the digits; the loop's own step accounts for the backslash.
      i += 1 + digits;
    }
  }
  return out;
}

std::string CsvCell(const std::string& text) {
  std::string cell = PrintableText(text);
  // A spreadsheet would run it (=HYPERLINK(...), +cmd, @SUM(...)).
  if (StartsAFormula(cell)) cell.insert(0, 1, '\'');
  // Line breaks need no test, as PrintableText has already escaped them. The text a,"b" is written
  // as "a,""b""".
  const bool quoted = cell.find_first_of(",\"") != std::string::npos ||
                      (!cell.empty() && (cell.front() == ' ' || cell.back() == ' '));
  if (!quoted) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string CsvCellText(const std::string& cell) {
  if (cell.size() > 1 && cell[0] == '\'' && StartsAFormula(cell.substr(1)))
    return UnprintableText(cell.substr(1));
  return UnprintableText(cell);
}

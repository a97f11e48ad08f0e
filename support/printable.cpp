/*
 * Turns untrusted text into something that can be displayed, escaping whatever could steer a
 * terminal. PrintableText walks the input once: runs of plain ASCII are copied whole, ASCII
 * controls are handled singly, and everything from 0x80 up is measured by Utf8SequenceLength
 * before it is kept or escaped. A backslash already in the text is not doubled, so the result
 * cannot be turned back unambiguously.
 */
#include "support/printable.h"

#include <cstdio>

size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // These limits on the second byte shut out overlong forms after E0 and surrogates after ED: ED
    // A0 80 would be U+D800.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // Likewise F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so a sequence cut off by the end of the text is refused before
  // its missing bytes are read.
  if (i + n > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

namespace {

bool IsDirectionControl(const std::string& text, size_t i, size_t n) {
  if (n != 3 || static_cast<unsigned char>(text[i]) != 0xE2) return false;
  const unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
  const unsigned char b2 = static_cast<unsigned char>(text[i + 2]);
  // E2 80 AA to AE are U+202A to U+202E; E2 81 A6 to A9 are U+2066 to U+2069.
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

std::string PrintableText(const std::string& text, bool keepLineBreaks) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  char buf[8];
  const auto escape = [&](unsigned char c) {
    const char code[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    out.append(code, 4);
  };
  for (size_t i = 0; i < text.size();) {
    // A run of plain characters goes in at once: a dumped log is mostly these.
    size_t plain = i;
    while (plain < text.size()) {
      const unsigned char p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x7F) break;
      ++plain;
    }
    if (plain > i) {
      out.append(text, i, plain - i);
      i = plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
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
      // For malformed input only one byte is escaped and scanning resumes at the next, so a good
      // sequence right after a stray byte survives.
      for (size_t k = 0; k < (n ? n : 1); ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += n ? n : 1;
      continue;
    }
    if (IsDirectionControl(text, i, n)) {
      const unsigned code = ((c & 0x0Fu) << 12) |
                            ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      std::snprintf(buf, sizeof buf, "\\u%04X", code);
      out += buf;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

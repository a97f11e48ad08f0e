// SPDX-License-Identifier: Apache-2.0
#include "support/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::string in;
  bool keepLineBreaks;
  std::string out;
};

// Plain runs, controls between and around them, bytes that are not UTF-8,
// C1 controls, direction overrides, hidden characters, backslashes and line
// breaks.
TEST(PrintableText, EscapesWhatCouldActOnATerminalAndKeepsTheRest) {
  const Case cases[] = {
      {"empty", "", false, ""},
      {"plain", "OK VNT-C400 100001", false, "OK VNT-C400 100001"},
      {"reply", "\r\nOK\r\n>", false, "\\x0D\\x0AOK\\x0D\\x0A>"},
      {"escape and delete", "a\x1b[2Jb\x7f", false, "a\\x1B[2Jb\\x7F"},
      {"control last", "abc\x01", false, "abc\\x01"},
      {"line breaks kept", "one\r\ntwo\n", true, "one\ntwo\n"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", false, "caf\xc3\xa9 \xe2\x82\xac"},
      {"not UTF-8", "x\xff\xc3y", false, "x\\xFF\\xC3y"},
      {"C1 control",
       "\xc2\x9b"
       "1m",
       false, "\\xC2\\x9B1m"},
      {"direction override",
       "a\xe2\x80\xae"
       "b",
       false, "a\\u202Eb"},
      // A literal "\x1B" must not read as an escaped ESC.
      {"backslash", "\\x1B \x1b", false, "\\\\x1B \\x1B"},
      {"right-to-left mark",
       "\xe2\x80\x8f"
       "100001",
       false, "\\u200F100001"},
      {"Arabic letter mark", "\xd8\x9c", false, "\\u061C"},
      {"separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       false, "a\\u2028b\\u2029"},
      {"zero width and BOM",
       "\xef\xbb\xbf"
       "a\xe2\x80\x8b"
       "b\xe2\x81\xa0",
       false, "\\uFEFFa\\u200Bb\\u2060"},
      {"soft hyphen",
       "a\xc2\xad"
       "b",
       false, "a\\u00ADb"},
      {"tag character", "\xf3\xa0\x80\x81", false, "\\U000E0001"},
      {"isolate",
       "\xe2\x81\xa6"
       "x\xe2\x81\xa9",
       false, "\\u2066x\\u2069"},
      {"visible neighbours kept", "\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xb0", false,
       "\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xb0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintableText(c.in, c.keepLineBreaks), c.out);
  }
}

// A cell a spreadsheet would run gets a leading "'"; controls and hidden
// characters are escaped; what --inventory reads back is the text itself.
TEST(CsvCell, EscapesDisarmsFormulasAndReadsBack) {
  const struct {
    std::string in, cell;
  } cases[] = {
      {"100001", "100001"},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+cmd", "'+cmd"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "\\x09x"},
      {"\rx", "\\x0Dx"},
      {"a\x1b]0;title\x07", "a\\x1B]0;title\\x07"},
      {"\\x1B", "\\\\x1B"},
      {"\xef\xbb\xbf"
       "b\xe2\x80\x8f",
       "\\uFEFFb\\u200F"},
      {"\xf3\xa0\x80\x81\xff", "\\U000E0001\\xFF"},
      {" padded ", "\" padded \""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CsvCell(c.in), c.cell);
    std::string content = c.cell;
    if (content.size() > 1 && content.front() == '"') {
      content = content.substr(1, content.size() - 2);
      for (size_t at; (at = content.find("\"\"")) != std::string::npos;) content.erase(at, 1);
    }
    EXPECT_EQ(CsvCellText(content), c.in);
  }
  // A hand-written escape that is not one stays as written.
  EXPECT_EQ(UnprintableText("\\q \\x4 \\u12G4 end\\"), "\\q \\x4 \\u12G4 end\\");
}

}  // namespace

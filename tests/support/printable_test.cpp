/*
 * Runs PrintableText() over a table of inputs and compares the escaped text, with line breaks
 * either escaped or kept.
 */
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
// C1 controls, direction overrides and line breaks.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintableText(c.in, c.keepLineBreaks), c.out);
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The desktop application's command line.
#include "ui/options.h"

#include <gtest/gtest.h>

#include "brixmond_version.h"

namespace {

// Feeds argument lists to ui::ParseOptions and judges each by the error string: empty means the
// line was accepted, anything else that it was refused. An option's value may follow as the next
// argument or after an equals sign, and a repeated option adds to the earlier ones. The usage and
// version texts are checked by content, with the program name passed in.
TEST(Options, AcceptedLines) {
  const ui::Options o = ui::ParseOptions(
      {"--local-address", "127.0.0.1", "--local-address=127.0.0.2", "--serial-port", "/dev/pts/4",
       "--serial-port", "COM3=/dev/pts/7", "--serial-port=COM12=/dev/pts/9", "--demo"});
  EXPECT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.localAddresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  // A path with no COM prefix becomes port 1; "COM12=/dev/pts/9" becomes key 12.
  EXPECT_EQ(o.comMap, (platform::ComMap{{1, "/dev/pts/4"}, {3, "/dev/pts/7"}, {12, "/dev/pts/9"}}));
  EXPECT_TRUE(o.demo);
  EXPECT_TRUE(ui::ParseOptions({}).error.empty());
  EXPECT_TRUE(ui::ParseOptions({"--help"}).help);
  EXPECT_TRUE(ui::ParseOptions({"--demo", "-h"}).help);
  EXPECT_TRUE(ui::ParseOptions({"-V"}).version);
  EXPECT_TRUE(ui::ParseOptions({"--version"}).version);
  // 32 is the highest port taken: COM33 and COM0 are among the refused lines below.
  EXPECT_EQ(ui::ParseOptions({"--serial-port", "COM32=/dev/pts/7"}).comMap.count(32), 1u);
}

TEST(Options, HelpAndVersionText) {
  const std::string usage = ui::Usage("brixmond");
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // check.
  EXPECT_EQ(usage.rfind("Usage: brixmond [options]\n", 0), 0u) << usage;
  for (const char* option : {"--local-address <A>", "--serial-port <COMn=PATH>", "--demo",
                             "-V, --version", "-h, --help"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  // The two literals are joined at compile time, so BRIXMOND_VERSION has to be a string literal.
  EXPECT_EQ(ui::Version("brixmond"), "brixmond " BRIXMOND_VERSION);
}

TEST(Options, RefusedLines) {
  const std::vector<std::vector<std::string>> lines = {
      {"--frobnicate"},
      {"-platform", "offscreen"},
      {"extra"},
      {"--local-address"},
      {"--local-address", "localhost"},
      {"--local-address", "1.2.3"},
      {"--serial-port", "pts/7"},
      {"--serial-port", "COM0=/dev/pts/7"},
      {"--serial-port", "COM33=/dev/pts/7"},
      {"--serial-port", "COM3="},
      {"--demo=yes"},
      {"--local-address", "127.0.0.01"},
      {"--serial-port", "COM33=/dev/pts/7"},
      {"--version=1"},
  };
  for (const auto& line : lines) {
    EXPECT_FALSE(ui::ParseOptions(line).error.empty()) << line[0];
  }
}

}  // namespace

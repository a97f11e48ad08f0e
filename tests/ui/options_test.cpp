// The desktop application's command line.
#include "ui/options.h"

#include <gtest/gtest.h>

namespace {

TEST(Options, AcceptedLines) {
  const ui::Options o = ui::ParseOptions(
      {"--local-address", "127.0.0.1", "--local-address=127.0.0.2", "--serial-port", "/dev/pts/4",
       "--serial-port", "COM3=/dev/pts/7", "--serial-port=COM12=/dev/pts/9", "--demo"});
  EXPECT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.localAddresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(o.comMap, (platform::ComMap{{1, "/dev/pts/4"}, {3, "/dev/pts/7"}, {12, "/dev/pts/9"}}));
  EXPECT_TRUE(o.demo);
  EXPECT_TRUE(ui::ParseOptions({}).error.empty());
  EXPECT_TRUE(ui::ParseOptions({"--help"}).help);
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
  };
  for (const auto& line : lines) {
    EXPECT_FALSE(ui::ParseOptions(line).error.empty()) << line[0];
  }
}

}  // namespace

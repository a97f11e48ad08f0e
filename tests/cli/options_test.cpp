#include "cli/options.h"

#include <gtest/gtest.h>

#include "cli/json.h"

namespace cli {
namespace {

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  for (char c : line) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

TEST(CliOptions, UsageErrors) {
  const char* cases[] = {
      "",
      "frobnicate",
      "--bogus discover",
      "discover extra",
      "send 123456",
      "send 123456 VER --retries x",
      "send 123456 VER --retries -1",
      "send 123456 VER --protocol sctp",
      "send 123456 VER --timeout",
      "upgrade fw.hex",
      "upgrade fw.hex 1 1",
      "set-ip 123456",
      "set-ip 123456 --dhcp --ip 127.0.0.5 --mask 255.0.0.0",
      "set-ip 123456 --ip 127.0.0.5",
      "set-ip 123456 --ip 127.0.0.256 --mask 255.0.0.0",
      "set-ip 123456 --ip 127.0.0.5 --mask 255.0.0.0 --gateway 1.2.3",
      "--local-address localhost discover",
      "--serial-port pts/3 discover",
      "--serial-port COM33=/dev/pts/3 discover",
      "--serial-port COM2=/dev/pts/3 --serial-port COM2=/dev/pts/4 discover",
      "--discovery-wait 1e3 discover",
      "check-firmware",
      "discover --retries 3",  // a command's option given to another command
  };
  for (const char* line : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(ParseOptions(Split(line), o, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(CliOptions, GlobalOptionsAndCommands) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions(Split("--json --local-address 127.0.0.1 --local-address 127.0.0.2 "
                                 "--serial-port /dev/pts/4 --serial-port COM1=/dev/pts/7 "
                                 "--discovery-wait 500 "
                                 "--log-file /tmp/x.log send 123456 VER --timeout 0 "
                                 "--retries 5 --protocol tcp"),
                           o, error))
      << error;
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.localAddresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(o.serialPorts, (platform::ComMap{{1, "/dev/pts/7"}, {2, "/dev/pts/4"}}));
  EXPECT_EQ(o.discoveryWaitMs, 500u);
  EXPECT_EQ(o.command, Command::kSend);
  EXPECT_EQ(o.serial, "123456");
  EXPECT_EQ(o.text, "VER");
  EXPECT_EQ(o.timeoutMs, 0u);
  EXPECT_EQ(o.retries, 5);
  EXPECT_EQ(*o.protocol, "TCP");

  Options ip;
  ASSERT_TRUE(ParseOptions(Split("set-ip 42 --ip 127.0.0.5 --mask 255.0.0.0"), ip, error));
  EXPECT_EQ(ip.gateway, "0.0.0.0");
  Options up;
  ASSERT_TRUE(ParseOptions(Split("upgrade fw.hex 1 2 3"), up, error));
  EXPECT_EQ(up.serials.size(), 3u);
  Options dashed;
  ASSERT_TRUE(ParseOptions({"send", "1", "--", "--not-an-option"}, dashed, error));
  EXPECT_EQ(dashed.text, "--not-an-option");
}

TEST(CliJson, EscapesWhatAControllerMaySend) {
  EXPECT_EQ(JsonString("a\"b\\c\r\n\x01"), "\"a\\\"b\\\\c\\r\\n\\u0001\"");
  EXPECT_EQ(JsonString("\xff"), "\"\\u00ff\"");       // not UTF-8: escaped
  EXPECT_EQ(JsonString("\xc3\xa9"), "\"\xc3\xa9\"");  // UTF-8 kept
  EXPECT_EQ(JsonObject().Add("n", int64_t{7}).Add("b", false).Str(), "{\"n\": 7, \"b\": false}");
}

}  // namespace
}  // namespace cli

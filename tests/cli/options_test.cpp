// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "brixmond_version.h"
#include "cli/json.h"
#include "cli/runner.h"
#include "tests/testkit/testkit.h"

namespace cli {
namespace {

// Breaks a test's command line into arguments at spaces. Runs of spaces make no empty words, and
// an empty line gives no arguments at all, which is how the "no command given" case is written.
// There is no quoting: an argument that is empty or holds a space must be passed as a vector
// instead.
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
  // The last word has no space after it to push it, so it is added here.
  if (!word.empty()) out.push_back(word);
  return out;
}

// Checks only that the parser refuses these lines and gives some reason; the tests further down
// compare the wording. Among the less obvious cases are a serial number given twice, --dhcp
// together with a fixed address, an address without its mask, and one COM number mapped to two
// devices.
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
      "send 123456 VER --command-stdin",
      "send 123456 VER --command-file /nonexistent",
      "send 123456 --command-stdin --command-file /nonexistent",
      "send 123456 --command-file /nonexistent/command",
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
    // New for each line, so neither an option nor a message left by the line before can make this
    // one pass.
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
  // The bare path comes first on the line yet ends up as COM2. COM1 is claimed by name in the
  // later option, and a path without a number gets one that is still free.
  EXPECT_EQ(o.serialPorts, (platform::ComMap{{1, "/dev/pts/7"}, {2, "/dev/pts/4"}}));
  EXPECT_EQ(o.discoveryWaitMs, 500u);
  EXPECT_EQ(o.command, Command::kSend);
  EXPECT_EQ(o.serial, "123456");
  EXPECT_EQ(o.text, "VER");
  // Zero is a valid timeout, unlike a negative one, which is refused as a usage error.
  EXPECT_EQ(o.timeoutMs, 0u);
  EXPECT_EQ(o.retries, 5);
  // The protocol is accepted in lower case and kept in upper case.
  EXPECT_EQ(*o.protocol, "TCP");

  Options ip;
  ASSERT_TRUE(ParseOptions(Split("set-ip 42 --ip 127.0.0.5 --mask 255.0.0.0"), ip, error));
  EXPECT_EQ(ip.gateway, "0.0.0.0");
  Options up;
  ASSERT_TRUE(ParseOptions(Split("upgrade fw.hex 1 2 3"), up, error));
  // The first word after upgrade is the file, and the words after it are serial numbers, so three
  // remain from four.
  EXPECT_EQ(up.serials.size(), 3u);
  Options dashed;
  // After "--" nothing is read as an option, so a command text may begin with dashes.
  ASSERT_TRUE(ParseOptions({"send", "1", "--", "--not-an-option"}, dashed, error));
  EXPECT_EQ(dashed.text, "--not-an-option");
}

// A command that may hold a password comes from standard input or a file
// only its owner reads, never from the command line.
TEST(CliOptions, SendCommandFromStandardInputOrPrivateFile) {
  testkit::TempFiles files;
  // Rows with a command must be accepted, with one line end, \n or \r\n, taken off if there is
  // one. Rows with an error must be refused. The mode check looks at more than read permission for
  // everyone: 0620, which gives the group write permission, is refused just as 0644 is.
  const struct {
    const char* text;
    mode_t mode;
    const char* command;  // nullptr: refused
    const char* error;
  } cases[] = {
      {"LOGIN secret\n", 0600, "LOGIN secret", nullptr},
      {"LOGIN secret\r\n", 0400, "LOGIN secret", nullptr},
      {"LOGIN secret", 0600, "LOGIN secret", nullptr},
      {"LOGIN secret\n", 0644, nullptr, "may be read by others (mode 0644)"},
      {"LOGIN secret\n", 0620, nullptr, "may be read by others (mode 0620)"},
      {"A\nB\n", 0600, nullptr, "holds more than one line"},
      {"\n", 0600, nullptr, "holds no command"},
  };
  for (const auto& c : cases) {
    const std::string path = files.Write(c.text);
    // Set after the file is written, so that the mode under test does not depend on the umask or
    // on how the helper creates files. A row with mode 0400 could not be written once its mode was
    // set, unless the test ran as root.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    Options o;
    std::string error;
    bool ok = ParseOptions({"send", "1", "--command-file", path}, o, error);
    // Must be an ASSERT: if the outcome were not the one expected, the code below would go on to
    // use a null command or a null error as a string.
    ASSERT_EQ(ok, c.command != nullptr) << c.text << " " << error;
    if (ok) {
      EXPECT_EQ(o.text, c.command);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The text never stands in a message.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }

  // "-" and --command-stdin read standard input.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "1", "-"},
        std::vector<std::string>{"send", "1", "--command-stdin", "--timeout", "0"}}) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The eight bytes are the seven of "LOGIN x" and the line end. They fit into the pipe's
    // buffer, so the write returns although nobody reads yet.
    ASSERT_EQ(write(pipe_fds[1], "LOGIN x\n", 8), 8);
    // Closing the last write end is what gives the reader an end of file. Left open, a parser that
    // reads standard input to its end would wait forever.
    close(pipe_fds[1]);
    // Keeps the real standard input while descriptor 0 is replaced by the pipe's read end.
    int saved = dup(0);
    dup2(pipe_fds[0], 0);
    close(pipe_fds[0]);
    Options o;
    std::string error;
    bool ok = ParseOptions(args, o, error);
    // Restored before the ASSERT below, which leaves the test when it fails and would otherwise
    // leave the drained pipe as standard input for the tests after this one.
    dup2(saved, 0);
    close(saved);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(o.text, "LOGIN x");
  }

  // TEXT on the line keeps the same rules: a line break would send a
  // second command.
  const struct {
    std::string text;
    const char* error;  // nullptr: taken
  } line[] = {
      {"VR\r\nDE", "send: TEXT holds more than one line; a command is one line"},
      {"LOGIN secret\n", "send: TEXT holds more than one line; a command is one line"},
      {std::string(65537, 'A'), "send: TEXT is longer than 65536 bytes"},
      {std::string(65536, 'A'), nullptr},
  };
  for (const auto& c : line) {
    Options o;
    std::string error;
    EXPECT_EQ(ParseOptions({"send", "1", c.text}, o, error), c.error == nullptr) << error;
    // A line that is accepted must leave the error string empty.
    EXPECT_EQ(error, c.error ? c.error : "");
  }
}

TEST(CliJson, EscapesWhatAControllerMaySend) {
  EXPECT_EQ(JsonString("a\"b\\c\r\n\x01"), "\"a\\\"b\\\\c\\r\\n\\u0001\"");
  EXPECT_EQ(JsonString("\xff"), "\"\xef\xbf\xbd\"");  // not UTF-8: U+FFFD
  EXPECT_EQ(JsonString("\xc3\xa9"), "\"\xc3\xa9\"");  // UTF-8 kept
  // Overlong, surrogate, above U+10FFFF, cut short: never passed through.
  const std::string bad = "\xef\xbf\xbd";
  // How many U+FFFD appear depends on where a sequence goes wrong. After E0, ED or F4 the second
  // byte here is outside the range allowed for that lead byte, so the bytes are replaced one by
  // one, three or four in all. E2 80 is a valid beginning that is merely cut short, so it becomes
  // a single U+FFFD and the A after it survives. That literal is split in two because A would
  // otherwise be read as another hex digit of \x80.
  const std::pair<std::string, std::string> replaced[] = {
      {"\xe0\x80\x80", bad + bad + bad},
      {"\xed\xa0\x80", bad + bad + bad},
      {"\xf4\x90\x80\x80", bad + bad + bad + bad},
      {"\xe2\x80"
       "A",
       bad + "A"},
  };
  for (const auto& [in, out] : replaced) EXPECT_EQ(JsonString(in), "\"" + out + "\"");
  // Numbers and booleans are written without quotes, and the members come out in the order they
  // were added.
  EXPECT_EQ(JsonObject().Add("n", int64_t{7}).Add("b", false).Str(), "{\"n\": 7, \"b\": false}");
}

// The layout scripts have read line by line since the documents were
// written by hand: one object of a list per line, and the lists of the
// outermost object (the dry run's plan) on lines of their own.
TEST(CliJson, DocumentsKeepTheirLayout) {
  using nlohmann::ordered_json;
  const ordered_json a =
      JsonObject().Add("serial", "1").Add("w", std::vector<std::string>{"x", "y"}).json();
  // Here "serial" is added before "n", the reverse of alphabetical order. A plain nlohmann::json
  // sorts its keys and would print "n" first, so these documents depend on ordered_json.
  const ordered_json b = JsonObject().Add("serial", "2").Add("n", int64_t{-1}).json();
  // The layout rules the rows pin down: objects in a list are parted by a comma, a line break and
  // one space; simple members of the outermost object share a line; a list that is a member of it
  // starts a new line, even when empty. Lists further inside, such as "w" or a single wave, stay
  // on one line.
  const struct {
    ordered_json document;
    std::string text;
  } cases[] = {
      {ordered_json::array(), "[]"},
      {ordered_json::array({a}), "[{\"serial\": \"1\", \"w\": [\"x\", \"y\"]}]"},
      {ordered_json::array({a, b}),
       "[{\"serial\": \"1\", \"w\": [\"x\", \"y\"]},\n {\"serial\": \"2\", \"n\": -1}]"},
      {JsonObject()
           .Add("dry_run", true)
           .Add("checksum", int64_t{2160855})
           .Add("controllers", ordered_json::array({a, b}))
           .Add("waves", ordered_json::array({{"1"}, {"2", "3"}}))
           .json(),
       "{\"dry_run\": true, \"checksum\": 2160855,\n \"controllers\": [{\"serial\": \"1\", \"w\": "
       "[\"x\", \"y\"]},\n {\"serial\": \"2\", \"n\": -1}],\n \"waves\": [[\"1\"], [\"2\", "
       "\"3\"]]}"},
      {JsonObject()
           .Add("dry_run", true)
           .Add("controllers", ordered_json::array())
           .Add("waves", ordered_json::array())
           .json(),
       "{\"dry_run\": true,\n \"controllers\": [],\n \"waves\": []}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonText(c.document), c.text);
}

// Text without a line break comes back whole, because find then gives npos and substr takes
// everything.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The command line as a user types it: exit code and the first line shown
// (stdout, or stderr when stdout is empty).
TEST(CliCommandLine, ExitCodesAndFirstLines) {
  testkit::LoopFixture fx;
  const std::string version = "brixmond-cli " BRIXMOND_VERSION;
  // Taken from UsageText itself, so rewording the general help does not break the rows that ask
  // for it. The help lines of single commands are spelled out in the table.
  const std::string help = FirstLine(UsageText());
  // Exit codes in this table: 0 for success, help and version, 2 for a line that is wrong in
  // itself, 1 for a well-formed upgrade whose file cannot be opened. Rows that expect [] run a
  // real discovery, but with no serial ports, only the loopback address and no waiting time, so
  // the list is empty.
  const struct {
    const char* line;
    int code;
    std::string first;
  } cases[] = {
      // Help anywhere, per command, and by the help command.
      {"-h", 0, help},
      {"--help", 0, help},
      {"help", 0, help},
      {"--local-address 127.0.0.1 discover -h", 0, "list the controllers found"},
      {"send 100001 VER --help", 0, "send a command to a controller and print its reply"},
      {"--help set-ip", 0, "change an Ethernet controller's IP settings"},
      {"help check-firmware", 0, "read a firmware file as a load would"},
      {"help nosuch", 2, "brixmond-cli: unknown command nosuch"},
      {"-V", 0, version},
      {"send 100001 VER --version", 0, version},
      // --opt=value and global options after the command.
      {"--discovery-wait=0 --no-serial --local-address=127.0.0.1 --json discover", 0, "[]"},
      {"discover --discovery-wait 0 --json --no-serial --local-address 127.0.0.1", 0, "[]"},
      // The same address twice is one control socket, not a bind that fails.
      {"--local-address 127.0.0.1 discover --discovery-wait 0 --json --no-serial "
       "--local-address 127.0.0.1",
       0, "[]"},
      {"--discovery-wait=abc discover", 2,
       "brixmond-cli: --discovery-wait: takes milliseconds (0 to 3600000), not abc"},
      {"", 2, "brixmond-cli: no command given"},
      {"--discovery-wait=500 frobnicate", 2, "brixmond-cli: unknown command frobnicate"},
      {"--json frobnicate", 2, "{\"error\": \"unknown command frobnicate\"}"},
      {"discover --retries 3", 2, "brixmond-cli: discover: unknown option --retries"},
      // Input checked before anything is sent.
      {"set-ip 1 --ip 1.2.3.04 --mask 255.0.0.0", 2,
       "brixmond-cli: set-ip: --ip: not a dotted IPv4 address (four numbers 0 to 255, no leading "
       "zeros): 1.2.3.04"},
      {"set-ip 1 --ip 10.1.2.3 --mask 255.0.255.0", 2,
       "brixmond-cli: set-ip: --mask: not a subnet mask (ones from the left, then zeros): "
       "255.0.255.0"},
      {"set-ip 1 --ip 10.1.2.3 --mask 0.0.0.0", 2,
       "brixmond-cli: set-ip: --mask: not a subnet mask (ones from the left, then zeros): "
       "0.0.0.0"},
      {"set-ip 1 --ip 10.1.2.255 --mask 255.255.255.0", 2,
       "brixmond-cli: --ip: 10.1.2.255 is the broadcast address of its subnet 255.255.255.0"},
      {"set-ip 1 --ip 10.1.2.0 --mask 255.255.255.0", 2,
       "brixmond-cli: --ip: 10.1.2.0 is the network address of its subnet 255.255.255.0"},
      {"set-ip 1 --ip 10.1.2.3 --mask 255.255.255.0 --gateway 10.1.3.1", 2,
       "brixmond-cli: --gateway: 10.1.3.1 is outside the subnet of 10.1.2.3 with mask "
       "255.255.255.0"},
      {"set-ip 1 --ip 224.0.0.1 --mask 255.0.0.0", 2,
       "brixmond-cli: --ip: 224.0.0.1 is not an address a controller can take"},
      {"--local-address 127.0.0.01 discover", 2,
       "brixmond-cli: --local-address: not a dotted IPv4 address (four numbers 0 to 255, no "
       "leading zeros): 127.0.0.01"},
      {"discover --serial-port COM33=/dev/pts/9", 2,
       "brixmond-cli: --serial-port: COM33 is out of range: the ports are COM1 to "
       "COM32"},
      {"--serial-port COM2=/dev/pts/9 discover --no-serial", 2,
       "brixmond-cli: --no-serial and --serial-port: give one of them (--no-serial probes no "
       "serial port, --serial-port only the ports it maps)"},
      {"--serial-port COM0=/dev/pts/9 discover", 2,
       "brixmond-cli: --serial-port: takes COMn=PATH (n from 1 to 32) or a device path, not "
       "COM0=/dev/pts/9"},
      {"--log-file /nonexistent/dir/x.log discover", 2,
       "brixmond-cli: --log-file: cannot write /nonexistent/dir/x.log: No such file or "
       "directory"},
      {"--log-file /tmp discover", 2, "brixmond-cli: --log-file: /tmp is a folder, not a file"},
      {"send 1 VER --retries -1", 2, "brixmond-cli: send: --retries: must not be negative, not -1"},
      {"send 1 VER --timeout=-5", 2, "brixmond-cli: send: --timeout: must not be negative, not -5"},
      // A file of which nothing can be read is refused before discovery.
      {"--no-serial --local-address 127.0.0.1 --discovery-wait 0 --json upgrade "
       "/nonexistent/x.hex 100001",
       1,
       "{\"error\": \"upgrade refused: Cannot open firmware file /nonexistent/x.hex: No such file "
       "or directory; nothing was sent\"}"},
      {"--no-serial --local-address 127.0.0.1 --discovery-wait 0 upgrade / --model X* --dry-run", 1,
       "brixmond-cli: upgrade refused: Cannot open firmware file /: the firmware file is a "
       "directory, not a regular file; nothing was sent"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    int code = RunCli(Split(c.line), out, err, Terminal{});
    EXPECT_EQ(code, c.code) << c.line << "\n" << out.str() << err.str();
    // Normal output and errors are held to one expectation: stderr counts only when stdout is
    // empty.
    EXPECT_EQ(FirstLine(out.str().empty() ? err.str() : out.str()), c.first) << c.line;
    if (c.code == 2) {
      // The help of the command named, or the whole help.
      std::string hint = err.str().substr(err.str().find('\n') + 1);
      // Deliberately loose: the hint may name any word of the line or no command at all, because
      // the table does not say which command an error belongs to. The next test fixes the exact
      // hint for its rows.
      bool ok = hint == "Try 'brixmond-cli --help'.\n";
      for (const auto& word : Split(c.line))
        ok = ok || hint == "Try 'brixmond-cli " + word + " --help'.\n";
      EXPECT_TRUE(ok) << c.line << ": " << hint;
    }
  }
}

// CLI11's own messages reach the user in ours, pointing at the help of the
// command they are about; "--opt=" is an empty value, not the next word's.
TEST(OptionsTest, UsageErrorsAreWordedByUsAndPointAtTheCommandsHelp) {
  struct Case {
    const char* line;
    const char* message;
    // The command whose help the hint must name; empty stands for the general help. An unknown
    // option placed before the command, as in "--bogus discover", still points at discover, while
    // a bad value for a global option points at the general help.
    const char* hint;
  } cases[] = {
      {"upgrade x.hex 1 --canary", "upgrade: --canary needs a value (N)", "upgrade"},
      {"upgrade x.hex --all --max-failures 1 --max-failure-percent 2",
       "upgrade: --max-failures and --max-failure-percent cannot go together", "upgrade"},
      {"discover --format xml", "discover: --format: takes table or csv, not xml", "discover"},
      {"discover --retries 3", "discover: unknown option --retries", "discover"},
      {"send 1 VER extra", "send: unexpected argument extra", "send"},
      {"--bogus discover", "discover: unknown option --bogus", "discover"},
      {"--bogus", "unknown option --bogus", ""},
      {"--max-controllers 0 discover",
       "--max-controllers: takes a whole number from 1 to 4000000, not 0", ""},
      {"upgrade --audit-log= x.hex", "upgrade needs serial numbers, --all, --model or --inventory",
       "upgrade"},
      {"--discovery-wait 1 discover --discovery-wait 2",
       "--discovery-wait: given 2 times; give it once", ""},
      {"send 1 VER --retries 1 --retries 2", "send: --retries: given 2 times; give it once",
       "send"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    // The --audit-log= row shows that the empty value does not swallow the next word. Had x.hex
    // been taken as the log's path, the file would be missing; the message asks for serial numbers
    // instead, so x.hex was kept as the file.
    EXPECT_EQ(RunCli(Split(c.line), out, err, Terminal{}), 2) << c.line;
    std::string help =
        *c.hint ? std::string("brixmond-cli ") + c.hint + " --help" : "brixmond-cli --help";
    // All of stderr is compared, so a second message or the library's own wording beside ours
    // would fail the test.
    EXPECT_EQ(err.str(), std::string("brixmond-cli: ") + c.message + "\nTry '" + help + "'.\n")
        << c.line;
  }
  // The empty value turns the audit trail off, and the file stays the file.
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"upgrade", "--audit-log=", "x.hex", "100001"}, o, error)) << error;
  // An option given as empty differs from one not given: the optional holds an empty string and is
  // not nullopt.
  EXPECT_EQ(o.auditLog, std::optional<std::string>(""));
  EXPECT_EQ(o.file, "x.hex");
}

// A serial number no controller can have is refused at once, not after a
// discovery that could only end in "did not answer".
TEST(OptionsTest, SerialNumbersNoControllerCanHaveAreUsageErrors) {
  const std::string rule =
      ": a serial number is 1 to 32 printable ASCII characters, without space or comma";
  // Arguments are lists here because Split cannot produce an empty word or one with a space in it.
  // Bytes that are not printable ASCII must appear escaped in the message, 0x01 as \x01 and 0xFF
  // as \xFF, so a raw control byte never reaches the terminal. The row of 33 digits is one over
  // the limit.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"send", "", "VER"}, "send: the serial number is empty" + rule},
      {{"send", "10\x01", "VER"}, "send: 10\\x01 is not a serial number" + rule},
      {{"set-ip", "1 2", "--dhcp"}, "set-ip: 1 2 is not a serial number" + rule},
      {{"set-ip", std::string(33, '7'), "--dhcp"},
       "set-ip: " + std::string(33, '7') + " is not a serial number" + rule},
      {{"upgrade", "x.hex", "100001", "\xff\xfe"},
       "upgrade: \\xFF\\xFE is not a serial number" + rule},
      {{"upgrade", "x.hex", "1,2"}, "upgrade: 1,2 is not a serial number" + rule},
  };
  for (const auto& c : cases) {
    // Should a bad serial number slip through, the discovery that follows would stay on the
    // loopback address and probe no serial port of the machine running the test.
    std::vector<std::string> args = {"--no-serial", "--local-address", "127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(args, out, err, Terminal{}), 2) << c.message;
    // c.args[0] is the command itself, as the global options are kept out of the row; the hint has
    // to name that command's help.
    EXPECT_EQ(err.str(),
              "brixmond-cli: " + c.message + "\nTry 'brixmond-cli " + c.args[0] + " --help'.\n");
  }
  Options o;
  std::string error;
  // The accepted side of both limits: 32 characters is the greatest length, and ~ is the last
  // printable ASCII character.
  EXPECT_TRUE(ParseOptions({"send", std::string(32, '~'), "VER"}, o, error)) << error;
}

}  // namespace
}  // namespace cli

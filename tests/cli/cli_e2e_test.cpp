// SPDX-License-Identifier: Apache-2.0
// The front end in-process against the simulator, on the virtual clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cli/runner.h"
#include "platform/local_addresses.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "tests/network/net_testkit.h"
#include "tests/testkit/cli_testkit.h"

namespace {

// Runs the command-line front end inside the test process against simulated controllers, two on
// loopback Ethernet addresses and one on a serial line, and checks what the user would see. A test
// usually sets faults on a controller, runs one command through the fixture and then compares the
// exit code, stdout, stderr or JSON, and often the simulator's own counters and state. Faults and
// controller state outlive a run within a test, so the order of runs matters and faults are
// cleared between them where needed. The helpers between the tests replay terminal output into
// screen rows, check JSON against the key tables in the documentation, and forge discovery answers
// from another address while a command is running.
sim::ControllerConfig Config(const std::string& serial) {
  sim::ControllerConfig c;
  c.serialNumber = serial;
  return c;
}

using Result = testkit::CliResult;
using testkit::BySerial;
using testkit::Holds;
using testkit::kImage;
using testkit::StringOf;

// GoogleTest builds a new fixture for each test, so controllers start without faults or earlier
// messages. The loop fixture is declared before the simulator and is therefore constructed first
// and destroyed last; keep that order, so the simulator lives entirely within the loop fixture's
// lifetime.
class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the three
    // controller pointers without checking them for null.
    ASSERT_TRUE(sim_.Start(&error)) << error;
    eth1_ = sim_.AddEthernet("127.0.0.11", Config("100001"));
    eth2_ = sim_.AddEthernet("127.0.0.12", Config("100002"));
    serial_ = sim_.AddSerial(Config("200001"));
    ASSERT_TRUE(eth1_ && eth2_ && serial_);
  }
  // The address list and the COM map are reached through free functions in platform, not through
  // the fixture, so a new fixture would not reset them. Without this a later test could start with
  // the addresses or ports of this one.
  void TearDown() override {
    platform::SetLocalIPv4Addresses({});
    platform::ResetComMap();
  }

  std::vector<std::string> WithGlobals(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--local-address",  "127.0.0.1",
                                    "--serial-port",    "COM3=" + serial_->slavePath(),
                                    "--discovery-wait", "1000"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  Result Run(std::vector<std::string> args) { return testkit::RunCli(WithGlobals(args)); }

  // Runs with stderr on a pseudo-terminal; err is what the terminal got.
  Result RunOnTerminal(std::vector<std::string> args, int columns) {
    // The master side stands for the terminal's screen and the slave side is what the front end
    // writes to. The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps either
    // side from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    // Only the reader thread touches this string until it is joined, and the caller reads it only
    // after that, so it needs no lock. The stop flag is shared while both threads run and is
    // therefore atomic.
    std::string seen;
    std::atomic<bool> stop{false};
    // Drained as it comes, or a full terminal buffer would stall the run.
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        pollfd p{master, POLLIN, 0};
        // The 20 ms limit lets the loop come back to look at the stop flag. Waiting data is read
        // first and the flag is checked only when nothing is pending, so output written just
        // before the stop still ends up in the result.
        if (poll(&p, 1, 20) > 0) {
          ssize_t n = read(master, buf, sizeof buf);
          if (n > 0) {
            seen.append(buf, n);
            continue;
          }
          break;  // the terminal was closed
        }
        if (stop) break;
      }
    });
    std::ostringstream out;
    int code;
    {
      // The filebuf takes over the slave descriptor and closes it at the end of this block, which
      // is why there is no separate close for it. The block ends before stop is set, so all output
      // has been written by the time the reader may leave.
      __gnu_cxx::stdio_filebuf<char> buf(slave, std::ios::out);
      std::ostream err(&buf);
      code = cli::RunCli(WithGlobals(args), out, err, cli::Terminal{isatty(slave) == 1, columns});
      err.flush();
    }
    stop = true;
    // The join has to come before the master is closed and before the collected text is returned,
    // since the reader uses both until it ends.
    reader.join();
    close(master);
    return {code, out.str(), seen};
  }

  std::string WriteFile(const std::string& text) { return temp_.Write(text); }

  testkit::LoopFixture fx_;
  sim::Simulator sim_;
  sim::EmulatedController *eth1_ = nullptr, *eth2_ = nullptr, *serial_ = nullptr;
  testkit::TempFiles temp_;
};

TEST_F(CliE2E, DiscoverListsEveryControllerInBothForms) {
  Result human = Run({"discover"});
  EXPECT_EQ(human.code, 0);
  EXPECT_NE(human.out.find("100001"), std::string::npos);
  EXPECT_NE(human.out.find("127.0.0.12"), std::string::npos);
  EXPECT_NE(human.out.find("COM3"), std::string::npos);

  Result json = Run({"--json", "discover"});
  EXPECT_EQ(json.code, 0);
  const nlohmann::json list = json.Json();
  ASSERT_TRUE(list.is_array()) << json.out;
  auto listed = BySerial(list);
  // The count shows that the serial controller is listed beside the two Ethernet ones and that
  // none is missing or extra. The serial entry has an empty address, while the Ethernet entry has
  // an empty port.
  EXPECT_EQ(listed.size(), 3u) << json.out;
  EXPECT_TRUE(Holds(listed["100002"], {{"model", "VNT-C400"},
                                       {"type", "ethernet"},
                                       {"address", "127.0.0.12"},
                                       {"protocol", "UDP"},
                                       {"port", ""},
                                       {"detail", "FW-1.2.3"}}));
  EXPECT_TRUE(Holds(listed["200001"], {{"type", "serial"}, {"address", ""}}));
}

// The same command must give the same reply over UDP, TCP and the serial line. The reply is
// compared raw, with its CR LF and the prompt character; the plain text form in SendInPlainWords
// shows a line feed alone.
TEST_F(CliE2E, SendOverEachChannel) {
  const std::vector<std::vector<std::string>> cases = {
      {"--json", "send", "100001", "VER", "--protocol", "udp"},
      {"--json", "send", "100002", "VER", "--protocol", "tcp"},
      {"--json", "send", "200001", "VER"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Holds(r.Json(), {{"state", "Command Message State Received"},
                                 {"reply", "VER FW-1.2.3\r\n>"},
                                 {"error", false}}));
  }
}

TEST_F(CliE2E, SendOutcomesAndExitCodes) {
  // The controller does answer here, but with an error, which gives exit code 1. Further down the
  // same result is checked for timed_out being false, so scripts can tell an error reply from
  // silence.
  Result bad = Run({"--json", "send", "100001", "NOSUCH"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(Holds(bad.Json(), {{"error", true}}));

  // A time-out of 0 means send and do not wait. That counts as success with the state "Sent" and
  // an empty reply, not as a command that timed out at once.
  Result noWait = Run({"--json", "send", "100001", "VER", "--timeout", "0"});
  EXPECT_EQ(noWait.code, 0);
  EXPECT_TRUE(Holds(noWait.Json(),
                    {{"state", "Command Message State Sent"}, {"error", false}, {"reply", ""}}));

  // One retry means two sendings in all, so two must be dropped for the command to fail. The
  // simulator counts dropped messages too, hence the expected count of 2. The first run uses up
  // the drops, so the fault is set again before the JSON run.
  eth2_->faults.dropFirst = 2;  // both sendings go unanswered
  Result silent = Run({"send", "100002", "VER", "--retries", "1", "--timeout", "500"});
  EXPECT_EQ(silent.code, 1);
  EXPECT_EQ(eth2_->CountMessages("VER"), 2);
  // A time-out is an error in JSON as in the exit status, and says so.
  eth2_->faults.dropFirst = 2;
  Result silentJson =
      Run({"--json", "send", "100002", "VER", "--retries", "1", "--timeout", "500"});
  EXPECT_EQ(silentJson.code, 1);
  const auto doc = silentJson.Json();
  EXPECT_EQ(doc.at("error"), true) << silentJson.out;
  EXPECT_EQ(doc.at("timed_out"), true) << silentJson.out;
  EXPECT_EQ(bad.Json().at("timed_out"), false) << bad.out;

  // Exit code 3 is for a controller that was not found, apart from 1 for a failed command and 2
  // for wrong usage. Comparing the whole document also proves that it holds no key besides
  // "error".
  Result missing = Run({"--json", "send", "999999", "VER"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(
      missing.Json(),
      nlohmann::json(
          {{"error", "no controller with serial 999999 answered within 1000 ms on 127.0.0.1"}}));

  Result usage = Run({"send", "100001"});
  EXPECT_EQ(usage.code, 2);
}

TEST_F(CliE2E, SendInPlainWords) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"send", "100001", "VER"}, 0, "100001: reply\nVER FW-1.2.3\n>\n"},
      {{"send", "100001", "VER", "--timeout=0"}, 0, "100001: sent, not waiting for a reply\n"},
      {{"send", "100001", "NOSUCH"}, 1, "100001: reply in error\n"},
  };
  for (const auto& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2];
    // Only as much of the output as the expected text is long gets compared, so each entry is a
    // required beginning. That lets the error case leave open what follows "reply in error".
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
  }
}

TEST_F(CliE2E, UpgradeTwoControllersAtOnce) {
  std::string file = WriteFile(kImage);
  Result r = Run({"--json", "upgrade", file, "100001", "200001"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto results = BySerial(r.Json());
  EXPECT_EQ(results.size(), 2u) << r.out;
  // The "bytes" value is the length of the hex file's text, not the number of data bytes it
  // encodes; the latter is reported as data_bytes_sent, checked in the strict range test.
  EXPECT_TRUE(
      Holds(results["100001"], {{"result", "success"}, {"bytes", std::string(kImage).size()}}));
  EXPECT_TRUE(Holds(results["200001"], {{"result", "success"}}));
  // In order: scripts of old found the checksum last.
  for (const auto& o : nlohmann::ordered_json::parse(r.out, nullptr, false)) {
    // The emptiness check must come first, because std::prev on the end of an empty object would
    // step outside it.
    ASSERT_TRUE(o.is_object() && !o.empty()) << r.out;
    EXPECT_EQ(std::prev(o.end()).key(), "checksum") << r.out;
    EXPECT_EQ(o["checksum"], eth1_->checksum()) << r.out;
  }
  // Two controllers that were never loaded could also agree on a checksum of zero, so the value is
  // first shown to be non-zero before the two are compared.
  EXPECT_NE(eth1_->checksum(), 0u);
  EXPECT_EQ(eth1_->checksum(), serial_->checksum());
}

TEST_F(CliE2E, FailedUpgradeAndMissingControllerDoNothing) {
  std::string file = WriteFile(kImage);
  eth1_->faults.wrongChecksum = true;
  Result failed = Run({"upgrade", file, "100001"});
  EXPECT_EQ(failed.code, 1) << failed.out;
  EXPECT_NE(failed.out.find("failed"), std::string::npos);

  // One of the two serials exists and the other does not. The command must stop before it touches
  // the one that does, which the simulator confirms: no "DE" message arrived and the controller
  // has not entered its boot loader.
  Result missing = Run({"upgrade", file, "100002", "424242"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(eth2_->CountMessages("DE"), 0);
  EXPECT_FALSE(eth2_->inBootLoader());
}

TEST_F(CliE2E, UnopenableSerialPortIsNamedWithItsReason) {
  std::ostringstream out, err;
  // This calls the front end directly, without the fixture's global options, so that the port that
  // cannot be opened is the only one mapped. The failure is a message on stderr and not an error
  // of the command: discovery still exits with 0.
  int code = cli::RunCli({"--local-address", "127.0.0.1", "--serial-port", "COM4=/nonexistent/tty",
                          "--discovery-wait", "200", "discover"},
                         out, err);
  EXPECT_EQ(code, 0);
  EXPECT_NE(err.str().find("cannot open /nonexistent/tty: No such file or directory"),
            std::string::npos)
      << err.str();
}

TEST_F(CliE2E, SetIpFixedAndDhcp) {
  Result fixed = Run({"--json", "set-ip", "100001", "--ip", "127.0.0.31", "--mask", "255.0.0.0",
                      "--gateway", "127.0.0.1"});
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  // The comparison is against the whole document, so an added key fails here as well. The line
  // after it asks the simulator, which shows that the controller really moved and that the front
  // end did not merely repeat the requested address.
  EXPECT_EQ(fixed.Json(),
            nlohmann::json(
                {{"serial", "100001"}, {"result", "success"}, {"address_after", "127.0.0.31"}}));
  EXPECT_EQ(eth1_->address(), "127.0.0.31");

  Result dhcp = Run({"set-ip", "100002", "--dhcp"});
  EXPECT_EQ(dhcp.code, 0) << dhcp.out << dhcp.err;
  EXPECT_TRUE(eth2_->settings().dhcp);

  // An IP change on a controller reached by serial line is refused with exit code 1.
  // FailuresSayWhy checks the reason given.
  Result serial = Run({"set-ip", "200001", "--dhcp"});
  EXPECT_EQ(serial.code, 1);
}

TEST_F(CliE2E, CheckFirmware) {
  Result good = Run({"--json", "check-firmware", WriteFile(kImage)});
  EXPECT_EQ(good.code, 0) << good.out;
  const nlohmann::json checked = good.Json();
  EXPECT_EQ(checked["lines"], 3) << good.out;
  EXPECT_EQ(checked["image_lines"], 2) << good.out;
  // Two keys with similar names count different things. skipped_lines counts records that carry no
  // data to load, here the end record, so 3 lines are 2 image lines plus 1. lines_skipped counts
  // data lines outside the boot loader's range, of which there are none.
  EXPECT_EQ(checked["skipped_lines"], 1) << "the end record" << good.out;
  EXPECT_EQ(checked["lines_skipped"], 0) << "no data left out" << good.out;
  EXPECT_EQ(checked["range_high"], 2031614) << good.out;

  // Each text has one defect, so each check is proved on its own. In the first, the record's bytes
  // add up to 0x26E, whose low byte 0x6E needs the checksum 0x92, but 0x93 is written. The third
  // has a correct checksum and fails only because it starts at address 2.
  const char* fatal[] = {
      ":10000000010203000405060007080900AABBCC0093\n",  // bad sum
      "10000000010203000405060007080900AABBCC0092\n",   // no colon
      ":0400020001020300F4\n",                          // address not div 4
      ":00000001FF\n",                                  // nothing to load
  };
  for (const char* text : fatal) {
    Result r = Run({"check-firmware", WriteFile(text)});
    EXPECT_EQ(r.code, 1) << text << r.out;
    // A refused file has no checksum to show.
    EXPECT_NE(r.out.find("checksum       none: the file is refused\n"), std::string::npos) << r.out;
  }
  // The same search on a good file must find nothing. Without this the loop above would also pass
  // if the refusal line were printed for any file.
  Result goodText = Run({"check-firmware", WriteFile(kImage)});
  EXPECT_EQ(goodText.out.find("none: the file is refused"), std::string::npos) << goodText.out;
  Result missing = Run({"--json", "check-firmware", "/nonexistent/fw.hex"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.Json()["error"].is_string()) << missing.out;

  // What was normalised is listed; a refusal says how to mend the file.
  const std::string bom = "\xEF\xBB\xBF";
  // The three bytes of the mark stand before the first colon. They are skipped and reported, and
  // the file is accepted, unlike a line with no colon, which is refused.
  Result normalised = Run({"check-firmware", WriteFile(bom + kImage)});
  EXPECT_EQ(normalised.code, 0) << normalised.out;
  EXPECT_NE(normalised.out.find("normalised     UTF-8 byte-order mark skipped\n"),
            std::string::npos)
      << normalised.out;
  // Four bytes from address 2 fill the second half of one 4-byte word and the first half of the
  // next. The user is told the full command that pads such a file, so the wording is compared as a
  // whole.
  Result partWord = Run({"check-firmware", WriteFile(":0400020001020300F4\n:00000001FF\n")});
  EXPECT_NE(partWord.out.find("pad the image to whole 4-byte words, for example: srec_cat IN "
                              "-intel -fill 0xFF -within IN -intel -range-padding 4 -o OUT -intel"),
            std::string::npos)
      << partWord.out;
}

// What a terminal shows at the end: cursor up, carriage return, line
// clear and line feed are all the progress output uses.
std::vector<std::string> Screen(const std::string& output) {
  // One empty row exists from the start, so text before the first line feed has somewhere to go
  // and an empty output gives one empty row.
  std::vector<std::string> lines(1);
  size_t row = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    // The clear sequence is tested first, because the next branch takes any other escape for a
    // cursor movement and would misread it. The sequence has four bytes: three are skipped here
    // and the loop's own increment skips the last.
    if (c == '\x1b' && output.compare(i, 4, "\x1b[2K") == 0) {
      lines[row].clear();
      i += 3;
    } else if (c == '\x1b') {
      // The number lies between the bracket and the 'A'. For ESC [ 2 A at position 0, the 'A' is
      // at 3, so one character is taken from position 2 and the row goes back by 2. The row is
      // unsigned, so the output must not move above its first row.
      size_t end = output.find('A', i);
      row -= std::stoul(output.substr(i + 2, end - i - 2));
      i = end;
    } else if (c == '\r') {
      // Lines are only ever rewritten whole after a clear.
    } else if (c == '\n') {
      // A line feed below the last row adds a new one. After a move up it only steps down onto a
      // row that already exists and leaves its text in place, as a terminal does.
      if (++row == lines.size()) lines.emplace_back();
    } else {
      lines[row] += c;
    }
  }
  return lines;
}

using testkit::HexImage;

TEST_F(CliE2E, UpgradeProgressOnATerminal) {
  std::string file = WriteFile(HexImage(400));
  // Data phases that take long enough to show a rate, on both channels.
  eth1_->faults.replyDelayMs = 20;
  serial_->faults.replyDelayMs = 20;
  Result r = RunOnTerminal({"upgrade", file, "100001", "200001"}, 100);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The one line before the rows: no key, no manifest.
  const size_t warning = r.err.find("brixmond-cli: warning: " + file +
                                    " is not signed (no manifest); no trusted key is configured");
  ASSERT_NE(warning, std::string::npos) << r.err;
  // The warning is taken out with its line feed, so that the first progress row becomes row 0 of
  // the replayed screen. The assertion above must hold first, since the position is used without
  // another check.
  r.err.erase(warning, r.err.find('\n', warning) + 1 - warning);
  std::vector<std::string> screen = Screen(r.err);
  ASSERT_GE(screen.size(), 2u) << r.err;
  EXPECT_EQ(screen[0], "100001  [" + std::string(30, '#') + "] 100%  done");
  EXPECT_EQ(screen[1], "200001  [" + std::string(30, '#') + "] 100%  done");
  EXPECT_EQ(r.err.find("Main State"), std::string::npos) << "status texts are for the log";

  // Every redraw of a row, in order: the steps by name, a rate and the
  // time left while writing, and a full bar from the end of the data on.
  for (const std::string serial : {"100001", "200001"}) {
    // The raw output is searched here rather than the replayed screen, because the screen keeps
    // only the last state of a row and the order of the steps would be lost. Cutting each line at
    // the serial number drops the control sequences before it, so the width check counts visible
    // text.
    std::vector<std::string> draws;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(serial + "  [");
      // A row waits for its first status while the other is drawn.
      if (at != std::string::npos && line.find("waiting") == std::string::npos)
        draws.push_back(line.substr(at));
    }
    // The order of this array is the order expected of an upgrade, and the code below relies on
    // the indexes: 2 is writing, and anything above 2 comes after the end of the data.
    const char* steps[] = {"boot loader",   "erasing",  "writing", "verifying checksum",
                           "marking valid", "starting", "done"};
    std::vector<size_t> seen;
    bool rate = false;
    for (const auto& d : draws) {
      EXPECT_LE(d.size(), 99u) << "cut to the terminal's width";
      size_t step = 0;
      while (step < std::size(steps) && d.find(steps[step]) == std::string::npos) ++step;
      ASSERT_LT(step, std::size(steps)) << serial << ": " << d;
      // Repeated draws of one step are folded into one entry, so writing, writing, verifying gives
      // 2, 3. Comparing the result with 0 to 6 then proves that no step was left out and that a
      // row never fell back to an earlier one.
      if (seen.empty() || seen.back() != step) seen.push_back(step);
      if (step > 2) {
        EXPECT_NE(d.find("] 100%"), std::string::npos) << serial << ": " << d;
      }
      // Not each writing draw has to show a rate and the time left; it is enough that one draw
      // does.
      rate = rate || (step == 2 && d.find("/s, ") != std::string::npos &&
                      d.find(" left") != std::string::npos);
    }
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6})) << serial;
    EXPECT_TRUE(rate) << serial << ": no rate and time left while writing";
  }
}

TEST_F(CliE2E, StepsWithoutATerminal) {
  Result ip = Run({"set-ip", "100001", "--ip", "127.0.0.31", "--mask", "255.0.0.0"});
  EXPECT_EQ(ip.code, 0) << ip.err;
  // The texts are compared as a whole, so an extra, missing or reordered line fails. The gateway
  // step appears although the command gave no gateway.
  EXPECT_EQ(ip.err,
            "100001: switching to a fixed address\n"
            "100001: sending the address\n"
            "100001: sending the mask\n"
            "100001: sending the gateway\n"
            "100001: applying\n"
            "100001: waiting for the controller to restart\n"
            "100001: finding the controller again\n"
            "100001: done\n");

  std::string file = WriteFile(kImage);
  Result up = Run({"upgrade", file, "200001"});
  EXPECT_EQ(up.code, 0) << up.err;
  // Without a terminal nothing is redrawn: each step is a line of its own, and for this small
  // image the only progress figure is 100%.
  EXPECT_EQ(up.err,
            "brixmond-cli: warning: " + file +
                " is not signed (no manifest); no trusted key is configured\n"
                "200001: boot loader\n200001: erasing\n200001: writing\n200001: writing 100%\n"
                "200001: verifying checksum\n200001: marking valid\n200001: starting\n"
                "200001: done\n");
  // Beside JSON the same step words.
  Result json = Run({"--json", "upgrade", file, "100002"});
  EXPECT_NE(json.err.find("100002: boot loader\n100002: erasing\n"), std::string::npos)
      << json.code << "[" << json.out << "][" << json.err << "]";
  EXPECT_EQ(json.err.find("Main State"), std::string::npos) << json.err;
}

// Holds the second and third cells of a table row: the JSON type of a key and when it is present.
// ExpectDocumented acts only on the presence text "always"; other texts mean the key may be
// absent.
struct DocumentedKey {
  std::string type, present;
};

// The key tables of docs/cli-json.md, by section: "discover", "Errors", ...
std::map<std::string, std::map<std::string, DocumentedKey>> DocumentedKeys() {
  // The macro is a string literal joined to the path at compile time, so the test finds the
  // document whatever directory it is run from.
  std::ifstream in(BRIXMOND_SOURCE_DIR "/docs/cli-json.md");
  EXPECT_TRUE(in.good());
  std::map<std::string, std::map<std::string, DocumentedKey>> sections;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
      // Headings of commands are written as code, so the backticks are removed: a heading with
      // `discover` and one with plain Errors both give a bare section name for the lookup.
      if (section.front() == '`') section = section.substr(1, section.size() - 2);
      continue;
    }
    // Only rows whose first cell starts with a backtick describe a key. This passes over the
    // header and separator rows of the tables as well as ordinary text.
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // The leading bar is dropped so that the first cell is the key and not an empty string. A row
    // "| `error` | string | always |" gives three cells, and the backticks around the key are
    // removed when it is stored.
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      // A blank cell is handled too: the first erase empties it, and the second then finds no
      // character, where npos + 1 wraps to 0 and the erase has nothing to remove.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    if (cells.size() >= 3)
      sections[section][cells[0].substr(1, cells[0].size() - 2)] = {cells[1], cells[2]};
  }
  return sections;
}

// Every object of the document has only documented keys, of the
// documented type, and every key documented as always there.
void ExpectDocumented(const std::string& section, const std::string& output, bool list) {
  // The document is read once, at the first call, and shared by the later calls in the process.
  static const auto documented = DocumentedKeys();
  ASSERT_TRUE(documented.count(section)) << section;
  const auto& keys = documented.at(section);
  const nlohmann::json document = testkit::ParseJson(output);
  ASSERT_EQ(document.is_array(), list) << output;
  // A single object is wrapped in an array so that one loop serves both shapes. An empty list is
  // then rejected, because the loop would check nothing and the test would pass without proof.
  const nlohmann::json objects = list ? document : nlohmann::json::array({document});
  ASSERT_FALSE(objects.empty()) << output;
  for (const auto& object : objects) {
    ASSERT_TRUE(object.is_object()) << output;
    std::set<std::string> seen;
    for (const auto& [key, value] : object.items()) {
      seen.insert(key);
      auto it = keys.find(key);
      ASSERT_NE(it, keys.end()) << section << ": \"" << key << "\" is not documented";
      // The type names of the JSON library are the words used in the document, except for arrays,
      // which it calls a list of strings. A null gives the type "null" and so does not pass for a
      // string.
      const std::string type = value.is_array() ? "list of strings" : value.type_name();
      EXPECT_EQ(type, it->second.type) << section << ": " << key;
      // For a value that is not an array the loop runs over an empty one, so the check of the
      // items applies to lists alone.
      for (const auto& item : value.is_array() ? value : nlohmann::json::array()) {
        EXPECT_TRUE(item.is_string()) << section << ": " << key;
      }
    }
    // The loop above finds keys that are not documented; this one goes the other way and finds
    // documented keys that are missing from the output.
    for (const auto& [key, doc] : keys)
      if (doc.present == "always") {
        EXPECT_TRUE(seen.count(key)) << section << ": no " << key;
      }
  }
}

TEST_F(CliE2E, JsonOfEveryCommandIsAsDocumented) {
  std::string good = WriteFile(kImage);
  std::string bad = WriteFile(":10000000010203000405060007080900AABBCC0093\n");
  // Set for the upgrade of 100002 in the table, which has to fail. The other entries leave 100002
  // alone, so the fault does not change their results.
  eth2_->faults.wrongChecksum = true;
  // The section need not carry the name of the command: a file that cannot be opened, a missing
  // controller and wrong usage all print the common error object described under Errors. The
  // entries run in order against the same simulator.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* section;
    bool list;
  } cases[] = {
      {{"discover"}, 0, "discover", true},
      {{"send", "100001", "VER"}, 0, "send", false},
      {{"send", "100001", "NOSUCH"}, 1, "send", false},
      {{"upgrade", good, "100001", "200001"}, 0, "upgrade", true},
      {{"upgrade", good, "100002"}, 1, "upgrade", true},
      {{"set-ip", "100001", "--dhcp"}, 0, "set-ip", false},
      {{"set-ip", "200001", "--dhcp"}, 1, "set-ip", false},
      {{"check-firmware", good}, 0, "check-firmware", false},
      {{"check-firmware", bad}, 1, "check-firmware", false},
      {{"check-firmware", "/nonexistent/fw.hex"}, 1, "Errors", false},
      {{"send", "999999", "VER"}, 3, "Errors", false},
      {{"send", "100001"}, 2, "Errors", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");  // after the command, as a global option may be
    Result r = Run(args);
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    ExpectDocumented(c.section, r.out, c.list);
  }
}

// A failed or refused upgrade or IP change says why: after the result on
// stderr, and as "reason" in JSON beside the keys scripts already read.
TEST_F(CliE2E, FailuresSayWhy) {
  const std::string good = WriteFile(kImage);
  const std::string cut = WriteFile(":10000000010203000405060007080900AABBCC0092\n");
  // The fault is empty for cases that fail because of the file or the channel alone. The reason is
  // matched as a beginning, so the checksum case can leave out the figures that follow
  // "calculated".
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> fault;
    std::vector<std::string> args;
    const char* serial;
    const char* human;  // the result on stdout
    const char* reason;
  };
  const Case cases[] = {
      {"erase error",
       [](sim::Faults& f) { f.eraseError = true; },
       {"upgrade", good, "100001"},
       "100001",
       "failed",
       "the boot loader answered 'DEERR Erase Failed'"},
      {"wrong checksum",
       [](sim::Faults& f) { f.wrongChecksum = true; },
       {"upgrade", good, "100001"},
       "100001",
       "failed",
       "checksum mismatch: calculated "},
      {"file cut short",
       {},
       {"upgrade", cut, "100001"},
       "100001",
       "refused",
       "firmware file: the last record is not the end-of-file record (type 01): it may be "
       "truncated"},
      {"serial controller",
       {},
       {"set-ip", "200001", "--dhcp"},
       "200001",
       "IP change refused",
       "the controller is not on Ethernet"},
      {"error answers",
       [](sim::Faults& f) { f.errorReplies = true; },
       {"set-ip", "100001", "--ip", "127.0.0.31", "--mask", "255.0.0.0"},
       "100001",
       "IP change failed",
       "the controller answered 'EP100001,127,0,0,31ERR'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (bool json : {false, true}) {
      // Faults are reset before each run, as the previous case may have left its own set. Each
      // case runs twice, in plain text and in JSON, and both must name the same reason.
      eth1_->faults = {};
      if (k.fault) k.fault(eth1_->faults);
      std::vector<std::string> args = k.args;
      if (json) args.insert(args.begin(), "--json");
      Result r = Run(args);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      if (json) {
        nlohmann::json doc = r.Json();
        // An upgrade prints a list of results while set-ip prints one object. With a single
        // controller the first entry of the list is the one to look at.
        const nlohmann::json& o = doc.is_array() ? doc.at(0) : doc;
        EXPECT_EQ(o["serial"], k.serial) << r.out;
        // JSON uses the one word "failed" even where the plain text says "refused"; the difference
        // is then found in the reason.
        EXPECT_EQ(o["result"], "failed") << r.out;
        EXPECT_EQ(o["reason"].get<std::string>().rfind(k.reason, 0), 0u) << r.out;
      } else {
        EXPECT_NE(r.out.find(k.human), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(k.reason), std::string::npos) << "the reason goes to stderr";
        EXPECT_NE(r.err.find(std::string(k.serial) + ": " + k.reason), std::string::npos) << r.err;
      }
    }
  }
}

// Data beyond the boot loader's range (word 0x58000 and up, past a BOOT_ZEL
// V003 loader) after the two lines of kImage that lie inside it.
const char* kHalfOutside =
    ":10000000010203000405060007080900AABBCC0092\n"
    ":10001000111213001415160017181900DDEEFF0059\n"
    ":02000004000BEF\n"
    ":10000000010203000405060007080900AABBCC0092\n"
    ":10001000111213001415160017181900DDEEFF0059\n"
    ":00000001FF\n";

TEST_F(CliE2E, DataLeftOutIsToldAndStrictRangeRefusesIt) {
  // The file holds the same two lines of 16 bytes twice. The second pair follows an extended
  // address record with 0x000B, which moves it to byte address 0xB0000, that is word 0x58000. So
  // 32 of the 64 bytes are loaded and 32 are left out.
  const std::string file = WriteFile(kHalfOutside);
  Result json = Run({"--json", "upgrade", file, "100001"});
  EXPECT_EQ(json.code, 0) << json.out << json.err;
  const nlohmann::json loaded = json.Json().at(0);
  EXPECT_EQ(loaded["result"], "success") << json.out;
  EXPECT_EQ(loaded["controller_state"], "running") << json.out;
  EXPECT_EQ(loaded["lines_skipped"], 2) << json.out;
  EXPECT_EQ(loaded["bytes_skipped"], 32) << json.out;
  EXPECT_EQ(loaded["data_bytes_sent"], 32) << json.out;
  EXPECT_EQ(loaded["file_data_bytes"], 64) << json.out;
  EXPECT_EQ(loaded["checksum_partial"], false) << "what is left out is not a stopped load";
  EXPECT_NE(json.err.find("warning: 100001: 2 data lines (32 bytes) of the file lie outside the "
                          "boot loader's range and were not loaded"),
            std::string::npos)
      << json.err;

  Result human = Run({"upgrade", file, "100001"});
  EXPECT_EQ(human.code, 0);
  EXPECT_NE(human.out.find("100001: sent 32 of 64 data bytes"), std::string::npos) << human.out;

  // Refused in the boot loader, before the erase; the application runs on.
  const int erases = eth1_->erases();
  Result strict = Run({"--json", "upgrade", file, "100001", "--strict-range"});
  EXPECT_EQ(strict.code, 1);
  const nlohmann::json refused = strict.Json().at(0);
  EXPECT_EQ(refused["controller_state"], "running") << strict.out;
  EXPECT_EQ(refused["reason"],
            "2 data lines (32 bytes) of the firmware file lie outside the boot loader's range 0x0 "
            "to 0x557FE; the controller was restarted with its previous application")
      << strict.out;
  EXPECT_EQ(refused["data_bytes_sent"], 0) << strict.out;
  EXPECT_EQ(eth1_->erases(), erases);
  EXPECT_FALSE(eth1_->inBootLoader());
  Result strictText = Run({"upgrade", file, "100001", "--strict-range"});
  EXPECT_EQ(strictText.code, 1);
  EXPECT_NE(strictText.err.find("100001: the controller is running its application, untouched\n"),
            std::string::npos)
      << strictText.err;

  // Seen before anything is sent.
  Result check = Run({"--json", "check-firmware", file, "--boot-loader", "BOOT_ZEL V003"});
  EXPECT_EQ(check.code, 0);
  const nlohmann::json checked = check.Json();
  EXPECT_EQ(checked["lines_skipped"], 2) << check.out;
  EXPECT_EQ(checked["bytes_skipped"], 32) << check.out;
  EXPECT_EQ(checked["data_bytes"], 64) << check.out;
  Result checkStrict =
      Run({"check-firmware", file, "--boot-loader", "BOOT_ZEL V003", "--strict-range"});
  EXPECT_EQ(checkStrict.code, 1) << checkStrict.out;
}

TEST_F(CliE2E, EveryFailureNamesTheControllersState) {
  const std::string file = WriteFile(kImage);
  eth1_->faults.wrongChecksum = true;
  Result human = Run({"upgrade", file, "100001"});
  EXPECT_EQ(human.code, 1);
  EXPECT_NE(human.err.find("100001: the controller is in its boot loader, application erased: run "
                           "the upgrade again"),
            std::string::npos)
      << human.err;
  // This run starts with the controller already in its boot loader and the fault still set, so the
  // reported state must be the same as after the first failure.
  Result json = Run({"--json", "upgrade", file, "100001"});
  EXPECT_TRUE(
      Holds(BySerial(json.Json())["100001"], {{"controller_state", "boot-loader-app-erased"}}));

  // Listed from its boot loader, with the way back.
  eth1_->faults = {};
  Result listed = Run({"--json", "discover"});
  EXPECT_TRUE(Holds(BySerial(listed.Json())["100001"],
                    {{"model", "BOOT_ZEL V003"}, {"warnings", {"in-boot-loader"}}}));
  Result table = Run({"discover"});
  EXPECT_NE(
      table.out.find("! answers from its boot loader (BOOT_ZEL V003): an upgrade restores it"),
      std::string::npos)
      << table.out;

  Result again = Run({"upgrade", file, "100001"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_FALSE(eth1_->inBootLoader());
}

// A device at 127.0.0.66 that answers discovery for the controller, unasked,
// once `when` holds; with quiet, the controller itself stops answering
// discovery then (without push it only does that).
class LateForger {
 public:
  LateForger(sim::EmulatedController& c, std::function<bool()> when, bool quiet, bool push = true)
      : c_(c), when_(std::move(when)), quiet_(quiet), push_(push) {
    Next();
  }
  // Once the controller has been sent `trigger`.
  LateForger(sim::EmulatedController& c, const std::string& trigger, bool quiet)
      : LateForger(
            c, [&c, trigger] { return c.CountMessages(trigger) > 0; }, quiet) {}
  ~LateForger() {
    if (timer_) platform::Loop().StopTimer(timer_);
  }

 private:
  // Polls the condition at 50 ms steps by starting a new timer from the callback of the last one.
  // The id is set to 0 as soon as a timer fires, so the destructor stops only one that is still
  // pending.
  void Next() {
    timer_ = platform::Loop().StartTimer(50, [this](uint32_t, uint32_t) {
      timer_ = 0;
      // After ten rounds the condition is no longer evaluated and nothing more is sent, though the
      // timer keeps running. The controller is silenced before the forged answer goes out.
      if (pushes_ < 10 && when_()) {
        if (quiet_) c_.faults.silent = true;
        ++pushes_;
        if (push_)
          nettest::UdpPeer::SendFrom("127.0.0.66",
                                     "VNT,VNT-C400," + c_.serialNumber() + ",V2.10,7F000042",
                                     "127.0.0.1", 30310);
      }
      Next();
    });
  }
  sim::EmulatedController& c_;
  std::function<bool()> when_;
  bool quiet_, push_;
  uint32_t timer_ = 0;
  int pushes_ = 0;
};

// What the issue saw succeed: a forger answering the refresh after "DG"
// while the controller is silent, and one answering during a command.
TEST_F(CliE2E, AnAnswerFromAnotherAddressNeverEndsInSuccess) {
  const std::string file = WriteFile(kImage);
  {
    // The block ends the forger before the faults are cleared below; a forger still running could
    // silence the controller again at its next tick.
    LateForger forger(*eth1_, "DG", true);
    Result r = Run({"--json", "upgrade", file, "100001"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const nlohmann::json o = BySerial(r.Json())["100001"];
    EXPECT_TRUE(Holds(o, {{"result", "failed"}, {"controller_state", "unknown"}}));
    EXPECT_NE(
        StringOf(o, "reason")
            .find("could not confirm 100001: the answer came from 127.0.0.66, not 127.0.0.11"),
        std::string::npos)
        << r.out;
  }
  eth1_->faults = {};
  {
    // The dropped first sending gives the forger time: it starts once "VER" has been counted,
    // while the command is still waiting. The count of 1 at the end shows that the retry was not
    // sent once a second address had answered.
    eth2_->faults.dropFirst = 1;  // the first sending goes unanswered
    LateForger forger(*eth2_, "VER", false);
    Result r = Run({"send", "100002", "VER", "--timeout", "2000", "--retries", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("controller 100002 answered from 127.0.0.12 and 127.0.0.66"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; no reply was taken"), std::string::npos) << r.err;
    EXPECT_EQ(eth2_->CountMessages("VER"), 1);
  }
  eth2_->faults = {};
  {
    // The rollout's version check after a success: the controller no
    // longer answers, the forger does. Without a manifest silence would
    // pass; an answer from elsewhere does not.
    uint32_t dgAt = 0;
    // Remembers the loop time at which "DG" was first noticed and gives the milliseconds since
    // then, or 0 before that. Both forgers below share it, so their thresholds are measured from
    // the same moment.
    auto sinceDg = [&]() -> uint32_t {
      if (!dgAt && eth2_->CountMessages("DG") > 0) dgAt = platform::Loop().TickMs();
      return dgAt ? platform::Loop().TickMs() - dgAt : 0;
    };
    // The controller falls silent a little over 5000 ms after "DG" and the forged answers start
    // after 6300 ms, so for about 1.3 seconds nobody answers. The order matters: the later check
    // must meet the forger alone and not two answers.
    LateForger quiet(
        *eth2_, [&] { return sinceDg() > 5000; }, true, false);
    LateForger forger(
        *eth2_, [&] { return sinceDg() > 6300; }, false);
    Result r = Run({"--json", "upgrade", file, "100002", "--max-parallel", "1", "--no-manifest"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(
        StringOf(BySerial(r.Json())["100002"], "reason")
            .find("could not confirm 100002: the answer came from 127.0.0.66, not 127.0.0.12"),
        std::string::npos)
        << r.out;
  }
}

// A signal in the middle: each upgrade ends at its next safe point, each
// controller's state is printed, and the exit code names the signal.
TEST_F(CliE2E, SignalEndsEachUpgradeAtASafePoint) {
  const std::string file = WriteFile(HexImage(400));
  // The two controllers are held at different stages when the signal comes. This one never gets as
  // far as its erase and must be reported as running, while the other is in the middle of its data
  // and must be reported as erased.
  eth2_->faults.ignoreVersionRequest = true;  // still before its erase
  eth1_->faults.replyDelayMs = 40;            // a load that lasts on the virtual clock
  testkit::LoopWatch watch;
  // The watch has to be armed before the run, which does not return until the command has ended.
  // It raises the signal once more than two data batches have arrived, so the load is surely under
  // way.
  watch.RaiseWhen(
      SIGTERM, [&] { return eth1_->dataBatches() > 2; }, 50);
  // A file of this run's own: a fixed name in /tmp may be another user's.
  const std::string logFile = WriteFile("");
  Result r = Run({"--json", "upgrade", file, "100001", "100002", "--log-file", logFile});
  ASSERT_TRUE(watch.raised());
  // The shell convention of 128 plus the signal number, so 143 for SIGTERM, which is 15 on Linux.
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.out << r.err;
  EXPECT_NE(r.err.find("ending each upgrade at its next safe point"), std::string::npos) << r.err;
  auto results = BySerial(r.Json());
  EXPECT_TRUE(Holds(results["100001"], {{"result", "failed"},
                                        {"controller_state", "boot-loader-app-erased"},
                                        {"reason", "the upgrade was interrupted"}}));
  EXPECT_TRUE(results["100001"]["bytes"].is_number()) << r.out;
  EXPECT_TRUE(Holds(results["100002"], {{"result", "failed"}, {"controller_state", "running"}}));
  EXPECT_TRUE(eth1_->inBootLoader());
  EXPECT_LT(eth1_->dataBatches(), 10u) << "the batch in flight ends the load";
  std::ifstream log(logFile);
  std::string line;
  EXPECT_TRUE(std::getline(log, line)) << "the log is written";
}

// --quiet: errors and the summary only; --verbose: a line per step, on a
// terminal too; the two together are a usage error.
TEST_F(CliE2E, QuietAndVerbose) {
  const std::string file = WriteFile(kImage);
  // The same checks are made with and without --max-parallel, as both forms of the command must
  // obey the two options alike.
  for (const std::vector<std::string>& path :
       {std::vector<std::string>{"upgrade", file, "100001"},
        std::vector<std::string>{"upgrade", file, "100001", "--max-parallel", "1"}}) {
    SCOPED_TRACE(path.back());
    eth1_->faults = {};
    // The option is kept as the first element so that it can be exchanged for --verbose further
    // down while the rest of the command stays the same.
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), path.begin(), path.end());
    Result quiet = Run(args);
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out.find("SERIAL"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("1 succeeded, 0 failed"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.err.find("100001: "), std::string::npos) << "no progress: " << quiet.err;

    // Quiet must not hide a failure: the reason still reaches stderr and the summary counts it,
    // while the step lines stay away.
    eth1_->faults.eraseError = true;
    Result failed = Run(args);
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    EXPECT_NE(failed.out.find("0 succeeded, 1 failed"), std::string::npos) << failed.out;
    EXPECT_NE(failed.err.find("100001: the boot loader answered 'DEERR Erase Failed'"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.err.find("100001: erasing"), std::string::npos) << failed.err;
    eth1_->faults = {};

    args[0] = "--verbose";
    // A terminal is used on purpose, because there the steps would otherwise be redrawn in place.
    // The absence of escape sequences shows that --verbose writes plain lines instead.
    Result verbose = RunOnTerminal(args, 100);
    EXPECT_EQ(verbose.code, 0) << verbose.err;
    for (const char* step :
         {"100001: boot loader", "100001: erasing", "100001: writing", "100001: done"})
      EXPECT_NE(verbose.err.find(step), std::string::npos) << step << "\n" << verbose.err;
    EXPECT_EQ(verbose.err.find("\x1b["), std::string::npos) << "not redrawn in place";
    EXPECT_NE(verbose.out.find("SERIAL"), std::string::npos) << verbose.out;
  }
  Result both = Run({"--quiet", "--verbose", "discover"});
  EXPECT_EQ(both.code, 2);
  EXPECT_NE(both.err.find("--quiet and --verbose cannot go together"), std::string::npos)
      << both.err;
}

}  // namespace

namespace {

// A serial controller answers with its boot loader's identification
// whether its application runs or not: a run that leaves it alone (skipped
// as of unknown model, or never started after a halt) must not say that it
// was left without its application.
TEST_F(CliE2E, SerialControllerLeftAloneIsNotSaidToBeErased) {
  const std::string file = WriteFile(kImage);
  Result skipped = Run({"--json", "upgrade", file, "--model", "VNT-*", "--no-manifest"});
  // Stays null if the output has no entry for 200001, in which case the comparisons below fail and
  // print the output.
  nlohmann::json serial;
  for (const auto& o : nlohmann::json::parse(skipped.out))
    if (o["serial"] == "200001") serial = o;
  EXPECT_EQ(serial["result"], "skipped") << skipped.out;
  EXPECT_EQ(serial["controller_state"], "running") << skipped.out;

  // With one upgrade at a time and no failure allowed, the failed erase on 100001 halts the run
  // before 200001 has its turn. That is how this test gets a controller that was selected but
  // never started.
  eth1_->faults.eraseError = true;
  Result halted = Run({"upgrade", file, "100001", "200001", "--no-manifest", "--max-parallel", "1",
                       "--max-failures", "0"});
  EXPECT_EQ(halted.code, 1) << halted.out << halted.err;
  EXPECT_NE(halted.out.find("200001  not started"), std::string::npos) << halted.out;
  EXPECT_EQ(halted.err.find("200001: the controller is in its boot loader"), std::string::npos)
      << halted.err;
  EXPECT_FALSE(serial_->inBootLoader());
}

// A command sent and answered from another address too: the one refusal,
// once (one JSON document), and the send in the audit trail as every other.
TEST_F(CliE2E, SendAnsweredFromElsewhereIsToldOnceAndAudited) {
  const std::string audit = WriteFile("");
  // The lost first sending keeps the command waiting, so the forged answer arrives before any
  // reply from the real controller.
  eth2_->faults.dropFirst = 1;  // the first sending goes unanswered
  LateForger forger(*eth2_, "VER", false);
  Result r = Run({"--json", "--audit-log", audit, "send", "100002", "VER", "--timeout", "2000",
                  "--retries", "1"});
  EXPECT_EQ(r.code, 1);
  // The check accepts exactly one JSON document, so a second error object printed after the first
  // would fail here.
  ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  EXPECT_NE(nlohmann::json::parse(r.out)["error"].get<std::string>().find("; no reply was taken"),
            std::string::npos)
      << r.out;
  std::ifstream in(audit);
  std::string line;
  // The log file was created empty, so a first line can only come from this run. It must name the
  // foreign address, so that the trail tells why the send was not accepted.
  ASSERT_TRUE(std::getline(in, line)) << "no audit line";
  const nlohmann::json entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry["action"], "send");
  EXPECT_EQ(entry["result"], "failed");
  EXPECT_NE(entry["reason"].get<std::string>().find("127.0.0.66"), std::string::npos) << line;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The front end's discovery output and its port listing, in-process on the
// virtual clock: failed bring-up, what controllers send shown safely, the
// address warnings, serial devices, and ports refused or busy.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "cli/runner.h"
#include "platform/local_addresses.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "tests/network/net_testkit.h"
#include "tests/testkit/cli_testkit.h"

namespace {

using Result = testkit::CliResult;
using testkit::BySerial;
using testkit::Holds;
using testkit::InChild;
using testkit::RunCli;

// Runs the command line in-process against simulated controllers, scripted UDP replies and
// pseudo-terminals, and checks exit code, table, JSON and error text. Most tests build an argument
// list, run it through RunCli and search the result, often once as a table and once with --json.
// The fixture undoes the process-wide address, device lister and COM map settings after each test.
// Steps that change the namespace or the user run in a child process, so the test process keeps
// its own.
int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class CliDiscovery : public ::testing::Test {
 protected:
  // These settings belong to the process, not to the test, so one left behind would change what
  // the next test finds.
  ~CliDiscovery() override {
    platform::SetLocalIPv4Addresses({});
    platform::SetSerialDeviceLister({});
    platform::ResetComMap();
  }
  testkit::LoopFixture fx_;
};

// The same failure must reach a person on stderr and a script in the JSON "error" field, with exit
// code 1 both ways.
TEST_F(CliDiscovery, FailedBringUpExitsOneNamingAddressAndReason) {
  for (const char* form : {"human", "json"}) {
    std::vector<std::string> args = {"--no-serial", "--local-address", "192.0.2.99", "discover"};
    // The option goes in front of the command, so it is inserted at the beginning and not
    // appended.
    if (std::string(form) == "json") args.insert(args.begin(), "--json");
    Result r = RunCli(args);
    EXPECT_EQ(r.code, 1) << form;
    const std::string said =
        std::string(form) == "json" ? testkit::StringOf(r.Json(), "error") : r.err;
    EXPECT_NE(said.find("192.0.2.99: cannot bind UDP port 30310: Cannot assign requested address"),
              std::string::npos)
        << said;
    // A search that never started must not read like one that found nothing.
    EXPECT_EQ(r.out.find("no controller answered"), std::string::npos);
  }
  // A network namespace of its own, not even loopback up: no address.
  if (geteuid() != 0) GTEST_SKIP() << "a namespace of its own needs root";
  // Leaving the network namespace would affect every later test, so it happens in a child. Code 93
  // keeps a failed unshare apart from the exit code 1 that is expected.
  const Result none = InChild([]() -> Result {
    if (unshare(CLONE_NEWNET) != 0) return {93, "", "unshare failed"};
    testkit::LoopFixture fx;
    platform::SetLocalIPv4Addresses({});
    return RunCli({"--no-serial", "--discovery-wait", "0", "discover"});
  });
  EXPECT_EQ(none.code, 1) << none.err;
  EXPECT_NE(none.err.find("cannot set up Ethernet communications: no usable local IPv4 address"),
            std::string::npos)
      << none.err;
}

// One controller sends control characters in two fields and the other sends harmless accented
// text, so the test shows both that the first is dropped and that the second is not.
TEST_F(CliDiscovery, ControllerTextCannotAddRowsOrReachTheTerminal) {
  sim::Simulator sim;
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  sim::ControllerConfig forged;
  forged.serialNumber = "100001";
  // Printed raw, the newline would start a row for a controller that does not exist, and the
  // escape sequence would clear the screen.
  forged.model = "M1\n999999  FORGED  ethernet  10.0.0.1\r\x1b[2J";
  // The literal is split because a hex escape takes every hex digit that follows: "\x9b31m" in one
  // piece would read 9b31 as one value.
  forged.detail =
      "FW\x7f\xc2\x9b"
      "31m\x9b"
      "1A\xc3\xa9";  // DEL, C1 as UTF-8 and raw, then é
  ASSERT_TRUE(sim.AddEthernet("127.0.0.11", forged, &error)) << error;
  sim::ControllerConfig accented;
  accented.serialNumber = "100002";
  // C3 A9 is a well-formed é, so the bytes must come out unchanged.
  accented.detail = "FW 1A\xc3\xa9";
  ASSERT_TRUE(sim.AddEthernet("127.0.0.12", accented, &error)) << error;
  Result r = RunCli(
      {"--no-serial", "--local-address", "127.0.0.1", "--discovery-wait", "500", "discover"});
  // Fields with controls are not listed at all, only counted.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), 2) << r.out;  // the header and one row
  EXPECT_EQ(r.out.find("FORGED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FW 1A\xc3\xa9"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("brixmond-cli: 1 malformed discovery reply was dropped"), std::string::npos)
      << r.err;
  for (char c : r.out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Line feed is the only control allowed through. The bytes of é, C3 and A9, pass; a raw 9B
    // does not.
    EXPECT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7F && u != 0x9B)) << static_cast<int>(u);
  }
}

// Replies come in any order; the list does not: serial numbers as numbers
// by default, or by address or model.
TEST_F(CliDiscovery, ListIsInTheOrderAskedForWhateverTheArrival) {
  nettest::UdpPeer controllers{"255.255.255.255", 30311};
  // Without the socket no reply would arrive, and the checks below would fail for the wrong
  // reason.
  ASSERT_TRUE(controllers.bound());
  controllers.replyFromClaimedAddress = true;
  // The replies arrive as 100010, 99, 100002, A7, which matches none of the expected orders, so a
  // list left unsorted fails every case. The last field is the address in hex: 7F00000B is
  // 127.0.0.11.
  controllers.onDatagram = [](const nettest::Datagram&) {
    return std::vector<std::string>{"X,VNT-C400,100010,V,7F00000B", "X,VNT-C200,99,V,7F00000D",
                                    "X,VNT-C400,100002,V,7F00000C", "X,VNT-C100,A7,V,7F00000E"};
  };
  // As text 100002 would come before 99; as numbers 99 is first, and A7, which is no number, goes
  // last. By model, the two VNT-C400 rows tie and fall back to their serial numbers.
  struct Case {
    std::vector<std::string> sort;
    std::vector<std::string> serials;
  } cases[] = {
      {{}, {"99", "100002", "100010", "A7"}},
      {{"--sort", "serial"}, {"99", "100002", "100010", "A7"}},
      {{"--sort", "address"}, {"100010", "100002", "99", "A7"}},
      {{"--sort=model"}, {"A7", "99", "100002", "100010"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {
        "--no-serial", "--local-address", "127.0.0.1", "--discovery-wait",
        "500",         "discover",        "--format",  "csv"};
    args.insert(args.end(), c.sort.begin(), c.sort.end());
    Result r = RunCli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> serials;
    std::string line;
    // Read and thrown away, so that the column title is not taken for a serial number.
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) serials.push_back(line.substr(0, line.find(',')));
    EXPECT_EQ(serials, c.serials) << (c.sort.empty() ? "default" : c.sort.back()) << "\n" << r.out;
  }
}

// Four replies cover the warnings: 400006 and 400007 claim one address, 400001 claims one outside
// the local subnet, and 400008 has nothing to warn about.
TEST_F(CliDiscovery, AddressWarningsInJsonAndMarkedInTheTable) {
  nettest::UdpPeer controllers{"255.255.255.255", 30311};
  ASSERT_TRUE(controllers.bound());
  controllers.replyFromClaimedAddress = true;
  controllers.onDatagram = [](const nettest::Datagram&) {
    return std::vector<std::string>{"X,M,400006,V,7F00000B", "X,M,400007,V,7F00000B",
                                    "X,M,400001,V,0A000005", "X,M,400008,V,7F00000C"};
  };
  const std::vector<std::string> base = {"--no-serial", "--local-address", "127.0.0.1",
                                         "--discovery-wait", "500"};
  std::vector<std::string> json = base;
  json.insert(json.begin(), "--json");
  json.push_back("discover");
  Result j = RunCli(json);
  EXPECT_EQ(j.code, 0);
  auto listed = BySerial(j.Json());
  // Compared as a whole object, so a key that is added, lost or renamed fails here. The other rows
  // are checked only for the fields that matter to them.
  EXPECT_EQ(listed["400006"], nlohmann::json({{"serial", "400006"},
                                              {"model", "M"},
                                              {"type", "ethernet"},
                                              {"address", "127.0.0.11"},
                                              {"protocol", "UDP"},
                                              {"port", ""},
                                              {"detail", "V"},
                                              {"device", ""},
                                              {"warnings", {"duplicate-ip"}}}));
  const nlohmann::json same = {{"protocol", "UDP"}, {"port", ""}, {"detail", "V"}, {"device", ""}};
  EXPECT_TRUE(Holds(listed["400001"], same));
  EXPECT_TRUE(Holds(listed["400001"], {{"address", "10.0.0.5"},
                                       {"warnings", {"outside-subnet", "source-mismatch"}}}));
  EXPECT_TRUE(Holds(listed["400008"], same));
  // An empty array and not a missing key: a script can read the field without testing for it.
  EXPECT_TRUE(
      Holds(listed["400008"], {{"address", "127.0.0.12"}, {"warnings", nlohmann::json::array()}}));

  std::vector<std::string> human = base;
  human.push_back("discover");
  Result h = RunCli(human);
  std::istringstream lines(h.out);
  int marked = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool mark = line.find("! ") != std::string::npos;
    // The flag counts as 0 or 1, so this adds up the lines that carry a mark.
    marked += mark;
    if (line.rfind("400008", 0) == 0) {
      EXPECT_FALSE(mark) << line;
    }
    if (line.rfind("400007", 0) == 0) {
      EXPECT_NE(line.find("! IP address 127.0.0.11 also used by 400006"), std::string::npos)
          << line;
    }
  }
  // Both sharers of the address and the one outside the subnet, but not 400008.
  EXPECT_EQ(marked, 3) << h.out;
}

// The port is given as a bare path, so the test also covers the COM number it is assigned.
TEST_F(CliDiscovery, SerialRowsNameTheirDevice) {
  sim::Simulator sim;
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  sim::ControllerConfig config;
  config.serialNumber = "200001";
  sim::EmulatedController* serial = sim.AddSerial(config, &error);
  // A failed start returns null, and slavePath is read from this pointer just below.
  ASSERT_NE(serial, nullptr) << error;
  // A bare path takes the first free number.
  const std::vector<std::string> base = {"--local-address",   "127.0.0.1",        "--serial-port",
                                         serial->slavePath(), "--discovery-wait", "1000"};
  std::vector<std::string> args = base;
  args.push_back("discover");
  Result h = RunCli(args);
  EXPECT_NE(h.out.find("BOOT_ZEL V003  serial"), std::string::npos) << h.out;
  // Cuts the output at the serial number, so COM1 and the path are looked for from this row on and
  // not in the header. Were the row missing, substr would throw and fail the test.
  const std::string row = h.out.substr(h.out.find("200001"));
  EXPECT_NE(row.find("COM1"), std::string::npos) << h.out;
  // The line break after the path shows that the device is the last thing on its row.
  EXPECT_NE(row.find(serial->slavePath() + "\n"), std::string::npos) << h.out;
  args.insert(args.begin(), "--json");
  Result j = RunCli(args);
  EXPECT_TRUE(Holds(BySerial(j.Json())["200001"], {{"port", "COM1"},
                                                   {"detail", ""},
                                                   {"device", serial->slavePath()},
                                                   {"warnings", nlohmann::json::array()},
                                                   {"model", "BOOT_ZEL V003"}}));
}

// Three ports stand for the three outcomes: one free, one held open by the test itself, and one
// whose device does not exist.
TEST_F(CliDiscovery, PortsListsEachPortAndWhetherItOpens) {
  platform::PtyPair free, held;
  ASSERT_TRUE(platform::OpenPty(free) && platform::OpenPty(held));
  // The map has to name COM2 before OpenComDevice can find the pseudo-terminal behind it.
  platform::SetComMap({{2, held.slavePath}});
  // Kept open through both runs and closed only at the end; closed sooner, the port would no
  // longer be reported as busy.
  const int handle = platform::OpenComDevice("COM2");
  ASSERT_NE(handle, platform::kInvalidHandle);
  const std::vector<std::string> ports = {"--serial-port", free.slavePath,
                                          "--serial-port", "COM2=" + held.slavePath,
                                          "--serial-port", "COM3=/nonexistent/ttyUSB9"};
  std::vector<std::string> args = ports;
  args.push_back("ports");
  Result h = RunCli(args);
  EXPECT_EQ(h.code, 0);
  // The header and one line for each of the three ports.
  EXPECT_EQ(Lines(h.out), 4) << h.out;
  EXPECT_NE(h.out.find("COM1  " + free.slavePath), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("can be opened"), std::string::npos);
  EXPECT_NE(h.out.find("busy"), std::string::npos);
  EXPECT_NE(h.out.find("no such device"), std::string::npos);
  args.insert(args.begin(), "--json");
  Result j = RunCli(args);
  std::map<std::string, nlohmann::json> byPort;
  // Keyed by port name, so the checks do not depend on the order of the array.
  for (const auto& port : j.Json()) byPort[testkit::StringOf(port, "port")] = port;
  EXPECT_EQ(byPort["COM2"], nlohmann::json({{"port", "COM2"},
                                            {"device", held.slavePath},
                                            {"by_id", ""},
                                            {"openable", false},
                                            {"error", "busy"},
                                            {"group", ""}}));
  EXPECT_TRUE(Holds(byPort["COM1"], {{"device", free.slavePath}, {"openable", true}}));
  platform::CloseComPort(handle);
  platform::ClosePty(free);
  platform::ClosePty(held);
}

// Run as an unprivileged user, for whom the kernel refuses the device.
TEST(CliPermission, PortRefusedForPermissionIsToldOnStderrWithItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  // A character device, as a port must be: /dev/null's numbers.
  char path[] = "/tmp/brixmond-ttyUSB-XXXXXX";
  // Used only to get a name that is free: the file is closed and removed again, because mknod
  // fails on a name that exists.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(path);
  if (mknod(path, S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "making a device node needs root outside a user namespace";
  const group* tty = getgrnam("tty");
  ASSERT_NE(tty, nullptr);
  // Root inside a user namespace cannot give files away nor change users.
  if (chown(path, 0, tty->gr_gid) != 0) {
    unlink(path);
    GTEST_SKIP() << "changing to another user needs root outside a user namespace";
  }
  // Read and write for root and the tty group, nothing for others, so the child's user is refused.
  ASSERT_EQ(chmod(path, 0660), 0);
  // The change of user cannot be taken back, so it is left to a child; the parent stays root and
  // can remove the node afterwards.
  const Result r = InChild([&]() -> Result {
    // The order matters: groups and group id go while the process is still root, since after
    // setuid it may no longer change them. Emptying the group list makes sure no membership in tty
    // is left to open the device.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
      return {90, "", "cannot drop privileges"};
    testkit::LoopFixture fx;
    const std::string device = path;
    // The lister offers this one device, which is why the message below can expect it as COM1.
    platform::SetSerialDeviceLister([device] {
      return std::vector<platform::SerialDevice>{{device, ""}};
    });
    platform::ResetComMap();
    return RunCli({"--local-address", "127.0.0.1", "--discovery-wait", "0", "discover"});
  });
  unlink(path);
  // A port that cannot be opened is told on stderr, but the search itself still succeeds.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(std::string("brixmond-cli: cannot open COM1 (") + path +
                       "): Permission denied; add your user to the tty group"),
            std::string::npos)
      << r.err;
}

// Anything but a character device named as a port is never opened: a
// regular file stays as it was, and the reason is told.
TEST_F(CliDiscovery, SerialPortThatIsNotACharacterDeviceIsNeverWritten) {
  testkit::TempDir dir{"brixmond-notaport"};
  const std::string contents = ":00000001FF\r\n";
  const std::string file = dir.Write("victim.hex", contents);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A regular file, a FIFO and a folder each go through both commands, and neither command may
  // open them.
  for (const std::string& path : {file, fifo, dir.path()}) {
    SCOPED_TRACE(path);
    Result d = RunCli({"--local-address", "127.0.0.1", "--serial-port", path, "--discovery-wait",
                       "200", "discover"});
    EXPECT_NE(d.err.find("cannot open " + path + ": not a character device"), std::string::npos)
        << d.err;
    Result p = RunCli({"--serial-port", path, "ports"});
    EXPECT_NE(p.out.find("not a character device"), std::string::npos) << p.out;
  }
  // Compared after every run, so a single byte written by either command would show.
  EXPECT_EQ(testkit::ReadFile(file), contents);
}

// Whatever bytes a controller sends, --json is valid UTF-8 that a strict
// decoder reads, and the table shows direction overrides as escapes.
TEST_F(CliDiscovery, JsonIsValidUtf8AndTheTableEscapesDirectionOverrides) {
  nettest::UdpPeer controllers{"255.255.255.255", 30311};
  ASSERT_TRUE(controllers.bound());
  // The first reply is malformed in four ways: E0 80 80 is overlong, ED A0 80 a surrogate, F4 90
  // 80 80 lies above U+10FFFF, and FF never occurs in UTF-8. The second is well formed but carries
  // E2 80 AE, the direction override U+202E.
  controllers.onDatagram = [](const nettest::Datagram&) {
    return std::vector<std::string>{
        "X,M\xE0\x80\x80\xED\xA0\x80,400002,\xF4\x90\x80\x80gnp.exe\xFF,7F000001",
        "X,M\xC3\xA9,400001,\xE2\x80\xAEgnp.exe,7F000001"};
  };
  const std::vector<std::string> args = {
      "--no-serial", "--local-address", "127.0.0.1", "--discovery-wait", "300", "discover"};
  std::vector<std::string> json = args;
  json.insert(json.begin(), "--json");
  Result j = RunCli(json);
  ASSERT_EQ(j.code, 0);
  testkit::TempDir dir{"brixmond-json"};
  const std::string name = dir.Write("list.json", j.out);
  // Python decodes strictly, so bad UTF-8 or bad JSON ends it with an error. Code 3 means that the
  // document was readable but its first entry was not 400001.
  const std::string check =
      std::string("python3 -c 'import json,sys; d=json.loads(open(sys.argv[1],") +
      "\"rb\").read().decode(\"utf-8\")); sys.exit(0 if d[0][\"serial\"]==" +
      "\"400001\" else 3)' " + name;
  EXPECT_EQ(std::system(check.c_str()), 0) << j.out;

  Result h = RunCli(args);
  // The doubled backslash looks for the escape as visible text; the last check makes sure the raw
  // bytes are not there as well.
  EXPECT_NE(h.out.find("\\u202Egnp.exe"), std::string::npos) << h.out;
  // Not UTF-8: dropped where it arrived.
  EXPECT_EQ(h.out.find("400002"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("\xE2\x80\xAE"), std::string::npos) << h.out;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The headless demo: the simulator in this process on loopback, and every
// command of the front end run against it, step by step.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cli/commands.h"
#include "cli/runner.h"
#include "platform/local_addresses.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"

namespace cli {

namespace {

// A small image: 16 program words at word address 0 and an end record.
std::string DemoImage() {
  // Each pass writes one Intel HEX record of 16 data bytes, so four passes fill byte addresses
  // 0x0000 to 0x003F. The sum starts with the record's length and the two address bytes; the
  // record type is 0 and adds nothing.
  std::string hex;
  char line[80];
  for (int block = 0; block < 4; ++block) {
    unsigned address = block * 16, sum = 16 + (address >> 8) + (address & 0xFF);
    std::snprintf(line, sizeof line, ":10%04X00", address);
    std::string text = line;
    for (int i = 0; i < 16; ++i) {
      unsigned byte = (i % 4 == 3) ? 0 : (block * 16 + i * 7) & 0xFF;
      sum += byte;
      std::snprintf(line, sizeof line, "%02X", byte);
      text += line;
    }
    // The checksum makes all bytes of the record add up to 0 modulo 256. Block 0 sums to 604
    // (0x25C), so its checksum is 0x100 - 0x5C = A4. The outer mask turns 0x100 into 00 when the
    // low byte of the sum is zero.
    std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    hex += text + line;
  }
  return hex + ":00000001FF\n";
}

// The image file in /tmp, removed however the demo ends: a signal that
// ends the process (Ctrl-C, kill, a closed pipe) removes it first. One at a
// time: the handlers read a single path.
constexpr char kImageTemplate[] = "/tmp/brixmond-demo-XXXXXX.hex";
char g_image_path[sizeof kImageTemplate];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP};

// Uses only calls allowed in a signal handler, and reads the path from a global because a handler
// is passed no context of ours. If the raised signal is still blocked here, it is delivered once
// the handler returns.
extern "C" void RemoveImageAndDie(int sig) {
  unlink(g_image_path);
  // SA_RESETHAND made the default action current: the signal ends us.
  raise(sig);
}

class DemoImageFile {
 public:
  DemoImageFile() {
    std::memcpy(g_image_path, kImageTemplate, sizeof kImageTemplate);
    // Fills in the X's in place; 4 is the length of the .hex suffix to keep. On failure path_
    // stays empty and installed_ false, so the destructor touches nothing.
    int fd = mkstemps(g_image_path, 4);
    if (fd < 0) return;
    struct sigaction action = {};
    action.sa_handler = RemoveImageAndDie;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      sigaction(kCleanupSignals[i], nullptr, &saved_[i]);
      // A signal ignored before (nohup) stays ignored.
      if (saved_[i].sa_handler != SIG_IGN) sigaction(kCleanupSignals[i], &action, nullptr);
    }
    // Set before the write, so that a file written only in part is still removed; path_ is set
    // only after a full write.
    installed_ = true;
    std::string image = DemoImage();
    bool ok = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    close(fd);
    if (ok) path_ = g_image_path;
  }
  ~DemoImageFile() {
    if (!installed_) return;
    // Removed while the cleanup handlers are still in place: with the old actions restored first,
    // a signal in between could end the process and leave the file.
    unlink(g_image_path);
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
      sigaction(kCleanupSignals[i], &saved_[i], nullptr);
  }
  DemoImageFile(const DemoImageFile&) = delete;
  DemoImageFile& operator=(const DemoImageFile&) = delete;

  // Empty when the file could not be written.
  const std::string& path() const { return path_; }

 private:
  bool installed_ = false;
  std::string path_;
  struct sigaction saved_[std::size(kCleanupSignals)];
};

// With --json, stdout holds only the commands' documents.
std::ostream& Narrative(const Output& io) { return io.json ? io.err : io.out; }

void Step(const Output& io, const std::string& title) { Narrative(io) << "\n== " << title << "\n"; }

}  // namespace

// Setup errors return at once. After that a failed send, upgrade or set-ip only adds to failures
// and the run goes on, ending in kExitFailed. Discover's own result is not counted.
int RunDemo(const Options& given, const Output& io) {
  sim::Simulator simulator;
  std::string error;
  if (!simulator.Start(&error)) return io.Fail(kExitFailed, "cannot start the simulator: " + error);
  const char* addresses[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  std::vector<sim::EmulatedController*> ethernet;
  for (const char* a : addresses) {
    sim::EmulatedController* c = simulator.AddEthernet(a, {}, &error);
    if (!c) return io.Fail(kExitFailed, std::string("cannot emulate ") + a + ": " + error);
    ethernet.push_back(c);
  }
  sim::EmulatedController* serial = simulator.AddSerial({}, &error);
  if (!serial) return io.Fail(kExitFailed, "cannot open a pseudo-terminal: " + error);

  // Loopback only, and only the simulator's port.
  platform::SetLocalIPv4Addresses({"127.0.0.1"});
  platform::SetComMap({{1, serial->slavePath()}});
  Narrative(io)
      << "Simulator: Ethernet controllers on 127.0.0.11 to 127.0.0.13, a serial controller on "
      << serial->slavePath() << " (COM1)\n";

  // Declared after the simulator, so it is destroyed first, while the controllers it talks to
  // still exist.
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>();
  } catch (const std::exception& e) {
    return io.Fail(kExitFailed, std::string("cannot start the network: ") + e.what());
  }
  Session& s = *session;
  int failures = 0;

  Step(io, "discover");
  Discover(s, io, given.discoveryWaitMs);

  Options send = given;
  send.command = Command::kSend;
  send.text = "VER";
  // An empty protocol marks the serial controller and becomes nullopt below.
  for (auto [controller, protocol] :
       {std::pair{ethernet[0], "UDP"}, std::pair{ethernet[1], "TCP"}, std::pair{serial, ""}}) {
    send.serial = controller->serialNumber();
    send.protocol = *protocol ? std::optional<std::string>(protocol) : std::nullopt;
    Step(io, "send " + send.serial + " VER" +
                 (*protocol ? std::string(" over ") + protocol : " over COM1"));
    int32_t index = s.IndexOf(send.serial);
    // A negative index counts as a failure and skips the call; the expression adds 0 or 1.
    failures += index < 0 || Send(s, send, io, index) != kExitOk;
  }

  {
    // The block bounds the image's life: the file is removed and the old signal actions are back
    // before the set-ip step.
    DemoImageFile image;
    Options upgrade = given;
    upgrade.command = Command::kUpgrade;
    upgrade.file = image.path();
    upgrade.serials = {ethernet[2]->serialNumber(), serial->serialNumber()};
    Step(io, "upgrade " + upgrade.file + " " + upgrade.serials[0] + " " + upgrade.serials[1]);
    std::vector<int32_t> indexes = {s.IndexOf(upgrade.serials[0]), s.IndexOf(upgrade.serials[1])};
    // The false keeps Upgrade from catching signals, so DemoImageFile's handlers stay in force.
    failures +=
        indexes[0] < 0 || indexes[1] < 0 || Upgrade(s, upgrade, io, indexes, false) != kExitOk;
    Narrative(io) << "simulator received checksum " << ethernet[2]->checksum() << " and "
                  << serial->checksum() << "\n";
  }

  Options ip = given;
  ip.command = Command::kSetIp;
  ip.serial = ethernet[1]->serialNumber();
  ip.ip = "127.0.0.22";
  ip.mask = "255.0.0.0";
  ip.gateway = "127.0.0.1";
  Step(io, "set-ip " + ip.serial + " --ip 127.0.0.22 --mask 255.0.0.0 --gateway 127.0.0.1");
  int32_t index = s.IndexOf(ip.serial);
  failures += index < 0 || SetIp(s, ip, io, index) != kExitOk;
  Narrative(io) << "simulator now answers on " << ethernet[1]->address() << "\n";

  Step(io, "discover");
  Discover(s, io, given.discoveryWaitMs);
  Narrative(io) << "\n"
                << (failures ? "demo finished with failures\n"
                             : "demo finished: all steps succeeded\n");
  return failures ? kExitFailed : kExitOk;
}

}  // namespace cli

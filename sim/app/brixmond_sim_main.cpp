// SPDX-License-Identifier: Apache-2.0
// brixmond-sim: emulated controllers on loopback addresses and
// pseudo-terminals, for running the application without hardware.
//
//   brixmond-sim --ethernet 127.0.0.11 --ethernet 127.0.0.12=412345 --serial 2
//   brixmond-sim --ethernet 127.0.0.11 --erase-error
//
// prints one "COMn=/dev/pts/X" line per serial controller (the mappings to
// pass to the application) and runs until SIGINT or SIGTERM; SIGUSR1 clears
// every fault.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brixmond_version.h"
#include "platform/event_loop.h"
#include "platform/ipv4_text.h"
#include "platform/poll_loop.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"

namespace {

// Runs a simulator from the command line. Define binds the options to a SimOptions; main then
// checks what single options cannot, expands address ranges into the plain list of Ethernet
// controllers and folds the fault switches into one sim::Faults. The controllers are added to the
// simulator, which is started before the event loop runs; SIGINT, SIGTERM and SIGUSR1 arrive
// through that same loop as reads from a descriptor. A bad command line exits with 2, a failure
// while setting up with 1, and a run ended by a signal with 0.
constexpr int kUsageExit = 2;

// Everything the command line sets.
struct SimOptions {
  // Entries are "ADDRESS" or "ADDRESS=SERIAL". main appends the addresses of the expanded ranges
  // in the same form, so the code that adds controllers knows only this list.
  std::vector<std::string> ethernet;
  std::vector<std::string> ethernetRanges;
  // 0 means not given, as the option accepts only 1 to 999999. main counts it up while it numbers
  // the addresses of the ranges, across several ranges if there are.
  int firstSerial = 0;
  std::vector<std::string> versionMap;
  std::vector<std::string> faulty;
  int serialCount = 0;
  int comBase = 1;
  bool verbose = false;
  bool bootLoader = false;
  // 0, the default, means no limit; the option itself takes nothing below 50.
  unsigned lineRate = 0;
  // The start configuration of every controller; main copies it and changes only the serial number
  // of an Ethernet controller that has one given.
  sim::ControllerConfig base;
  sim::Faults faults;
  // These two flags and dataAck are plain values for the parser; main turns them into the fields
  // of sim::Faults once parsing is done.
  bool tcpClose = false, tcpReset = false;
  bool lenient = false;
  std::string dataAck = "ok";
};

// One place for every option: a new one is one add_option or add_flag
// here, bound to a field of SimOptions or of the controllers' config.
void Define(CLI::App& app, SimOptions& o) {
  // For an option bound to a vector, allow_extra_args(false) makes each use take one value.
  // Without it the option would go on to take the plain words that follow.
  app.add_option("--ethernet", o.ethernet,
                 "emulate an Ethernet controller on a 127.0.0.0/8 address (repeatable)")
      ->type_name("ADDRESS[=SERIAL]")
      ->allow_extra_args(false);
  app.add_option("--ethernet-range", o.ethernetRanges,
                 "emulate a controller on every address from FIRST to LAST (hosts .0 and .255 "
                 "left out), numbered from --first-serial (repeatable)")
      ->type_name("FIRST-LAST")
      ->allow_extra_args(false);
  app.add_option("--first-serial", o.firstSerial,
                 "serial number of the first controller of the ranges, counted up from there "
                 "(default: the simulator's own numbering)")
      ->type_name("N")
      ->check(CLI::Range(1, 999999));
  app.add_option("--detail", o.base.detail,
                 "version (discovery detail) every controller reports before it loads an image")
      ->type_name("TEXT");
  app.add_option("--version-map", o.versionMap,
                 "version reported after loading the image with this checksum (repeatable); "
                 "any other image reports V- and its checksum in hex")
      ->type_name("CHECKSUM=VERSION")
      ->allow_extra_args(false);
  // 0 is accepted and the same as leaving the option out. The upper limit alone does not keep the
  // COM numbers in range; main checks it together with --com-base.
  app.add_option("--serial", o.serialCount, "emulate N serial controllers on pseudo-terminals")
      ->type_name("N")
      ->check(CLI::Range(0, platform::kMaxComNumber));
  app.add_option("--com-base", o.comBase, "COM number of the first serial controller (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1, platform::kMaxComNumber));
  app.add_option("--model", o.base.model, "application model text of every controller")
      ->type_name("TEXT");
  app.add_option("--boot-text", o.base.bootText, "boot-loader identification of every controller")
      ->type_name("TEXT");
  app.add_option("--range-high", o.base.rangeHigh,
                 "highest program-word address the boot loader takes, overriding the boot text "
                 "(0x1EFFFE: a full-size image)")
      ->type_name("WORD");
  app.add_flag("--boot-loader", o.bootLoader, "start the controllers in their boot loader");
  app.add_flag("--verbose", o.verbose, "trace every message on stderr");
  app.add_flag("--lenient", o.lenient,
               "take what a boot loader refuses (lines without CR LF, batches without ';' or "
               "over 221 characters, records over 32 bytes, not on whole words or of types "
               "other than 00, 01 and 04, data before the erase, dotted addresses in IP "
               "commands, a discovery request without its zero byte); by default each is "
               "answered ERR and counted");
  app.add_option("--line-rate", o.lineRate,
                 "carry serial bytes no faster than a line at BAUD (8N1); default: as fast as "
                 "the pseudo-terminal carries them")
      ->type_name("BAUD")
      ->check(CLI::Range(50u, 4000000u));

  // Faults apply to every emulated controller, or to the --faulty ones.
  const char* kFaults = "Faults";
  // A reference into o, which must outlive the parse: the options write through it when app.parse
  // runs, after Define has returned.
  sim::Faults& f = o.faults;
  app.add_option("--faulty", o.faulty, "the faults apply to this controller only (repeatable)")
      ->type_name("SERIAL")
      ->allow_extra_args(false)
      ->group(kFaults);
  app.add_flag("--silent", f.silent, "answer nothing, discovery included")->group(kFaults);
  app.add_option("--drop-first", f.dropFirst, "ignore the first N data-channel messages")
      ->check(CLI::NonNegativeNumber)
      ->group(kFaults);
  app.add_option("--reply-delay", f.replyDelayMs, "answer every message MS late")
      ->type_name("MS")
      ->group(kFaults);
  app.add_flag("--error-replies", f.errorReplies, "every answer is an \"ERR\" answer")
      ->group(kFaults);
  app.add_flag("--ignore-boot-request", f.ignoreBootRequest, "no answer to the boot request")
      ->group(kFaults);
  app.add_flag("--erase-error", f.eraseError, "the erase is answered with an error")
      ->group(kFaults);
  app.add_flag("--silent-data-phase", f.silentDataPhase, "no answer to data batches")
      ->group(kFaults);
  app.add_flag("--wrong-checksum", f.wrongChecksum, "report the image checksum plus one")
      ->group(kFaults);
  app.add_flag("--ignore-version-request", f.ignoreVersionRequest,
               "no answer to the boot loader's version request")
      ->group(kFaults);
  app.add_flag("--ignore-app-valid", f.ignoreAppValid, "no answer to the application-valid command")
      ->group(kFaults);
  app.add_flag("--run-error", f.runError,
               "the run command is answered with an error; the boot loader stays")
      ->group(kFaults);
  // Kept so that --tcp-reset can exclude it: a connection can be closed or reset, and giving both
  // flags is a usage error.
  auto* closeFlag =
      app.add_flag("--tcp-close", o.tcpClose, "close a TCP connection instead of answering on it")
          ->group(kFaults);
  app.add_flag("--tcp-reset", o.tcpReset, "reset a TCP connection instead of answering on it")
      ->group(kFaults)
      ->excludes(closeFlag);
  app.add_option("--data-ack", o.dataAck,
                 "acknowledge a data batch with \"\\r\\nOK\\r\\n>\" (ok, the default) or the "
                 "bare prompt \"\\r\\n>\" (empty)")
      ->type_name("ok|empty")
      ->check(CLI::IsMember({"ok", "empty"}))
      ->group(kFaults);
  app.add_flag("--trailing-bytes", f.trailingBytes, "send a byte after each prompt")
      ->group(kFaults);
  app.add_option("--split-replies", f.splitReplies,
                 "deliver each serial and TCP reply in pieces of N bytes, a millisecond apart")
      ->type_name("N")
      ->check(CLI::Range(1, 4096))
      ->group(kFaults);
}

// "127.0.1.1-127.0.2.44": every address in between, hosts .0 and .255 left
// out as the controllers' own addresses never are.
// More than a host's files and memory are meant for: a typo such as
// 127.0.0.1-127.255.255.255 would otherwise build 16 million controllers.
constexpr size_t kMaxEthernetControllers = 65536;

bool ExpandRange(const std::string& range, std::vector<std::string>& out, bool& tooMany) {
  tooMany = false;
  const size_t dash = range.find('-');
  if (dash == std::string::npos) return false;
  auto parse = [](const std::string& text, uint32_t& value) {
    in_addr addr{};
    if (!platform::IsDottedIPv4(text) || inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    // Host byte order, so that first and last compare and count as plain numbers; the loop below
    // turns each value back with htonl.
    value = ntohl(addr.s_addr);
    return value >> 24 == 127;
  };
  uint32_t first = 0, last = 0;
  if (!parse(range.substr(0, dash), first) || !parse(range.substr(dash + 1), last) || first > last)
    return false;
  // A coarse limit of 131072 addresses, checked before a single string is built. It is twice the
  // real limit because skipped hosts are still counted here; main compares the exact number. The
  // sum is done in 64 bits so that it cannot wrap.
  if (uint64_t{last} - first + 1 > kMaxEthernetControllers * 2) {
    tooMany = true;
    return false;
  }
  // v cannot wrap past last: parse accepts only 127.x.x.x, far below the top of 32 bits.
  for (uint32_t v = first; v <= last; ++v) {
    if ((v & 0xFF) == 0 || (v & 0xFF) == 0xFF) continue;
    out.push_back(platform::DottedAddress(htonl(v)));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions o;
  CLI::App app(
      "Emulated Vantorell controllers on loopback addresses and pseudo-terminals, for running "
      "brixmond\nwithout hardware. Prints one COMn=PATH line per serial controller and runs "
      "until SIGINT or SIGTERM; SIGUSR1 clears every fault.",
      "brixmond-sim");
  app.set_help_flag("-h,--help", "show this help and exit");
  app.set_version_flag("-V,--version", std::string("brixmond-sim ") + BRIXMOND_VERSION,
                       "show the version and exit");
  app.get_formatter()->column_width(34);
  app.footer(
      "Example: brixmond-sim --ethernet 127.0.0.11 --ethernet 127.0.0.12=412345 --serial 2\n"
      "Only 127.0.0.0/8 addresses are accepted; the sockets are tied to the loopback device.");
  Define(app, o);
  // The checks after the parse throw ValidationError, which is a ParseError too, so they end in
  // the same message and exit code as the parser's own errors.
  try {
    app.parse(argc, argv);
    if (o.ethernet.empty() && o.ethernetRanges.empty() && o.serialCount <= 0)
      throw CLI::ValidationError(
          "nothing to emulate: give --ethernet, --ethernet-range or --serial");
    for (const std::string& range : o.ethernetRanges) {
      std::vector<std::string> addresses;
      bool tooMany = false;
      const bool expanded = ExpandRange(range, addresses, tooMany);
      // tooMany is tested before expanded, since ExpandRange returns false for both and the user
      // should read the right reason. o.ethernet already holds the single addresses and the
      // earlier ranges, so the limit is on their sum.
      if (tooMany || o.ethernet.size() + addresses.size() > kMaxEthernetControllers)
        throw CLI::ValidationError("--ethernet-range " + range + ": more than " +
                                   std::to_string(kMaxEthernetControllers) +
                                   " Ethernet controllers in one simulator; run several");
      if (!expanded)
        throw CLI::ValidationError("--ethernet-range " + range +
                                   ": not FIRST-LAST with FIRST <= LAST in 127.0.0.0/8");
      for (const std::string& a : addresses) {
        if (o.firstSerial > 0) {
          // Tested before each use and not after the count, so 999999 itself can still be given;
          // only one more address after it is an error.
          if (o.firstSerial > 999999)
            throw CLI::ValidationError("--first-serial: the serial numbers run past 999999");
          o.ethernet.push_back(a + "=" + std::to_string(o.firstSerial++));
        } else {
          o.ethernet.push_back(a);
        }
      }
    }
    for (const std::string& entry : o.versionMap) {
      size_t eq = entry.find('=');
      char* end = nullptr;
      // Base 0 lets the checksum be written in decimal or, with 0x, in hex: "0x1F=V2" maps 31 to
      // "V2".
      unsigned long sum = eq == std::string::npos ? 0 : std::strtoul(entry.c_str(), &end, 0);
      // The number must end exactly at '=', and neither side may be empty: "12x=V2", "=V2" and
      // "12=" are all refused. end is compared only when there is a '=', as it is null otherwise.
      if (eq == std::string::npos || eq == 0 || end != entry.c_str() + eq || eq + 1 == entry.size())
        throw CLI::ValidationError("--version-map takes CHECKSUM=VERSION, not " + entry);
      o.base.versions[static_cast<uint32_t>(sum)] = entry.substr(eq + 1);
    }
    // The last number used is comBase + serialCount - 1: two controllers from COM3 take COM3 and
    // COM4.
    if (o.comBase + o.serialCount - 1 > platform::kMaxComNumber)
      throw CLI::ValidationError("--serial " + std::to_string(o.serialCount) + " from COM" +
                                 std::to_string(o.comBase) + " goes past COM" +
                                 std::to_string(platform::kMaxComNumber));
  } catch (const CLI::CallForHelp&) {
    // Help and version requests come as exceptions derived from ParseError, so their handlers must
    // stand before the general one; otherwise --help would end as a usage error.
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "brixmond-sim: %s\nTry 'brixmond-sim --help'.\n", e.what());
    return kUsageExit;
  }
  const std::vector<std::string>& ethernet = o.ethernet;
  const int serialCount = o.serialCount, comBase = o.comBase;
  const bool verbose = o.verbose, bootLoader = o.bootLoader;
  sim::ControllerConfig base = o.base;
  base.history = 0;  // nothing here reads what the controllers were sent
  // One flag sets two places: strict in each controller's configuration here, and lenient in the
  // simulator's options below.
  base.strict = !o.lenient;
  sim::Faults allFaults = o.faults;
  allFaults.emptyDataAck = o.dataAck == "empty";
  allFaults.tcp = o.tcpClose   ? sim::TcpFault::kClose
                  : o.tcpReset ? sim::TcpFault::kReset
                               : sim::TcpFault::kNone;

  // The faults for one controller: all of them when no --faulty was given or its serial number is
  // listed, else none. The numbers are compared as text, so "--faulty 0123" does not match "123".
  auto faultsOf = [&](const std::string& serial) {
    if (o.faulty.empty() || std::find(o.faulty.begin(), o.faulty.end(), serial) != o.faulty.end())
      return allFaults;
    return sim::Faults{};
  };

  platform::PollLoop loop;
  // Set before the simulator is created and taken back only after simulator.Stop(), so the loop is
  // there for the simulator's whole working life.
  platform::SetLoop(&loop);

  // Two descriptors per Ethernet controller.
  rlimit files{};
  // Raises the soft limit to the hard one, which needs no privilege. A failure is not reported
  // here; a shortage would show later, when descriptors are opened.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  sim::Simulator::Options options;
  options.serialBaud = o.lineRate;
  options.bindEachAddress = true;
  options.lenient = o.lenient;
  if (verbose)
    options.trace = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  sim::Simulator simulator(options);
  std::string error;
  for (const std::string& option : ethernet) {
    // A fresh copy for each controller, so that a serial number given for one does not carry over
    // to the next.
    sim::ControllerConfig config = base;
    std::string address = option;
    size_t eq = option.find('=');
    if (eq != std::string::npos) {
      address = option.substr(0, eq);
      config.serialNumber = option.substr(eq + 1);
    }
    sim::EmulatedController* c = simulator.AddEthernet(address, config, &error);
    if (!c) {
      std::fprintf(stderr, "brixmond-sim: %s\n", error.c_str());
      return 1;
    }
    if (bootLoader) c->EnterBootLoader();
    // Asks the controller for its number instead of using the option's text, so --faulty also
    // works for a controller whose number was not given on the command line.
    c->faults = faultsOf(c->serialNumber());
  }
  // Keeps the serial controllers in the order they were added: the index plus comBase is the COM
  // number printed below. The pointers are used only while simulator exists.
  std::vector<sim::EmulatedController*> serial;
  for (int i = 0; i < serialCount; ++i) {
    sim::EmulatedController* c = simulator.AddSerial(base, &error);
    if (!c) {
      std::fprintf(stderr, "brixmond-sim: %s\n", error.c_str());
      return 1;
    }
    if (bootLoader) c->EnterBootLoader();
    c->faults = faultsOf(c->serialNumber());
    serial.push_back(c);
  }
  if (!simulator.Start(&error)) {
    std::fprintf(stderr, "brixmond-sim: %s\n", error.c_str());
    return 1;
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGUSR1);
  // The signals must be blocked for signalfd to deliver them; unblocked, their default action
  // would end the process before the loop could read them.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd < 0) {
    std::perror("brixmond-sim: signalfd");
    return 1;
  }
  loop.Watch(sigfd, platform::kReadable, [&](int fd, unsigned) {
    signalfd_siginfo info{};
    // The descriptor does not block, so a wake-up without a waiting signal gives a short read or
    // an error and is ignored.
    if (read(fd, &info, sizeof info) != sizeof info) return;
    // The mask holds three signals, so one that is not SIGUSR1 is SIGINT or SIGTERM. Quit makes
    // loop.Run return, and the report and clean-up at the end of main follow.
    if (info.ssi_signo != SIGUSR1) {
      loop.Quit();
      return;
    }
    // The faults are repaired; the controllers stay as they are (a failed
    // upgrade leaves one in its boot loader).
    for (const auto& c : simulator.controllers()) c->faults = sim::Faults{};
    std::fprintf(stderr, "brixmond-sim: faults cleared\n");
  });

  for (size_t i = 0; i < serial.size(); ++i) {
    // The mappings alone go to stdout, so that a script can read them; everything meant for people
    // goes to stderr.
    std::printf("COM%d=%s\n", comBase + static_cast<int>(i), serial[i]->slavePath().c_str());
    std::fprintf(stderr, "brixmond-sim: controller %s on COM%d\n",
                 serial[i]->serialNumber().c_str(), comBase + static_cast<int>(i));
  }
  for (const auto& c : simulator.controllers())
    if (!c->isSerial())
      std::fprintf(stderr, "brixmond-sim: controller %s on %s\n", c->serialNumber().c_str(),
                   c->address().c_str());
  // stdout is fully buffered when it is a pipe or a file. Without this flush a program waiting for
  // the COM lines would see nothing until the simulator ended.
  std::fflush(stdout);

  loop.Run();
  // What a strict boot loader refused, for whoever reads the log.
  for (const auto& c : simulator.controllers())
    for (const auto& [rule, count] : c->refusals())
      std::fprintf(stderr, "brixmond-sim: controller %s refused %llu messages: %s\n",
                   c->serialNumber().c_str(), static_cast<unsigned long long>(count), rule.c_str());
  // Counted by the simulator and not by a controller, hence reported apart from the refusals
  // above.
  if (simulator.discoveryRefusals() > 0)
    std::fprintf(stderr, "brixmond-sim: %llu discovery requests refused: %s\n",
                 static_cast<unsigned long long>(simulator.discoveryRefusals()),
                 sim::kRuleDiscoveryZero);
  // The descriptor leaves the loop before it is closed, so the loop does not hold a number that
  // the system may hand out again.
  loop.Unwatch(sigfd);
  close(sigfd);
  simulator.Stop();
  platform::SetLoop(nullptr);
  return 0;
}

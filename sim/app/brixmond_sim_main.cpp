// brixmond-sim: emulated controllers on loopback addresses and
// pseudo-terminals, for running the application without hardware.
//
//   brixmond-sim --ethernet 127.0.0.11 --ethernet 127.0.0.12=412345 --serial 2
//   brixmond-sim --ethernet 127.0.0.11 --erase-error
//
// prints one "COMn=/dev/pts/X" line per serial controller (the mappings to
// pass to the application) and runs until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/poll_loop.h"
#include "sim/simulator.h"

int main(int argc, char** argv) {
  std::vector<std::string> ethernet;
  int serialCount = 0;
  int comBase = 1;
  bool verbose = false;
  bool bootLoader = false;
  sim::ControllerConfig base;
  sim::Faults faults;
  bool tcpClose = false, tcpReset = false;

  CLI::App app{
      "brixmond-sim: emulated controllers on loopback addresses and pseudo-terminals.\n"
      "Prints one COMn=/dev/pts/X line per serial controller and runs until SIGINT or SIGTERM.\n"
      "Fault options apply to every emulated controller.",
      "brixmond-sim"};
  app.add_option("--ethernet", ethernet,
                 "emulate an Ethernet controller on a 127.0.0.0/8 address (ADDRESS[=SERIAL])")
      ->type_name("ADDRESS[=SERIAL]");
  app.add_option("--serial", serialCount, "emulate N serial controllers on pseudo-terminals")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--com-base", comBase, "COM number of the first serial controller (default 1)")
      ->check(CLI::Range(1, 99));
  app.add_option("--model", base.model, "application model text of every controller");
  app.add_option("--boot-text", base.bootText,
                 "boot-loader identification of every controller (sets its address range)");
  app.add_option("--range-high", base.rangeHigh,
                 "highest program-word address the boot loader takes, overriding the boot text "
                 "(0x1EFFFE: a full-size image)")
      ->type_name("WORD");
  app.add_flag("--boot-loader", bootLoader, "start the controllers in their boot loader");
  app.add_flag("--verbose", verbose, "trace every message on stderr");

  const char* kFaults = "Faults";
  app.add_flag("--silent", faults.silent, "answer nothing, discovery included")->group(kFaults);
  app.add_option("--drop-first", faults.dropFirst, "ignore the first N data-channel messages")
      ->check(CLI::NonNegativeNumber)
      ->group(kFaults);
  app.add_option("--reply-delay", faults.replyDelayMs, "answer every message MS late")
      ->type_name("MS")
      ->group(kFaults);
  app.add_flag("--error-replies", faults.errorReplies, "every answer is an \"ERR\" answer")
      ->group(kFaults);
  app.add_flag("--ignore-boot-request", faults.ignoreBootRequest, "no answer to the boot request")
      ->group(kFaults);
  app.add_flag("--erase-error", faults.eraseError, "the erase is answered with an error")
      ->group(kFaults);
  app.add_flag("--silent-data-phase", faults.silentDataPhase, "no answer to data batches")
      ->group(kFaults);
  app.add_flag("--wrong-checksum", faults.wrongChecksum, "report the image checksum plus one")
      ->group(kFaults);
  auto* closeFlag =
      app.add_flag("--tcp-close", tcpClose, "close a TCP connection instead of answering on it")
          ->group(kFaults);
  app.add_flag("--tcp-reset", tcpReset, "reset a TCP connection instead of answering on it")
      ->group(kFaults)
      ->excludes(closeFlag);

  try {
    app.parse(argc, argv);
    if (ethernet.empty() && serialCount <= 0)
      throw CLI::ValidationError("give at least one --ethernet or --serial controller");
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "brixmond-sim: %s\nRun with --help for the options.\n", e.what());
    return 2;
  }
  faults.tcp = tcpClose   ? sim::TcpFault::kClose
               : tcpReset ? sim::TcpFault::kReset
                          : sim::TcpFault::kNone;

  platform::PollLoop loop;
  platform::SetLoop(&loop);

  sim::Simulator::Options options;
  if (verbose)
    options.trace = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  sim::Simulator simulator(options);
  std::string error;
  for (const std::string& option : ethernet) {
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
    c->faults = faults;
  }
  std::vector<sim::EmulatedController*> serial;
  for (int i = 0; i < serialCount; ++i) {
    sim::EmulatedController* c = simulator.AddSerial(base, &error);
    if (!c) {
      std::fprintf(stderr, "brixmond-sim: %s\n", error.c_str());
      return 1;
    }
    if (bootLoader) c->EnterBootLoader();
    c->faults = faults;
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
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd < 0) {
    std::perror("brixmond-sim: signalfd");
    return 1;
  }
  loop.Watch(sigfd, platform::kReadable, [&loop](int, unsigned) { loop.Quit(); });

  for (size_t i = 0; i < serial.size(); ++i) {
    std::printf("COM%d=%s\n", comBase + static_cast<int>(i), serial[i]->slavePath().c_str());
    std::fprintf(stderr, "brixmond-sim: controller %s on COM%d\n",
                 serial[i]->serialNumber().c_str(), comBase + static_cast<int>(i));
  }
  for (const auto& c : simulator.controllers())
    if (!c->isSerial())
      std::fprintf(stderr, "brixmond-sim: controller %s on %s\n", c->serialNumber().c_str(),
                   c->address().c_str());
  std::fflush(stdout);

  loop.Run();
  loop.Unwatch(sigfd);
  close(sigfd);
  simulator.Stop();
  platform::SetLoop(nullptr);
  return 0;
}

// brixmond-sim: emulated controllers on loopback addresses and
// pseudo-terminals, for running the application without hardware.
//
//   brixmond-sim --ethernet 127.0.0.11 --ethernet 127.0.0.12=412345 --serial 2
//
// prints one "COMn=/dev/pts/X" line per serial controller (the mappings to
// pass to the application) and runs until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/poll_loop.h"
#include "sim/simulator.h"

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: brixmond-sim [--ethernet ADDRESS[=SERIAL]]... [--serial N] [--com-base N]\n"
      "                    [--model TEXT] [--boot-text TEXT] [--boot-loader] [--verbose]\n"
      "                    [--line-rate BAUD]\n"
      "  --ethernet   emulate an Ethernet controller on a 127.0.0.0/8 address\n"
      "  --serial     emulate N serial controllers on pseudo-terminals\n"
      "  --com-base   COM number of the first serial controller (default 1)\n"
      "  --model      application model text of every controller\n"
      "  --boot-text  boot-loader identification of every controller\n"
      "  --boot-loader  start the controllers in their boot loader\n"
      "  --verbose    trace every message on stderr\n"
      "  --line-rate  carry serial bytes no faster than a line at BAUD (8N1)\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ethernet;
  int serialCount = 0;
  int comBase = 1;
  bool verbose = false;
  bool bootLoader = false;
  unsigned lineRate = 0;
  sim::ControllerConfig base;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "brixmond-sim: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--ethernet") {
      ethernet.push_back(value());
    } else if (arg == "--serial") {
      serialCount = std::atoi(value().c_str());
    } else if (arg == "--com-base") {
      comBase = std::atoi(value().c_str());
    } else if (arg == "--model") {
      base.model = value();
    } else if (arg == "--boot-text") {
      base.bootText = value();
    } else if (arg == "--boot-loader") {
      bootLoader = true;
    } else if (arg == "--line-rate") {
      const std::string text = value();
      char* end = nullptr;
      const unsigned long baud = std::strtoul(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || baud < 50 || baud > 4000000) {
        std::fprintf(stderr, "brixmond-sim: --line-rate wants a baud rate, not %s\n", text.c_str());
        return 2;
      }
      lineRate = static_cast<unsigned>(baud);
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "brixmond-sim: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (ethernet.empty() && serialCount <= 0) {
    Usage(stderr);
    return 2;
  }

  platform::PollLoop loop;
  platform::SetLoop(&loop);

  sim::Simulator::Options options;
  options.serialBaud = lineRate;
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
  }
  std::vector<sim::EmulatedController*> serial;
  for (int i = 0; i < serialCount; ++i) {
    sim::EmulatedController* c = simulator.AddSerial(base, &error);
    if (!c) {
      std::fprintf(stderr, "brixmond-sim: %s\n", error.c_str());
      return 1;
    }
    if (bootLoader) c->EnterBootLoader();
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

// SPDX-License-Identifier: Apache-2.0
// brixmond-bench-flood: a host on 127.0.0.1 searches while a forger on
// 127.0.0.66 sends it a flood of discovery replies (a million by default,
// each with a serial number of its own, all claiming one address). Prints,
// per cap on the list: controllers listed, replies left out and dropped by
// the system, how far the discovery wait overran, the peak memory the
// flood added, and how long the address warnings of the full list took.
// Each case runs in a process of its own, so that the peaks do not mix.
// Loopback only: it refuses to run where another interface is up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "network/controller_nw.h"
#include "platform/event_loop.h"
#include "platform/local_addresses.h"
#include "platform/poll_loop.h"
#include "platform/serial_port.h"
#include "support/app.h"
#include "support/format.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLogLines = 10000;
constexpr const char* kForger = "127.0.0.66";

// Kilobytes of a /proc/self/status field ("VmHWM", "VmRSS").
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// Sends n replies to the host's control socket, as fast as the socket
// takes them, once told to start.
void Forge(int startFd, long n) {
  char go = 0;
  if (read(startFd, &go, 1) != 1) _exit(2);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, kForger, &me.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) _exit(3);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(CControllerNW::kControlPort);
  inet_pton(AF_INET, "127.0.0.1", &host.sin_addr);
  // In batches: the forger must outpace the host, as a flood would.
  constexpr int kBatch = 256;
  static char replies[kBatch][32];
  iovec iov[kBatch];
  mmsghdr messages[kBatch];
  for (long i = 0; i < n;) {
    int k = 0;
    for (; k < kBatch && i < n; ++k, ++i) {
      const int len = std::snprintf(replies[k], sizeof replies[k], "X,FORGED,F%07ld,V,7F000042", i);
      iov[k] = {replies[k], static_cast<size_t>(len)};
      messages[k] = {};
      messages[k].msg_hdr.msg_name = &host;
      messages[k].msg_hdr.msg_namelen = sizeof host;
      messages[k].msg_hdr.msg_iov = &iov[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    for (int done = 0; done < k;) {
      const int m = sendmmsg(fd, messages + done, static_cast<unsigned>(k - done), 0);
      if (m <= 0) break;
      done += m;
    }
  }
  close(fd);
  _exit(0);
}

struct Outcome {
  long listed = 0, leftOut = 0, dropped = 0;
  long overrunMs = 0, growthKb = 0, warningsMs = 0;
};

// One search under the flood; the figures go back through the pipe.
Outcome Search(size_t cap, long replies, uint32_t waitMs) {
  int start[2];
  if (pipe(start) != 0) return {};
  const pid_t forger = fork();
  if (forger == 0) {
    close(start[1]);
    Forge(start[0], replies);
  }
  close(start[0]);
  Outcome out;
  {
    platform::PollLoop loop(platform::PollLoop::Clock::kReal);
    platform::SetLoop(&loop);
    CBrixmondApp::SetLogger(std::make_unique<CLogger>(kLogLines));
    platform::SetLocalIPv4Addresses({"127.0.0.1"});
    platform::DisableSerialPorts();
    CControllerNW::SetListCap(cap);
    auto nw = std::make_unique<CControllerNW>();
    const long before = StatusKb("VmHWM");
    nw->RefreshControllerList();
    if (write(start[1], "g", 1) != 1) std::perror("start the forger");
    const auto t0 = Clock::now();
    loop.RunUntil([] { return false; }, waitMs);
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    out.overrunMs = static_cast<long>(spent) - static_cast<long>(waitMs);
    out.listed = nw->getControllerCount();
    out.leftOut = static_cast<long>(nw->getRepliesLeftOut());
    out.dropped = static_cast<long>(nw->getRepliesDropped());
    const auto w0 = Clock::now();
    nw->getAddressWarnings(0);  // every record shares the forged address
    out.warningsMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w0).count());
    out.growthKb = StatusKb("VmHWM") - before;
    nw.reset();
    CBrixmondApp::SetLogger(nullptr);
    platform::SetLoop(nullptr);
  }
  close(start[1]);
  int status = 0;
  waitpid(forger, &status, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long replies = 1000000;
  uint32_t waitMs = 3000;
  std::vector<size_t> caps = {16384, 65536};
  CLI::App app(
      "Floods a host searching on 127.0.0.1 with forged discovery replies, once per\n"
      "list cap. Only inside a network namespace with loopback alone.",
      "brixmond-bench-flood");
  app.add_option("--replies", replies,
                 "forged replies, each with a serial number of its own "
                 "(default 1000000)")
      ->check(CLI::Range(1L, 10000000L));
  app.add_option("--wait", waitMs, "discovery wait in ms (default 3000)")
      ->check(CLI::Range(0u, 60000u));
  app.add_option("--caps", caps, "list caps, one run each (default 16384,65536)")
      ->delimiter(',')
      ->check(CLI::Range(size_t{1}, size_t{4000000}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // a usage error is 2, as everywhere here
  }
  if (!platform::OnlyLoopbackUp()) {
    std::fprintf(stderr,
                 "brixmond-bench-flood: another interface is up; run it in a namespace with "
                 "loopback only (see README)\n");
    return 2;
  }
  std::printf("flood of %ld forged replies from %s, discovery wait %u ms\n", replies, kForger,
              waitMs);
  for (size_t cap : caps) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      const Outcome o = Search(cap, replies, waitMs);
      if (write(pipeFds[1], &o, sizeof o) != sizeof o) _exit(1);
      _exit(0);
    }
    close(pipeFds[1]);
    Outcome o;
    const bool got = read(pipeFds[0], &o, sizeof o) == sizeof o;
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    if (!got) {
      std::printf("cap %zu: the case failed\n", cap);
      continue;
    }
    std::printf(
        "cap %6zu: listed %ld, left out %ld, dropped by the system %ld; wait overran by %ld ms; "
        "peak memory +%ld KiB (%.2f KiB per listed controller); address warnings %ld ms\n",
        cap, o.listed, o.leftOut, o.dropped, o.overrunMs, o.growthKb,
        o.listed ? static_cast<double>(o.growthKb) / static_cast<double>(o.listed) : 0.0,
        o.warningsMs);
  }
  return 0;
}

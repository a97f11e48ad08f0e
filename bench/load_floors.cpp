// SPDX-License-Identifier: Apache-2.0
#include "bench/load_floors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/hex_writer.h"
#include "bench/processes.h"
#include "bench/ring_client.h"
#include "controller/controller.h"
#include "platform/poll_loop.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "support/format.h"

namespace bench::load {

int OpenBlockingUdp(const char* address, unsigned port, std::string& error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = StrPrintf("socket: %s", std::strerror(errno));
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = StrPrintf("bind %s:%u: %s", address, port, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Closes a measured window that began at wall0 and cpu0.
void EndWindow(Result& r, double wall0, const Cpu& cpu0, uint64_t batches) {
  const Cpu cpu1 = CpuSeconds();
  r.wallSeconds = Now() - wall0;
  r.cpuSeconds = cpu1.total - cpu0.total;
  r.userSeconds = cpu1.user - cpu0.user;
  r.batches = batches;
  r.ok = true;
}

// The bare echo server, in a process of its own: every datagram is
// answered with replyBytes bytes until an empty one comes; with inEpoll it
// waits in epoll_wait before each recvfrom.
pid_t StartEcho(size_t replyBytes, Placement placement, bool inEpoll, std::string& error) {
  int ready[2];
  if (pipe(ready) != 0) {
    error = StrPrintf("pipe: %s", std::strerror(errno));
    return -1;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    error = StrPrintf("fork: %s", std::strerror(errno));
    return -1;
  }
  if (pid == 0) {
    close(ready[0]);
    bench::PinTo(PeerCpus(placement));
    std::string ignored;
    const int fd = OpenBlockingUdp(kEchoAddress, kEchoPort, ignored);
    int epoll = -1;
    if (fd >= 0 && inEpoll) {
      epoll = epoll_create1(EPOLL_CLOEXEC);
      epoll_event watch{};
      watch.events = EPOLLIN;
      watch.data.fd = fd;
      if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch) != 0) epoll = -2;
    }
    const bool started = fd >= 0 && epoll != -2;
    const char word = started ? 'R' : 'F';
    WriteAll(ready[1], &word, 1);
    if (!started) _exit(1);
    const std::string reply = std::string("\r\nOK\r\n>").substr(0, replyBytes) +
                              std::string(replyBytes > 7 ? replyBytes - 7 : 0, ' ');
    char buffer[2048];
    for (;;) {
      if (epoll >= 0) {
        epoll_event event{};
        if (epoll_wait(epoll, &event, 1, -1) < 0) continue;
      }
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n =
          recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n == 0) _exit(0);
      if (n < 0) continue;
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
  close(ready[1]);
  char word = 0;
  const bool ok = ReadAll(ready[0], &word, 1) && word == 'R';
  close(ready[0]);
  if (!ok) {
    error = "the echo process did not start";
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// A client of the echo server in a process of its own: body gets its socket
// (bound, blocking) and the server's address, and measures what it does
// with them. The empty datagram sent afterwards ends the server.
Result AgainstEcho(size_t replyBytes, Placement placement,
                   const std::function<Result(int client, const sockaddr_in& to)>& body,
                   bool peerInEpoll = false) {
  Result result;
  std::string error;
  const pid_t echo = StartEcho(replyBytes, placement, peerInEpoll, error);
  if (echo < 0) {
    SetError(result, error);
    return result;
  }
  result = InChild([&] {
    bench::PinTo(MeasuredCpus(placement));
    Result r;
    std::string failure;
    const int client = OpenBlockingUdp(kHostAddress, 0, failure);
    if (client < 0) {
      SetError(r, failure);
      return r;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, kEchoAddress, &to.sin_addr);
    r = body(client, to);
    sendto(client, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(client);
    return r;
  });
  int status = 0;
  if (!result.ok) kill(echo, SIGTERM);
  waitpid(echo, &status, 0);
  return result;
}

// The floor: a bare blocking client, one request in flight, against the
// echo server; each in a process of its own.
Result MeasureFloor(uint64_t requests, size_t requestBytes, size_t replyBytes,
                    Placement placement) {
  return AgainstEcho(replyBytes, placement, [&](int client, const sockaddr_in& to) {
    Result r;
    // A lost datagram must not hang the run.
    timeval patience{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string request(requestBytes, 'A');
    char buffer[2048];
    const double wall0 = Now();
    const Cpu cpu0 = CpuSeconds();
    for (uint64_t i = 0; i < requests; ++i) {
      sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      if (recvfrom(client, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                   &fromLength) < 0) {
        SetError(r, StrPrintf("no echo: %s", std::strerror(errno)));
        return r;
      }
    }
    EndWindow(r, wall0, cpu0, requests);
    return r;
  });
}

// What any client built on the project's event loop pays, with nothing of
// a controller: the same requests against the same echo server, each reply
// read when the loop reports its socket ready, and a time-out armed and
// stopped per request as a message timer is. Shown beside the floor, not
// judged: it tells the loop's own share from the front end's.
Result MeasureLoopFloor(uint64_t requests, size_t requestBytes, size_t replyBytes,
                        Placement placement, bool peerInEpoll) {
  return AgainstEcho(
      replyBytes, placement,
      [&](int client, const sockaddr_in& to) {
        Result r;
        fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
        platform::PollLoop loop(platform::PollLoop::Clock::kReal);
        platform::SetLoop(&loop);
        const std::string request(requestBytes, 'A');
        uint64_t answered = 0;
        uint32_t timer = 0;
        bool lost = false;
        auto send = [&] {
          sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
          timer = loop.StartTimer(5000, [&](uint32_t, uint32_t) {
            lost = true;
            loop.Quit();
          });
        };
        loop.Watch(client, platform::kReadable, [&](int fd, unsigned) {
          char buffer[2048];
          if (recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr) < 0) return;
          loop.StopTimer(timer);
          if (++answered == requests) {
            loop.Quit();
            return;
          }
          send();
        });
        const double wall0 = Now();
        const Cpu cpu0 = CpuSeconds();
        CALLGRIND_START_INSTRUMENTATION;
        send();
        loop.Run();
        CALLGRIND_STOP_INSTRUMENTATION;
        if (lost)
          SetError(r, "no echo within 5 s");
        else
          EndWindow(r, wall0, cpu0, requests);
        loop.Unwatch(client);
        platform::SetLoop(nullptr);
        return r;
      },
      peerInEpoll);
}

// A client that queues each request's send and its reply's receive on an
// io_uring and makes one call for both: what a completion-based transport
// could save over the loop's three calls. Shown, not judged.
Result MeasureRingFloor(uint64_t requests, size_t requestBytes, size_t replyBytes,
                        Placement placement) {
  return AgainstEcho(replyBytes, placement, [&](int client, const sockaddr_in& to) {
    Result r;
    const std::string request(requestBytes, 'A');
    std::string failure;
    const double wall0 = Now();
    const Cpu cpu0 = CpuSeconds();
    if (bench::RingRoundTrips(client, to, request, requests, failure))
      EndWindow(r, wall0, cpu0, requests);
    else
      SetError(r, failure);
    return r;
  });
}

}  // namespace bench::load

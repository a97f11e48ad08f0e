// SPDX-License-Identifier: Apache-2.0
// Test peers for the network suites: a UDP peer on a loopback address and a
// scripted controller on the master side of a pseudo-terminal.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "network/fully_functional_nw.h"
#include "platform/event_loop.h"
#include "platform/local_addresses.h"
#include "platform/pty.h"
#include "platform/serial_port.h"
#include "tests/testkit/testkit.h"

namespace nettest {

struct Datagram {
  std::string data;
  std::string from;
  unsigned port = 0;
};

// A UDP socket bound to an explicit address, served by the current loop.
// Replies produced by onDatagram are sent back to the sender.
class UdpPeer {
 public:
  UdpPeer(const std::string& address, unsigned port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in sa = Address(address, port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    platform::Loop().Watch(fd_, platform::kReadable, [this](int, unsigned) { Drain(); });
  }
  ~UdpPeer() {
    platform::Loop().Unwatch(fd_);
    close(fd_);
  }
  bool bound() const { return bound_; }

  bool Send(const std::string& data, const std::string& address, unsigned port) {
    sockaddr_in sa = Address(address, port);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) ==
           static_cast<ssize_t>(data.size());
  }

  // Sends from the given local address (any port), as a device there would.
  static bool SendFrom(const std::string& from, const std::string& data, const std::string& address,
                       unsigned port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = Address(from, 0);
    sockaddr_in sa = Address(address, port);
    const bool sent = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) == 0 &&
                      sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                             sizeof(sa)) == static_cast<ssize_t>(data.size());
    if (fd >= 0) close(fd);
    return sent;
  }
  // A discovery reply's claimed address (its fifth field) as dotted text
  // when it is on loopback, else "".
  static std::string ClaimedLoopback(const std::string& reply) {
    const size_t comma = reply.rfind(',');
    if (comma == std::string::npos) return "";
    const unsigned long value = std::strtoul(reply.c_str() + comma + 1, nullptr, 16);
    if ((value >> 24) != 127) return "";
    in_addr a{};
    a.s_addr = htonl(static_cast<uint32_t>(value));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
  }

  std::vector<Datagram> received;
  std::function<std::vector<std::string>(const Datagram&)> onDatagram;
  // Replies leave from the loopback address each claims, as the
  // controller's own would; others from this socket.
  bool replyFromClaimedAddress = false;

 private:
  static sockaddr_in Address(const std::string& address, unsigned port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
  }
  void Drain() {
    for (;;) {
      char buf[8192];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      Datagram d{std::string(buf, static_cast<size_t>(n)), text, ntohs(from.sin_port)};
      received.push_back(d);
      if (onDatagram)
        for (const auto& reply : onDatagram(d)) {
          const std::string claimed = replyFromClaimedAddress ? ClaimedLoopback(reply) : "";
          if (claimed.empty() || !SendFrom(claimed, reply, d.from, d.port))
            Send(reply, d.from, d.port);
        }
    }
  }
  int fd_ = -1;
  bool bound_ = false;
};

// A controller on a pseudo-terminal: answers each complete request line
// with the text its script gives (nothing for an unknown or empty answer).
class PtyController {
 public:
  PtyController() {
    ok_ = platform::OpenPty(pty_);
    // Keeps the slave side open, so the master never sees a hang-up while
    // the host has the port closed.
    if (ok_) holder_ = open(pty_.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ok_)
      platform::Loop().Watch(pty_.master, platform::kReadable, [this](int, unsigned) { Drain(); });
  }
  ~PtyController() {
    if (ok_) platform::Loop().Unwatch(pty_.master);
    if (holder_ >= 0) close(holder_);
    platform::ClosePty(pty_);
  }
  bool ok() const { return ok_ && holder_ >= 0; }
  const std::string& path() const { return pty_.slavePath; }
  int Count(const std::string& request) const {
    int n = 0;
    for (const auto& r : requests) n += r == request;
    return n;
  }
  void Write(const std::string& text) {
    if (write(pty_.master, text.data(), text.size()) < 0) ADD_FAILURE() << "pty write failed";
  }

  std::map<std::string, std::string> script;  // request line -> answer
  std::vector<std::string> requests;          // request lines, in order

 private:
  void Drain() {
    char buf[512];
    for (;;) {
      const ssize_t n = read(pty_.master, buf, sizeof(buf));
      if (n <= 0) return;
      pending_.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = pending_.find("\r\n")) != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        requests.push_back(line);
        auto it = script.find(line);
        if (it != script.end() && !it->second.empty()) Write(it->second);
      }
    }
  }
  platform::PtyPair pty_;
  bool ok_ = false;
  int holder_ = -1;
  std::string pending_;
};

// The network with its insides open to the tests.
class TestNW : public CFullyFunctionalNW {
 public:
  using CControllerNW::controllerList;
  using CControllerNW::controlSockets;
  using CControllerNW::DestroyAllSockets;
  using CControllerNW::ethernetRefreshesLeft;
  using CControllerNW::serialProbeList;
  CController& record(int i) { return *controllerList.at(static_cast<size_t>(i)); }
  // Makes every later send from control socket i fail.
  void BreakSocket(int i) { controlSockets[i]->Close(); }
};

// Loop, log and message boxes from the testkit; no COM port and only the
// addresses a test names.
class NetworkFixture : public ::testing::Test {
 protected:
  NetworkFixture() {
    platform::SetComMap({});
    platform::SetLocalIPv4Addresses({"127.0.0.1"});
  }
  ~NetworkFixture() override {
    platform::SetComMap({});
    platform::SetLocalIPv4Addresses({"127.0.0.1"});
  }
  platform::PollLoop& loop() { return kit.loop(); }
  bool LogHas(const std::string& text) const { return kit.LogHas(text); }
  int LogCount(const std::string& text) const { return kit.LogCount(text); }
  bool LogHasPrefix(const std::string& prefix) const {
    for (const auto& t : kit.LogTexts())
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }

  testkit::LoopFixture kit;
};

inline std::string Request() { return std::string("Vantorell Search", 17); }

}  // namespace nettest

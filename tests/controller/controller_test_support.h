// SPDX-License-Identifier: Apache-2.0
// Small peers and a test view of the controller record for the controller
// tests: a UDP and a TCP "controller" on 127.0.0.x driven by the test's own
// event loop, and a pty standing in for a COM port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "platform/event_loop.h"
#include "platform/pty.h"
#include "platform/serial_port.h"

namespace ctltest {

inline uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

// Exposes the record's state to the tests and records every reply that
// reaches the state machine.
class TestController : public CController {
 public:
  using CController::bytesTransferred;
  using CController::chainIndex;
  using CController::chainLink;
  using CController::cmdMsgState;
  using CController::dataSocket;
  using CController::firmwareFileLength;
  using CController::ipChangeInProgress;
  using CController::lastCommand;
  using CController::lastReply;
  using CController::mainState;
  using CController::protocol;
  using CController::replyInError;
  using CController::socketClosureTimerId;
  using CController::subState;
  using CController::upgradeInProgress;
  using CController::userCmdMsgState;

  void ProcessMessageIn(std::string& message, std::string& senderAddress,
                        uint32_t& senderPort) override {
    replies.push_back(message);
    CController::ProcessMessageIn(message, senderAddress, senderPort);
  }
  std::vector<std::string> replies;
};

using Answer = std::function<std::string(const std::string& received)>;

// A controller's data port over UDP: records what it receives (and when)
// and answers each datagram with answer(received) unless that is empty.
class UdpPeer {
 public:
  explicit UdpPeer(const char* address, uint16_t port = kControllerDataPort) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    platform::Loop().Watch(fd, platform::kReadable, [this](int, unsigned) { Drain(); });
  }
  ~UdpPeer() {
    platform::Loop().Unwatch(fd);
    close(fd);
  }
  void Drain() {
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    while ((n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) >= 0) {
      std::string text(buf, static_cast<size_t>(n));
      received.push_back(text);
      times.push_back(platform::Loop().TickMs());
      senders.push_back(inet_ntoa(from.sin_addr));
      if (answer) {
        std::string reply = answer(text);
        if (!reply.empty())
          sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      len = sizeof from;
    }
  }
  // Sends from this peer's socket to a dotted address and port.
  void SendTo(const std::string& data, const std::string& address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address.c_str());
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  int fd = -1;
  bool ok = false;
  Answer answer;
  std::vector<std::string> received;
  std::vector<uint32_t> times;
  std::vector<std::string> senders;
};

// A controller's data port over TCP: accepts, records each read and
// answers it; closes its end when the host closes.
class TcpPeer {
 public:
  explicit TcpPeer(const char* address, uint16_t port = kControllerDataPort) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address);
    ok = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 8) == 0;
    platform::Loop().Watch(listener, platform::kReadable, [this](int, unsigned) { Accept(); });
  }
  ~TcpPeer() {
    CloseAll();
    platform::Loop().Unwatch(listener);
    close(listener);
  }
  void Accept() {
    int c;
    while ((c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
      ++accepted;
      conns.push_back(c);
      platform::Loop().Watch(c, platform::kReadable, [this](int fd, unsigned) { Read(fd); });
    }
  }
  void Read(int c) {
    char buf[8192];
    ssize_t n = read(c, buf, sizeof buf);
    if (n > 0) {
      std::string text(buf, static_cast<size_t>(n));
      received.push_back(text);
      if (answer) {
        std::string reply = answer(text);
        if (!reply.empty()) (void)!write(c, reply.data(), reply.size());
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    ++closedByHost;
    Drop(c, false);
  }
  // Closes every connection, with a reset when reset is true.
  void CloseAll(bool reset = false) {
    while (!conns.empty()) Drop(conns.back(), reset);
  }
  void Drop(int c, bool reset) {
    if (reset) {
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    platform::Loop().Unwatch(c);
    close(c);
    std::erase(conns, c);
  }

  int listener = -1;
  bool ok = false;
  Answer answer;
  int accepted = 0;
  int closedByHost = 0;
  std::vector<int> conns;
  std::vector<std::string> received;
};

// A pty mapped to COM3; the test holds the master side.
class PtyPort {
 public:
  PtyPort() {
    ok = platform::OpenPty(pair);
    platform::SetComMap({{3, pair.slavePath}});
  }
  ~PtyPort() {
    platform::ClosePty(pair);
    platform::ResetComMap();
  }
  void Write(const std::string& bytes) { (void)!write(pair.master, bytes.data(), bytes.size()); }
  std::string Read() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pair.master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  platform::PtyPair pair;
  bool ok = false;
};

}  // namespace ctltest

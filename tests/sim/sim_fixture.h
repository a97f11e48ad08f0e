// SPDX-License-Identifier: Apache-2.0
// Plain POSIX clients for the simulator tests: a UDP socket on 127.0.0.x,
// a TCP connection and the slave side of a controller's pty, each able to
// wait for an answer on the virtual clock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "tests/testkit/testkit.h"

namespace simtest {

// Lets tests talk to emulated controllers over real sockets and ptys while time is counted on the
// loop's virtual clock. Send hands the bytes to the kernel at once; the answer comes when Await
// runs the PollLoop, which tests the descriptor without blocking until something is there or the
// time is up. MakeLink picks the client for a channel, and SimTest joins a loop, a started
// simulator and Exchange, a one-shot round trip. Add the controller before making its link,
// because TcpLink connects in its constructor.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

inline sockaddr_in Addr(const std::string& dotted, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
  return a;
}

struct Datagram {
  std::string text;
  std::string from;
  unsigned port = 0;
};

class UdpClient {
 public:
  explicit UdpClient(const std::string& local = "127.0.0.1", unsigned port = 0) {
    // Non-blocking, so a read that finds nothing returns an error instead of stalling the thread
    // that also runs the loop.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without SO_BROADCAST the kernel refuses a send to 255.255.255.255.
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3);  // best effort
    sockaddr_in a = Addr(local, port);
    // A failed bind is only recorded here; a test that needs a certain local port checks bound().
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpClient() { close(fd_); }
  bool bound() const { return bound_; }
  int fd() const { return fd_; }

  bool Send(const std::string& to, unsigned port, const std::string& text) {
    sockaddr_in a = Addr(to, port);
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(text.size());
  }
  std::optional<Datagram> Await(platform::PollLoop& loop, uint32_t ms) {
    // Running the loop here is what gives the simulator its turn, as both ends share one thread.
    if (!loop.RunUntil([this] { return Readable(fd_); }, ms)) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Takes one datagram per call, so further answers stay queued in the socket for the next
    // Await.
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return Datagram{std::string(buf, static_cast<size_t>(n)), text, ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// One way to reach an emulated controller's command channel.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool Send(const std::string& text) = 0;
  // The next answer (one datagram, one read, or a pty reply up to its
  // prompt), or nothing within ms of the loop's clock.
  virtual std::optional<std::string> Await(platform::PollLoop& loop, uint32_t ms) = 0;
};

class UdpLink : public Link {
 public:
  explicit UdpLink(std::string address) : address_(std::move(address)) {}
  bool Send(const std::string& text) override {
    return client_.Send(address_, sim::kDataPort, text);
  }
  std::optional<std::string> Await(platform::PollLoop& loop, uint32_t ms) override {
    auto d = client_.Await(loop, ms);
    if (!d) return std::nullopt;
    EXPECT_EQ(d->from, address_) << "answer not from the controller's own address";
    EXPECT_EQ(d->port, sim::kDataPort);
    return d->text;
  }

 private:
  std::string address_;
  UdpClient client_;
};

class TcpLink : public Link {
 public:
  explicit TcpLink(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(address, sim::kDataPort);
    // Connects while the socket still blocks: the kernel completes the handshake with a listening
    // socket by itself, before the loop has run. Only then is the socket made non-blocking for
    // Await.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~TcpLink() override { close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& text) override {
    // MSG_NOSIGNAL turns a write to a closed connection into a false result; otherwise SIGPIPE
    // would end the test program.
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  std::optional<std::string> Await(platform::PollLoop& loop, uint32_t ms) override {
    // poll also reports a hang-up or error as an event, so a closed or reset connection ends the
    // wait early.
    if (!loop.RunUntil([this] { return Readable(fd_); }, ms)) return std::nullopt;
    char buf[2048];
    ssize_t n = read(fd_, buf, sizeof buf);
    // Kept so a test can tell how a connection ended when Await returns nothing: 0 is an orderly
    // close, -1 an error with its errno. A timeout leaves both values as they were.
    lastRead_ = n;
    lastErrno_ = n < 0 ? errno : 0;
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  ssize_t lastRead() const { return lastRead_; }
  int lastErrno() const { return lastErrno_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  ssize_t lastRead_ = 0;
  int lastErrno_ = 0;
};

class SerialLink : public Link {
 public:
  explicit SerialLink(const std::string& path) {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~SerialLink() override { close(fd_); }
  bool Send(const std::string& text) override {
    return write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  std::optional<std::string> Await(platform::PollLoop& loop, uint32_t ms) override {
    // The condition does the reading itself. Bytes of an unfinished reply stay in pending_ even
    // when the wait times out, and the next call goes on from there.
    auto complete = [this] {
      char buf[512];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
      return pending_.find('>') != std::string::npos;
    };
    if (!loop.RunUntil(complete, ms)) return std::nullopt;
    // Cuts after the first prompt. With "A>B>" pending, this call returns "A>" and the next one
    // "B>".
    size_t end = pending_.find('>') + 1;
    std::string reply = pending_.substr(0, end);
    pending_.erase(0, end);
    return reply;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

inline std::unique_ptr<Link> MakeLink(sim::Channel channel, const sim::EmulatedController& c) {
  switch (channel) {
    case sim::Channel::kUdp:
      // The link copies the address now; after a controller moves, a new link is needed to reach
      // it.
      return std::make_unique<UdpLink>(c.address());
    case sim::Channel::kTcp:
      return std::make_unique<TcpLink>(c.address());
    case sim::Channel::kSerial:
      return std::make_unique<SerialLink>(c.slavePath());
  }
  return nullptr;
}

// A started simulator on a virtual-clock loop.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(simulator_.Start(&error)) << error;
  }
  platform::PollLoop& loop() { return fixture_.loop(); }
  sim::EmulatedController& Ethernet(const std::string& address, sim::ControllerConfig config = {}) {
    std::string error;
    sim::EmulatedController* c = simulator_.AddEthernet(address, config, &error);
    // A fatal ASSERT needs a function returning void, so the failure is reported with EXPECT.
    EXPECT_NE(c, nullptr) << error;
    return *c;
  }
  sim::EmulatedController& Serial(sim::ControllerConfig config = {}) {
    std::string error;
    sim::EmulatedController* c = simulator_.AddSerial(config, &error);
    EXPECT_NE(c, nullptr) << error;
    return *c;
  }
  // Round trip on a fresh link: the answer or "" when none came.
  std::string Exchange(sim::Channel channel, const sim::EmulatedController& c,
                       const std::string& text, uint32_t ms = 1000) {
    // A new UDP client gets its own port, so a late answer to an earlier exchange can't be taken
    // for this one.
    auto link = MakeLink(channel, c);
    EXPECT_TRUE(link->Send(text));
    return link->Await(loop(), ms).value_or("");
  }

  // Declared before simulator_, so the loop is built first and outlives the simulator.
  testkit::LoopFixture fixture_;
  sim::Simulator simulator_;
};

}  // namespace simtest

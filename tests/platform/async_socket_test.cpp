// SPDX-License-Identifier: Apache-2.0
#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/poll_loop.h"

namespace platform {
namespace {

// Exercises CAsyncSocket on real loopback sockets driven by a PollLoop. Probe turns notifications
// into strings in events and received data into messages, so a test can act, run the loop and
// compare the lists. SocketTest installs the loop before a socket is opened and offers two setups:
// a bound UDP Probe, or a connected TCP Probe whose peer is a plain descriptor that the test
// writes to and closes itself. Sockets bind to port 0, which leaves the choice to the kernel, and
// getsockname then tells which port it was.
unsigned LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return ntohs(sa.sin_port);
}

// Records its notifications; reads on each read notification unless told not to.
class Probe : public CAsyncSocket {
 public:
  bool read_on_receive = true;
  std::function<void()> on_receive;  // replaces the read; may destroy this
  std::vector<std::string> events;
  std::vector<std::string> messages;
  std::string from;
  unsigned from_port = 0;

  // Only a positive count is stored, so a failed read leaves messages as it was. A size below what
  // is waiting gives a partial read on TCP, which the re-arming test relies on.
  int Read(int size = 4096) {
    std::vector<char> buf(size);
    int n = ReceiveFrom(buf.data(), size, from, from_port);
    if (n > 0) messages.emplace_back(buf.data(), n);
    return n;
  }
  void OnReceive(int error) override {
    events.push_back("receive " + std::to_string(error));
    // The handler may have destroyed this Probe, so no member may be touched after it returns;
    // that is also why the event is recorded first.
    if (on_receive) return on_receive();
    if (read_on_receive) Read();
  }
  void OnConnect(int error) override { events.push_back("connect " + std::to_string(error)); }
  void OnClose(int error) override { events.push_back("close " + std::to_string(error)); }
};

class SocketTest : public ::testing::Test {
 protected:
  // The loop member is already constructed when this body runs, and the destructor body detaches
  // it before the member goes away, so SetLoop's pointer does not dangle.
  SocketTest() { SetLoop(&loop); }
  ~SocketTest() override { SetLoop(nullptr); }

  // A failed ASSERT here leaves only this helper, not the calling test, which then runs on with an
  // unbound socket.
  void Udp(Probe& s, const std::string& address) {
    ASSERT_TRUE(s.Socket(SOCK_DGRAM, kSocketRead | kSocketClose)) << CAsyncSocket::GetLastError();
    ASSERT_TRUE(s.Bind(0, address)) << CAsyncSocket::GetLastError();
  }
  // A plain listening socket on 127.0.0.1; returns its port.
  unsigned Listen() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(listener, 4), 0);
    return LocalPort(listener);
  }
  // A connected pair: client is a Probe, server the accepted plain fd.
  void Connected(Probe& client) {
    unsigned port = Listen();
    ASSERT_TRUE(client.Socket(SOCK_STREAM));
    // The connect cannot finish at once: it returns false with EINPROGRESS, and the outcome
    // arrives later as an OnConnect event.
    EXPECT_FALSE(client.Connect("127.0.0.1", port));
    EXPECT_EQ(CAsyncSocket::GetLastError(), EINPROGRESS);
    ASSERT_TRUE(loop.RunUntil([&] { return !client.events.empty(); }, 5000));
    ASSERT_EQ(client.events, std::vector<std::string>{"connect 0"});
    // Dropped so that a test's expected list starts with what happens after the connect.
    client.events.clear();
    // The kernel completes the handshake through the listen backlog, so the connection is already
    // waiting and this blocking accept returns.
    server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
  }
  void TearDown() override {
    if (server >= 0) close(server);
    if (listener >= 0) close(listener);
  }

  // On the virtual clock, waits such as RunFor(60000) pass without a real minute going by.
  PollLoop loop{PollLoop::Clock::kVirtual};
  int listener = -1;
  // Here and in listener, -1 means nothing to close; a test that closes either one early must set
  // it back, or TearDown closes a number that may since belong to another descriptor.
  int server = -1;
};

TEST_F(SocketTest, UdpDatagramCarriesSenderAddressAndPort) {
  // The second address differs from the receiver's own, so reporting the receiver's address
  // instead of the sender's would fail.
  for (const char* sender_address : {"127.0.0.1", "127.0.0.2"}) {
    Probe receiver, sender;
    Udp(receiver, "127.0.0.1");
    Udp(sender, sender_address);
    ASSERT_EQ(sender.SendTo("abc", 3, LocalPort(receiver.Handle()), "127.0.0.1"), 3);
    ASSERT_TRUE(loop.RunUntil([&] { return !receiver.messages.empty(); }, 1000));
    EXPECT_EQ(receiver.events, std::vector<std::string>{"receive 0"});
    EXPECT_EQ(receiver.messages, std::vector<std::string>{"abc"});
    EXPECT_EQ(receiver.from, sender_address);
    EXPECT_EQ(receiver.from_port, LocalPort(sender.Handle()));
  }
}

// With SO_REUSEADDR on, the kernel may hand one port to several sockets
// bound to any port; a controller's replies then reach another record. With
// hundreds of sockets a shared port is all but certain unless Bind prevents it.
TEST_F(SocketTest, AnyPortIsNeverSharedAndReuseStaysOn) {
  constexpr int kSockets = 800;
  std::vector<std::unique_ptr<CAsyncSocket>> sockets;
  std::vector<unsigned> ports;
  for (int i = 0; i < kSockets; ++i) {
    auto s = std::make_unique<CAsyncSocket>();
    ASSERT_TRUE(s->Socket(SOCK_DGRAM, kSocketRead | kSocketClose));
    const int on = 1;
    // Set before Bind, since the option matters when the port is assigned; the check after Bind
    // makes sure it is still on.
    ASSERT_EQ(s->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_TRUE(s->Bind(0, "127.0.0.1")) << CAsyncSocket::GetLastError();
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(getsockopt(s->Handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);
    ports.push_back(LocalPort(s->Handle()));
    // Kept open until the end: a closed socket would free its port, and a later one could then get
    // the same number rightfully.
    sockets.push_back(std::move(s));
  }
  // std::unique only drops neighbouring duplicates, hence the sort. It does not shrink the vector,
  // so ports.size() is still the full count: ports 5, 5, 7 would give 2 distinct against 3.
  std::sort(ports.begin(), ports.end());
  const size_t distinct = std::unique(ports.begin(), ports.end()) - ports.begin();
  EXPECT_EQ(distinct, ports.size()) << "ports handed to more than one socket";
}

TEST_F(SocketTest, OversizedDatagramIsCutAndReadOnce) {
  Probe receiver, sender;
  Udp(receiver, "127.0.0.1");
  Udp(sender, "127.0.0.1");
  receiver.read_on_receive = false;
  const unsigned port = LocalPort(receiver.Handle());
  // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
  std::string big(65507, 'x');
  ASSERT_EQ(sender.SendTo(big.data(), static_cast<int>(big.size()), port, "127.0.0.1"),
            static_cast<int>(big.size()));
  ASSERT_EQ(sender.SendTo("next", 4, port, "127.0.0.1"), 4);
  ASSERT_TRUE(loop.RunUntil([&] { return !receiver.events.empty(); }, 1000));

  // The 16 extra bytes are a guard: they must still be 'G' after a read limited to 4096, or the
  // read ran past its size.
  std::vector<char> buf(4096 + 16, 'G');
  std::string from;
  unsigned from_port = 0;
  EXPECT_EQ(receiver.ReceiveFrom(buf.data(), 4096, from, from_port), 4096);
  EXPECT_EQ(std::string(buf.begin() + 4096, buf.end()), std::string(16, 'G'));
  // The rest of the big datagram is gone; the next read is the next datagram.
  EXPECT_EQ(receiver.ReceiveFrom(buf.data(), 4096, from, from_port), 4);
  EXPECT_EQ(std::string(buf.data(), 4), "next");
}

TEST_F(SocketTest, UnreadDataIsNotNotifiedAgainUntilRead) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "udp" : "tcp");
    Probe receiver;
    receiver.read_on_receive = false;
    Probe sender;
    if (type == SOCK_DGRAM) {
      Udp(receiver, "127.0.0.1");
      Udp(sender, "127.0.0.1");
      const unsigned port = LocalPort(receiver.Handle());
      ASSERT_EQ(sender.SendTo("one", 3, port, "127.0.0.1"), 3);
      ASSERT_EQ(sender.SendTo("two", 3, port, "127.0.0.1"), 3);
    } else {
      Connected(receiver);
      ASSERT_EQ(write(server, "one", 3), 3);
    }
    loop.RunFor(60000);
    EXPECT_EQ(receiver.events, std::vector<std::string>{"receive 0"});

    // Reading re-arms: what is still waiting is announced once more.
    if (type == SOCK_DGRAM) {
      // Takes all of "one" and leaves "two" queued; the TCP branch takes "on" of "one" and leaves
      // "e". Those remainders are what the final read must return.
      EXPECT_EQ(receiver.Read(), 3);
    } else {
      EXPECT_EQ(receiver.Read(2), 2);
    }
    loop.RunFor(60000);
    EXPECT_EQ(receiver.events, (std::vector<std::string>{"receive 0", "receive 0"}));

    // So does asking, without a read; asking twice is one notification.
    receiver.RequestReceive();
    receiver.RequestReceive();
    loop.RunFor(60000);
    EXPECT_EQ(receiver.events, (std::vector<std::string>{"receive 0", "receive 0", "receive 0"}));
    // From here OnReceive reads by itself, so the next notification consumes the remainder.
    receiver.read_on_receive = true;
    receiver.RequestReceive();
    loop.RunFor(60000);
    EXPECT_EQ(receiver.messages.back(), type == SOCK_DGRAM ? "two" : "e");
    receiver.Close();
    // The TCP pass calls Connected, which overwrites both members, and TearDown closes whatever is
    // not -1.
    if (server >= 0) close(server), server = -1;
    if (listener >= 0) close(listener), listener = -1;
  }
}

TEST_F(SocketTest, TcpConnectOutcome) {
  // A port that nobody listens on: bound once, then released.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The port has to be asked for while the descriptor is still open.
  const unsigned closed_port = LocalPort(probe);
  close(probe);
  const unsigned open_port = Listen();

  struct Case {
    unsigned port;
    std::string expected;
  };
  for (const Case& c : {Case{open_port, "connect 0"},
                        Case{closed_port, "connect " + std::to_string(ECONNREFUSED)}}) {
    Probe client;
    ASSERT_TRUE(client.Socket(SOCK_STREAM));
    EXPECT_FALSE(client.Connect("127.0.0.1", c.port));
    EXPECT_TRUE(IsWouldBlock(CAsyncSocket::GetLastError()));
    ASSERT_TRUE(loop.RunUntil([&] { return !client.events.empty(); }, 5000));
    loop.RunFor(1000);  // and nothing more after it
    EXPECT_EQ(client.events, std::vector<std::string>{c.expected});
  }
}

TEST_F(SocketTest, TcpCloseNotifications) {
  struct Case {
    const char* name;
    // The fixture's server is passed by reference, so the -1 an action stores there also reaches
    // the clean-up after the case.
    std::function<void(int& server, Probe&)> act;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"peer closes", [](int& server, Probe&) { close(server), server = -1; }, {"close 0"}},
      {"peer resets",
       [](int& server, Probe&) {
         // Lingering on with a time of zero makes close drop the connection with a reset instead
         // of an orderly end, which the client sees as ECONNRESET.
         linger l{1, 0};
         setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         close(server), server = -1;
       },
       {"close " + std::to_string(ECONNRESET)}},
      {"data then close",
       [](int& server, Probe&) {
         EXPECT_EQ(write(server, "bye", 3), 3);
         close(server), server = -1;
       },
       {"receive 0", "close 0"}},
      // Our own shutdown is no close; the peer's answer to it is.
      {"own shutdown", [](int&, Probe& c) { EXPECT_EQ(c.ShutdownBoth(), 0); }, {}},
      {"own shutdown, peer closes",
       [](int& server, Probe& c) {
         EXPECT_EQ(c.ShutdownBoth(), 0);
         close(server), server = -1;
       },
       {"close 0"}},
      {"own shutdown, peer sends and closes",
       [](int& server, Probe& c) {
         EXPECT_EQ(c.ShutdownBoth(), 0);
         // After the client's own shutdown, late data gives no receive event; only the close is
         // announced.
         EXPECT_EQ(write(server, "late", 4), 4);
         close(server), server = -1;
       },
       {"close 0"}},
      // Data left unread must not hide the close behind it.
      {"data left unread, then close",
       [](int& server, Probe& c) {
         c.read_on_receive = false;
         EXPECT_EQ(write(server, "bye", 3), 3);
         close(server), server = -1;
       },
       {"receive 0", "close 0"}},
      {"peer half-closes", [](int& server, Probe&) { shutdown(server, SHUT_WR); }, {"close 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe client;
    Connected(client);
    c.act(server, client);
    loop.RunFor(10000);
    EXPECT_EQ(client.events, c.expected);
    // Some actions leave the server end open, such as the half-close, so it is closed here before
    // the next case connects afresh.
    if (server >= 0) close(server), server = -1;
    close(listener), listener = -1;
  }
}

TEST_F(SocketTest, TcpSendIgnoresAddressAndReportsPeer) {
  Probe client;
  Connected(client);
  ASSERT_EQ(client.SendTo("ping", 4, 9, "127.0.0.9"), 4);
  char buf[8] = {};
  ASSERT_EQ(read(server, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(write(server, "pong", 4), 4);
  ASSERT_TRUE(loop.RunUntil([&] { return !client.messages.empty(); }, 1000));
  EXPECT_EQ(client.messages, std::vector<std::string>{"pong"});
  EXPECT_EQ(client.from, "127.0.0.1");
  // An accepted socket keeps the listener's local port, so that is the peer port the client sees.
  EXPECT_EQ(client.from_port, LocalPort(listener));
}

TEST_F(SocketTest, FailuresSetLastError) {
  Probe udp, other, unused;
  Udp(udp, "127.0.0.1");
  // Opened but not bound, so both Bind cases can use it: each fails and leaves it unbound. The
  // Probe named unused never gets a handle, hence EBADF.
  ASSERT_TRUE(other.Socket(SOCK_DGRAM));
  std::string from;
  unsigned port = 0;
  char buf[4];
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call reports failure
    int error;
  };
  const Case cases[] = {
      {"bad address", [&] { return udp.SendTo("x", 1, 9, "not.an.address") == kSocketError; },
       EINVAL},
      {"no address", [&] { return udp.SendTo("x", 1, 9, "") == kSocketError; }, EDESTADDRREQ},
      {"port in use", [&] { return !other.Bind(LocalPort(udp.Handle()), "127.0.0.1"); },
       EADDRINUSE},
      {"bad bind address", [&] { return !other.Bind(0, "127.0.0"); }, EINVAL},
      {"nothing to read", [&] { return udp.ReceiveFrom(buf, 4, from, port) == kSocketError; },
       EAGAIN},
      {"no handle", [&] { return unused.ReceiveFrom(buf, 4, from, port) == kSocketError; }, EBADF},
      {"no handle shutdown", [&] { return unused.ShutdownBoth() == kSocketError; }, EBADF},
      {"bad option",
       [&] { return udp.SetSockOpt(SOL_SOCKET, -1, &port, sizeof port) == kSocketError; },
       ENOPROTOOPT},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call()) << c.name;
    // Read straight after the call, before another socket operation can replace the error.
    EXPECT_EQ(CAsyncSocket::GetLastError(), c.error) << c.name;
  }
  udp.Close();
  // A second Close must be harmless and leave the handle invalid.
  udp.Close();
  EXPECT_EQ(udp.Handle(), kInvalidSocket);
}

TEST_F(SocketTest, SocketsDestroyedFromOtherHandlers) {
  auto first = std::make_unique<Probe>();
  auto second = std::make_unique<Probe>();
  auto third = std::make_unique<Probe>();
  Probe sender;
  Udp(*first, "127.0.0.1");
  Udp(*second, "127.0.0.1");
  Udp(*third, "127.0.0.1");
  Udp(sender, "127.0.0.1");
  // The loop serves ready descriptors by number, so first must have the lower one for its handler
  // to run before second's event.
  ASSERT_LT(first->Handle(), second->Handle());
  // Both announced in one round: the first handler destroys the second and
  // itself. The third is left with unread data and destroyed by a timer.
  int first_calls = 0;
  first->on_receive = [&] {
    ++first_calls;
    second.reset();
    first.reset();
  };
  third->read_on_receive = false;
  for (Probe* p : {first.get(), second.get(), third.get()})
    ASSERT_EQ(sender.SendTo("x", 1, LocalPort(p->Handle()), "127.0.0.1"), 1);
  // Falls due within the 1000 ms run, after third was announced but with its datagram still
  // unread.
  loop.StartTimer(500, [&](uint32_t, uint32_t) { third.reset(); });
  loop.RunFor(1000);
  EXPECT_EQ(first_calls, 1);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(third);
  // The loop goes on serving what is left.
  Probe last;
  Udp(last, "127.0.0.1");
  ASSERT_EQ(sender.SendTo("y", 1, LocalPort(last.Handle()), "127.0.0.1"), 1);
  EXPECT_TRUE(loop.RunUntil([&] { return !last.messages.empty(); }, 1000));
}

}  // namespace
}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
#include "transport/async_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/testkit/testkit.h"

namespace {

// Exercises CAAsyncSocket over real loopback sockets, with plain descriptors playing the other
// end. Notifications arrive while the fixture's loop runs, so a test sends or connects, runs the
// loop until a condition holds or for a fixed time, and then compares what the Recorders were
// handed, the socket's state and the exact log lines. SocketTest covers datagrams, the setters and
// direct notifications; TcpTest adds a listener for connecting, replies and closing.
constexpr const char* kLocal = "127.0.0.1";

// One delivery as a receiver saw it. The defaulted comparison takes in all four fields, so a wrong
// sender or port fails a test just as a wrong message does.
struct Call {
  std::string message, sender;
  uint32_t port;
  std::string socketAddress;
  bool operator==(const Call&) const = default;
};

// Copies the arguments of each call, as they are references into the caller's data. The call is
// recorded before a throw, so a failing delivery still counts in calls.
class Recorder : public ISocketEvents {
 public:
  // Recorders given the same order vector append their names to it, which shows who was called
  // first. The vector has to outlive them.
  explicit Recorder(std::vector<std::string>* order = nullptr, std::string name = "")
      : order_(order), name_(std::move(name)) {}
  void OnSocketReceive(std::string& message, std::string& sender, uint32_t& port,
                       std::string& socketAddress) override {
    calls.push_back({message, sender, port, socketAddress});
    if (order_) order_->push_back(name_);
    if (throwWhat) {
      auto what = throwWhat;
      // Disarmed before throwing, so one message fails and the next goes through.
      throwWhat = nullptr;
      throw std::runtime_error(what);
    }
    if (throwBare) {
      throwBare = false;
      // An int is no std::exception, so it reaches handlers that have no text to log.
      throw 7;
    }
  }
  std::vector<Call> calls;
  const char* throwWhat = nullptr;
  bool throwBare = false;

 private:
  std::vector<std::string>* order_;
  std::string name_;
};

// Finds the port the kernel picked after a bind to port 0. The address starts zeroed, so a failed
// getsockname gives 0.
uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Port 0 asks bind for any free port, which keeps tests that run side by side from colliding.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kLocal, &a.sin_addr);
  return a;
}

// A plain descriptor closed with the test.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    // A test that closes the descriptor early sets fd to -1, or this would close the number a
    // second time, when it may already belong to something else.
    if (fd >= 0) close(fd);
  }
  int fd;
};

class SocketTest : public ::testing::Test {
 protected:
  // An active UDP socket bound to the loopback address, as owners set it up.
  std::unique_ptr<CAAsyncSocket> UdpSocket() {
    auto s = std::make_unique<CAAsyncSocket>();
    EXPECT_TRUE(s->Socket(SOCK_DGRAM));
    EXPECT_TRUE(s->Bind(0, kLocal));
    // Set by hand, since no connect notification will do it for a datagram socket. Without both
    // the protocol and the active state, arriving data is refused. Each of the two setters also
    // writes a log line.
    s->setProtocol(AAS_PROTOCOL_UDP);
    s->setAddress(kLocal);
    s->setState(AAS_STATE_ACTIVE);
    return s;
  }

  void SendFromPeer(const CAAsyncSocket& to, const std::string& data) {
    // The socket was bound to port 0, so its real port has to be asked for.
    const sockaddr_in dst = Loopback(LocalPort(to.Handle()));
    ASSERT_EQ(sendto(peer.fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
                     sizeof dst),
              static_cast<ssize_t>(data.size()));
  }

  void SetUp() override {
    const sockaddr_in self = Loopback(0);
    // Bound before anything is sent, so the sender port that receivers report can be compared with
    // peerPort.
    ASSERT_EQ(bind(peer.fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    peerPort = LocalPort(peer.fd);
  }

  bool RunUntil(const std::function<bool()>& pred) { return fx.loop().RunUntil(pred, 2000); }

  // Declared first and so destroyed last of the members. A socket local to a test body goes even
  // earlier, while the loop and the logger are still installed.
  testkit::LoopFixture fx;
  Fd peer{socket(AF_INET, SOCK_DGRAM, 0)};
  uint16_t peerPort = 0;
};

TEST_F(SocketTest, DatagramReachesEveryReceiverInOrderCutAtZeroAndBuffer) {
  struct Case {
    std::string sent, delivered;
  };
  // The second case needs its explicit length of 5, as the literal would otherwise stop at the
  // zero; all five bytes are sent and "ab" is delivered. The last is longer than the buffer and
  // arrives as kBufferSize - 1 characters.
  const Case cases[] = {
      {"abc", "abc"},
      {std::string("ab\0cd", 5), "ab"},
      {"line\r\n ", "line\r\n "},
      {std::string(65000, 'x'), std::string(CAAsyncSocket::kBufferSize - 1, 'x')},
  };
  auto s = UdpSocket();
  std::vector<std::string> order;
  Recorder first(&order, "first"), second(&order, "second");
  s->registerReceiver(&first);
  s->registerReceiver(&second);

  for (const auto& c : cases) {
    first.calls.clear();
    second.calls.clear();
    order.clear();
    SendFromPeer(*s, c.sent);
    // Waiting for the second receiver is enough, because the first is called before it.
    ASSERT_TRUE(RunUntil([&] { return second.calls.size() == 1; })) << c.delivered.size();
    const Call want{c.delivered, kLocal, peerPort, kLocal};
    EXPECT_EQ(first.calls, std::vector<Call>{want});
    EXPECT_EQ(second.calls, std::vector<Call>{want});
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  }
  // Both lines come from UdpSocket, so four successful deliveries log nothing.
  EXPECT_EQ(fx.LogTexts(), (std::vector<std::string>{"Protocol of Socket Set to UDP",
                                                     "State of Socket Set to ACTIVE"}));
}

TEST_F(SocketTest, ReceiverRegisteredTwiceIsCalledTwiceAndUnregisteredAtOnce) {
  auto s = UdpSocket();
  Recorder twice, other;
  s->registerReceiver(&twice);
  s->registerReceiver(&other);
  s->registerReceiver(&twice);

  SendFromPeer(*s, "one");
  ASSERT_TRUE(RunUntil([&] { return twice.calls.size() == 2; }));
  EXPECT_EQ(other.calls.size(), 1u);

  // One call removes both registrations: the next message leaves the count at 2.
  s->unregisterReceiver(&twice);
  SendFromPeer(*s, "two");
  ASSERT_TRUE(RunUntil([&] { return other.calls.size() == 2; }));
  EXPECT_EQ(twice.calls.size(), 2u);

  // With nobody listening the message is read and dropped without a word.
  s->unregisterReceiver(&other);
  // Unregistering a receiver that is no longer registered has to do no harm.
  s->unregisterReceiver(&other);
  const size_t lines = fx.LogTexts().size();
  SendFromPeer(*s, "three");
  // Nothing observable will happen, so there is no condition to wait for and the loop simply runs
  // for a while.
  fx.loop().RunFor(100);
  char probe;
  // Peeking without waiting returns -1 because the queue is empty, which shows that the message
  // was read.
  EXPECT_EQ(recv(s->Handle(), &probe, 1, MSG_DONTWAIT | MSG_PEEK), -1);
  EXPECT_EQ(fx.LogTexts().size(), lines);
}

TEST_F(SocketTest, FailingReceiverStopsTheWalkAndIsLogged) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
  };
  // A std::exception adds its own text between the two error lines; a bare throw has none to add.
  const Case cases[] = {
      {"bad reply",
       {"Error in - CAAsyncSocket::NotifyReceive", "bad reply",
        "Error in - CAAsyncSocket::OnReceive"}},
      {nullptr, {"Error in - CAAsyncSocket::NotifyReceive", "Error in - CAAsyncSocket::OnReceive"}},
  };
  for (const auto& c : cases) {
    auto s = UdpSocket();
    Recorder failing, after;
    failing.throwWhat = c.what;
    failing.throwBare = c.what == nullptr;
    s->registerReceiver(&failing);
    s->registerReceiver(&after);
    const size_t before = fx.LogTexts().size();

    SendFromPeer(*s, "x");
    ASSERT_TRUE(RunUntil([&] { return failing.calls.size() == 1; }));
    // The receiver behind the failing one misses this message altogether.
    EXPECT_TRUE(after.calls.empty());
    const auto texts = fx.LogTexts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()), c.lines);

    // The socket goes on receiving.
    SendFromPeer(*s, "y");
    // The failing receiver is disarmed by now, so the walk gets past it. A count of 1 with message
    // "y" shows that "x" is not delivered late.
    ASSERT_TRUE(RunUntil([&] { return after.calls.size() == 1; }));
    EXPECT_EQ(after.calls[0].message, "y");
  }
}

TEST_F(SocketTest, DataInTheWrongStateIsLeftUnread) {
  struct Case {
    int32_t protocol, state;
    std::string line;
  };
  const Case cases[] = {
      {AAS_PROTOCOL_UDP, AAS_STATE_NOTINIT, "OnReceive - Data Returned in State - 0"},
      {AAS_PROTOCOL_UDP, AAS_STATE_CLOSED, "OnReceive - Data Returned in State - 3"},
      {AAS_PROTOCOL_UDP, 5, "OnReceive - Data Returned in State - 5"},
      {AAS_PROTOCOL_NOTINIT, AAS_STATE_ACTIVE, "CAAsyncSocket::OnReceive - no Protocol Selected"},
  };
  for (const auto& c : cases) {
    auto s = UdpSocket();
    s->setProtocol(c.protocol);
    s->setState(c.state);
    Recorder r;
    s->registerReceiver(&r);
    // Taken after the setters, because each of them logs a line of its own.
    const size_t before = fx.LogTexts().size();
    SendFromPeer(*s, "data");
    ASSERT_TRUE(RunUntil([&] { return fx.LogTexts().size() >= before + 2; })) << c.line;
    const auto texts = fx.LogTexts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()),
              (std::vector<std::string>{c.line, "Error in - CAAsyncSocket::OnReceive"}));
    EXPECT_TRUE(r.calls.empty());
    char probe;
    // Here the peek finds a byte, so the refused datagram is still in the socket's queue.
    EXPECT_EQ(recv(s->Handle(), &probe, 1, MSG_DONTWAIT | MSG_PEEK), 1) << c.line;

    // Set right again, the socket is not deaf: the waiting datagram and the
    // next one both arrive.
    s->setProtocol(AAS_PROTOCOL_UDP);
    s->setState(AAS_STATE_ACTIVE);
    SendFromPeer(*s, "next");
    // The refused datagram comes first, ahead of the one just sent.
    ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; })) << c.line;
    EXPECT_EQ(r.calls[0].message, "data");
    EXPECT_EQ(r.calls[1].message, "next");
  }
}

TEST_F(SocketTest, ProtocolAndStateSettersLogEachValue) {
  struct Case {
    bool isProtocol;
    int32_t value;
    std::string line;
  };
  // Unknown values are logged as errors but stored all the same: the getter has to return 3 or -1
  // afterwards.
  const Case cases[] = {
      {true, AAS_PROTOCOL_NOTINIT, "Protocol of Socket Set to NOT INITIALISED"},
      {true, AAS_PROTOCOL_UDP, "Protocol of Socket Set to UDP"},
      {true, AAS_PROTOCOL_TCP, "Protocol of Socket Set to TCP"},
      {true, 3, "Error Set Protocol attempted with value - 3"},
      {false, AAS_STATE_NOTINIT, "State of Socket Set to NOT INITIALISED"},
      {false, AAS_STATE_ACTIVE, "State of Socket Set to ACTIVE"},
      {false, AAS_STATE_CLOSE_REQUESTED, "Protocol of Socket Set to CLOSE_REQUESTED"},
      {false, AAS_STATE_CLOSED, "Protocol of Socket Set to CLOSED"},
      {false, -1, "Error Set State attempted with value - -1"},
  };
  for (const auto& c : cases) {
    CAAsyncSocket s;
    if (c.isProtocol) {
      s.setProtocol(c.value);
      EXPECT_EQ(s.getProtocol(), c.value);
    } else {
      s.setState(c.value);
      EXPECT_EQ(s.getState(), c.value);
    }
    EXPECT_EQ(fx.LogTexts().back(), c.line);
  }
}

TEST_F(SocketTest, NotificationsWithoutASocketBehindThem) {
  struct Case {
    int32_t protocol;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*notify)(CAAsyncSocket&);
    int32_t state;
    std::vector<std::string> lines;
  };
  // The handlers are called directly on an object that never created a socket. A connect on UDP
  // leaves the state alone, a close with an error still ends in CLOSED after logging the error,
  // and a receive error changes no state.
  const Case cases[] = {
      {AAS_PROTOCOL_UDP,
       [](CAAsyncSocket& s) { s.OnConnect(0); },
       AAS_STATE_ACTIVE,
       {"CAAsyncSocket::OnConnect Fired for Non-TCP Protocol"}},
      {AAS_PROTOCOL_UDP,
       [](CAAsyncSocket& s) { s.OnClose(0); },
       AAS_STATE_CLOSED,
       {"Socket Closed"}},
      {AAS_PROTOCOL_TCP,
       [](CAAsyncSocket& s) { s.OnClose(ECONNRESET); },
       AAS_STATE_CLOSED,
       {"Socket OnClose Error - " + std::to_string(ECONNRESET), "Socket Closed"}},
      {AAS_PROTOCOL_UDP,
       [](CAAsyncSocket& s) { s.OnReceive(ENETDOWN); },
       AAS_STATE_ACTIVE,
       {"Socket OnReceive Error - " + std::to_string(ENETDOWN),
        "Error in - CAAsyncSocket::OnReceive"}},
  };
  for (const auto& c : cases) {
    CAAsyncSocket s;
    s.setProtocol(c.protocol);
    // Starting from ACTIVE makes a change to CLOSED visible.
    s.setState(AAS_STATE_ACTIVE);
    const size_t before = fx.LogTexts().size();
    c.notify(s);
    EXPECT_EQ(s.getState(), c.state);
    EXPECT_FALSE(s.isConnected());
    const auto texts = fx.LogTexts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()), c.lines);
  }
}

class TcpTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    const sockaddr_in self = Loopback(0);
    // Bound but not yet listening: until a test calls listen, connections to this port are
    // refused.
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    listenPort = LocalPort(listener.fd);
  }

  // A TCP socket that stands for a controller at a made-up address.
  std::unique_ptr<CAAsyncSocket> TcpSocket(long events) {
    auto s = std::make_unique<CAAsyncSocket>();
    EXPECT_TRUE(s->Socket(SOCK_STREAM, events));
    s->setProtocol(AAS_PROTOCOL_TCP);
    // Differs on purpose from the real loopback endpoint, so a test can tell whether deliveries
    // carry the stored address and port or those of the connection.
    s->setAddress("192.168.0.5");
    s->setPort(30313);
    // A non-blocking connect normally returns false with a would-block error while it is under
    // way; another error fails the test.
    if (!s->Connect(kLocal, listenPort)) {
      EXPECT_TRUE(platform::IsWouldBlock(s->GetLastError()));
    }
    return s;
  }

  Fd listener{socket(AF_INET, SOCK_STREAM, 0)};
  uint16_t listenPort = 0;
};

TEST_F(TcpTest, ConnectOutcomeReachesTheSocket) {
  struct Case {
    bool listening;
    int32_t state;
    bool connected;
    std::string line;
  };
  const Case cases[] = {
      {true, AAS_STATE_ACTIVE, true, "TCP Socket Connected Successfully"},
      {false, AAS_STATE_NOTINIT, false,
       "TCP Socket Failed to Connect - " + std::to_string(ECONNREFUSED)},
  };
  for (const auto& c : cases) {
    // Stays bound in the refused case as well, so no other process can start listening on that
    // port meanwhile.
    Fd server{socket(AF_INET, SOCK_STREAM, 0)};
    const sockaddr_in self = Loopback(0);
    ASSERT_EQ(bind(server.fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    if (c.listening) {
      ASSERT_EQ(listen(server.fd, 1), 0);
    }
    // TcpSocket connects to listenPort, so it is pointed at this case's server first.
    listenPort = LocalPort(server.fd);

    auto s = TcpSocket(platform::kSocketRead | platform::kSocketConnect | platform::kSocketClose);
    ASSERT_TRUE(RunUntil([&] { return fx.LogHas(c.line); })) << c.line;
    EXPECT_EQ(s->getState(), c.state);
    EXPECT_EQ(s->isConnected(), c.connected);
  }
}

TEST_F(TcpTest, RepliesCarryTheStoredAddressAndPortUntilThePeerCloses) {
  ASSERT_EQ(listen(listener.fd, 1), 0);
  auto s = TcpSocket(platform::kSocketRead | platform::kSocketConnect | platform::kSocketClose);
  Recorder r;
  s->registerReceiver(&r);
  // A reply that arrives before the connection is reported would be refused, so the peer writes
  // only after this.
  ASSERT_TRUE(RunUntil([&] { return s->isConnected(); }));
  Fd conn{accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(conn.fd, 0);

  ASSERT_EQ(write(conn.fd, "OK\r\n>", 5), 5);
  ASSERT_TRUE(RunUntil([&] { return !r.calls.empty(); }));
  EXPECT_EQ(r.calls[0], (Call{"OK\r\n>", "192.168.0.5", 30313, "192.168.0.5"}));

  close(conn.fd);
  conn.fd = -1;
  ASSERT_TRUE(RunUntil([&] { return fx.LogHas("Socket Closed"); }));
  EXPECT_EQ(s->getState(), AAS_STATE_CLOSED);
  EXPECT_FALSE(s->isConnected());
  // The close is not passed on as an empty message.
  EXPECT_EQ(r.calls.size(), 1u);
}

// Only the peer's close is a close: our own shutdown is not, and a reply
// left unread does not hide the close that follows it.
TEST_F(TcpTest, CloseIsThePeersEvenWithAReplyLeftUnread) {
  struct Case {
    const char* name;
    bool shutDown;  // we shut down first, as a configure does
    int32_t state;  // the state the reply meets
    bool peerReplies;
    bool peerCloses;
  };
  const Case cases[] = {
      {"own shutdown, peer open", true, AAS_STATE_CLOSE_REQUESTED, false, false},
      {"own shutdown, peer replies and closes", true, AAS_STATE_CLOSE_REQUESTED, true, true},
      {"reply refused, peer closes", false, 5, true, true},
      {"peer closes", false, AAS_STATE_ACTIVE, false, true},
  };
  ASSERT_EQ(listen(listener.fd, 4), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = TcpSocket(platform::kSocketRead | platform::kSocketConnect | platform::kSocketClose);
    Recorder r;
    s->registerReceiver(&r);
    ASSERT_TRUE(RunUntil([&] { return s->isConnected(); }));
    Fd conn{accept(listener.fd, nullptr, nullptr)};
    ASSERT_GE(conn.fd, 0);
    // The log runs on through the cases, so closes are counted as a difference.
    const int closedBefore = fx.LogCount("Socket Closed");
    if (c.shutDown) {
      ASSERT_EQ(s->ShutdownBoth(), 0);
    }
    // Set after the connection and the shutdown, so that this is the state a reply meets.
    s->setState(c.state);
    if (c.peerReplies) {
      ASSERT_EQ(write(conn.fd, "OK\r\n>", 5), 5);
      fx.loop().RunFor(100);
      // After our shutdown nothing more is read, nor announced.
      EXPECT_EQ(fx.LogHas("OnReceive - Data Returned in State - " + std::to_string(c.state)),
                !c.shutDown);
    }
    if (c.peerCloses) {
      close(conn.fd);
      conn.fd = -1;
    }
    // A long run on the virtual clock gives a false or repeated close time to appear; waiting for
    // the first one would miss both.
    fx.loop().RunFor(10000);
    EXPECT_EQ(fx.LogCount("Socket Closed") - closedBefore, c.peerCloses ? 1 : 0);
    EXPECT_EQ(s->getState(), c.peerCloses ? AAS_STATE_CLOSED : c.state);
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST_F(TcpTest, DataBeforeTheConnectionIsReportedIsNotDelivered) {
  struct Case {
    bool ownerActivates;
    std::string line;
  };
  // An owner who sets ACTIVE by hand gets past the state check but not the one for a reported
  // connection, hence the different line.
  const Case cases[] = {
      {false, "OnReceive - Data Returned in State - 0"},
      {true, "OnReceive - Data Returned While Not Connected"},
  };
  ASSERT_EQ(listen(listener.fd, 2), 0);
  for (const auto& c : cases) {
    // No connect notification asked for: the socket never learns that its
    // connection was made.
    auto s = TcpSocket(platform::kSocketRead | platform::kSocketClose);
    if (c.ownerActivates) s->setState(AAS_STATE_ACTIVE);
    Recorder r;
    s->registerReceiver(&r);
    // The kernel completes the handshake without the loop, so accept returns although the socket
    // has been told nothing.
    Fd conn{accept(listener.fd, nullptr, nullptr)};
    ASSERT_GE(conn.fd, 0);
    const size_t before = fx.LogTexts().size();
    ASSERT_EQ(write(conn.fd, "early>", 6), 6);

    ASSERT_TRUE(RunUntil([&] { return fx.LogTexts().size() >= before + 2; })) << c.line;
    const auto texts = fx.LogTexts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()),
              (std::vector<std::string>{c.line, "Error in - CAAsyncSocket::OnReceive"}));
    EXPECT_TRUE(r.calls.empty());
    EXPECT_FALSE(s->isConnected());
  }
}

}  // namespace

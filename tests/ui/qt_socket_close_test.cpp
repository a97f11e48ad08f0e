// SPDX-License-Identifier: Apache-2.0
// The socket semantics the core relies on, on the Qt backend: data left
// unread is announced again when asked for, and the peer's close is reported
// while data waits unread, but our own shutdown is not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/async_socket.h"
#include "ui/qt_event_loop.h"

namespace {

using platform::CAsyncSocket;

// Drives a CAsyncSocket subclass over a loopback TCP connection and checks which notifications
// arrive, and how often. Probe turns every callback into a string such as "receive 0", so a test
// can compare the whole history in order. The fixture installs the Qt loop, Connect() sets up both
// ends and empties that history, and RunUntil() turns the loop so that notifications can be
// delivered. Probe never reads what the server writes, which is what keeps the data unread in both
// tests.
class Probe : public CAsyncSocket {
 public:
  std::vector<std::string> events;
  void OnReceive(int error) override { events.push_back("receive " + std::to_string(error)); }
  void OnConnect(int error) override { events.push_back("connect " + std::to_string(error)); }
  void OnClose(int error) override { events.push_back("close " + std::to_string(error)); }
};

class QtSocketTest : public testing::Test {
 protected:
  QtSocketTest() { platform::SetLoop(&loop_); }
  ~QtSocketTest() override {
    // A descriptor of -1 was never opened or is already closed. The loop is uninstalled in this
    // body because loop_ itself is destroyed right after it.
    if (server_ >= 0) close(server_);
    if (listener_ >= 0) close(listener_);
    platform::SetLoop(nullptr);
  }

  // Turns of the real Qt loop, until done or the turns are used up.
  bool RunUntil(const std::function<bool()>& done, int turns = 200) {
    // done() is tested before each turn, so a condition that already holds costs none. One that is
    // always false uses up all the turns, which is how the tests wait to see that nothing more
    // arrives.
    for (int i = 0; i < turns && !done(); ++i) loop_.RunOnce(20);
    return done();
  }

  void Connect(Probe& client) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port; getsockname() reads it back for the
    // client.
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    ASSERT_TRUE(client.Socket(SOCK_STREAM));
    client.Connect("127.0.0.1", ntohs(sa.sin_port));
    ASSERT_TRUE(RunUntil([&] { return !client.events.empty(); }));
    ASSERT_EQ(client.events, std::vector<std::string>{"connect 0"});
    client.events.clear();
    // The listen backlog completes the handshake before this call, so the client can report its
    // connect first.
    server_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server_, 0);
  }

  platform::QtEventLoop loop_;
  int listener_ = -1;
  int server_ = -1;
};

TEST_F(QtSocketTest, UnreadDataIsAnnouncedAgainWhenAskedFor) {
  Probe client;
  Connect(client);
  ASSERT_EQ(write(server_, "abc", 3), 3);
  ASSERT_TRUE(RunUntil([&] { return !client.events.empty(); }));
  RunUntil([] { return false; }, 5);  // and not again by itself
  EXPECT_EQ(client.events, std::vector<std::string>{"receive 0"});
  client.RequestReceive();
  ASSERT_TRUE(RunUntil([&] { return client.events.size() == 2; }));
  EXPECT_EQ(client.events, (std::vector<std::string>{"receive 0", "receive 0"}));
}

TEST_F(QtSocketTest, CloseIsThePeersOnlyAndSeenPastUnreadData) {
  struct Case {
    const char* name;
    bool shutDown;
    bool peerWrites;
  };
  for (const Case& c : {Case{"unread data", false, true}, Case{"own shutdown", true, false}}) {
    SCOPED_TRACE(c.name);
    Probe client;
    Connect(client);
    if (c.peerWrites) {
      ASSERT_EQ(write(server_, "bye", 3), 3);
      ASSERT_TRUE(RunUntil([&] { return !client.events.empty(); }));
    }
    if (c.shutDown) {
      ASSERT_EQ(client.ShutdownBoth(), 0);
      RunUntil([] { return false; }, 5);
      EXPECT_TRUE(client.events.empty()) << "our own shutdown is no close";
    }
    const size_t before = client.events.size();
    // Set to -1 so that the destructor does not close the same number again after a failed
    // assertion below.
    close(server_), server_ = -1;
    ASSERT_TRUE(RunUntil([&] { return client.events.size() > before; }));
    EXPECT_EQ(client.events.back(), "close 0");
    close(listener_), listener_ = -1;
  }
}

}  // namespace

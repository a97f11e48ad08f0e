// SPDX-License-Identifier: Apache-2.0
// The Windows backend of platform/ under Wine, against Winsock peers of the
// test's own on loopback: what the POSIX tests check of the POSIX backend,
// where Winsock differs (would-block on connect, an over-long datagram
// refused, ports shared by SO_REUSEADDR, locks that keep others from
// reading, no O_NOFOLLOW, no fnmatch).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/async_socket.h"
#include "platform/files.h"
#include "platform/poll_loop.h"
#include "platform/user.h"
#include "platform/winsock_win.h"
#include "support/whole_file.h"

namespace {

using platform::CAsyncSocket;

// Tests bind to port 0 and let the system choose, then ask here which number they got. The port is
// stored in network byte order, hence ntohs. If getsockname fails the address stays zeroed and the
// result is 0.
unsigned LocalPort(int fd) {
  sockaddr_in sa{};
  int len = sizeof sa;
  getsockname(platform::win::AsSocket(fd), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Writes down each callback in order as text. One OnReceive leaves two entries, "receive 0" and
// then "read N from address", and the tests' event counts and indexes depend on that pairing.
struct Recorder : CAsyncSocket {
  std::vector<std::string> events;
  bool readOnReceive = true;
  std::string data;
  void OnConnect(int e) override { events.push_back("connect " + std::to_string(e)); }
  void OnReceive(int e) override {
    events.push_back("receive " + std::to_string(e));
    if (!readOnReceive) return;
    // This size is what the datagram test sees as the cut: 64 bytes at most per read.
    char buffer[64];
    std::string from;
    unsigned port = 0;
    const int n = ReceiveFrom(buffer, sizeof buffer, from, port);
    // A negative n must not reach the cast, where it would become a huge length.
    if (n > 0) data.append(buffer, static_cast<size_t>(n));
    events.push_back("read " + std::to_string(n) + " from " + from);
  }
  void OnClose(int e) override { events.push_back("close " + std::to_string(e)); }
};

// Sets up Winsock before the tests make raw socket calls, and installs the loop that the sockets
// under test report through. The clock is the real one because the peers are real sockets.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::win::EnsureWinsock());
    platform::SetLoop(&loop);
  }
  // The loop is a member and dies with the fixture, so the global pointer to it is cleared first.
  // Sockets local to a test body are already destroyed by now.
  void TearDown() override { platform::SetLoop(nullptr); }
  // Returns false if the condition isn't met in time. Callers assert on it before they index into
  // events, which could otherwise be too short.
  bool RunUntil(const std::function<bool()>& done) { return loop.RunUntil(done, 5000); }
  platform::PollLoop loop{platform::PollLoop::Clock::kReal};
};

// Opens a listener on loopback with a port the system picks, returned through port. The caller
// closes the socket. The system completes connections into the backlog by itself, so a client can
// see its connect succeed before the test calls accept.
SOCKET Listener(unsigned& port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(s, 4);
  port = LocalPort(static_cast<int>(s));
  return s;
}

TEST_F(Backend, DatagramsCarryTheirSenderAndAreCutToTheBuffer) {
  Recorder receiver, sender;
  ASSERT_TRUE(receiver.Socket(platform::kDatagramSocket));
  ASSERT_TRUE(receiver.Bind(0, "127.0.0.1")) << CAsyncSocket::GetLastError();
  ASSERT_TRUE(sender.Socket(platform::kDatagramSocket));
  ASSERT_TRUE(sender.Bind(0, "127.0.0.1"));
  const std::string big(1000, 'x');
  ASSERT_EQ(sender.SendTo(big.data(), 1000, LocalPort(receiver.Handle()), "127.0.0.1"), 1000);
  ASSERT_EQ(sender.SendTo("abc", 3, LocalPort(receiver.Handle()), "127.0.0.1"), 3);
  // Two datagrams make four events, so the two reads are entries 1 and 3. Winsock reports a
  // datagram longer than the buffer as an error, where POSIX just cuts it. The backend has to
  // return 64 here, and the other 936 bytes must not turn up in the next read.
  ASSERT_TRUE(RunUntil([&] { return receiver.events.size() >= 4; }));
  // The long one is cut at 64 bytes, once; the next one comes whole.
  EXPECT_EQ(receiver.events[1], "read 64 from 127.0.0.1");
  EXPECT_EQ(receiver.events[3], "read 3 from 127.0.0.1");
  EXPECT_EQ(receiver.data, std::string(64, 'x') + "abc");
}

TEST_F(Backend, ConnectOutcomesAndThePeersClose) {
  unsigned port = 0;
  SOCKET listener = Listener(port);
  Recorder refused;
  {
    // A port nobody listens on: taken from a listener closed again.
    unsigned closedPort = 0;
    // Listener fills in closedPort before the socket is closed, so the number is known while
    // nobody listens on it any more.
    closesocket(Listener(closedPort));
    ASSERT_TRUE(refused.Socket(platform::kStreamSocket));
    EXPECT_FALSE(refused.Connect("127.0.0.1", closedPort));
    // The last error is static, shared by all sockets, so it is read before another socket makes a
    // call.
    EXPECT_EQ(CAsyncSocket::GetLastError(), EINPROGRESS);
  }
  Recorder client;
  ASSERT_TRUE(client.Socket(platform::kStreamSocket));
  EXPECT_FALSE(client.Connect("127.0.0.1", port));
  EXPECT_EQ(CAsyncSocket::GetLastError(), EINPROGRESS) << "would-block is reported as POSIX does";
  // The two outcomes may come in either order, so the wait is for both.
  ASSERT_TRUE(RunUntil([&] { return !client.events.empty() && !refused.events.empty(); }));
  EXPECT_EQ(client.events[0], "connect 0");
  EXPECT_EQ(refused.events[0], "connect " + std::to_string(ECONNREFUSED));

  SOCKET peer = accept(listener, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_EQ(send(peer, "hi>", 3, 0), 3);
  // Ends the peer's sending side after the three bytes, so the client must get the data first and
  // the close second. The peer socket itself stays open until later.
  shutdown(peer, SD_SEND);
  ASSERT_TRUE(RunUntil([&] { return client.events.size() >= 4; }));
  EXPECT_EQ(client.events[1], "receive 0");
  EXPECT_EQ(client.events[2], "read 3 from 127.0.0.1");
  EXPECT_EQ(client.events[3], "close 0");
  EXPECT_EQ(client.data, "hi>");
  closesocket(peer);
  closesocket(listener);
}

// A data socket we shut down waits for the controller's close: watched
// for the close alone, it must still see it (a retired TCP socket).
TEST_F(Backend, ThePeersCloseAfterOurShutdownIsReported) {
  unsigned port = 0;
  SOCKET listener = Listener(port);
  Recorder client;
  ASSERT_TRUE(client.Socket(platform::kStreamSocket));
  client.Connect("127.0.0.1", port);
  ASSERT_TRUE(RunUntil([&] { return !client.events.empty(); }));
  ASSERT_EQ(client.events[0], "connect 0");
  SOCKET peer = accept(listener, nullptr, nullptr);
  ASSERT_EQ(client.ShutdownBoth(), 0);
  char buffer[8];
  // A return of 0 from this blocking call means the client's shutdown has arrived, so what follows
  // tests a connection that is already half finished.
  EXPECT_EQ(recv(peer, buffer, sizeof buffer, 0), 0) << "our end is shut";
  // Nothing yet: the peer is still there.
  loop.RunFor(200);
  // Still only the connect: our own shutdown must not be reported as a close by the peer.
  EXPECT_EQ(client.events.size(), 1u);
  closesocket(peer);
  const uint64_t closedAt = loop.NowMs();
  ASSERT_TRUE(RunUntil([&] { return client.events.size() >= 2; }));
  EXPECT_EQ(client.events[1], "close 0");
  // Well below the limit in RunUntil, so a close noticed only after a long delay fails the test.
  EXPECT_LT(loop.NowMs() - closedAt, 1000u);
  closesocket(listener);
}

TEST_F(Backend, AFixedPortIsHeldAgainstSocketsThatAskToShare) {
  CAsyncSocket first;
  ASSERT_TRUE(first.Socket(platform::kDatagramSocket));
  // Borrows a port number from the system. It is released below so that fixed can bind to it by
  // number, which is the case under test, not a bind to port 0.
  ASSERT_TRUE(first.Bind(0, "127.0.0.1"));
  const unsigned port = LocalPort(first.Handle());
  CAsyncSocket fixed;
  ASSERT_TRUE(fixed.Socket(platform::kDatagramSocket));
  first.Close();
  ASSERT_TRUE(fixed.Bind(port, "127.0.0.1")) << CAsyncSocket::GetLastError();
  // Another program's socket, with SO_REUSEADDR as Windows means it.
  SOCKET thief = socket(AF_INET, SOCK_DGRAM, 0);
  const BOOL on = TRUE;
  // On Windows this option lets a socket bind to a port already in use, unless the holder has
  // claimed it exclusively. The refusal below shows that fixed has done so.
  setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(thief, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  closesocket(thief);
  CAsyncSocket second;
  ASSERT_TRUE(second.Socket(platform::kDatagramSocket));
  // Setting the option succeeds, as portable callers expect, but doesn't win a share of a port
  // that is held.
  EXPECT_EQ(second.SetOption(platform::SocketOption::kReuseAddress, 1), 0);
  EXPECT_FALSE(second.Bind(port, "127.0.0.1"));
  EXPECT_EQ(CAsyncSocket::GetLastError(), EADDRINUSE);
}

TEST_F(Backend, TimersFireInDeadlineOrderOnTheRealClock) {
  std::vector<int> order;
  const uint64_t start = loop.NowMs();
  // Started as 60, 20, 40 so that the order of starting differs from the order of deadlines.
  loop.StartTimer(60, [&](uint32_t, uint32_t) { order.push_back(60); });
  loop.StartTimer(20, [&](uint32_t, uint32_t) { order.push_back(20); });
  loop.StartTimer(40, [&](uint32_t, uint32_t) { order.push_back(40); });
  ASSERT_TRUE(RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{20, 40, 60}));
  // Only a lower bound: the last timer may not fire early, while a slow machine may make it late.
  EXPECT_GE(loop.NowMs() - start, 60u);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side from sharing a folder.
    folder = platform::TemporaryFolder() + "/brixmond-backend-" +
             std::to_string(platform::ProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string error;
    ASSERT_TRUE(MakePrivateFolders(folder, error)) << error;
  }
  void TearDown() override {
    std::vector<std::string> names;
    platform::ListFolder(folder, names);
    // RemoveDirectoryW takes only an empty folder, so the files go first. Subfolders are not
    // walked, so a test that makes some must remove them itself.
    for (const auto& n : names) platform::RemoveFile(folder + "/" + n);
    RemoveDirectoryW(platform::win::Wide(folder).c_str());
  }
  std::string folder;
};

TEST_F(Files, AtomicWritesReplaceAndReadBack) {
  const std::string path = folder + "/state.json";
  std::string error, text;
  ASSERT_TRUE(WriteFileAtomically(path, "one\n", error)) << error;
  // The second write meets an existing file, which a plain rename on Windows refuses to replace.
  ASSERT_TRUE(WriteFileAtomically(path, "two\n", error)) << error;
  ASSERT_TRUE(ReadWholeFile(path, "the state file", text, error)) << error;
  EXPECT_EQ(text, "two\n");
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListFolder(folder, names));
  EXPECT_EQ(names, std::vector<std::string>{"state.json"}) << "no temporary left behind";
  platform::FileInfo info;
  ASSERT_TRUE(platform::StatPath(path, info));
  EXPECT_EQ(info.kind, platform::FileKind::kRegular);
  // Four bytes for "two\n" also shows that the newline is not widened to two characters on disk.
  EXPECT_EQ(info.size, 4u);
  EXPECT_FALSE(ReadWholeFile(folder, "the state file", text, error));
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}

TEST_F(Files, BackslashesSeparateFoldersAsSlashesDo) {
  std::string error;
  ASSERT_TRUE(MakePrivateFolders(folder + "\\a\\b", error)) << error;
  platform::FileInfo info;
  ASSERT_TRUE(platform::StatPath(folder + "/a/b", info));
  EXPECT_EQ(info.kind, platform::FileKind::kFolder);
  // Both kinds of separator count and the last one wins: in this path the slash is at index 7 and
  // the final backslash at 9.
  EXPECT_EQ(platform::LastPathSeparator("C:\\logs/x\\run.log"), 9u);
  // Inner folder first, since a folder that still has something in it can't be removed.
  RemoveDirectoryW(platform::win::Wide(folder + "/a/b").c_str());
  RemoveDirectoryW(platform::win::Wide(folder + "/a").c_str());
}

TEST_F(Files, AHeldLockRefusesAnotherButLeavesTheHoldersLineReadable) {
  const std::string path = folder + "/net.lock";
  const int holder = platform::OpenLockFile(path);
  ASSERT_GE(holder, 0) << errno;
  ASSERT_TRUE(platform::LockFd(holder, true, false));
  ASSERT_EQ(platform::WriteFdAt(holder, "pid=7\n", 6, 0), 6);
  const int other = platform::OpenForReading(path, true);
  ASSERT_GE(other, 0) << errno;
  EXPECT_FALSE(platform::LockFd(other, false, false));
  EXPECT_EQ(errno, EWOULDBLOCK);
  char line[16] = {};
  // Windows file locks are mandatory: if the lock covered these six bytes, a read through another
  // handle would fail. It must therefore lie away from the text, so that a refused process can
  // still read who holds it.
  EXPECT_EQ(platform::ReadFdAt(other, line, sizeof line, 0), 6);
  EXPECT_STREQ(line, "pid=7\n");
  platform::CloseFd(holder);
  EXPECT_TRUE(platform::LockFd(other, false, false)) << "free once its holder closed it";
  platform::CloseFd(other);
}

TEST(Patterns, MatchAsFnmatchDoes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"VNT-C4*", "VNT-C400", true},
      {"VNT-C4*", "VNT-C200", false},
      {"*", "", true},
      {"?", "", false},
      {"V?T", "VNT", true},
      {"[A-C]1", "B1", true},
      {"[!A-C]1", "B1", false},
      {"[^A-C]1", "D1", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"*-v[0-9].*", "x-v2.10", true},
      {"[", "[", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"[]]", "]", true},
  };
  // The pattern must cover the whole text, so "a*b*c" fails on "aXbY" for want of a final c. A
  // backslash makes the star literal, a bracket that is never closed stands for itself, and a
  // closing bracket placed first in a set is a member of it.
  for (const Case& c : cases)
    EXPECT_EQ(platform::MatchesPattern(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(UserFolders, StateAndSettingsGoUnderTheUsersAppData) {
  EXPECT_NE(platform::UserStateFolder().find("/Brixmond"), std::string::npos);
  // Windows reports folders with backslashes; here they must already be slashes, as in the other
  // paths these tests build.
  EXPECT_EQ(platform::UserStateFolder().find('\\'), std::string::npos);
  EXPECT_NE(platform::UserConfigFolder().find("/Brixmond"), std::string::npos);
  EXPECT_NE(platform::UserStateFolder(), platform::UserConfigFolder());
  EXPECT_FALSE(platform::UserName().empty());
}

}  // namespace

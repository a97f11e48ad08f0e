// SPDX-License-Identifier: Apache-2.0
// Event-driven socket: the platform layer under CAAsyncSocket. Read,
// connect and close notifications arrive on the event loop with an errno
// value (0 for success). Like the socket model it stands in for, a read
// notification is not repeated until the owner reads again (or asks for it
// with RequestReceive), so data left unread never spins the loop. The close
// notification reports the peer's close, also while data waits unread, and
// never our own shutdown.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr int kSocketError = -1;  // SOCKET_ERROR
constexpr int kInvalidSocket = -1;

// Socket types for Socket(), the values of SOCK_STREAM and SOCK_DGRAM.
constexpr int kStreamSocket = 1;
constexpr int kDatagramSocket = 2;

// Event mask bits for Socket().
enum SocketEvents : long {
  kSocketRead = 0x01,
  kSocketWrite = 0x02,
  kSocketConnect = 0x10,
  kSocketClose = 0x20,
};

// The options owners set, by what they are for.
enum class SocketOption {
  kReuseAddress,  // SO_REUSEADDR
  kBroadcast,     // SO_BROADCAST
  kNoDelay,       // TCP_NODELAY
  kKeepAlive,     // SO_KEEPALIVE
  kNoLinger,      // SO_LINGER off: close returns at once, unsent data still goes
};

// True for the errors that mean "would block" or "connect under way"
// (EAGAIN, EWOULDBLOCK, EINPROGRESS).
bool IsWouldBlock(int err);

class CAsyncSocket {
 public:
  CAsyncSocket();
  virtual ~CAsyncSocket();
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // Creates the handle: SOCK_STREAM or SOCK_DGRAM, IPv4, non-blocking,
  // close-on-exec. Returns false with GetLastError() set.
  bool Socket(int type, long events = kSocketRead | kSocketConnect | kSocketClose);
  // Dotted local address ("" for any) and port (0 for any free one: never
  // a port another socket holds, SO_REUSEADDR or not).
  bool Bind(unsigned port, const std::string& address);
  // Non-blocking; returns false with GetLastError() == EINPROGRESS while
  // under way, OnConnect reports the outcome. A datagram socket is tied to
  // that peer at once: on POSIX the system drops what others send to it,
  // and SendTo that peer skips the address; on Windows the tie is kept in
  // the program only.
  bool Connect(const std::string& address, unsigned port);
  // Unties a datagram socket from its peer; false with GetLastError() set.
  bool DisconnectDatagram();
  bool DatagramConnected() const { return !peerText_.empty(); }
  // Returns bytes sent or kSocketError. On a connected TCP socket the
  // address and port are ignored.
  int SendTo(const void* data, int len, unsigned port, const std::string& address, int flags = 0);
  // One datagram or one read. Returns bytes, 0 at end of stream, or
  // kSocketError. Re-arms the read notification.
  int ReceiveFrom(void* buf, int len, std::string& address, unsigned& port, int flags = 0);
  // Ends the connection from our side; returns 0 or kSocketError. Only our
  // sending half is shut on the wire, so that the peer's own close still
  // shows, and is reported by OnClose; nothing more is read after it.
  int ShutdownBoth();
  // Asks for the read notification again without reading, for data left
  // unread when the owner could not take it.
  void RequestReceive();
  // setsockopt on the handle; 0 or kSocketError.
  int SetSockOpt(int level, int name, const void* value, unsigned len);
  // One of the owners' options, on (value != 0) or off; 0 or kSocketError.
  int SetOption(SocketOption option, int value);
  // Closes the handle (idempotent).
  void Close();

  int Handle() const { return fd_; }
  // errno of the last failed call on this thread.
  static int GetLastError();

  // Notifications, on the event loop.
  virtual void OnReceive(int error);
  virtual void OnConnect(int error);
  virtual void OnClose(int error);

 private:
  // Takes a new handle and watches it.
  void Adopt(int fd, int type, long events);
  // Forgets the handle and every state of it; returns it to be closed.
  int Release();
  // The address of SendTo, parsed once per new peer; false when it is none.
  bool SendAddress(const std::string& address, uint32_t& networkOrder);
  // The text of ReceiveFrom's source, formatted once per new peer.
  const std::string& FromText(uint32_t networkOrder);
  void Arm();
  void OnReady(unsigned events);

  int fd_ = kInvalidSocket;
  int type_ = 0;
  // The last peer of SendTo and of ReceiveFrom: a socket talks to one
  // controller, so neither is parsed or formatted again per message.
  std::string sendText_;
  uint32_t sendAddress_ = 0;  // network byte order
  std::string fromText_;
  uint32_t fromAddress_ = 0;
  long events_ = 0;
  bool connecting_ = false;
  bool connected_ = false;
  bool read_armed_ = false;
  // The events the loop was last told to watch (Arm skips telling it again).
  unsigned watched_ = 0;
  bool closed_notified_ = false;
  bool shut_down_ = false;  // by us
  // The peer a datagram socket is connected to; empty when none.
  std::string peerText_;
  uint16_t peerPort_ = 0;  // network order; the POSIX tie's only
};

}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
// Event-driven socket: the platform layer under CAAsyncSocket. Read,
// connect and close notifications arrive on the event loop with an errno
// value (0 for success). Like the socket model it stands in for, a read
// notification is not repeated until the owner reads again (or asks for it
// with RequestReceive), so data left unread never spins the loop. The close
// notification reports the peer's close, also while data waits unread, and
// never our own shutdown.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace platform {

constexpr int kSocketError = -1;  // SOCKET_ERROR
constexpr int kInvalidSocket = -1;

// Event mask bits for Socket().
enum SocketEvents : long {
  FD_READ = 0x01,
  FD_WRITE = 0x02,
  FD_CONNECT = 0x10,
  FD_CLOSE = 0x20,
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
  bool Socket(int type, long events = FD_READ | FD_CONNECT | FD_CLOSE);
  // Dotted local address ("" for any) and port (0 for any free one: never
  // a port another socket holds, SO_REUSEADDR or not).
  bool Bind(unsigned port, const std::string& address);
  // Non-blocking; returns false with GetLastError() == EINPROGRESS while
  // under way, OnConnect reports the outcome. A datagram socket is tied to
  // that peer at once: the system drops what others send to it, and SendTo
  // that peer skips the address.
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
  int SetSockOpt(int level, int name, const void* value, socklen_t len);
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
  void Arm();
  void OnReady(unsigned events);

  int fd_ = kInvalidSocket;
  int type_ = 0;
  // The last peer of SendTo and of ReceiveFrom: a socket talks to one
  // controller, so neither is parsed or formatted again per message.
  std::string sendText_;
  sockaddr_in sendAddress_{};
  std::string fromText_;
  in_addr_t fromAddress_ = 0;
  long events_ = 0;
  bool connecting_ = false;
  bool connected_ = false;
  bool read_armed_ = false;
  bool closed_notified_ = false;
  bool shut_down_ = false;  // by us
  // The peer a datagram socket is connected to; empty when none.
  std::string peerText_;
  in_port_t peerPort_ = 0;  // network order
};

}  // namespace platform

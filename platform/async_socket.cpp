// SPDX-License-Identifier: Apache-2.0
#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/event_loop.h"
#include "platform/open_files.h"
#include "platform/socket_system.h"

namespace platform {

namespace {

using socket_system::Fail;
using socket_system::FailFalse;

bool ParseAddress(const std::string& text, unsigned port, sockaddr_in& out) {
  if (port > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}

static_assert(kStreamSocket == SOCK_STREAM && kDatagramSocket == SOCK_DGRAM);

}  // namespace

namespace socket_system {

int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int ConnectOutcome(int fd, unsigned) { return PendingError(fd); }

int PeekByte(int fd, int& err) {
  char probe;
  const ssize_t n = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  err = n < 0 ? errno : 0;
  return static_cast<int>(n);
}

}  // namespace socket_system

bool CAsyncSocket::Socket(int type, long events) {
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return FailFalse(EINVAL);
  Close();
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    NoteOpenError(errno);
    return FailFalse(errno);
  }
  Adopt(fd, type, events);
  return true;
}

bool CAsyncSocket::Bind(unsigned port, const std::string& address) {
  if (fd_ < 0) return FailFalse(EBADF);
  sockaddr_in sa{};
  if (address.empty()) {
    if (port > 65535) return FailFalse(EINVAL);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (!ParseAddress(address, port, sa)) {
    return FailFalse(EINVAL);
  }
  // Any port means a free one. Here, two sockets with SO_REUSEADDR may be
  // handed the same port, and the replies of one controller would then
  // reach another's socket: the option is off for the bind and on again
  // after it.
  int reuse = 0;
  socklen_t reuseLength = sizeof reuse;
  const bool reuseOffForBind =
      port == 0 && getsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, &reuseLength) == 0 &&
      reuse != 0;
  const int off = 0;
  if (reuseOffForBind && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
    return FailFalse(errno);
  const int rc = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int err = errno;
  if (reuseOffForBind && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 &&
      rc == 0)
    return FailFalse(errno);
  if (rc != 0) return FailFalse(err);
  return true;
}

bool CAsyncSocket::Connect(const std::string& address, unsigned port) {
  if (fd_ < 0) return FailFalse(EBADF);
  sockaddr_in sa{};
  if (!ParseAddress(address, port, sa)) return FailFalse(EINVAL);
  if (type_ != SOCK_STREAM) {
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return FailFalse(errno);
    peerText_ = address;
    peerPort_ = sa.sin_port;
    return true;
  }
  if (connecting_ || connected_) return FailFalse(EISCONN);
  int rc = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EINPROGRESS) return FailFalse(err);
  // Even an immediate success is reported through OnConnect, once the
  // socket shows writable, so the owner sees one path only.
  connecting_ = true;
  Arm();
  if (rc != 0) return FailFalse(EINPROGRESS);
  return true;
}

bool CAsyncSocket::DisconnectDatagram() {
  if (fd_ < 0) return FailFalse(EBADF);
  if (type_ != SOCK_DGRAM) return FailFalse(EINVAL);
  if (peerText_.empty()) return true;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  const bool known = getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  if (connect(fd_, &none, sizeof none) != 0) return FailFalse(errno);
  peerText_.clear();
  // A port the system chose is given up with the peer; the controller
  // answers to the port it knows, so the socket takes it again.
  sockaddr_in now{};
  length = sizeof now;
  if (known && getsockname(fd_, reinterpret_cast<sockaddr*>(&now), &length) == 0 &&
      now.sin_port == 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return FailFalse(errno);
  return true;
}

int CAsyncSocket::SendTo(const void* data, int len, unsigned port, const std::string& address,
                         int flags) {
  if (fd_ < 0) return Fail(EBADF);
  if (len < 0 || (!data && len > 0)) return Fail(EINVAL);
  ssize_t n;
  if (type_ == SOCK_STREAM) {
    n = send(fd_, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
  } else {
    if (address.empty()) return Fail(EDESTADDRREQ);
    if (port > 65535) return Fail(EINVAL);
    if (!peerText_.empty() && htons(static_cast<uint16_t>(port)) == peerPort_ &&
        address == peerText_) {
      n = send(fd_, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
      // A connected socket reports an earlier ICMP error on its next call;
      // that call took it, so the datagram is sent again.
      if (n < 0 && errno == ECONNREFUSED)
        n = send(fd_, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
      if (n < 0) return Fail(errno);
      return static_cast<int>(n);
    }
    sockaddr_in sa{};
    if (!SendAddress(address, sa.sin_addr.s_addr)) return Fail(EINVAL);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    n = sendto(fd_, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (n < 0) return Fail(errno);
  return static_cast<int>(n);
}

int CAsyncSocket::ReceiveFrom(void* buf, int len, std::string& address, unsigned& port, int flags) {
  if (fd_ < 0) return Fail(EBADF);
  if (len < 0 || (!buf && len > 0)) return Fail(EINVAL);
  // Reading, whatever the outcome, asks for the next read notification.
  RequestReceive();
  sockaddr_in sa{};
  socklen_t salen = sizeof sa;
  // A datagram longer than the buffer is cut; the rest is discarded by the
  // kernel, never written past buf.
  ssize_t n = recvfrom(fd_, buf, static_cast<size_t>(len), flags | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&sa), &salen);
  // An ICMP error reported to a connected datagram socket is no message.
  if (n < 0 && errno == ECONNREFUSED && !peerText_.empty()) return Fail(EAGAIN);
  if (n < 0) return Fail(errno);
  if (type_ == SOCK_STREAM) {
    salen = sizeof sa;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &salen) != 0) sa = sockaddr_in{};
  }
  address = FromText(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return static_cast<int>(n);
}

int CAsyncSocket::ShutdownBoth() {
  if (fd_ < 0) return Fail(EBADF);
  // SHUT_RDWR would make our own end look closed at once, hiding the
  // peer's close behind it.
  if (shutdown(fd_, SHUT_WR) != 0) return Fail(errno);
  shut_down_ = true;
  Arm();
  return 0;
}

int CAsyncSocket::SetSockOpt(int level, int name, const void* value, unsigned len) {
  if (fd_ < 0) return Fail(EBADF);
  if (setsockopt(fd_, level, name, value, static_cast<socklen_t>(len)) != 0) return Fail(errno);
  return 0;
}

int CAsyncSocket::SetOption(SocketOption option, int value) {
  const int on = value != 0 ? 1 : 0;
  switch (option) {
    case SocketOption::kReuseAddress:
      return SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    case SocketOption::kBroadcast:
      return SetSockOpt(SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    case SocketOption::kNoDelay:
      return SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    case SocketOption::kKeepAlive:
      return SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    case SocketOption::kNoLinger: {
      const linger off{0, 0};
      return SetSockOpt(SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
  }
  return Fail(EINVAL);
}

void CAsyncSocket::Close() {
  if (fd_ >= 0) close(Release());
}

}  // namespace platform

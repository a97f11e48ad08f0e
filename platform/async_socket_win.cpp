// SPDX-License-Identifier: Apache-2.0
// Winsock sockets behind CAsyncSocket: the same states and notifications as
// the POSIX sockets, errors reported as the same errno values.
#include <cerrno>

#include "platform/async_socket.h"
#include "platform/event_loop.h"
#include "platform/ipv4_text.h"
#include "platform/open_files.h"
#include "platform/socket_system.h"
#include "platform/winsock_win.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace platform {

namespace {

using win::AsSocket;

using socket_system::Fail;
using socket_system::FailFalse;

int FailLast() { return Fail(win::ErrnoFromWsa(WSAGetLastError())); }

bool ParseAddress(const std::string& text, unsigned port, sockaddr_in& out) {
  if (port > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  uint32_t address = 0;
  if (!ParseDottedIPv4(text, address)) return false;
  out.sin_addr.s_addr = address;
  return true;
}

static_assert(kStreamSocket == SOCK_STREAM && kDatagramSocket == SOCK_DGRAM);

}  // namespace

namespace socket_system {

int PendingError(int fd) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(AsSocket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return win::ErrnoFromWsa(WSAGetLastError());
  return win::ErrnoFromWsa(err);
}

int ConnectOutcome(int fd, unsigned ready) {
  const int err = PendingError(fd);
  // A refused connection may show as a hang-up before its error is set.
  return err == 0 && !(ready & kWritable) ? ECONNREFUSED : err;
}

int PeekByte(int fd, int& err) {
  char probe;
  const int n = recv(AsSocket(fd), &probe, 1, MSG_PEEK);
  err = n < 0 ? win::ErrnoFromWsa(WSAGetLastError()) : 0;
  return n;
}

}  // namespace socket_system

bool CAsyncSocket::Socket(int type, long events) {
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return FailFalse(EINVAL);
  if (!win::EnsureWinsock()) return FailFalse(ENETDOWN);
  Close();
  SOCKET s = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    const int err = win::ErrnoFromWsa(WSAGetLastError());
    NoteOpenError(err);
    return FailFalse(err);
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    const int err = win::ErrnoFromWsa(WSAGetLastError());
    closesocket(s);
    return FailFalse(err);
  }
  if (type == SOCK_DGRAM) {
    // A datagram's "port unreachable" would otherwise fail the next read
    // of this socket, whatever it was for.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
  Adopt(static_cast<int>(s), type, events);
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
  // Any port is never shared here (SO_REUSEADDR is never set, see
  // SetOption). A fixed port is held exclusively: without that, another
  // program's socket with SO_REUSEADDR could bind it and take the replies.
  if (port != 0) {
    const BOOL exclusive = TRUE;
    setsockopt(AsSocket(fd_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  }
  if (bind(AsSocket(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int wsa = WSAGetLastError();
    // A port another socket holds exclusively is refused as "access
    // denied": it is in use all the same.
    return FailFalse(wsa == WSAEACCES && port != 0 ? EADDRINUSE : win::ErrnoFromWsa(wsa));
  }
  return true;
}

bool CAsyncSocket::Connect(const std::string& address, unsigned port) {
  if (fd_ < 0) return FailFalse(EBADF);
  sockaddr_in sa{};
  if (!ParseAddress(address, port, sa)) return FailFalse(EINVAL);
  if (type_ != SOCK_STREAM) {
    // The tie is kept in the program only: untied again by a connect to
    // the zero address, the socket stopped hearing its controller under
    // Wine. Sources are checked above this layer all the same.
    peerText_ = address;
    return true;
  }
  if (connecting_ || connected_) return FailFalse(EISCONN);
  const int rc = connect(AsSocket(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = rc == 0 ? 0 : win::ErrnoFromWsa(WSAGetLastError());
  // Winsock says "would block" where POSIX says "in progress".
  if (err == EWOULDBLOCK) err = EINPROGRESS;
  if (rc != 0 && err != EINPROGRESS) return FailFalse(err);
  connecting_ = true;
  Arm();
  if (rc != 0) return FailFalse(EINPROGRESS);
  return true;
}

bool CAsyncSocket::DisconnectDatagram() {
  if (fd_ < 0) return FailFalse(EBADF);
  if (type_ != SOCK_DGRAM) return FailFalse(EINVAL);
  peerText_.clear();
  return true;
}

int CAsyncSocket::SendTo(const void* data, int len, unsigned port, const std::string& address,
                         int flags) {
  if (fd_ < 0) return Fail(EBADF);
  if (len < 0 || (!data && len > 0)) return Fail(EINVAL);
  int n;
  if (type_ == SOCK_STREAM) {
    n = send(AsSocket(fd_), static_cast<const char*>(data), len, flags);
  } else {
    if (address.empty()) return Fail(EDESTADDRREQ);
    if (port > 65535) return Fail(EINVAL);
    uint32_t to = 0;
    if (!SendAddress(address, to)) return Fail(EINVAL);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = to;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    n = sendto(AsSocket(fd_), static_cast<const char*>(data), len, flags,
               reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (n == SOCKET_ERROR) return FailLast();
  return n;
}

int CAsyncSocket::ReceiveFrom(void* buf, int len, std::string& address, unsigned& port, int flags) {
  if (fd_ < 0) return Fail(EBADF);
  if (len < 0 || (!buf && len > 0)) return Fail(EINVAL);
  RequestReceive();
  sockaddr_in sa{};
  int salen = sizeof sa;
  int n = recvfrom(AsSocket(fd_), static_cast<char*>(buf), len, flags,
                   reinterpret_cast<sockaddr*>(&sa), &salen);
  if (n == SOCKET_ERROR) {
    const int wsa = WSAGetLastError();
    // A datagram longer than the buffer: Winsock fills the buffer, drops
    // the rest and says so; POSIX just returns the part. So do we.
    if (wsa == WSAEMSGSIZE && type_ == SOCK_DGRAM) {
      n = len;
    } else {
      return Fail(win::ErrnoFromWsa(wsa));
    }
  }
  if (type_ == SOCK_STREAM) {
    salen = sizeof sa;
    if (getpeername(AsSocket(fd_), reinterpret_cast<sockaddr*>(&sa), &salen) != 0)
      sa = sockaddr_in{};
  }
  address = FromText(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return n;
}

int CAsyncSocket::ShutdownBoth() {
  if (fd_ < 0) return Fail(EBADF);
  if (shutdown(AsSocket(fd_), SD_SEND) != 0) return FailLast();
  shut_down_ = true;
  Arm();
  return 0;
}

int CAsyncSocket::SetSockOpt(int level, int name, const void* value, unsigned len) {
  if (fd_ < 0) return Fail(EBADF);
  if (setsockopt(AsSocket(fd_), level, name, static_cast<const char*>(value),
                 static_cast<int>(len)) != 0)
    return FailLast();
  return 0;
}

int CAsyncSocket::SetOption(SocketOption option, int value) {
  const BOOL on = value != 0 ? TRUE : FALSE;
  switch (option) {
    case SocketOption::kReuseAddress:
      // On Windows SO_REUSEADDR lets a second socket take a port that is
      // in use (even another user's); what POSIX means by it, rebinding
      // after a close, Windows does without it.
      return 0;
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
  if (fd_ >= 0) closesocket(AsSocket(Release()));
}

}  // namespace platform

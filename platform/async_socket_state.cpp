// SPDX-License-Identifier: Apache-2.0
// CAsyncSocket's states and notifications, the same on every system; the
// calls on the handle are the system's (socket_system.h).
#include <cerrno>

#include "platform/async_socket.h"
#include "platform/event_loop.h"
#include "platform/ipv4_text.h"
#include "platform/socket_system.h"

namespace platform {

namespace socket_system {

namespace {
thread_local int last_error = 0;
}  // namespace

int Fail(int err) {
  last_error = err;
  errno = err;
  return kSocketError;
}

bool FailFalse(int err) {
  Fail(err);
  return false;
}

}  // namespace socket_system

using socket_system::PendingError;

bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket() { Close(); }

int CAsyncSocket::GetLastError() { return socket_system::last_error; }

void CAsyncSocket::Adopt(int fd, int type, long events) {
  fd_ = fd;
  type_ = type;
  events_ = events;
  // A datagram socket can receive as soon as it is bound; a stream socket
  // only once its connection is made.
  read_armed_ = type == kDatagramSocket;
  watched_ = 0;
  if (HasLoop()) Loop().Watch(fd_, 0, [this](int, unsigned ready) { OnReady(ready); });
  Arm();
}

int CAsyncSocket::Release() {
  const int fd = fd_;
  if (HasLoop()) Loop().Unwatch(fd_);
  fd_ = kInvalidSocket;
  connecting_ = false;
  connected_ = false;
  read_armed_ = false;
  closed_notified_ = false;
  shut_down_ = false;
  peerText_.clear();
  return fd;
}

bool CAsyncSocket::SendAddress(const std::string& address, uint32_t& networkOrder) {
  if (sendText_.empty() || address != sendText_) {
    uint32_t parsed = 0;
    if (!ParseDottedIPv4(address, parsed)) return false;
    sendAddress_ = parsed;
    sendText_ = address;
  }
  networkOrder = sendAddress_;
  return true;
}

const std::string& CAsyncSocket::FromText(uint32_t networkOrder) {
  if (fromText_.empty() || networkOrder != fromAddress_) {
    fromAddress_ = networkOrder;
    fromText_ = DottedAddress(fromAddress_);
  }
  return fromText_;
}

void CAsyncSocket::RequestReceive() {
  if (fd_ < 0 || read_armed_ || closed_notified_) return;
  if (type_ == kDatagramSocket || connected_) {
    read_armed_ = true;
    Arm();
  }
}

void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}

void CAsyncSocket::Arm() {
  if (fd_ < 0 || !HasLoop()) return;
  unsigned want = 0;
  if (connecting_) {
    want = kWritable;
  } else if (closed_notified_) {
    want = 0;
  } else if (type_ == kStreamSocket) {
    // The peer's close is watched for whether or not a read is wanted.
    if (connected_) want = kPeerClosed;
    if (connected_ && read_armed_ && !shut_down_) want |= kReadable;
  } else if (read_armed_) {
    want = kReadable;
  }
  if (want == watched_) return;
  watched_ = want;
  Loop().UpdateWatch(fd_, want);
}

// Every branch settles the socket's own state before it calls the owner,
// and touches nothing afterwards: the owner may destroy this socket from
// inside its notification.
void CAsyncSocket::OnReady(unsigned ready) {
  if (fd_ < 0) return;
  if (connecting_) {
    if (!(ready & (kWritable | kError | kHangup))) return;
    const int err = socket_system::ConnectOutcome(fd_, ready);
    connecting_ = false;
    connected_ = err == 0;
    read_armed_ = connected_;
    Arm();
    if (events_ & kSocketConnect) OnConnect(err);
    return;
  }
  if (closed_notified_) return;

  if (type_ == kDatagramSocket) {
    // Left watched while its owner was told: silenced now that nobody read.
    if (!read_armed_) {
      Arm();
      return;
    }
    // Unconnected datagram sockets may still carry a stray ICMP error: clear
    // it and keep listening rather than reporting a dead socket.
    if (ready & kError) PendingError(fd_);
    if (!(ready & kReadable)) return;
    read_armed_ = false;
    // The watch stays as it is for the read that the owner makes (almost
    // always) inside its notification: no change to the loop twice a message.
    if (events_ & kSocketRead)
      OnReceive(0);
    else
      Arm();
    return;
  }

  if (!connected_) return;
  // Data waiting to be read is announced before the close behind it; once
  // it is left unread, the close is reported all the same.
  bool peer_closed = ready & (kPeerClosed | kHangup | kError);
  int err = 0;
  if (read_armed_ && !shut_down_ && (ready & kReadable)) {
    int read_err = 0;
    const int n = socket_system::PeekByte(fd_, read_err);
    if (n > 0) {
      read_armed_ = false;
      Arm();
      if (events_ & kSocketRead) OnReceive(0);
      return;
    }
    if (n == 0) {
      peer_closed = true;
    } else if (!IsWouldBlock(read_err) && read_err != EINTR) {
      err = read_err;
      peer_closed = true;
    }
  }
  if (!peer_closed) return;
  if (err == 0 && (ready & kError)) err = PendingError(fd_);
  closed_notified_ = true;
  connected_ = false;
  read_armed_ = false;
  Arm();
  if (events_ & kSocketClose) OnClose(err);
}

}  // namespace platform

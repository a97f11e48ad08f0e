// SPDX-License-Identifier: Apache-2.0
// Thousands of controllers answer one broadcast at once, faster than one
// reader drains them, and a normal user's receive buffer holds a few
// hundred replies. Further sockets bound to the control socket's address
// and port, each with a buffer of its own, share the replies: the system
// hands each datagram to one of them, chosen by its sender.
#pragma once

#include <vector>

namespace platform {

// Opens up to count sockets that share the local address and port of the
// bound UDP socket fd, nonblocking, each with the receive options of
// SetReplyReceiveOptions (bytes, capBytes). fd was bound alone first, so a
// program that binds the port without asking to share it is still refused;
// only sockets of this user that ask may join. Returns those opened; none
// where the system cannot share a port.
std::vector<int> OpenReplySharers(int fd, int count, int bytes, int capBytes);

// Closes one of them.
void CloseReplySharer(int fd);

// The receive buffer the system gave fd, in bytes; 0 when unknown.
int ReceiveBufferBytes(int fd);

}  // namespace platform

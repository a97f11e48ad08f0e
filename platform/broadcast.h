// SPDX-License-Identifier: Apache-2.0
// Limited broadcast (255.255.255.255) that leaves through the interface
// owning a given local address, whatever the routing table would pick; and
// the reading of the replies to it, with the kernel's count of those lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Interface index of the interface that holds localAddress, or, failing
// that, of the one whose subnet contains it; 0 when none does.
unsigned InterfaceIndexOf(const std::string& localAddress);

// Sends one datagram from the UDP socket fd to 255.255.255.255:port, out of
// the interface of localAddress with localAddress as its source. Returns
// the bytes sent or -1 with errno set.
int SendBroadcastFrom(int fd, const void* data, int len, unsigned port,
                      const std::string& localAddress);

// Receive options of a socket that hears many replies at once: a buffer of
// bytes (forced past the system's limit where that is allowed, else as much
// as the limit gives) and the drop count on every datagram. capBytes > 0
// asks for exactly that, unforced, as a user without privilege gets.
void SetReplyReceiveOptions(int fd, int bytes, int capBytes = 0);

struct ReceivedDatagram {
  size_t length = 0;
  uint32_t from = 0;  // sender, network byte order; 0 when not known
  bool dropsKnown = false;
  uint32_t drops = 0;  // the socket's total drop count so far
};

// Reads one datagram into buffer without waiting. False when nothing is
// left or on an error (errno set); EINTR is retried.
bool ReceiveDatagram(int fd, char* buffer, size_t size, ReceivedDatagram& out);

// The socket's total drop count from its counters (drops after the last
// datagram read show only there); 0 where the system does not tell.
uint32_t SocketDrops(int fd);

}  // namespace platform

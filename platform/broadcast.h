// Limited broadcast (255.255.255.255) that leaves through the interface
// owning a given local address, whatever the routing table would pick.
#pragma once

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

}  // namespace platform

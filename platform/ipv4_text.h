// SPDX-License-Identifier: Apache-2.0
// Dotted-decimal text of an IPv4 address, both ways: the one formatter
// every layer uses.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace platform {

// Between network byte order (big-endian) and the host's: ntohl and htonl
// without the sockets headers.
constexpr uint32_t NetworkToHost(uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) return value;
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}
constexpr uint32_t HostToNetwork(uint32_t value) { return NetworkToHost(value); }

// The address as held on the wire (network byte order), as inet_ntop
// writes it; by hand, because inet_ntop formats through sprintf and this
// runs for every message.
std::string DottedAddress(uint32_t networkOrder);

// Strict dotted quad typed by a user: four numbers 0 to 255, no leading
// zeros (which some tools read as octal), nothing else.
bool IsDottedIPv4(const std::string& text);

// inet_pton for IPv4: the same strict dotted quad, to network byte order.
bool ParseDottedIPv4(const std::string& text, uint32_t& networkOrder);

}  // namespace platform

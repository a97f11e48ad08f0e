// SPDX-License-Identifier: Apache-2.0
// Dotted-decimal text of an IPv4 address, both ways: the one formatter
// every layer uses.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The address as held on the wire (network byte order), as inet_ntop
// writes it; by hand, because inet_ntop formats through sprintf and this
// runs for every message.
std::string DottedAddress(uint32_t networkOrder);

// Strict dotted quad typed by a user: four numbers 0 to 255, no leading
// zeros (which some tools read as octal), nothing else.
bool IsDottedIPv4(const std::string& text);

}  // namespace platform

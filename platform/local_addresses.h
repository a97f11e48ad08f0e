// SPDX-License-Identifier: Apache-2.0
// The host's IPv4 addresses: from the interfaces that are up, in interface
// order, unless replaced by an explicit list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

std::vector<std::string> LocalIPv4Addresses();
// Replaces the list (command-line option, tests); empty restores the
// interface list.
void SetLocalIPv4Addresses(const std::vector<std::string>& addresses);
// True when every interface that is up is a loopback one, as inside a
// network namespace of its own: the only place broadcasts may be sent.
bool OnlyLoopbackUp();
// Subnet mask (network byte order) of the interface that holds a local
// address, or of the one whose subnet contains it; 0 when none does.
uint32_t LocalIPv4Netmask(const std::string& address);

}  // namespace platform

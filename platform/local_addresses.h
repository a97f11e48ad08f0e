// The host's IPv4 addresses: from the interfaces that are up, in interface
// order, unless replaced by an explicit list.
#pragma once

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

}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/ipv4_text.h"

namespace platform {

namespace {
// Lists the host's IPv4 addresses and finds their subnet masks, asking getifaddrs afresh on each
// query. A non-empty override_list replaces the result of LocalIPv4Addresses alone; OnlyLoopbackUp
// and LocalIPv4Netmask still look at the real interfaces.
std::vector<std::string> override_list;
}

std::vector<std::string> LocalIPv4Addresses() {
  if (!override_list.empty()) return override_list;
  std::vector<std::string> outside, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    (ifa->ifa_flags & IFF_LOOPBACK ? loopback : outside)
        .push_back(DottedAddress(sin->sin_addr.s_addr));
  }
  freeifaddrs(list);
  // Like a resolver for the host's own name: loopback only when there is
  // nothing else.
  return outside.empty() ? loopback : outside;
}

void SetLocalIPv4Addresses(const std::vector<std::string>& addresses) { override_list = addresses; }

bool OnlyLoopbackUp() {
  ifaddrs* list = nullptr;
  // When the interfaces cannot be read the answer is false, so broadcasts are not allowed on a
  // guess.
  if (getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* it = list; it; it = it->ifa_next)
    if ((it->ifa_flags & IFF_UP) && !(it->ifa_flags & IFF_LOOPBACK)) only = false;
  freeifaddrs(list);
  return only;
}

uint32_t LocalIPv4Netmask(const std::string& address) {
  in_addr wanted{};
  if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t exact = 0, containing = 0;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_netmask) continue;
    const uint32_t own = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    const uint32_t mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
    if (own == wanted.s_addr && !exact) exact = mask;
    if (mask && (own & mask) == (wanted.s_addr & mask) && !containing) containing = mask;
  }
  freeifaddrs(list);
  return exact ? exact : containing;
}

}  // namespace platform

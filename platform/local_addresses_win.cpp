// SPDX-License-Identifier: Apache-2.0
// The adapters' IPv4 addresses from GetAdaptersAddresses.
#include "platform/ipv4_text.h"
#include "platform/local_addresses.h"
#include "platform/winsock_win.h"

namespace platform {

namespace {
// Answers address and mask queries from the adapter list, read anew for each one. A non-empty
// override_list replaces the addresses returned by LocalIPv4Addresses, while the loopback and mask
// queries keep using the adapters.
std::vector<std::string> override_list;
}

std::vector<std::string> LocalIPv4Addresses() {
  if (!override_list.empty()) return override_list;
  std::vector<std::string> outside, loopback;
  for (const win::AdapterAddress& a : win::AdapterAddresses()) {
    if (!a.up) continue;
    (a.loopback ? loopback : outside).push_back(DottedAddress(a.address));
  }
  // Like a resolver for the host's own name: loopback only when there is
  // nothing else.
  return outside.empty() ? loopback : outside;
}

void SetLocalIPv4Addresses(const std::vector<std::string>& addresses) { override_list = addresses; }

bool OnlyLoopbackUp() {
  // One adapter that is up and not loopback settles it; with an empty list the answer is true.
  for (const win::AdapterAddress& a : win::AdapterAddresses())
    if (a.up && !a.loopback) return false;
  return true;
}

uint32_t LocalIPv4Netmask(const std::string& address) {
  uint32_t wanted = 0;
  if (!ParseDottedIPv4(address, wanted)) return 0;
  uint32_t exact = 0, containing = 0;
  for (const win::AdapterAddress& a : win::AdapterAddresses()) {
    // The first exact match wins over a containing subnet wherever it stands in the list, so the
    // loop runs to the end.
    if (a.address == wanted && !exact) exact = a.mask;
    if (a.mask && (a.address & a.mask) == (wanted & a.mask) && !containing) containing = a.mask;
  }
  return exact ? exact : containing;
}

}  // namespace platform

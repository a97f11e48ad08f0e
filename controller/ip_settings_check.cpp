// SPDX-License-Identifier: Apache-2.0
#include "controller/ip_settings_check.h"

#include <cstdint>

#include "platform/ipv4_text.h"

namespace ipcheck {

namespace {
uint32_t Value(const std::string& dotted) {
  uint32_t a = 0;
  if (!platform::ParseDottedIPv4(dotted, a)) return 0;
  return platform::NetworkToHost(a);
}
}  // namespace

bool IsSubnetMask(const std::string& dotted) {
  if (!platform::IsDottedIPv4(dotted)) return false;
  const uint32_t mask = Value(dotted);
  // Contiguous: the inverted mask plus one is a power of two.
  const uint32_t host = ~mask;
  return mask != 0 && (host & (host + 1)) == 0;
}

std::vector<Problem> CheckFixedIP(const std::string& address, const std::string& mask,
                                  const std::string& gateway) {
  std::vector<Problem> problems;
  const bool addressOk = platform::IsDottedIPv4(address);
  if (!addressOk)
    problems.push_back(
        {Field::kAddress,
         "not a dotted IPv4 address (four numbers 0 to 255, no leading zeros): " + address});
  bool maskOk = false;
  if (!platform::IsDottedIPv4(mask)) {
    problems.push_back({Field::kMask, "not a dotted IPv4 mask: " + mask});
  } else if (!IsSubnetMask(mask)) {
    problems.push_back(
        {Field::kMask, "not a subnet mask (ones from the left, then zeros): " + mask});
  } else {
    maskOk = true;
  }
  const bool gatewaySet = !gateway.empty() && gateway != "0.0.0.0";
  const bool gatewayOk = !gatewaySet || platform::IsDottedIPv4(gateway);
  if (!gatewayOk)
    problems.push_back(
        {Field::kGateway,
         "not a dotted IPv4 address (four numbers 0 to 255, no leading zeros): " + gateway});
  if (!addressOk) return problems;
  const uint32_t ip = Value(address);
  if ((ip >> 24) == 0 || (ip >> 24) >= 224) {
    problems.push_back({Field::kAddress, address + " is not an address a controller can take"});
    return problems;
  }
  if (!maskOk) return problems;
  const uint32_t bits = Value(mask), host = ~bits;
  // On a /31 or /32 there is no network or broadcast address to avoid.
  if (host > 1 && ((ip & host) == 0 || (ip & host) == host)) {
    problems.push_back({Field::kAddress, address + " is the " +
                                             ((ip & host) == 0 ? "network" : "broadcast") +
                                             " address of its subnet " + mask});
    return problems;
  }
  if (!gatewaySet || !gatewayOk) return problems;
  const uint32_t via = Value(gateway);
  if (via == ip) {
    problems.push_back({Field::kGateway, gateway + " is the controller's own address"});
  } else if ((via & bits) != (ip & bits)) {
    problems.push_back({Field::kGateway,
                        gateway + " is outside the subnet of " + address + " with mask " + mask,
                        true});
  }
  return problems;
}

}  // namespace ipcheck

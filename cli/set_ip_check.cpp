// SPDX-License-Identifier: Apache-2.0
#include "cli/set_ip_check.h"

#include "controller/controller.h"
#include "platform/ipv4_text.h"

namespace cli {

namespace {

// Long enough for a controller that answered the first broadcast at once.
constexpr uint32_t kLookAgainMs = 3000;

}  // namespace

// Walks the whole list and returns at the first clash. The row at index is skipped, since a
// controller may be given the address it already has. Addresses are compared as text, so o.ip must
// be spelled the way DottedAddress writes it.
std::string TakenAddressRefusal(Session& s, const Options& o, int32_t index) {
  if (o.dhcp || o.force) return "";
  CFullyFunctionalNW& nw = s.network();
  for (int32_t i = 0; i < nw.getControllerCount(); ++i) {
    if (i == index || nw.getControllerType(i) != CMS_COMMSTYPE_ETHERNET) continue;
    if (nw.getSerialNumber(i) == o.serial) continue;  // the same controller heard twice
    if (platform::DottedAddress(nw.getIPAddress(i)) != o.ip) continue;
    return o.ip + " is the address of controller " + nw.getSerialNumber(i) +
           "; nothing was sent (--force sets it all the same)";
  }
  return "";
}

IpResult CheckIpResult(Session& s, const Options& o, int32_t index) {
  IpResult r;
  CFullyFunctionalNW& nw = s.network();
  CController* record = nw.FindFromSerial(o.serial);
  if (!record) {
    r.reason = "the controller took the settings but is no longer listed";
    return r;
  }
  // Answers heard from now on come after the settings were taken.
  const uint32_t before = record->getDiscoveryAnswers();
  nw.SendDiscoveryRound();
  // Ends at the first new answer, or after 3000 ms of the loop's clock without one.
  s.RunUntil([&] { return record->getDiscoveryAnswers() != before; }, kLookAgainMs);
  const bool answered = record->getDiscoveryAnswers() != before;
  const std::string now = platform::DottedAddress(nw.getIPAddress(index));
  // Silence leaves addressAfter empty: the listed address alone does not show that the controller
  // answers there.
  if (!answered) {
    r.reason = o.dhcp ? "the controller took the settings but did not answer discovery afterwards"
                      : "the controller took the settings but does not answer at " + o.ip +
                            " nor anywhere else discovery reaches";
    return r;
  }
  r.addressAfter = now;
  if (!o.dhcp && now != o.ip) {
    r.reason = "the controller took the settings but answers at " + now + ", not at " + o.ip;
    return r;
  }
  r.ok = true;
  return r;
}

// DHCP takes precedence: ip, mask and gateway are left out even when filled in.
std::string RequestedSettings(const Options& o) {
  if (o.dhcp) return "dhcp";
  return "ip " + o.ip + " mask " + o.mask + " gateway " + o.gateway;
}

}  // namespace cli

// SPDX-License-Identifier: Apache-2.0
// set-ip that checks its result: an address another listed controller
// answers at is refused unless forced, and after the settings are taken the
// controller is looked for again, where it now answers.
#pragma once

#include <cstdint>
#include <string>

#include "cli/options.h"
#include "cli/session.h"

namespace cli {

// Why the fixed address asked for may not be set: another listed Ethernet
// controller answers at it ("" when none does, for DHCP, or with --force).
std::string TakenAddressRefusal(Session& s, const Options& o, int32_t index);

struct IpResult {
  bool ok = false;
  std::string addressAfter;  // where it answers now; "" when it did not
  std::string reason;        // why not, when not ok
};

// After a sequence that reported success: asks discovery again and waits
// for the controller's answer; a fixed address it does not answer at is a
// failure.
IpResult CheckIpResult(Session& s, const Options& o, int32_t index);

// The settings asked for, for the audit line ("dhcp" or "ip A mask M gateway G").
std::string RequestedSettings(const Options& o);

}  // namespace cli

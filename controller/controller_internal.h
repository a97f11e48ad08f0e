// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the controller's implementation files only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/ipv4_text.h"

namespace controller_detail {

// A failure raised with the text to log; caught at the end of the
// operation that raised it.
struct TextFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using platform::DottedAddress;
// The same, kept until a call with another address of the same low ten bits.
const std::string& HeldDottedAddress(uint32_t networkOrder);

}  // namespace controller_detail

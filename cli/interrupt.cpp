// SPDX-License-Identifier: Apache-2.0
#include "cli/interrupt.h"

#include "platform/terminal.h"

namespace cli {

InterruptGuard::InterruptGuard()
    : InterruptGuard(
          "brixmond-cli: second signal, ending at once; controllers may be left in their boot "
          "loader\n") {}

InterruptGuard::InterruptGuard(const char* secondText) { platform::CatchStopRequests(secondText); }

InterruptGuard::~InterruptGuard() { platform::ReleaseStopRequests(); }

int InterruptGuard::Signal() const { return platform::CaughtStopRequest(); }

}  // namespace cli

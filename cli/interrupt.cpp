// SPDX-License-Identifier: Apache-2.0
#include "cli/interrupt.h"

#include "platform/terminal.h"

namespace cli {

InterruptGuard::InterruptGuard() {
  platform::CatchStopRequests(
      "brixmond-cli: second signal, ending at once; controllers may be left in their boot "
      "loader\n");
}

InterruptGuard::~InterruptGuard() { platform::ReleaseStopRequests(); }

int InterruptGuard::Signal() const { return platform::CaughtStopRequest(); }

}  // namespace cli

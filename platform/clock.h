// SPDX-License-Identifier: Apache-2.0
// Wall-clock time in UTC with milliseconds; replaceable for tests.
#pragma once

#include <functional>

namespace platform {

struct UtcTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

UtcTime UtcNow();
// Replaces the clock (tests). An empty function restores the system clock.
void SetUtcClock(std::function<UtcTime()> clock);

}  // namespace platform

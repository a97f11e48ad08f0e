// SPDX-License-Identifier: Apache-2.0
// Wall-clock time in UTC with milliseconds; replaceable for tests.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

struct UtcTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

UtcTime UtcNow();

struct CalendarTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
};
// Seconds since 1970 in UTC and in the local time zone (gmtime_r,
// localtime_r); false when the system cannot tell.
CalendarTime UtcCalendar(int64_t seconds);
bool LocalCalendar(int64_t seconds, CalendarTime& out);
// Replaces the clock (tests). An empty function restores the system clock.
void SetUtcClock(std::function<UtcTime()> clock);

}  // namespace platform

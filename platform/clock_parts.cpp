// SPDX-License-Identifier: Apache-2.0
#include "platform/clock_parts.h"

namespace platform {

namespace {
std::function<UtcTime()>& Override() {
  static std::function<UtcTime()> clock;
  return clock;
}
}  // namespace

void SetUtcClock(std::function<UtcTime()> clock) { Override() = std::move(clock); }

namespace clock_parts {

const std::function<UtcTime()>& Replaced() { return Override(); }

CalendarTime FromTm(const tm& parts) {
  CalendarTime c;
  c.year = parts.tm_year + 1900;
  c.month = parts.tm_mon + 1;
  c.day = parts.tm_mday;
  c.hour = parts.tm_hour;
  c.minute = parts.tm_min;
  c.second = parts.tm_sec;
  return c;
}

}  // namespace clock_parts

CalendarTime UtcCalendar(int64_t seconds) {
  tm parts{};
  clock_parts::SystemUtc(static_cast<time_t>(seconds), parts);
  return clock_parts::FromTm(parts);
}

bool LocalCalendar(int64_t seconds, CalendarTime& out) {
  tm parts{};
  if (!clock_parts::SystemLocal(static_cast<time_t>(seconds), parts)) return false;
  out = clock_parts::FromTm(parts);
  return true;
}

}  // namespace platform

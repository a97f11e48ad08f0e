// SPDX-License-Identifier: Apache-2.0
#include <ctime>

#include "platform/clock.h"
#include "platform/winsock_win.h"

namespace platform {

namespace {
std::function<UtcTime()>& Override() {
  static std::function<UtcTime()> clock;
  return clock;
}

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
}  // namespace

UtcTime UtcNow() {
  if (Override()) return Override()();
  SYSTEMTIME st{};
  GetSystemTime(&st);
  UtcTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

CalendarTime UtcCalendar(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_s(&parts, &t);
  return FromTm(parts);
}

bool LocalCalendar(int64_t seconds, CalendarTime& out) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if (localtime_s(&parts, &t) != 0) return false;
  out = FromTm(parts);
  return true;
}

void SetUtcClock(std::function<UtcTime()> clock) { Override() = std::move(clock); }

}  // namespace platform

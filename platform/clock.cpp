// SPDX-License-Identifier: Apache-2.0
#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>

namespace platform {

namespace {
std::function<UtcTime()>& Override() {
  static std::function<UtcTime()> clock;
  return clock;
}
}  // namespace

UtcTime UtcNow() {
  if (Override()) return Override()();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The calendar changes once a second; every log line asks for it.
  thread_local time_t lastSecond = -1;
  thread_local tm parts{};
  if (ts.tv_sec != lastSecond) {
    gmtime_r(&ts.tv_sec, &parts);
    lastSecond = ts.tv_sec;
  }
  UtcTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

namespace {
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

CalendarTime UtcCalendar(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  return FromTm(parts);
}

bool LocalCalendar(int64_t seconds, CalendarTime& out) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if (!localtime_r(&t, &parts)) return false;
  out = FromTm(parts);
  return true;
}

void SetUtcClock(std::function<UtcTime()> clock) { Override() = std::move(clock); }

}  // namespace platform

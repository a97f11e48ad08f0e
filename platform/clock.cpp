// SPDX-License-Identifier: Apache-2.0
#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>

#include "platform/clock_parts.h"

namespace platform {

using clock_parts::FromTm;

UtcTime UtcNow() {
  if (const auto& replaced = clock_parts::Replaced()) return replaced();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The calendar changes once a second; every log line asks for it.
  thread_local time_t lastSecond = -1;
  thread_local CalendarTime calendar;
  if (ts.tv_sec != lastSecond) {
    tm parts{};
    clock_parts::SystemUtc(ts.tv_sec, parts);
    calendar = FromTm(parts);
    lastSecond = ts.tv_sec;
  }
  return UtcTime{calendar.year,
                 calendar.month,
                 calendar.day,
                 calendar.hour,
                 calendar.minute,
                 calendar.second,
                 static_cast<int>(ts.tv_nsec / 1000000)};
}

namespace clock_parts {

bool SystemUtc(time_t t, tm& parts) { return gmtime_r(&t, &parts) != nullptr; }

bool SystemLocal(time_t t, tm& parts) { return localtime_r(&t, &parts) != nullptr; }

}  // namespace clock_parts

}  // namespace platform

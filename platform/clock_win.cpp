// SPDX-License-Identifier: Apache-2.0
#include <ctime>

#include "platform/clock.h"
#include "platform/clock_parts.h"
#include "platform/winsock_win.h"

namespace platform {

using clock_parts::FromTm;

UtcTime UtcNow() {
  if (const auto& replaced = clock_parts::Replaced()) return replaced();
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

}  // namespace platform

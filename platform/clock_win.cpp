// SPDX-License-Identifier: Apache-2.0
#include <ctime>

#include "platform/clock.h"
#include "platform/clock_parts.h"
#include "platform/winsock_win.h"

namespace platform {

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

namespace clock_parts {

bool SystemUtc(time_t t, tm& parts) { return gmtime_s(&parts, &t) == 0; }

bool SystemLocal(time_t t, tm& parts) { return localtime_s(&parts, &t) == 0; }

}  // namespace clock_parts

}  // namespace platform

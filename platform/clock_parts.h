// SPDX-License-Identifier: Apache-2.0
// What both clocks share (clock_parts.cpp): the clock tests put in place,
// and the calendars of a time; and what each system gives them (clock.cpp,
// clock_win.cpp).
#pragma once

#include <ctime>
#include <functional>

#include "platform/clock.h"

namespace platform::clock_parts {

// The clock SetUtcClock put in place; empty: the system's.
const std::function<UtcTime()>& Replaced();
CalendarTime FromTm(const tm& parts);

// The system's gmtime and localtime; false when it cannot tell.
bool SystemUtc(time_t t, tm& parts);
bool SystemLocal(time_t t, tm& parts);

}  // namespace platform::clock_parts

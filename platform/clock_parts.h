// SPDX-License-Identifier: Apache-2.0
// What both clocks (clock.cpp, clock_win.cpp) share: the clock tests put in
// place, and the calendar of a struct tm.
#pragma once

#include <ctime>
#include <functional>

#include "platform/clock.h"

namespace platform::clock_parts {

// The clock SetUtcClock put in place; empty: the system's.
const std::function<UtcTime()>& Replaced();
CalendarTime FromTm(const tm& parts);

}  // namespace platform::clock_parts

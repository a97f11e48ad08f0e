// SPDX-License-Identifier: Apache-2.0
// Process-wide application state shared by the core: the log and the timer
// dispatch flag. The desktop application and the command-line front end
// each make one.
#pragma once

#include <memory>
#include <string>

#include "support/format.h"
#include "support/logger.h"

class CBrixmondApp {
 public:
  // Lines that reach the log; nothing is kept when no logger is set.
  static void Log(LogLevel level, const std::string& message);
  static void Logf(LogLevel level, const char* fmt, ...) BRIXMOND_PRINTF(2, 3);

  // The one logger; null before it is made and after it is released.
  static CLogger* GetLogger();
  static void SetLogger(std::unique_ptr<CLogger> logger);  // null releases

  // False at start; set once the main object's initialisation has ended.
  static bool TimerDispatchEnabled();
  static void SetTimerDispatchEnabled(bool enabled);
};

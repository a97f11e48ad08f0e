// SPDX-License-Identifier: Apache-2.0
#include "support/app.h"

#include <cstdarg>

#include "support/format.h"

namespace {
// Passes log calls to one process-wide logger and keeps a process-wide timer flag beside it. The
// log functions reach the logger through a function-local static, which is made on first use and
// so is ready even for a call during static initialisation. While no logger is set, messages are
// dropped.
std::unique_ptr<CLogger>& Holder() {
  static std::unique_ptr<CLogger> logger;
  return logger;
}
bool dispatchEnabled = false;
}  // namespace

void CBrixmondApp::Log(LogLevel level, const std::string& message) {
  if (CLogger* logger = Holder().get()) logger->AddEntry(level, message);
}

void CBrixmondApp::Log(LogLevel level, std::string_view prefix, std::string_view text) {
  if (CLogger* logger = Holder().get()) logger->AddEntry(level, prefix, text);
}

void CBrixmondApp::Logf(LogLevel level, const char* fmt, ...) {
  // Checked before the arguments are formatted, so a call with no logger set costs no formatting.
  if (!Holder()) return;
  va_list args;
  va_start(args, fmt);
  std::string text = StrVPrintf(fmt, args);
  va_end(args);
  Log(level, text);
}

CLogger* CBrixmondApp::GetLogger() { return Holder().get(); }

void CBrixmondApp::SetLogger(std::unique_ptr<CLogger> logger) {
  // The reference changes first, so nothing logged while the old logger
  // goes away can reach it.
  std::unique_ptr<CLogger> old = std::move(Holder());
  Holder() = std::move(logger);
  old.reset();
}

bool CBrixmondApp::TimerDispatchEnabled() { return dispatchEnabled; }

void CBrixmondApp::SetTimerDispatchEnabled(bool enabled) { dispatchEnabled = enabled; }

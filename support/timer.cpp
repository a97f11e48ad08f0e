#include "support/timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <exception>

#include "platform/event_loop.h"
#include "platform/message_box.h"
#include "support/app.h"
#include "support/format.h"

namespace {

std::vector<CTimerEvent>& TheRegistry() {
  static std::vector<CTimerEvent> registry;
  return registry;
}

}  // namespace

CTimer::CTimer() {
  try {
    TheRegistry();
  } catch (...) {
    platform::ShowMessageBox("Error in - Timer Object Initialisation");
  }
}

CTimer::~CTimer() {
  auto& registry = TheRegistry();
  for (;;) {
    auto it = std::find_if(registry.begin(), registry.end(),
                           [this](const CTimerEvent& e) { return e.owner == this; });
    if (it == registry.end()) break;
    uint32_t id = it->id;
    CTimer::KillTimer(id);
  }
}

void CTimer::ProcessTimer(uint32_t /*id*/, uint32_t /*time*/) {
  Log(ERROR, "Error in - ProcessTimer");
}

void CTimer::KillTimer(uint32_t& id) {
  if (id == 0) return;
  // Without a loop there is nothing left to stop: its timers went with it.
  if (platform::HasLoop() && !platform::Loop().StopTimer(id)) {
    int err = errno;
    Logf(ERROR, "Error - KillTimer Failed - %i", err);
  }
  auto& registry = TheRegistry();
  const uint32_t wanted = id;
  const size_t before = registry.size();
  std::erase_if(registry, [wanted](const CTimerEvent& e) { return e.id == wanted; });
  const bool removed = registry.size() != before;
  id = 0;
  if (!removed)
    Logf(ERROR, "CTimer::KillTimer - Failed to Find Timer in List - %i", static_cast<int>(wanted));
}

void CTimer::settimer(uint32_t interval, uint32_t& id) {
  try {
    KillTimer(id);
    if (platform::HasLoop()) {
      id = platform::Loop().StartTimer(
          interval, [](uint32_t timerId, uint32_t tick) { CTimer::OnTimerEnd(timerId, tick); });
    } else {
      id = 0;
      errno = ENODEV;
    }
    if (id == 0) {
      int err = errno;
      Logf(ERROR, "CTimer::settimer() - Error returned from SetTimer - %u",
           static_cast<unsigned>(err));
      return;
    }
    TheRegistry().push_back(CTimerEvent{this, id});
  } catch (...) {
    Log(ERROR, "Error in - settimer");
  }
}

void CTimer::Log(LogLevel level, const std::string& text) { CBrixmondApp::Log(level, text); }

void CTimer::Log(LogLevel level, const char* text) {
  CBrixmondApp::Log(level, text ? std::string(text) : std::string());
}

void CTimer::Logf(LogLevel level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = StrVPrintf(fmt, args);
  va_end(args);
  Log(level, text);
}

void CTimer::OnTimerEnd(uint32_t id, uint32_t time) {
  if (!platform::Loop().StopTimer(id)) {
    int err = errno;
    platform::ShowMessageBox("KillTimer Failed - " + std::to_string(err));
  }
  auto& registry = TheRegistry();
  auto it = std::find_if(registry.begin(), registry.end(),
                         [id](const CTimerEvent& e) { return e.id == id; });
  if (it == registry.end()) {
    platform::ShowMessageBox(StrPrintf("Servicing Unidentified Timer - %u", id));
    return;
  }
  CTimer* owner = it->owner;
  registry.erase(it);
  if (!CBrixmondApp::TimerDispatchEnabled()) return;
  // An owner's failure must not reach the event loop.
  try {
    owner->ProcessTimer(id, time);
  } catch (...) {
    CBrixmondApp::Log(ERROR, "Error in - ProcessTimer");
  }
}

const std::vector<CTimerEvent>& CTimer::Registry() { return TheRegistry(); }

// SPDX-License-Identifier: Apache-2.0
#include "support/timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <exception>
#include <unordered_map>

#include "platform/event_loop.h"
#include "platform/message_box.h"
#include "platform/recycled_nodes.h"
#include "support/app.h"
#include "support/format.h"

namespace {

// Running timers and their owners, with each id's place in the list: an arm,
// a stop and an expiry cost the same with thousands of timers as with one.
struct TimerRegistry {
  // Kept without gaps and in no lasting order, since Take moves the last entry into the place it
  // frees.
  std::vector<CTimerEvent> events;
  // Must change together with events: for every place i, at[events[i].id] is i.
  std::unordered_map<uint32_t, size_t> at;
  // A message timer is restarted per message.
  platform::RecycledNodes<std::unordered_map<uint32_t, size_t>> spare;

  void Add(CTimer* owner, uint32_t id) {
    // The size before the push is the place the new entry is about to take.
    spare.Put(at, id, events.size());
    events.push_back(CTimerEvent{owner, id});
  }
  CTimer* OwnerOf(uint32_t id) const {
    auto it = at.find(id);
    return it == at.end() ? nullptr : events[it->second].owner;
  }
  // The owner of a running timer, taken off the list; null when unknown.
  CTimer* Take(uint32_t id) {
    auto it = at.find(id);
    if (it == at.end()) return nullptr;
    const size_t place = it->second;
    CTimer* owner = events[place].owner;
    spare.Retire(at, it);
    // With three timers, taking place 0 moves the entry at place 2 there and corrects its index.
    // The last entry needs no move, and indexing it again would bring back the id just removed.
    if (place + 1 != events.size()) {
      events[place] = events.back();
      at[events[place].id] = place;
    }
    events.pop_back();
    return owner;
  }
};

TimerRegistry& TheRegistry() {
  static TimerRegistry registry;
  return registry;
}

}  // namespace

CTimer::CTimer() {
  try {
    // Building the registry inside the constructor makes it outlive even a static timer owner,
    // whose destructor still uses it.
    TheRegistry();
  } catch (...) {
    platform::ShowMessageBox("Error in - Timer Object Initialisation");
  }
}

CTimer::~CTimer() {
  // The ids are gathered first because KillTimer changes the list this loop walks.
  std::vector<uint32_t> own;
  for (const CTimerEvent& e : TheRegistry().events)
    if (e.owner == this) own.push_back(e.id);
  for (uint32_t id : own) CTimer::KillTimer(id);
}

void CTimer::ProcessTimer(uint32_t /*id*/, uint32_t /*time*/) {
  Log(ERROR, "Error in - ProcessTimer");
}

// Zero means no timer. The caller's variable is set to zero even when the loop or the registry did
// not know the id, so a second call does nothing.
void CTimer::KillTimer(uint32_t& id) {
  if (id == 0) return;
  // Without a loop there is nothing left to stop: its timers went with it.
  if (platform::HasLoop() && !platform::Loop().StopTimer(id)) {
    // Saved before logging, which may change errno.
    int err = errno;
    Logf(ERROR, "Error - KillTimer Failed - %i", err);
  }
  const uint32_t wanted = id;
  const bool removed = TheRegistry().Take(wanted) != nullptr;
  id = 0;
  if (!removed)
    Logf(ERROR, "CTimer::KillTimer - Failed to Find Timer in List - %i", static_cast<int>(wanted));
}

void CTimer::settimer(uint32_t interval, uint32_t& id) {
  try {
    // Whatever timer the variable still names is stopped first, so one variable never holds two.
    KillTimer(id);
    if (platform::HasLoop()) {
      id = platform::Loop().StartTimer(
          interval, [](uint32_t timerId, uint32_t tick) { CTimer::OnTimerEnd(timerId, tick); });
    } else {
      id = 0;
      // Gives the shared failure branch below a reason to log.
      errno = ENODEV;
    }
    if (id == 0) {
      int err = errno;
      Logf(ERROR, "CTimer::settimer() - Error returned from SetTimer - %u",
           static_cast<unsigned>(err));
      return;
    }
    TheRegistry().Add(this, id);
  } catch (...) {
    Log(ERROR, "Error in - settimer");
  }
}

void CTimer::RestartTimer(uint32_t interval, uint32_t& id) {
  // Ownership is tested first, so an id that belongs to another owner is never moved. Falling back
  // to settimer may give the variable a new id.
  if (!OwnsRunningTimer(id) || !MoveRunningTimer(interval, id)) settimer(interval, id);
}

bool CTimer::MoveRunningTimer(uint32_t interval, uint32_t id) {
  return platform::HasLoop() && platform::Loop().RestartTimer(id, interval);
}

bool CTimer::OwnsRunningTimer(uint32_t id) const {
  return id != 0 && TheRegistry().OwnerOf(id) == this;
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
  // Stopping the timer and taking it off the registry before the owner is called makes it
  // one-shot, and lets ProcessTimer start another at once.
  if (!platform::Loop().StopTimer(id)) {
    int err = errno;
    platform::ShowMessageBox("KillTimer Failed - " + std::to_string(err));
  }
  CTimer* owner = TheRegistry().Take(id);
  if (!owner) {
    platform::ShowMessageBox(StrPrintf("Servicing Unidentified Timer - %u", id));
    return;
  }
  // Tested after the removal: with dispatch off the expiry is dropped, yet no stale entry stays
  // behind.
  if (!CBrixmondApp::TimerDispatchEnabled()) return;
  // An owner's failure must not reach the event loop.
  try {
    owner->ProcessTimer(id, time);
  } catch (...) {
    CBrixmondApp::Log(ERROR, "Error in - ProcessTimer");
  }
}

const std::vector<CTimerEvent>& CTimer::Registry() { return TheRegistry().events; }

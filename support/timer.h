// SPDX-License-Identifier: Apache-2.0
// Timer service: base class of every timer owner. One-shot timers on the
// event loop; a process-wide registry maps each running timer to its owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/format.h"
#include "support/logger.h"

class CTimer;

struct CTimerEvent {
  CTimer* owner;
  uint32_t id;
};

class CTimer {
 public:
  CTimer();
  virtual ~CTimer();
  CTimer(const CTimer&) : CTimer() {}  // timers are never copied
  CTimer& operator=(const CTimer&) { return *this; }

  virtual void ProcessTimer(uint32_t id, uint32_t time);
  virtual void KillTimer(uint32_t& id);
  virtual void settimer(uint32_t interval, uint32_t& id);
  // As settimer, but a timer of this owner's that is still running keeps
  // its id and is only moved on: what a timer restarted per message costs.
  void RestartTimer(uint32_t interval, uint32_t& id);
  // Whether id names a running timer of this owner's.
  bool OwnsRunningTimer(uint32_t id) const;
  // Moves on a timer OwnsRunningTimer found; false where the loop cannot
  // (then settimer does it).
  bool MoveRunningTimer(uint32_t interval, uint32_t id);
  virtual void Log(LogLevel level, const std::string& text);
  virtual void Log(LogLevel level, const char* text);
  void Logf(LogLevel level, const char* fmt, ...) BRIXMOND_PRINTF(3, 4);

  // The platform calls this for every expiry of a timer started by settimer.
  static void OnTimerEnd(uint32_t id, uint32_t time);

  // The registry (tests and diagnostics).
  static const std::vector<CTimerEvent>& Registry();
};

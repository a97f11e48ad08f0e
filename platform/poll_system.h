// SPDX-License-Identifier: Apache-2.0
// What PollLoop (poll_loop.cpp, the same turns, fairness and clocks on every
// system) asks of the system: its clock, a wait for the watched fds, and the
// system's own set of them. poll_system.cpp: epoll and poll();
// poll_system_win.cpp: WSAPoll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/event_loop.h"
#include "platform/poll_loop.h"

namespace platform::poll_system {

struct Watch {
  int fd;
  unsigned events;
  FdCallback cb;
  bool inSet = false;    // in the system's set (epoll)
  uint32_t setMask = 0;  // as registered there; 0: not known
};
using Watches = std::unordered_map<int, std::shared_ptr<Watch>>;

struct Ready {
  int fd;
  unsigned events;
  std::shared_ptr<Watch> entry;
};

// The system's state of one loop.
struct System;
System* Open(PollLoop::Backend backend, Watches& watches);
void Close(System* system);

// Monotonic real time.
uint64_t MonotonicMs();
// Waits without fds (-1: for ever).
void Pause(int timeout_ms);

// After a watch was added or its events changed.
void Apply(System& system, Watch& watch);
// Before a watch is forgotten.
void Remove(System& system, Watch& watch);
// Waits up to timeout_ms of real time for the watches (some watched) to
// become ready and appends those that are, in any order. An fd closed
// without Unwatch is dropped from the watches.
void Wait(System& system, bool virtualClock, int timeout_ms, std::vector<Ready>& ready);
// Asks again whether ready[from, to) are still ready.
void Recheck(System& system, std::vector<Ready>& ready, size_t from, size_t to);

}  // namespace platform::poll_system

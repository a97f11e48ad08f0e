// SPDX-License-Identifier: Apache-2.0
// The one-thread event loop: one-shot timers and readiness watches on file
// descriptors. Backends (poll, Qt) implement this interface; the core only
// ever talks to the current loop.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Readiness bits passed to Watch() and reported to FdCallback.
enum FdEvents : unsigned {
  kReadable = 1u << 0,
  kWritable = 1u << 1,
  kError = 1u << 2,   // reported only
  kHangup = 1u << 3,  // reported only
  // The peer closed its end (or shut its writing down): watched without
  // kReadable, it reports that even while data waits unread.
  kPeerClosed = 1u << 4,
};

using TimerCallback = std::function<void(uint32_t id, uint32_t tick_ms)>;
using FdCallback = std::function<void(int fd, unsigned events)>;

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Starts a one-shot timer; returns its id (unique, never 0) or 0 with
  // errno set. The callback runs on the loop, never inside another handler
  // unless that handler runs a nested loop.
  virtual uint32_t StartTimer(uint32_t interval_ms, TimerCallback cb) = 0;

  // Stops a running timer. Also succeeds for the timer whose callback is
  // running right now (the timer service stops each expired timer first thing).
  // Returns false with errno = EINVAL for an unknown or already-expired id.
  virtual bool StopTimer(uint32_t id) = 0;

  // Moves a running timer's expiry to interval_ms from now, keeping its id
  // and callback: as a stop and a new start, in one step. False (nothing
  // changed) for an id that is not running, or where a backend cannot.
  virtual bool RestartTimer(uint32_t /*id*/, uint32_t /*interval_ms*/) { return false; }

  // Millisecond tick of the loop's clock (wraps at 2^32).
  virtual uint32_t TickMs() const = 0;

  // Watches fd for the given events (kReadable | kWritable | kPeerClosed), replacing any
  // earlier watch of the same fd; events == 0 keeps the fd registered but
  // silent. The callback receives the ready bits (kError/kHangup included).
  virtual void Watch(int fd, unsigned events, FdCallback cb) = 0;
  // Changes the events of an existing watch without replacing its callback.
  virtual void UpdateWatch(int fd, unsigned events) = 0;
  // Forgets fd. Safe to call from inside that fd's own callback.
  virtual void Unwatch(int fd) = 0;

  // Runs until Quit() is called. Re-entrant: a handler may run a nested
  // loop (a modal box) and timers and watches keep being served.
  virtual void Run() = 0;
  virtual void Quit() = 0;
  // One turn: the timers that are due and the fds that are ready, both,
  // waiting at most max_wait_ms of the loop's clock when nothing is. Returns
  // false when there was nothing to do.
  virtual bool RunOnce(int max_wait_ms) = 0;
  // Counts the turns, so that what holds for a whole turn is looked at once
  // for all its handlers; 0 where a backend does not count them.
  virtual uint64_t Turn() const { return 0; }
};

// The loop that the core uses. Set once by main() or a test fixture.
EventLoop& Loop();
void SetLoop(EventLoop* loop);
bool HasLoop();

}  // namespace platform

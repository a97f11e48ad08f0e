// SPDX-License-Identifier: Apache-2.0
// The event loop of the front ends without Qt: epoll (poll() where epoll
// cannot serve), on the real monotonic clock or on a virtual clock that
// jumps to the next timer when nothing is ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/event_loop.h"

namespace platform {

class PollLoop : public EventLoop {
 public:
  enum class Clock { kReal, kVirtual };
  enum class Backend { kEpoll, kPoll };

  // Socket callbacks one turn runs at most. The fds left over are served
  // first in the next turns, each such turn polling its share again; the
  // timers that were due when they were found ready fire once they all
  // are. Large enough that a plant's replies cost few polls.
  static constexpr size_t kMaxSocketCallsPerTurn = 64;

  explicit PollLoop(Clock clock = Clock::kReal, Backend backend = Backend::kEpoll);
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  uint32_t StartTimer(uint32_t interval_ms, TimerCallback cb) override;
  bool StopTimer(uint32_t id) override;
  bool RestartTimer(uint32_t id, uint32_t interval_ms) override;
  uint32_t TickMs() const override;
  void Watch(int fd, unsigned events, FdCallback cb) override;
  void UpdateWatch(int fd, unsigned events) override;
  void Unwatch(int fd) override;
  void Run() override;
  void Quit() override;
  bool RunOnce(int max_wait_ms) override;
  uint64_t Turn() const override;

  // Runs for the given span of the loop's clock.
  void RunFor(uint32_t ms);
  // Runs until pred() holds or max_ms of the loop's clock have passed;
  // returns pred().
  bool RunUntil(const std::function<bool()>& pred, uint32_t max_ms);

  // Monotonic milliseconds (64-bit) of the loop's clock.
  uint64_t NowMs() const;
  bool IsVirtual() const;
  // The longest real time the watched fds went unlooked at between two
  // turns (callbacks, and whatever ran between turns): how late a waiting
  // reply could be read.
  uint64_t LongestStallMs() const;
  size_t PendingTimers() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace platform

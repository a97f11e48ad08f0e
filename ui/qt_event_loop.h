// SPDX-License-Identifier: Apache-2.0
// Qt backend of the event loop: one-shot precise QTimers and socket
// notifiers on the Qt event dispatcher, so the core runs unchanged inside
// the desktop application and modal Qt loops keep serving it.
#pragma once

#include <cstdint>

#include "platform/event_loop.h"

namespace platform {

class QtEventLoop : public EventLoop {
 public:
  // Needs a QCoreApplication (or QApplication) that outlives the loop.
  QtEventLoop();
  ~QtEventLoop() override;
  QtEventLoop(const QtEventLoop&) = delete;
  QtEventLoop& operator=(const QtEventLoop&) = delete;

  uint32_t StartTimer(uint32_t interval_ms, TimerCallback cb) override;
  bool StopTimer(uint32_t id) override;
  uint32_t TickMs() const override;
  void Watch(int fd, unsigned events, FdCallback cb) override;
  void UpdateWatch(int fd, unsigned events) override;
  void Unwatch(int fd) override;
  void Run() override;
  void Quit() override;
  bool RunOnce(int max_wait_ms) override;

  size_t PendingTimers() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace platform

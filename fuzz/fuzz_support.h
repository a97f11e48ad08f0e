// SPDX-License-Identifier: Apache-2.0
// What every harness needs: a virtual-clock loop for the timers that the
// code under test starts, a small log, no message boxes. Nothing here opens
// a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "controller/controller.h"
#include "platform/message_box.h"
#include "platform/poll_loop.h"
#include "support/app.h"

namespace fuzzing {

inline void SetUp() {
  static bool done = false;
  if (done) return;
  done = true;
  static platform::PollLoop loop{platform::PollLoop::Clock::kVirtual};
  platform::SetLoop(&loop);
  CBrixmondApp::SetLogger(std::make_unique<CLogger>(200));
  CBrixmondApp::SetTimerDispatchEnabled(true);
  platform::SetMessageBoxSink([](const std::string&) {});
}

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A record on a serial line that is not open: whatever it sends fails
// before it reaches any wire.
class Record : public CController {
 public:
  Record() {
    setControllerType(CMS_COMMSTYPE_SERIAL);
    setCommsPort("COM1");
  }
  using CController::lastSentMessage;
  using CController::mainState;
  using CController::ProcessMessageIn;
  using CController::subState;
};

}  // namespace fuzzing

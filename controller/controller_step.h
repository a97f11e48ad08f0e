// SPDX-License-Identifier: Apache-2.0
// The step of an upgrade or an IP change that a record's state belongs to,
// in the words every front end shows ("erasing"), from the record's main
// and sub state: one mapping for the command line and the desktop.
#pragma once

#include <cstdint>
#include <string_view>

// Empty where the state names no step of its own (idle, a command, the
// boot loader between two steps).
std::string_view ControllerStepWord(int32_t mainState, int32_t subState);

// The steps of one run in order. The boot loader's range is asked for with
// the load's own request before the erase: that question belongs to the
// boot-loader step, not to writing, which only the run's history tells.
class ControllerStepTracker {
 public:
  std::string_view Step(int32_t mainState, int32_t subState);
  // A new run begins.
  void Reset() { erased_ = false; }

 private:
  bool erased_ = false;
};

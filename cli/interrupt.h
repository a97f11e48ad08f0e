// SPDX-License-Identifier: Apache-2.0
// Signals that ask an upgrade to end: the terminal closing, Ctrl-C, a
// service stop. An upgrade cut off anywhere may leave a controller without
// its application, so the first one is only noted and the run ends at its
// next safe point; a second one ends the process at once.
#pragma once

namespace cli {

class InterruptGuard {
 public:
  // Catches SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE, until destroyed.
  // secondText: what a second signal says as it ends the process.
  InterruptGuard();
  explicit InterruptGuard(const char* secondText);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The first signal caught, 0 for none.
  int Signal() const;
};

}  // namespace cli

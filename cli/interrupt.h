// SPDX-License-Identifier: Apache-2.0
// Signals that ask an upgrade to end: the terminal closing, Ctrl-C, a
// service stop. An upgrade cut off anywhere may leave a controller without
// its application, so the first one is only noted and the run ends at its
// next safe point; a second one ends the process at once.
#pragma once

#include <ostream>

namespace cli {

class InterruptGuard {
 public:
  // Catches SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE, until destroyed.
  // whileText: what the run does after a first signal (Noticed tells it);
  // secondText: what a second signal says as it ends the process. Without
  // them, an upgrade's.
  InterruptGuard();
  InterruptGuard(const char* whileText, const char* secondText);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The first signal caught, 0 for none.
  int Signal() const;
  // True once, at the first look after a signal was caught, having told err
  // "brixmond-cli: NAME: whileText (a second signal ends at once)".
  bool Noticed(std::ostream& err);

 private:
  const char* whileText_;
  bool told_ = false;
};

}  // namespace cli

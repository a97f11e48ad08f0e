// SPDX-License-Identifier: Apache-2.0
#include "cli/interrupt.h"

#include "platform/terminal.h"

namespace cli {

// Holds the platform's catching of stop requests for as long as a guard lives, and turns the first
// one into a single message; the guard itself keeps only the text and whether it was told.
InterruptGuard::InterruptGuard()
    : InterruptGuard("ending each upgrade at its next safe point",
                     "brixmond-cli: second signal, ending at once; controllers may be left in "
                     "their boot loader\n") {}

InterruptGuard::InterruptGuard(const char* whileText, const char* secondText)
    : whileText_(whileText) {
  platform::CatchStopRequests(secondText);
}

InterruptGuard::~InterruptGuard() { platform::ReleaseStopRequests(); }

int InterruptGuard::Signal() const { return platform::CaughtStopRequest(); }

bool InterruptGuard::Noticed(std::ostream& err) {
  // Once told, this stays false for good; Signal() still gives the number.
  if (told_ || Signal() == 0) return false;
  told_ = true;
  err << "\nbrixmond-cli: " << platform::StopRequestName(Signal()) << ": " << whileText_
      << " (a second signal ends at once)\n";
  return true;
}

}  // namespace cli

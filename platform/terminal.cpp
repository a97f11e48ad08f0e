// SPDX-License-Identifier: Apache-2.0
#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

namespace platform {

// Reports the size of the terminal on standard error, and holds back stop signals so that a run
// can end at a point of its own choosing. CatchStopRequests saves the old signal actions and
// installs OnSignal, which notes the first signal in `caught` for CaughtStopRequest to read.
// ReleaseStopRequests puts the saved actions back, so it belongs after a CatchStopRequests.
TerminalSize StderrTerminalSize() {
  TerminalSize t;
  t.isTerminal = isatty(STDERR_FILENO) == 1;
  winsize size{};
  if (t.isTerminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
    t.columns = size.ws_col;
    t.lines = size.ws_row;
  }
  return t;
}

void UseUtf8Console() {}

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t caught = 0;
const char* secondWords = "";
struct sigaction previous[std::size(kSignals)];
struct sigaction previousPipe;

void OnSignal(int signal) {
  if (caught == 0) {
    caught = signal;
    return;
  }
  // Only calls allowed inside a signal handler are used here: write and _exit, not stdio and exit.
  // SIGTERM (15) as the second signal ends the process with 128 + 15 = 143.
  ssize_t ignored = write(STDERR_FILENO, secondWords, std::strlen(secondWords));
  (void)ignored;
  _exit(128 + signal);
}

}  // namespace

void CatchStopRequests(const char* secondText) {
  caught = 0;
  secondWords = secondText;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &previous[i]);
  // A reader gone with the same Ctrl-C ("2>&1 | tee") must not end the run
  // between two safe points: the write fails instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previousPipe);
}

void ReleaseStopRequests() {
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  caught = 0;
}

int CaughtStopRequest() { return caught; }

std::string StopRequestName(int request) { return strsignal(request); }

}  // namespace platform

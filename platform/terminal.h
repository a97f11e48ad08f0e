// SPDX-License-Identifier: Apache-2.0
// The terminal behind the standard streams, and the requests to stop that
// come from outside: signals here, console control events on Windows.
#pragma once

#include <string>

namespace platform {

struct TerminalSize {
  bool isTerminal = false;
  int columns = 0;  // 0 when not known
  int lines = 0;
};
// Of standard error.
TerminalSize StderrTerminalSize();

// The program writes UTF-8: a console that would read its output in
// another code page is told UTF-8 until the program ends (Windows; nothing
// to do elsewhere).
void UseUtf8Console();

// Requests to stop, caught from now until ReleaseStopRequests: the
// interrupt (Ctrl-C), termination and hang-up signals; on Windows Ctrl-C,
// Ctrl-Break and the console closing. The first is only noted (its number
// from CaughtStopRequest: 2 for an interrupt, as SIGINT); a second writes
// secondText to standard error and ends the process at once with 128 + its
// number. Meanwhile a write to a pipe without a reader fails (EPIPE) instead
// of ending the process.
void CatchStopRequests(const char* secondText);
void ReleaseStopRequests();
// The first request caught, 0 for none.
int CaughtStopRequest();
// "Interrupt", "Terminated", ... as strsignal says.
std::string StopRequestName(int request);

}  // namespace platform

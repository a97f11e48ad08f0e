// SPDX-License-Identifier: Apache-2.0
// The console on Windows. Its control events stand for the signals: Ctrl-C
// is the interrupt (2, as SIGINT), Ctrl-Break 21 (SIGBREAK), the console
// closing, the user logging off and the machine shutting down 1 (as the
// terminal's hang-up). Windows ends the process a few seconds after a
// close event whatever the handler does; until then the handler waits, so
// the run can still reach its safe point.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/terminal.h"
#include "platform/winsock_win.h"

namespace platform {

namespace {

std::atomic<int> caught{0};
const char* secondWords = "";

constexpr int kInterrupt = 2;
constexpr int kBreak = 21;
constexpr int kHangup = 1;

int RequestOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return kInterrupt;
    case CTRL_BREAK_EVENT:
      return kBreak;
    default:
      return kHangup;
  }
}

BOOL WINAPI OnControl(DWORD event) {
  const int request = RequestOf(event);
  int none = 0;
  if (!caught.compare_exchange_strong(none, request)) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), secondWords,
              static_cast<DWORD>(std::strlen(secondWords)), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + request));
    return TRUE;
  }
  // Returning from a close, log-off or shut-down event ends the process:
  // keep it for the run to end at its safe point (and exit itself).
  if (request == kHangup) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

TerminalSize StderrTerminalSize() {
  TerminalSize t;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (err == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(err, &info)) return t;
  // The progress lines move the cursor with escape sequences; a console
  // that cannot take them gets the plain lines of a file.
  DWORD mode = 0;
  if (!GetConsoleMode(err, &mode) ||
      !SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT))
    return t;
  t.isTerminal = true;
  t.columns = info.srWindow.Right - info.srWindow.Left + 1;
  t.lines = info.srWindow.Bottom - info.srWindow.Top + 1;
  return t;
}

namespace {
UINT consoleCodePage = 0;
void RestoreCodePage() {
  if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
}
}  // namespace

void UseUtf8Console() {
  const UINT current = GetConsoleOutputCP();
  if (current == 0 || current == CP_UTF8 || consoleCodePage != 0) return;
  if (!SetConsoleOutputCP(CP_UTF8)) return;
  consoleCodePage = current;
  std::atexit(RestoreCodePage);
}

void CatchStopRequests(const char* secondText) {
  caught = 0;
  secondWords = secondText;
  SetConsoleCtrlHandler(OnControl, TRUE);
}

void ReleaseStopRequests() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  caught = 0;
}

int CaughtStopRequest() { return caught; }

std::string StopRequestName(int request) {
  switch (request) {
    case kInterrupt:
      return "Interrupt";
    case kBreak:
      return "Ctrl-Break";
    case kHangup:
      return "Console closed";
    default:
      return "Stop request " + std::to_string(request);
  }
}

}  // namespace platform

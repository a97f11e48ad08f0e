// SPDX-License-Identifier: Apache-2.0
// Windows sets no per-process limit on sockets and handles that a program
// could raise; the shortages are still counted.
#include <atomic>
#include <cerrno>

#include "platform/open_files.h"

namespace platform {

namespace {
std::atomic<uint64_t> shortages{0};
// Handles a process may hold (the kernel's own limit per process).
constexpr uint64_t kHandleLimit = 1u << 24;
}  // namespace

uint64_t RaiseOpenFileLimit() { return kHandleLimit; }

uint64_t OpenFileLimit() { return kHandleLimit; }

void NoteOpenError(int err) {
  if (err == EMFILE || err == ENFILE || err == ENOBUFS) ++shortages;
}

uint64_t OpenFileShortages() { return shortages; }

void ResetOpenFileShortages() { shortages = 0; }

}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
#include "platform/open_files.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {
// Raises and reports the process's descriptor limit, and counts opens that failed for lack of
// descriptors.
std::atomic<uint64_t> shortages{0};
}  // namespace

uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Raising the soft limit up to the hard one needs no privilege; if it fails, the old limit is
  // returned.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void NoteOpenError(int err) {
  // EMFILE is this process's limit, ENFILE the whole system's.
  if (err == EMFILE || err == ENFILE) ++shortages;
}

uint64_t OpenFileShortages() { return shortages; }

void ResetOpenFileShortages() { shortages = 0; }

}  // namespace platform

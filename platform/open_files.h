// SPDX-License-Identifier: Apache-2.0
// The process's limit of open files, and whether it ran short: each
// controller in its upgrade holds descriptors of its own.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit to the hard one; returns the soft limit after.
uint64_t RaiseOpenFileLimit();
// The soft limit now.
uint64_t OpenFileLimit();

// Called with errno where a socket or file could not be opened: counts it
// when the process or the system had no descriptor left (EMFILE, ENFILE).
void NoteOpenError(int err);
// Such failures since the start, or since the last reset.
uint64_t OpenFileShortages();
void ResetOpenFileShortages();

}  // namespace platform

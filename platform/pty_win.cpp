// SPDX-License-Identifier: Apache-2.0
// Windows has no pseudo-terminals; the simulator that uses them runs on
// Linux.
#include <cerrno>

#include "platform/pty.h"

namespace platform {

bool OpenPty(PtyPair&) {
  errno = ENOSYS;
  return false;
}

void ClosePty(PtyPair& pair) {
  pair.master = -1;
  pair.slavePath.clear();
}

}  // namespace platform

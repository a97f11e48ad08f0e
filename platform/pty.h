// SPDX-License-Identifier: Apache-2.0
// Pseudo-terminal pairs for the simulator and tests: the simulator holds the
// master side, the host opens the slave path as a COM port.
#pragma once

#include <string>

namespace platform {

struct PtyPair {
  int master = -1;
  std::string slavePath;
};

// Opens a new master (non-blocking, raw) and names its slave. Returns false
// with errno set.
bool OpenPty(PtyPair& pair);
void ClosePty(PtyPair& pair);

}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
// Windows: a port is not shared among sockets here (its SO_REUSEADDR would
// let any program take the replies); the rounds of asking again remain.
#include "platform/reply_sharing.h"

namespace platform {

std::vector<int> OpenReplySharers(int, int, int, int) { return {}; }

void CloseReplySharer(int) {}

int ReceiveBufferBytes(int) { return 0; }

}  // namespace platform

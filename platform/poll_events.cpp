// SPDX-License-Identifier: Apache-2.0
#include "platform/poll_events.h"

#include <poll.h>

namespace platform {

// Errors and hang-ups are left out of the request because poll() reports POLLERR and POLLHUP
// unasked.
short ToPoll(unsigned events) {
  short p = 0;
  if (events & kReadable) p |= POLLIN;
  if (events & kWritable) p |= POLLOUT;
  if (events & kPeerClosed) p |= POLLRDHUP;
  return p;
}

// POLLNVAL has no bit here and alone gives 0, so callers test for it themselves.
unsigned FromPoll(short revents) {
  unsigned e = 0;
  if (revents & (POLLIN | POLLPRI)) e |= kReadable;
  if (revents & POLLOUT) e |= kWritable;
  if (revents & POLLERR) e |= kError;
  if (revents & POLLHUP) e |= kHangup;
  if (revents & POLLRDHUP) e |= kPeerClosed;
  return e;
}

}  // namespace platform

// SPDX-License-Identifier: Apache-2.0
// WSAPoll's bits: no POLLRDHUP; a peer's close shows as POLLHUP, asked for
// or not.
#include "platform/poll_events.h"
#include "platform/winsock_win.h"

namespace platform {

short ToPoll(unsigned events) {
  short p = 0;
  if (events & kReadable) p |= POLLRDNORM;
  if (events & kWritable) p |= POLLWRNORM;
  return p;
}

unsigned FromPoll(short revents) {
  unsigned e = 0;
  if (revents & (POLLRDNORM | POLLRDBAND)) e |= kReadable;
  if (revents & POLLWRNORM) e |= kWritable;
  if (revents & POLLERR) e |= kError;
  if (revents & POLLHUP) e |= kHangup | kPeerClosed;
  return e;
}

}  // namespace platform

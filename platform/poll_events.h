// SPDX-License-Identifier: Apache-2.0
// Our readiness bits to and from poll()'s, for both loop backends.
#pragma once

#include <poll.h>

#include "platform/event_loop.h"

namespace platform {

inline short ToPoll(unsigned events) {
  short p = 0;
  if (events & kReadable) p |= POLLIN;
  if (events & kWritable) p |= POLLOUT;
  if (events & kPeerClosed) p |= POLLRDHUP;
  return p;
}

// Bits a watch may ask for.
constexpr unsigned kWatchable = kReadable | kWritable | kPeerClosed;

inline unsigned FromPoll(short revents) {
  unsigned e = 0;
  if (revents & (POLLIN | POLLPRI)) e |= kReadable;
  if (revents & POLLOUT) e |= kWritable;
  if (revents & POLLERR) e |= kError;
  if (revents & POLLHUP) e |= kHangup;
  if (revents & POLLRDHUP) e |= kPeerClosed;
  return e;
}

}  // namespace platform

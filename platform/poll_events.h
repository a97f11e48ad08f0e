// SPDX-License-Identifier: Apache-2.0
// Our readiness bits to and from poll()'s, for both loop backends.
#pragma once

#include "platform/event_loop.h"

namespace platform {

short ToPoll(unsigned events);

// Bits a watch may ask for.
constexpr unsigned kWatchable = kReadable | kWritable | kPeerClosed;

unsigned FromPoll(short revents);

}  // namespace platform

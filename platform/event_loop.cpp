// SPDX-License-Identifier: Apache-2.0
#include "platform/event_loop.h"

#include <cstdlib>
#include <cstdio>

namespace platform {

namespace {
EventLoop* current = nullptr;
}

EventLoop& Loop() {
  if (!current) {
    std::fprintf(stderr, "internal error: no event loop set\n");
    std::abort();
  }
  return *current;
}

void SetLoop(EventLoop* loop) { current = loop; }
bool HasLoop() { return current != nullptr; }

}  // namespace platform

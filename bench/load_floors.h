// SPDX-License-Identifier: Apache-2.0
// The floors the load is measured against: what one request in flight costs without the host.
#pragma once

#include "bench/load_common.h"

namespace bench::load {

// The floor: a bare blocking client, one request in flight, against an echo
// server; each in a process of its own.
Result MeasureFloor(uint64_t requests, size_t requestBytes, size_t replyBytes,
                    Placement placement = Placement::kAny);
// The same requests through the project's event loop, a time-out per request.
// peerInEpoll: the echo server waits in epoll before each recvfrom, as the
// simulator does, so the peer's wake-up costs what the library case's does.
Result MeasureLoopFloor(uint64_t requests, size_t requestBytes, size_t replyBytes,
                        Placement placement = Placement::kAny, bool peerInEpoll = false);
// The same requests through an io_uring, one call per round trip.
Result MeasureRingFloor(uint64_t requests, size_t requestBytes, size_t replyBytes,
                        Placement placement = Placement::kAny);

}  // namespace bench::load

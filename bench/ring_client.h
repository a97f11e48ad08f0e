// SPDX-License-Identifier: Apache-2.0
// A request/reply client that makes one system call per round trip: the
// send and the receive are queued on an io_uring and one io_uring_enter
// submits both and waits for them. Shown beside the floors to tell what a
// completion-based transport would save over a readiness loop's three
// calls (send, wait, receive) and the blocking client's two.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace bench {

// count round trips of request on the bound socket fd to `to`, each reply
// read into a buffer of 2048 bytes. Returns false with error set when the
// kernel has no usable io_uring or a round trip fails.
bool RingRoundTrips(int fd, const sockaddr_in& to, const std::string& request, uint64_t count,
                    std::string& error);

}  // namespace bench

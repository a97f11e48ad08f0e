// SPDX-License-Identifier: Apache-2.0
// Preloaded into brixmond-cli by the load benchmark's stock-limits case:
// the receive buffers a normal user gets on a stock system, whoever runs
// the benchmark. SO_RCVBUFFORCE needs a privilege a user lacks, and
// SO_RCVBUF is capped at net.core.rmem_max, 212992 bytes by default.
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr int kStockReceiveBufferMax = 212992;
}

extern "C" int setsockopt(int fd, int level, int name, const void* value,
                          socklen_t length) noexcept {
  using Real = int (*)(int, int, int, const void*, socklen_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
  if (level == SOL_SOCKET && name == SO_RCVBUFFORCE) {
    errno = EPERM;
    return -1;
  }
  if (level == SOL_SOCKET && name == SO_RCVBUF && length == sizeof(int) && value) {
    const int capped = std::min(*static_cast<const int*>(value), kStockReceiveBufferMax);
    return real(fd, level, name, &capped, length);
  }
  return real(fd, level, name, value, length);
}

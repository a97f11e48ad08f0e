// SPDX-License-Identifier: Apache-2.0
#include "platform/reply_sharing.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/broadcast.h"

namespace platform {

std::vector<int> OpenReplySharers(int fd, int count, int bytes, int capBytes) {
  std::vector<int> sharers;
#ifdef SO_REUSEPORT
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (count <= 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET)
    return sharers;
  const int on = 1;
  // Set after fd's own bind: the port was free of every other socket then.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return sharers;
  for (int i = 0; i < count; ++i) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Optional: short of descriptors, the replies share fewer sockets.
    if (s < 0) break;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      close(s);
      break;
    }
    SetReplyReceiveOptions(s, bytes, capBytes);
    sharers.push_back(s);
  }
#else
  (void)fd;
  (void)count;
  (void)bytes;
  (void)capBytes;
#endif
  return sharers;
}

void CloseReplySharer(int fd) { close(fd); }

int ReceiveBufferBytes(int fd) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return 0;
  return bytes;
}

}  // namespace platform

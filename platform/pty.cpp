// SPDX-License-Identifier: Apache-2.0
#include "platform/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool OpenPty(PtyPair& pair) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char name[128];
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
    // close() may overwrite errno, from which the caller learns the reason.
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  // Raw on both sides: no echo, no line editing, no CR/LF translation.
  termios tio{};
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  pair.master = fd;
  pair.slavePath = name;
  return true;
}

void ClosePty(PtyPair& pair) {
  // Once reset to -1, a second call closes nothing.
  if (pair.master >= 0) close(pair.master);
  pair.master = -1;
  pair.slavePath.clear();
}

}  // namespace platform

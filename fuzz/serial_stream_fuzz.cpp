// SPDX-License-Identifier: Apache-2.0
// Bytes from a COM port, read by the 50 ms poll in pieces of up to 200
// bytes and cut at each prompt, while a command waits for its reply.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  if (size > 60000) return 0;  // what a pipe holds
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
  fuzzing::Record record;
  record.mainState = MSM_MAINSTATE_SEND_CMD_DATA;
  record.setSerialHandle(fds[0]);
  if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(fds[1]);
  for (size_t polls = 0; polls <= size / 200 + 1; ++polls) {
    if (record.mainState == MSM_MAINSTATE_IDLE) record.mainState = MSM_MAINSTATE_SEND_CMD_DATA;
    record.ProcessSerialCommsTimer(0, 0);
  }
  record.setSerialHandle(kInvalidSerialHandle);
  close(fds[0]);
  return 0;
}

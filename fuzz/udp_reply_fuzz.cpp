// SPDX-License-Identifier: Apache-2.0
// A datagram on the data socket, met in any main state: first byte the
// state, the rest the reply.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  if (size < 1) return 0;
  fuzzing::Record record;
  record.mainState = data[0] % 17;  // one past the last state, too
  record.lastSentMessage = "DK1\r\n";
  std::string message = fuzzing::Text(data + 1, size - 1);
  std::string sender = "127.0.0.1", socketAddress = "127.0.0.1";
  uint32_t port = kControllerDataPort;
  record.OnSocketReceive(message, sender, port, socketAddress);
  return 0;
}

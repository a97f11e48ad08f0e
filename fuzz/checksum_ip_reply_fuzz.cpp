// SPDX-License-Identifier: Apache-2.0
// Replies to the checksum request and to each step of the IP change: first
// byte the step, the rest the reply, the echo of the command included or not.
#include "fuzz/fuzz_support.h"

namespace {

struct Step {
  int32_t mainState, subState;
  const char* sent;
};

const Step kSteps[] = {
    {MSM_MAINSTATE_CHECKSUM_REQ, MSM_SUBSTATE_IDLE, "DK0\r\n"},
    {MSM_MAINSTATE_SEND_IP_CMD, MSM_SUBSTATE_SENT_DHCP, "NS1\r\n"},
    {MSM_MAINSTATE_SEND_IP_CMD, MSM_SUBSTATE_SENT_EXECUTE, "NX\r\n"},
    {MSM_MAINSTATE_SEND_IP_CMD, MSM_SUBSTATE_SENT_FIXED_IP, "NS0\r\n"},
    {MSM_MAINSTATE_SEND_IP_CMD, MSM_SUBSTATE_SENT_IP_ADDRESS, "NI127.0.0.2\r\n"},
    {MSM_MAINSTATE_SEND_IP_CMD, MSM_SUBSTATE_SENT_IP_MASK, "NM255.0.0.0\r\n"},
    {MSM_MAINSTATE_SEND_IP_CMD, MSM_SUBSTATE_SENT_GATEWAY, "NG127.0.0.1\r\n"},
    {MSM_MAINSTATE_SEND_IP_CMD, MSM_SUBSTATE_AWAITING_IP_REFRESH, ""},
    {MSM_MAINSTATE_SEND_IP_CMD, 11, ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  if (size < 1) return 0;
  const Step& step = kSteps[data[0] % (sizeof kSteps / sizeof kSteps[0])];
  fuzzing::Record record;
  record.mainState = step.mainState;
  record.subState = step.subState;
  record.lastSentMessage = step.sent;
  std::string reply = fuzzing::Text(data + 1, size - 1);
  std::string sender;
  uint32_t port = 0;
  record.ProcessMessageIn(reply, sender, port);
  return 0;
}

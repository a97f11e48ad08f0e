// SPDX-License-Identifier: Apache-2.0
// The serial probe's answers: the "VR" answer names the model and address
// range; the prompt position comes with it as the probe finds it.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  const std::string received = fuzzing::Text(data, size);
  fuzzing::Record probe;
  const size_t prompt = received.find('>');
  probe.SetModelAndAddressRange(received, prompt == std::string::npos
                                              ? static_cast<int32_t>(received.size())
                                              : static_cast<int32_t>(prompt));
  probe.CheckMessageNotNull(received);
  return 0;
}

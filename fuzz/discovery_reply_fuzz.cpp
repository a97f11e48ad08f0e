// SPDX-License-Identifier: Apache-2.0
// The five-field discovery reply, as a record reads it.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  fuzzing::Record record;
  record.initialise(fuzzing::Text(data, size));
  (void)record.getSerialNumber();
  (void)record.modelContains("V");
  return 0;
}

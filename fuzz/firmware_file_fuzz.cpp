// SPDX-License-Identifier: Apache-2.0
// A whole firmware file, read the way the upgrade reads it before loading,
// then checked with the default range and the narrowest one.
#include "controller/intel_hex.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  FirmwareFileSummary summary;
  const auto image = FirmwareImage::FromBytes(
      std::string(reinterpret_cast<const char*>(data), size), "fuzz.hex", summary);
  if (image) {
    image->CheckRange(0, intel_hex::kDefaultRangeHigh, summary);
    image->CheckRange(0, intel_hex::kEveryRangeHigh, summary);
  }
  return 0;
}

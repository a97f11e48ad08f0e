// One Intel HEX line: parse, checksum, version and model text.
#include <stdexcept>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  const std::string line = fuzzing::Text(data, size);
  fuzzing::Record record;
  LoadLine parsed;
  try {
    record.ParseLoadLine(parsed, line);
    record.AccumulateChecksum(line);
  } catch (const std::invalid_argument&) {
    // A non-hex digit: documented, and logged by the record.
  }
  record.GetVersionNumber(line);
  record.SetModelAndAddressRange(line, static_cast<int32_t>(line.size()));
  return 0;
}

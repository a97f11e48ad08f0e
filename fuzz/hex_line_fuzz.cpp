// SPDX-License-Identifier: Apache-2.0
// One Intel HEX line: parse, checksum, version and model text.
#include <cstring>
#include <stdexcept>

#include "fuzz/fuzz_support.h"

// Decodes the input a second time, digit pair by digit pair, and traps when ParseLoadLine
// disagrees on acceptance or on a decoded field. The same text then goes through the checksum,
// version and model readers, where only a crash or an escaping exception counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  const std::string line = fuzzing::Text(data, size);
  fuzzing::Record record;
  LoadLine parsed;
  try {
    const bool accepted = record.ParseLoadLine(parsed, line);
    // The quick path must take exactly the lines the digit-by-digit reading takes.
    bool expected = line.size() >= 11 && line[0] == ':';
    LoadLine reference;
    try {
      if (expected) {
        reference.count = record.FromAsciiHex(line.data() + 1);
        // Colon, count, address, type and checksum take 11 characters, so a count of 16 needs 43.
        // This also bounds the reads below.
        expected = reference.count <= 32 && line.size() == 11u + 2u * reference.count;
      }
      if (expected) {
        const uint8_t high = record.FromAsciiHex(line.data() + 3);
        const uint8_t low = record.FromAsciiHex(line.data() + 5);
        reference.address = static_cast<uint16_t>(high * 256 + low);
        reference.recordType = record.FromAsciiHex(line.data() + 7);
        unsigned sum = reference.count + high + low + reference.recordType;
        for (int i = 0; i < reference.count; ++i)
          sum += reference.data[i] = record.FromAsciiHex(line.data() + 9 + 2 * i);
        sum += record.FromAsciiHex(line.data() + 9 + 2 * reference.count);
        // The checksum byte brings the total to a multiple of 256: ":00000001FF" gives 1 + 255 =
        // 256.
        expected = (sum & 0xFF) == 0;
      }
    } catch (const std::invalid_argument&) {
      // Caught here so that the comparison still runs; a throw from ParseLoadLine skips it.
      expected = false;
    }
    if (accepted != expected) __builtin_trap();
    if (accepted && (parsed.count != reference.count || parsed.address != reference.address ||
                     parsed.recordType != reference.recordType ||
                     std::memcmp(parsed.data, reference.data, parsed.count) != 0))
      __builtin_trap();
    record.AccumulateChecksum(line);
  } catch (const std::invalid_argument&) {
    // A non-hex digit: documented, and logged by the record.
  }
  record.GetVersionNumber(line);
  record.SetModelAndAddressRange(line, static_cast<int32_t>(line.size()));
  return 0;
}

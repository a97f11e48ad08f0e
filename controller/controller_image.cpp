// SPDX-License-Identifier: Apache-2.0
// Intel HEX lines of a firmware image, the image checksum, and the address
// range a boot loader accepts.
#include <stdexcept>

#include "controller/controller.h"

namespace {

// Turns the text of Intel HEX lines into checked records and adds their data to the running image
// checksum. AccumulateChecksum passes each line to ParseLoadLine, which reads digit pairs through
// FromAsciiHex, and keeps its place between calls in addressExtension and checksumLineCount. Lines
// must therefore come in file order, after the load has zeroed those fields. The address range
// that decides which data counts comes from the version text and must be set before the first data
// line.
inline int HexDigitValue(char c) { return intel_hex::HexDigitValue(c); }

}  // namespace

// The second digit is read only when the first is a hex digit, so text that ends after one
// character is not read past its terminator.
uint8_t CController::FromAsciiHex(const char* position) {
  const int high = position ? HexDigitValue(position[0]) : -1;
  const int low = high >= 0 ? HexDigitValue(position[1]) : -1;
  if (high < 0 || low < 0) {
    Log(ERROR, "CController::FromAsciiHex - non hex character found");
    throw std::invalid_argument("non hex character");
  }
  return static_cast<uint8_t>(high * 16 + low);
}

bool CController::ParseLoadLine(LoadLine& record, const std::string& line) {
  if (intel_hex::ParseLoadLine(line, record)) return true;
  bool valid = false;
  try {
    // Positions below are always inside the line once its length matches
    // its count, so an embedded NUL only ever fails as a non-hex digit.
    if (line.size() >= 11 && line[0] == ':') {
      const char* text = line.data();
      LoadLine parsed;
      parsed.count = FromAsciiHex(text + 1);
      // 11 is the colon, two count digits, four address digits, two type digits and two checksum
      // digits. A count of 16 needs 11 + 32 = 43 characters.
      if (parsed.count <= 32 && line.size() == 11u + 2u * parsed.count) {
        const uint8_t addressHigh = FromAsciiHex(text + 3);
        const uint8_t addressLow = FromAsciiHex(text + 5);
        parsed.address = static_cast<uint16_t>(addressHigh * 256 + addressLow);
        parsed.recordType = FromAsciiHex(text + 7);
        uint8_t sum =
            static_cast<uint8_t>(parsed.count + addressHigh + addressLow + parsed.recordType);
        for (int i = 0; i < parsed.count; ++i) {
          parsed.data[i] = FromAsciiHex(text + 9 + 2 * i);
          sum = static_cast<uint8_t>(sum + parsed.data[i]);
        }
        sum = static_cast<uint8_t>(sum + FromAsciiHex(text + 9 + 2 * parsed.count));
        // The last byte makes the sum of all bytes wrap to zero: for :00000001FF it is 0x01 + 0xFF
        // = 0x100, kept as 0x00. Only then is record written here.
        if (sum == 0) {
          record = parsed;
          valid = true;
        }
      }
    }
  } catch (const std::invalid_argument&) {
    valid = false;
  } catch (...) {
    Log(ERROR, "Error in CController::ParseLoadLine()");
    throw;
  }
  if (!valid)
    Logf(ERROR, "CController::ParseLoadLine - processing invalid load line - %s", line.c_str());
  return valid;
}

// Returns 0 for a bad line, 1 for a line to leave out and 2 for a line to send. ReadBatch ends the
// load on 0 and appends the text only on 2.
int32_t CController::AccumulateChecksum(const std::string& line, LoadLine* parsed) {
  try {
    LoadLine own;
    LoadLine& record = parsed ? *parsed : own;
    if (!ParseLoadLine(record, line)) {
      Logf(ERROR, "CController::AccumulateChecksum - Failed To Parse Data Line - %s", line.c_str());
      return 0;
    }
    ++checksumLineCount;
    switch (record.recordType) {
      case 0x00: {
        // Cannot overflow: the extension is at most 0xFFFF0000.
        const uint32_t wordAddress = (addressExtension + record.address) / 2;
        // The range test comes first: data the controller will never hold
        // is skipped whatever its alignment.
        if (SkipOutsideRange(wordAddress, record.count)) return 1;
        if (record.count % 4 != 0 || record.address % 4 != 0) {
          Logf(ERROR,
               "CController::AccumulateChecksum - Address and Count must be div 4 rem 0 - %s",
               line.c_str());
          return 0;
        }
        // Four file bytes per program word: three summed, the fourth unused.
        TakeData(intel_hex::WordSum(record.data, record.count), record.count);
        return 2;
      }
      case 0x01:
        return 1;
      case 0x04:
        if (record.count != 2) {
          Logf(ERROR, "CController::AccumulateChecksum - Address Extension not 16 bits - %s",
               line.c_str());
          return 0;
        }
        // Holds for the data lines that follow until the next such record: bytes 00 01 give
        // 0x00010000, so address 0x0100 becomes word address 0x10100 / 2 = 0x8080.
        addressExtension = (static_cast<uint32_t>(record.data[0]) << 24) |
                           (static_cast<uint32_t>(record.data[1]) << 16);
        return 2;
      default:
        Logf(ERROR, "CController::AccumulateChecksum - Record Type Not Handled - %s", line.c_str());
        return 1;
    }
  } catch (...) {
    Log(ERROR, "Error in CController::AccumulateChecksum()");
    throw;
  }
}

void CController::SetAddressRange(uint32_t low, uint32_t high) {
  addressRangeLow = low;
  addressRangeHigh = high;
}

// A length of zero or less leaves the model empty; the version is still read from the whole text.
void CController::SetModelAndAddressRange(const std::string& text, int32_t length) {
  const size_t kept = length > 0 ? static_cast<size_t>(length) : 0;
  model = text.substr(0, kept);
  SetAddressRange(0, intel_hex::RangeHighFor(model, GetVersionNumber(text), serialNumber));
}

int32_t CController::GetVersionNumber(const std::string& text) {
  return intel_hex::VersionNumber(text);
}

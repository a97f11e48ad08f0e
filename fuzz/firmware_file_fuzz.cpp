// A whole firmware file, read the way the upgrade reads it before loading.
#include <unistd.h>

#include <fstream>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SetUp();
  static const std::string path =
      "/tmp/brixmond-fuzz-firmware-" + std::to_string(getpid()) + ".hex";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fuzzing::Record record;
  FirmwareFileSummary summary;
  record.CheckFirmwareFile(path, summary);
  return 0;
}

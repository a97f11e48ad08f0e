#include <cstdio>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/runner.h"
#include "controller/controller.h"

namespace cli {

int RunCheckFirmware(const Options& o, const Output& io) {
  CController scratch;
  if (o.bootLoader) scratch.SetModelAndAddressRange(*o.bootLoader, o.bootLoader->size());
  FirmwareFileSummary summary;
  bool ok = scratch.CheckFirmwareFile(o.file, summary);
  if (!ok && summary.lines == 0 && summary.failedLine == 0) {
    // Nothing could be read: no per-file result to show.
    return io.Fail(kExitFailed,
                   summary.error.empty() ? "cannot read " + Printable(o.file) : summary.error);
  }
  // Part of the data left out: loaded without it, unless the range is strict.
  if (ok && o.strictRange && summary.linesSkipped > 0) {
    ok = false;
    summary.reason = "data outside the boot loader's range (--strict-range)";
    summary.error = "Firmware file " + o.file + ": " + std::to_string(summary.linesSkipped) +
                    " data lines (" + std::to_string(summary.bytesSkipped) +
                    " bytes) lie outside the boot loader's range";
  }
  char range[32];
  std::snprintf(range, sizeof range, "0x%X", summary.rangeHigh);
  if (io.json) {
    JsonObject obj;
    obj.Add("lines", static_cast<int64_t>(summary.lines))
        .Add("image_lines", static_cast<int64_t>(summary.imageLines))
        .Add("skipped_lines", static_cast<int64_t>(summary.skippedLines))
        .Add("checksum_hex", ChecksumHex(summary.checksum))
        .Add("checksum", static_cast<int64_t>(summary.checksum))
        .Add("range_high", static_cast<int64_t>(summary.rangeHigh))
        .Add("lines_skipped", static_cast<int64_t>(summary.linesSkipped))
        .Add("bytes_skipped", static_cast<int64_t>(summary.bytesSkipped))
        .Add("data_bytes", static_cast<int64_t>(summary.dataBytes));
    if (!ok) obj.Add("error", summary.error).Add("reason", summary.reason);
    io.out << obj.Str() << "\n";
  } else {
    // A file name may hold any byte but "/" and NUL.
    io.out << "file           " << Printable(o.file) << "\n"
           << "lines          " << summary.lines << "\n"
           << "image lines    " << summary.imageLines << "\n"
           << "skipped lines  " << summary.skippedLines << "\n"
           << "checksum       " << summary.checksum << " (" << ChecksumHex(summary.checksum)
           << ")\n"
           << "address range  0x0 to " << range << "\n"
           << "not loaded     " << summary.linesSkipped << " data lines, " << summary.bytesSkipped
           << " of " << summary.dataBytes << " data bytes outside the range\n"
           << "result         " << (ok ? "ok" : "refused: " + Printable(summary.error)) << "\n";
  }
  if (ok && summary.linesSkipped > 0 && !io.json)
    io.err << "brixmond-cli: warning: " << summary.linesSkipped << " data lines ("
           << summary.bytesSkipped
           << " bytes) lie outside the boot loader's range and would not be loaded\n";
  return ok ? kExitOk : kExitFailed;
}

}  // namespace cli

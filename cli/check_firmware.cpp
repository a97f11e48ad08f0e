#include <cstdio>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/runner.h"
#include "controller/firmware_manifest.h"
#include "controller/intel_hex.h"

namespace cli {

namespace {

// Verifies or writes the manifest; false with the reason.
bool ManifestStep(const Options& o, const FirmwareFileSummary& summary, const FirmwareImage& image,
                  std::string& sha256, std::string& path, std::string& version,
                  std::string& error) {
  sha256 = image.sha256();
  path = o.manifest.empty() ? ManifestPathFor(o.file) : o.manifest;
  FirmwareManifest m;
  if (o.writeManifest) {
    m.version = version = o.firmwareVersion;
    m.models = o.models;
    m.bootLoaders = o.bootLoaderPatterns;
    m.sha256 = sha256;
    m.checksum = summary.checksum;
    return WriteManifest(path, m, error);
  }
  if (!ReadManifest(path, m, error)) return false;
  version = m.version;
  std::string reason;
  if (CheckManifestAgainst(m, sha256, summary.checksum, reason)) return true;
  error = o.file + " does not match its manifest " + path + ": " + reason;
  return false;
}

}  // namespace

int RunCheckFirmware(const Options& o, const Output& io) {
  const uint32_t high =
      o.bootLoader ? intel_hex::RangeHighFor(*o.bootLoader, "") : intel_hex::kDefaultRangeHigh;
  FirmwareFileSummary summary;
  std::shared_ptr<const FirmwareImage> image;
  bool ok = CheckFirmwareFile(o.file, 0, high, summary, &image);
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
  const bool withManifest = ok && (o.writeManifest || o.manifestGiven);
  std::string sha256, manifestPath, version, manifestError;
  bool manifestOk = !withManifest ||
                    ManifestStep(o, summary, *image, sha256, manifestPath, version, manifestError);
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
    if (!summary.normalised.empty()) obj.Add("normalised", summary.normalised);
    if (!ok) obj.Add("error", summary.error).Add("reason", summary.reason);
    if (withManifest) {
      obj.Add("sha256", sha256).Add("manifest", manifestPath).Add("manifest_version", version);
      if (!manifestOk) obj.Add("error", manifestError);
    }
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
           << " of " << summary.dataBytes << " data bytes outside the range\n";
    if (!summary.normalised.empty())
      io.out << "normalised     " << Printable(summary.normalised) << "\n";
    if (withManifest && !sha256.empty()) io.out << "sha256         " << sha256 << "\n";
    if (withManifest && manifestOk)
      io.out << "manifest       " << Printable(manifestPath)
             << (o.writeManifest ? " written" : " matches") << " (" << Printable(version) << ")\n";
    io.out << "result         "
           << (!ok          ? "refused: " + Printable(summary.error)
               : manifestOk ? "ok"
                            : "refused: " + Printable(manifestError))
           << "\n";
  }
  if (ok && summary.linesSkipped > 0 && !io.json)
    io.err << "brixmond-cli: warning: " << summary.linesSkipped << " data lines ("
           << summary.bytesSkipped
           << " bytes) lie outside the boot loader's range and would not be loaded\n";
  return ok && manifestOk ? kExitOk : kExitFailed;
}

}  // namespace cli

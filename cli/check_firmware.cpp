// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/runner.h"
#include "controller/firmware_manifest.h"
#include "controller/firmware_policy.h"
#include "controller/intel_hex.h"

namespace cli {

namespace {

// Verifies or writes the manifest; false with the reason. A manifest read
// also has its signature checked: refused when keys are trusted and it
// does not verify.
bool ManifestStep(const Options& o, const FirmwareFileSummary& summary, const FirmwareImage& image,
                  std::string& sha256, std::string& path, std::string& version,
                  ManifestSignature& signature, bool& keysConfigured, std::string& error) {
  // Checks a firmware file without a controller and prints the verdict as JSON or text.
  // RunCheckFirmware has CheckFirmwareFile fill a summary and the image, may then refuse the file
  // for a strict range, and runs ManifestStep only for a file that is still ok. ManifestStep
  // writes a manifest or checks an existing one. ok stands for the file and manifestOk for the
  // manifest, and both must hold for kExitOk.
  sha256 = image.sha256();
  // Hash and path are set before anything can fail, so the caller can show them beside a refusal.
  path = o.manifest.empty() ? ManifestPathFor(o.file) : o.manifest;
  FirmwareManifest m;
  if (o.writeManifest) {
    m.version = version = o.firmwareVersion;
    m.models = o.models;
    m.bootLoaders = o.bootLoaderPatterns;
    m.minVersion = o.minVersion;
    m.sha256 = sha256;
    m.checksum = summary.checksum;
    // An empty text means no problem; otherwise the step ends before any manifest is written.
    error = ManifestModelProblem(m);
    if (!error.empty()) return false;
    return WriteManifest(path, m, error);
  }
  std::vector<MinisignKey> keys;
  if (!LoadTrustedKeys(o.trustedKeys, TrustedKeyFolders(), keys, error)) return false;
  // Set before the manifest is read, because SignatureText needs it to tell a refused signature
  // from one that no key could check.
  keysConfigured = !keys.empty();
  if (!ReadSignedManifest(path, keys, m, signature, error)) return false;
  version = m.version;
  std::string reason;
  // The content is compared before the signature is judged, so when both are wrong the mismatch is
  // the reason given.
  if (!CheckManifestAgainst(m, sha256, summary.checksum, reason)) {
    error = o.file + " does not match its manifest " + path + ": " + reason;
    return false;
  }
  std::string warning;
  error = SignatureRefusal(signature, o.file, keysConfigured, false, warning);
  // The refusal is worded for an upgrade. Its first 17 characters, the length of this prefix, are
  // cut without a look at what they are, so a change of that wording must be made here too.
  if (!error.empty()) error.erase(0, std::string("upgrade refused: ").size());
  return error.empty();
}

// Who signed it, or why not.
std::string SignatureText(const ManifestSignature& s, bool keysConfigured) {
  // An empty text stands for no manifest, and the text output then leaves the signature line out.
  switch (s.state) {
    case SignatureState::kVerified:
      return "signed by " + SignerText(s);
    case SignatureState::kUnsigned:
      return "not signed (no " + s.signaturePath + ")";
    case SignatureState::kFailed:
      return keysConfigured ? "refused: " + s.check.reason
                            : "not checked: no trusted key is configured";
    case SignatureState::kNoManifest:
      break;
  }
  return "";
}

}  // namespace

int RunCheckFirmware(const Options& o, const Output& io) {
  // The boot loader chosen by the user sets the upper end of the address range; without one the
  // default applies.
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
    // Cleared before the manifest step, so a file refused here gets no manifest written or
    // checked.
    ok = false;
    summary.reason = "data outside the boot loader's range (--strict-range)";
    summary.error = "Firmware file " + o.file + ": " + std::to_string(summary.linesSkipped) +
                    " data lines (" + std::to_string(summary.bytesSkipped) +
                    " bytes) lie outside the boot loader's range";
  }
  // Needs ok, which is also what lets ManifestStep dereference image below: for a refused file the
  // step is skipped and manifestOk stays true.
  const bool withManifest = ok && (o.writeManifest || o.manifestGiven);
  std::string sha256, manifestPath, version, manifestError;
  ManifestSignature signature;
  bool keysConfigured = false;
  bool manifestOk = !withManifest || ManifestStep(o, summary, *image, sha256, manifestPath, version,
                                                  signature, keysConfigured, manifestError);
  const std::string signatureText = SignatureText(signature, keysConfigured);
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
    // This error and the manifest's cannot both be added, since withManifest is false when the
    // file is refused.
    if (!ok) obj.Add("error", summary.error).Add("reason", summary.reason);
    if (withManifest) {
      obj.Add("sha256", sha256).Add("manifest", manifestPath).Add("manifest_version", version);
      // Key id and trusted comment are filled in only for a verified signature; otherwise they are
      // empty and the signature field says why. A manifest just written gets none of the three.
      if (!o.writeManifest)
        obj.Add("signed_by", signature.state == SignatureState::kVerified ? signature.check.keyId
                                                                          : std::string())
            .Add("trusted_comment", signature.state == SignatureState::kVerified
                                        ? signature.check.trustedComment
                                        : std::string())
            .Add("signature", signatureText);
      if (!manifestOk) obj.Add("error", manifestError);
    }
    io.out << obj.Str() << "\n";
  } else {
    // A file name may hold any byte but "/" and NUL.
    io.out << "file           " << Printable(o.file) << "\n"
           << "lines          " << summary.lines << "\n"
           << "image lines    " << summary.imageLines << "\n"
           << "skipped lines  " << summary.skippedLines << "\n"
           << "checksum       "
           << (ok ? std::to_string(summary.checksum) + " (" + ChecksumHex(summary.checksum) + ")"
                  : std::string("none: the file is refused"))
           << "\n"
           << "address range  0x0 to " << range << "\n"
           << "not loaded     " << summary.linesSkipped << " data lines, " << summary.bytesSkipped
           << " of " << summary.dataBytes << " data bytes outside the range\n";
    if (!summary.normalised.empty())
      io.out << "normalised     " << Printable(summary.normalised) << "\n";
    // Shown even when the manifest is refused, so that the hash can be compared by hand.
    if (withManifest && !sha256.empty()) io.out << "sha256         " << sha256 << "\n";
    if (withManifest && manifestOk)
      io.out << "manifest       " << Printable(manifestPath)
             << (o.writeManifest ? " written" : " matches") << " (" << Printable(version) << ")\n";
    if (withManifest && !signatureText.empty())
      io.out << "signature      " << Printable(signatureText) << "\n";
    // A refused file is named before the manifest, which was not looked at in that case.
    io.out << "result         "
           << (!ok          ? "refused: " + Printable(summary.error)
               : manifestOk ? "ok"
                            : "refused: " + Printable(manifestError))
           << "\n";
  }
  // JSON readers have the same numbers in lines_skipped and bytes_skipped. With a strict range ok
  // is already false here, so the warning does not appear beside the refusal.
  if (ok && summary.linesSkipped > 0 && !io.json)
    io.err << "brixmond-cli: warning: " << summary.linesSkipped << " data lines ("
           << summary.bytesSkipped
           << " bytes) lie outside the boot loader's range and would not be loaded\n";
  return ok && manifestOk ? kExitOk : kExitFailed;
}

}  // namespace cli

// SPDX-License-Identifier: Apache-2.0
#include "controller/firmware_policy.h"

#include <cctype>
#include <cerrno>

#include "platform/files.h"
#include "support/whole_file.h"

namespace {

// Decides whether a firmware file may go onto a controller, from the signature of its manifest and
// from the order of versions. ReadSignedManifest fills the manifest and a signature state;
// SignatureRefusal turns that state into a refusal or a warning, and VersionRefusal weighs the
// manifest's version against those known of the controller. In both an empty text means go on.
// Versions are cut here into runs of digits and lower-cased runs of other characters: "V2.10"
// gives "v", "2", ".", "10".
std::vector<std::string> VersionParts(const std::string& v) {
  std::vector<std::string> parts;
  for (char c : v) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (parts.empty() || (std::isdigit(static_cast<unsigned char>(parts.back()[0])) != 0) != digit)
      parts.emplace_back();
    parts.back() += digit ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return parts;
}

// Compares digit runs as text, so a run of any length cannot overflow an integer. With leading
// zeros gone the longer run is the larger number: "10" beats "9" by length, before any character
// is compared. A run of zeros becomes empty, so "0" equals "000".
int CompareNumbers(std::string a, std::string b) {
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

bool Exists(const std::string& path) { return platform::PathExists(path); }

const char* kOverride = "; --allow-unsigned to install it anyway";

}  // namespace

std::optional<int> CompareVersions(const std::string& a, const std::string& b) {
  std::vector<std::string> na, nb;
  for (const auto& p : VersionParts(a))
    if (std::isdigit(static_cast<unsigned char>(p[0]))) na.push_back(p);
  for (const auto& p : VersionParts(b))
    if (std::isdigit(static_cast<unsigned char>(p[0]))) nb.push_back(p);
  if (na.empty() || nb.empty()) return std::nullopt;
  for (size_t i = 0; i < na.size() && i < nb.size(); ++i)
    if (int c = CompareNumbers(na[i], nb[i]); c != 0) return c;
  // Reached when the shared components are equal: "V2.10" against "V2.10.0" gives -1, although the
  // extra component is zero.
  if (na.size() == nb.size()) return 0;
  return na.size() < nb.size() ? -1 : 1;
}

bool ReadSignedManifest(const std::string& path, const std::vector<MinisignKey>& keys,
                        FirmwareManifest& manifest, ManifestSignature& signature,
                        std::string& error) {
  std::string text, why;
  if (!ReadWholeFile(path, "the manifest", text, error)) return false;
  if (!ParseManifest(text, manifest, why)) {
    error = "manifest " + path + ": " + why;
    return false;
  }
  // Reset after the manifest has parsed; on a false return above, the caller's signature is left
  // as it was.
  signature = ManifestSignature{};
  signature.manifestPath = path;
  signature.signaturePath = SignaturePathFor(path);
  if (!Exists(signature.signaturePath)) {
    signature.state = SignatureState::kUnsigned;
    return true;
  }
  std::string signatureText;
  // A signature that is there but cannot be read counts as failed, not as unsigned, and why goes
  // on as the reason SignatureRefusal shows.
  if (!ReadWholeFile(signature.signaturePath, "the signature", signatureText, why)) {
    signature.state = SignatureState::kFailed;
    signature.check.reason = why;
    return true;
  }
  signature.check = VerifyMinisign(text, signatureText, keys);
  signature.state = signature.check.ok ? SignatureState::kVerified : SignatureState::kFailed;
  return true;
}

std::string SignerText(const ManifestSignature& s) {
  if (s.state != SignatureState::kVerified) return "";
  return "key " + s.check.keyId + (s.check.legacy ? ", legacy signature" : "") +
         " (trusted comment: " + s.check.trustedComment + ")";
}

std::string SignatureRefusal(const ManifestSignature& s, const std::string& file,
                             bool keysConfigured, bool allowUnsigned, std::string& warning) {
  // Cleared first, so a warning left from an earlier call cannot outlive a verified signature.
  warning.clear();
  std::string problem;
  switch (s.state) {
    case SignatureState::kVerified:
      return "";
    case SignatureState::kNoManifest:
      problem = file + " has no manifest, so no signature";
      break;
    case SignatureState::kUnsigned:
      problem = "the manifest " + s.manifestPath + " is not signed (no " + s.signaturePath + ")";
      break;
    case SignatureState::kFailed:
      problem = "the manifest's signature " + s.signaturePath + ": " + s.check.reason;
      break;
  }
  if (!keysConfigured) {
    // Without a key a signature cannot be told from a forged one.
    warning = s.state == SignatureState::kFailed
                  ? "the signature of " + s.manifestPath +
                        " was not checked: no trusted key is configured"
                  : file + " is not signed (" +
                        (s.state == SignatureState::kNoManifest ? std::string("no manifest")
                                                                : "no " + s.signaturePath) +
                        "); no trusted key is configured";
    return "";
  }
  if (allowUnsigned) {
    warning = problem + "; installed anyway (--allow-unsigned)";
    return "";
  }
  return "upgrade refused: " + problem + kOverride;
}

std::string VersionRefusal(const std::string& serial, const FirmwareManifest& m,
                           const std::string& reported, const std::string& remembered,
                           bool allowDowngrade, bool& downgrade) {
  downgrade = false;
  if (!m.minVersion.empty()) {
    // The reported version wins over the remembered one, even when the latter is higher. An
    // unknown version, or one without a number, is refused here, and allowDowngrade does not lift
    // a min_version refusal.
    const std::string& known = !reported.empty() ? reported : remembered;
    if (known.empty())
      return serial + "'s version is unknown; this file needs at least " + m.minVersion +
             " (min_version)";
    auto order = CompareVersions(known, m.minVersion);
    if (!order)
      return serial + " runs " + known +
             ", which holds no number to compare with the min_version " + m.minVersion;
    if (*order < 0)
      return serial + " runs " + known + "; this file needs at least " + m.minVersion +
             " (min_version)";
  }
  for (const std::string* seen : {&reported, &remembered}) {
    if (seen->empty()) continue;
    // Compares addresses, not texts, to tell which of the two is being looked at; equal versions
    // still get their own wording.
    const std::string how = seen == &reported ? " runs " : " has run ";
    auto order = CompareVersions(m.version, *seen);
    std::string refusal;
    if (order && *order < 0)
      refusal = serial + how + *seen + (seen == &reported ? "" : " (fleet memory)") +
                "; this file is " + m.version + ": a downgrade; --allow-downgrade to install it";
    if (refusal.empty()) continue;
    // Set before allowDowngrade is asked, so a caller also learns of a downgrade that was let
    // through. The loop then goes on to the remembered version.
    downgrade = true;
    if (!allowDowngrade) return refusal;
  }
  return "";
}

// SPDX-License-Identifier: Apache-2.0
#include "controller/firmware_manifest.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "controller/controller.h"
#include "platform/files.h"
#include "support/whole_file.h"

namespace {

// Reads, writes and applies the JSON manifest that lies beside a firmware file. ParseManifest
// checks the text field by field and stops at the first problem, and ManifestModelProblem then
// judges the patterns as a whole. With the manifest accepted, CheckManifestAgainst ties it to one
// exact file and ManifestFits ties it to a controller model. Errors are handed back as text, not
// thrown by the checks.
bool IsSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Appends the patterns under key to out. A missing key is an error only if required, and so is an
// empty list; an optional list may be either. On failure out may already hold the first entries.
bool ReadPatterns(const nlohmann::json& j, const char* key, bool required,
                  std::vector<std::string>& out, std::string& error) {
  if (!j.contains(key)) {
    if (required) error = std::string("no \"") + key + "\"";
    return !required;
  }
  const auto& list = j[key];
  if (!list.is_array()) {
    error = std::string("\"") + key + "\" is not a list";
    return false;
  }
  for (const auto& p : list) {
    // The type is tested first because get<std::string>() throws on anything that is not a string.
    if (!p.is_string() || p.get<std::string>().empty()) {
      error = std::string("\"") + key + "\" holds something other than a pattern";
      return false;
    }
    out.push_back(p.get<std::string>());
  }
  if (required && out.empty()) {
    error = std::string("\"") + key + "\" is empty";
    return false;
  }
  return true;
}

}  // namespace

std::string ManifestPathFor(const std::string& firmwareFile) { return firmwareFile + ".json"; }

// Fills m only step by step, so after a false return it may be half filled and must not be used.
bool ParseManifest(const std::string& text, FirmwareManifest& m, std::string& error) {
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next test
  // catches.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not a JSON object";
    return false;
  }
  m = FirmwareManifest{};
  // contains() has to come first: on a non-const object, j["format"] would add a missing key as
  // null.
  if (!j.contains("format") || !j["format"].is_number_integer() ||
      j["format"].get<int64_t>() != FirmwareManifest::kFormat) {
    error = "\"format\" is not 1";
    return false;
  }
  if (!j.contains("version") || !j["version"].is_string() ||
      j["version"].get<std::string>().empty()) {
    error = "no \"version\"";
    return false;
  }
  m.version = j["version"].get<std::string>();
  if (!ReadPatterns(j, "models", true, m.models, error)) return false;
  if (!ReadPatterns(j, "boot_loaders", false, m.bootLoaders, error)) return false;
  if (!j.contains("sha256") || !j["sha256"].is_string() ||
      !IsSha256Hex(j["sha256"].get<std::string>())) {
    error = "\"sha256\" is not 64 lower-case hex digits";
    return false;
  }
  m.sha256 = j["sha256"].get<std::string>();
  // The unsigned test rules out negative numbers and fractions, and the limit makes the cast below
  // lossless: 4294967295 passes, 4294967296 is refused.
  if (!j.contains("checksum") || !j["checksum"].is_number_unsigned() ||
      j["checksum"].get<uint64_t>() > 0xFFFFFFFFu) {
    error = "\"checksum\" is not a whole number";
    return false;
  }
  m.checksum = static_cast<uint32_t>(j["checksum"].get<uint64_t>());
  if (j.contains("min_version")) {
    if (!j["min_version"].is_string() || j["min_version"].get<std::string>().empty()) {
      error = "\"min_version\" is not a version";
      return false;
    }
    m.minVersion = j["min_version"].get<std::string>();
  }
  error = ManifestModelProblem(m);
  return error.empty();
}

std::string ManifestText(const FirmwareManifest& m) {
  // The ordered type keeps the keys in the order they are set here; the plain one would sort them.
  nlohmann::ordered_json j;
  j["format"] = FirmwareManifest::kFormat;
  j["version"] = m.version;
  j["models"] = m.models;
  if (!m.bootLoaders.empty()) j["boot_loaders"] = m.bootLoaders;
  // Left out when empty, since ParseManifest refuses an empty min_version.
  if (!m.minVersion.empty()) j["min_version"] = m.minVersion;
  j["sha256"] = m.sha256;
  j["checksum"] = m.checksum;
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ReadManifest(const std::string& path, FirmwareManifest& m, std::string& error) {
  std::string text, why;
  if (!ReadWholeFile(path, "the manifest", text, error)) return false;
  if (!ParseManifest(text, m, why)) {
    error = "manifest " + path + ": " + why;
    return false;
  }
  return true;
}

bool WriteManifest(const std::string& path, const FirmwareManifest& m, std::string& error) {
  return WriteFileAtomically(path, ManifestText(m), error);
}

bool CheckManifestAgainst(const FirmwareManifest& m, const std::string& sha256, uint32_t checksum,
                          std::string& reason) {
  // A plain text comparison, so the caller's digest must be in lower-case hex, as ParseManifest
  // demands of the manifest's.
  if (m.sha256 != sha256) {
    reason = "the file's SHA-256 " + sha256 + " is not the manifest's " + m.sha256;
    return false;
  }
  if (m.checksum != checksum) {
    reason = "the file's image checksum " + std::to_string(checksum) + " is not the manifest's " +
             std::to_string(m.checksum);
    return false;
  }
  return true;
}

bool PatternMatches(const std::string& pattern, const std::string& text) {
  return platform::MatchesPattern(pattern, text);
}

std::string ManifestModelProblem(const FirmwareManifest& m) {
  // What boot loaders report: a family's token, alone or with a version.
  const std::vector<std::string> tokens = BootLoaderTokens();
  auto fits = [](const std::string& pattern, const std::string& token) {
    return PatternMatches(pattern, token) || PatternMatches(pattern, token + " V001");
  };
  // A pattern is also refused if it merely contains a token, even where it would not match the
  // bare token or the one with a version.
  for (const auto& p : m.models)
    for (const auto& token : tokens)
      if (fits(p, token) || p.find(token) != std::string::npos)
        return "the models pattern " + p + " fits the boot loader's identification " + token +
               ": models must name application models";
  for (const auto& p : m.bootLoaders) {
    std::vector<std::string> families;
    for (const auto& token : tokens)
      if (fits(p, token)) families.push_back(token);
    // A pattern for one family is fine, and so is one that fits none. From two on it is refused,
    // with the first two named in the message.
    if (families.size() > 1)
      return "the boot_loaders pattern " + p + " fits every controller in a " + families[0] +
             " or " + families[1] +
             " boot loader, whatever its application: name one boot-loader family, or leave "
             "boot_loaders out";
  }
  return "";
}

// One matching pattern from either list is enough; with both lists empty nothing fits.
bool ManifestFits(const FirmwareManifest& m, const std::string& model) {
  for (const auto& p : m.models)
    if (PatternMatches(p, model)) return true;
  for (const auto& p : m.bootLoaders)
    if (PatternMatches(p, model)) return true;
  return false;
}

// SPDX-License-Identifier: Apache-2.0
// The firmware manifest: a small JSON document beside a HEX file that says
// which version the file holds (the text a controller reports in its
// discovery reply once it runs it), which controllers it fits, and the
// file's SHA-256 and image checksum, so that a changed file is refused.
//
//   {"format": 1, "version": "V2.10", "models": ["VX-2*"],
//    "boot_loaders": ["BOOT_MX*"], "min_version": "V2.00",
//    "sha256": "...", "checksum": 123456}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FirmwareManifest {
  static constexpr int kFormat = 1;
  std::string version;
  std::vector<std::string> models;       // shell-style patterns
  std::vector<std::string> bootLoaders;  // patterns; may be empty
  std::string sha256;                    // 64 lower-case hex digits
  uint32_t checksum = 0;                 // as check-firmware prints it
  std::string minVersion;                // controllers below it are refused; may be empty
};

// Why the patterns do not say which application the file is for, or empty:
// a models pattern that fits a boot loader's identification, or a
// boot_loaders pattern that fits more than one boot-loader family (such as
// BOOT_*), would let the file onto any controller in its boot loader.
std::string ManifestModelProblem(const FirmwareManifest& manifest);

// FILE.hex -> FILE.hex.json
std::string ManifestPathFor(const std::string& firmwareFile);

bool ParseManifest(const std::string& text, FirmwareManifest& manifest, std::string& error);
std::string ManifestText(const FirmwareManifest& manifest);
bool ReadManifest(const std::string& path, FirmwareManifest& manifest, std::string& error);
// Written to a temporary file first and renamed, so a reader never sees half.
bool WriteManifest(const std::string& path, const FirmwareManifest& manifest, std::string& error);

// False with the reason when the file is not the one the manifest names.
bool CheckManifestAgainst(const FirmwareManifest& manifest, const std::string& sha256,
                          uint32_t checksum, std::string& reason);

// Whether a controller reporting this model fits. A controller in its
// boot loader, and any serial one, reports its boot-loader identification
// as its model: the boot_loaders patterns match those.
bool ManifestFits(const FirmwareManifest& manifest, const std::string& model);

// Shell-style pattern (*, ?, [...]) against a whole text.
bool PatternMatches(const std::string& pattern, const std::string& text);

// SPDX-License-Identifier: Apache-2.0
// What lets a firmware file reach a controller beyond the file's own
// faults: the manifest's signature against the trusted keys, the order of
// versions (no silent downgrade, the manifest's min_version) and the
// models a manifest may name. Front ends and the upgrade's preparation ask
// these before anything is sent; nothing here touches the network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "controller/firmware_manifest.h"
#include "support/minisign.h"

// Versions ordered by their numbers, component by component, as numbers
// ("V2.10" after "V2.9", "FW-1.2.3" before "V2.10"); the text between them
// only separates. A version that goes on where the other ends is the
// newer. nullopt when either holds no number: then no order is known.
std::optional<int> CompareVersions(const std::string& a, const std::string& b);

enum class SignatureState {
  kNoManifest,  // the upgrade has no manifest
  kUnsigned,    // no .minisig beside the manifest
  kVerified,    // signed by a trusted key, trusted comment intact
  kFailed,      // a signature that does not verify, or an untrusted key
};

struct ManifestSignature {
  SignatureState state = SignatureState::kNoManifest;
  std::string manifestPath, signaturePath;
  MinisignCheck check;  // kVerified and kFailed
};

// The manifest read once, and its signature checked over the very bytes
// parsed. False with the reason when the manifest cannot be read or parsed;
// a bad signature is not an error here but a state for the policy.
bool ReadSignedManifest(const std::string& path, const std::vector<MinisignKey>& keys,
                        FirmwareManifest& manifest, ManifestSignature& signature,
                        std::string& error);

// "key 0123456789ABCDEF (trusted comment: ...)"; empty unless verified.
std::string SignerText(const ManifestSignature& signature);

// The policy follows the keys. With trusted keys anything but a verified
// signature is refused (the returned text) unless allowUnsigned; without
// any, nothing is refused. warning: what to tell the user when it goes on
// unverified.
std::string SignatureRefusal(const ManifestSignature& signature, const std::string& file,
                             bool keysConfigured, bool allowUnsigned, std::string& warning);

// Why a controller may not take this version, or empty. reported: what
// the controller reports (empty: unknown); remembered: the highest version
// the fleet memory has seen installed on it (empty: none). downgrade is set
// when the refusal is, or --allow-downgrade overrode, a downgrade.
std::string VersionRefusal(const std::string& serial, const FirmwareManifest& manifest,
                           const std::string& reported, const std::string& remembered,
                           bool allowDowngrade, bool& downgrade);

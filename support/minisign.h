// SPDX-License-Identifier: Apache-2.0
// Signatures in minisign's format: its public key files (.pub) and its
// signature files (.minisig), prehashed ("ED", BLAKE2b-512 of the file) and
// legacy ("Ed", the file itself), each with a trusted comment that a second
// signature covers. Verification only; the arithmetic is libgcrypt's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct MinisignKey {
  std::array<uint8_t, 8> keyNumber{};
  std::array<uint8_t, 32> key{};
  std::string id;    // as minisign prints it: upper-case hex, no leading zeros
  std::string file;  // where it was read from
};

// The two lines of a .pub file (the untrusted comment may be left out).
bool ParseMinisignKey(const std::string& text, MinisignKey& key, std::string& error);
bool ReadMinisignKey(const std::string& path, MinisignKey& key, std::string& error);

struct MinisignCheck {
  bool ok = false;
  bool legacy = false;         // "Ed": the message itself was signed
  std::string keyId;           // the key the signature names, when readable
  std::string keyFile;         // the trusted key that verified it
  std::string trustedComment;  // as signed; only meaningful when ok
  std::string reason;          // why not ok
};

// Checks signatureText (a .minisig file's content) over message against
// the keys: the key number must be one of theirs, then both signatures.
MinisignCheck VerifyMinisign(const std::string& message, const std::string& signatureText,
                             const std::vector<MinisignKey>& keys);

// FILE -> FILE.minisig
std::string SignaturePathFor(const std::string& file);

// The folders whose *.pub files are trusted: the system's
// (/etc/brixmond/trusted-keys, or $BRIXMOND_SYSTEM_TRUSTED_KEYS for tests
// and packaging) and the user's ($XDG_CONFIG_HOME/brixmond/trusted-keys,
// ~/.config/... without it).
std::vector<std::string> TrustedKeyFolders();

// The named files, then every *.pub in the folders (sorted by name).
// False with the reason when one cannot be read or is not a key: a key
// meant to be trusted and left out would lower the checks unseen.
bool LoadTrustedKeys(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                     std::vector<MinisignKey>& keys, std::string& error);

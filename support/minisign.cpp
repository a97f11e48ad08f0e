// SPDX-License-Identifier: Apache-2.0
#include "support/minisign.h"

#include <gcrypt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/user.h"
#include "support/crypto.h"
#include "support/whole_file.h"

namespace {

// Checks detached minisign signatures against a list of trusted public keys. LoadTrustedKeys
// collects key files and parses each one through ReadMinisignKey; VerifyMinisign then picks a key
// by the number inside the signature and makes two Ed25519 checks with it, one of the message and
// one of the trusted comment. It sets ok, and hands out the comment, only after both have passed;
// the other ways out leave a reason instead.
constexpr const char kUntrusted[] = "untrusted comment: ";
constexpr const char kTrusted[] = "trusted comment: ";

// Strict standard base64 with padding; false for anything else.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // Padding counts only in the third or fourth place of the last group; anywhere else '='
      // falls through to value() and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Nothing but more padding may follow padding: "TQ=A" fails here.
      if (pad > 0) return false;
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    // Four 6-bit values make 24 bits, and each '=' drops one byte from the end. "TQ==" gives 19,
    // 16, 0, 0, so n is 0x4D0000 and only the byte 0x4D is kept.
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

// Splits at line feeds and drops one carriage return before each, so files with either line end
// read alike. A line feed at the very end adds no empty line, but empty lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string KeyIdText(const uint8_t* number) {
  // As minisign shows it: the eight bytes as one little-endian number in
  // hex, without leading zeros.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string id;
  for (int i = 7; i >= 0; --i) {
    id += kDigits[number[i] >> 4];
    id += kDigits[number[i] & 0xF];
  }
  // Bytes 01 02 followed by six zeros give "0000000000000201" and so "201". If there is no other
  // digit than '0', the cap at the last position keeps one of them.
  return id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
}

// The signature must be 64 bytes, r in the first half and s in the second. A failed build stops
// the chain and counts as a failed check; the expressions not built stay null, which
// gcry_sexp_release accepts.
bool Ed25519Verify(const std::array<uint8_t, 32>& key, const uint8_t* signature,
                   const void* message, size_t length) {
  StartCrypto();
  gcry_sexp_t pub = nullptr, sig = nullptr, data = nullptr;
  bool ok =
      gcry_sexp_build(&pub, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      key.data()) == 0 &&
      gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature, 32,
                      signature + 32) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(length), message) == 0 &&
      gcry_pk_verify(sig, data, pub) == 0;
  gcry_sexp_release(pub);
  gcry_sexp_release(sig);
  gcry_sexp_release(data);
  return ok;
}

}  // namespace

bool ParseMinisignKey(const std::string& text, MinisignKey& key, std::string& error) {
  std::vector<std::string> lines = Lines(text);
  size_t i = 0;
  if (i < lines.size() && StartsWith(lines[i], kUntrusted)) ++i;
  std::vector<uint8_t> bytes;
  // The 42 bytes are the two letters "Ed", the 8-byte key number and the 32-byte key, copied out
  // below from offsets 2 and 10.
  if (i >= lines.size() || !DecodeBase64(lines[i], bytes) || bytes.size() != 42 ||
      bytes[0] != 'E' || bytes[1] != 'd') {
    error = "not a minisign public key";
    return false;
  }
  // Empty lines may follow the key, but a second key in the same file is refused rather than
  // silently ignored.
  for (size_t k = i + 1; k < lines.size(); ++k)
    if (!lines[k].empty()) {
      error = "not a minisign public key (more after the key)";
      return false;
    }
  std::copy(bytes.begin() + 2, bytes.begin() + 10, key.keyNumber.begin());
  std::copy(bytes.begin() + 10, bytes.end(), key.key.begin());
  key.id = KeyIdText(key.keyNumber.data());
  return true;
}

bool ReadMinisignKey(const std::string& path, MinisignKey& key, std::string& error) {
  std::string text, why;
  if (!ReadWholeFile(path, "the trusted key", text, error)) return false;
  if (!ParseMinisignKey(text, key, why)) {
    error = "trusted key " + path + ": " + why;
    return false;
  }
  key.file = path;
  return true;
}

MinisignCheck VerifyMinisign(const std::string& message, const std::string& signatureText,
                             const std::vector<MinisignKey>& keys) {
  MinisignCheck r;
  const std::vector<std::string> lines = Lines(signatureText);
  std::vector<uint8_t> sig, global;
  // The 74 bytes are two letters for the algorithm, the 8-byte key number and the 64-byte
  // signature, which therefore starts at offset 10.
  if (lines.size() < 4 || !StartsWith(lines[0], kUntrusted) || !DecodeBase64(lines[1], sig) ||
      sig.size() != 74 || sig[0] != 'E' || (sig[1] != 'D' && sig[1] != 'd') ||
      !StartsWith(lines[2], kTrusted) || !DecodeBase64(lines[3], global) || global.size() != 64) {
    r.reason = "the signature file is not in minisign's format";
    return r;
  }
  // With 'd' the signature covers the message itself, with 'D' its 64-byte BLAKE2b hash.
  r.legacy = sig[1] == 'd';
  r.keyId = KeyIdText(&sig[2]);
  const MinisignKey* key = nullptr;
  for (const auto& k : keys)
    if (std::equal(k.keyNumber.begin(), k.keyNumber.end(), sig.begin() + 2)) {
      key = &k;
      break;
    }
  if (!key) {
    r.reason = "signed by key " + r.keyId + ", which is not a trusted key";
    return r;
  }
  const uint8_t* signature = &sig[10];
  bool ok;
  if (r.legacy) {
    ok = Ed25519Verify(key->key, signature, message.data(), message.size());
  } else {
    uint8_t digest[64];
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest, message.data(), message.size());
    ok = Ed25519Verify(key->key, signature, digest, sizeof digest);
  }
  if (!ok) {
    r.reason = "the signature of key " + r.keyId +
               " does not match the manifest: it was changed after it was signed";
    return r;
  }
  // sizeof counts the terminating null, so one is taken off to skip just the 17 characters of the
  // prefix.
  const std::string comment = lines[2].substr(sizeof kTrusted - 1);
  // The second signature covers the 64 raw bytes of the first one followed by the comment, so a
  // comment cannot be moved to another signature.
  std::string signedText(reinterpret_cast<const char*>(signature), 64);
  signedText += comment;
  if (!Ed25519Verify(key->key, global.data(), signedText.data(), signedText.size())) {
    r.reason = "the trusted comment was changed after it was signed (key " + r.keyId + ")";
    return r;
  }
  r.ok = true;
  r.keyFile = key->file;
  r.trustedComment = comment;
  return r;
}

std::string SignaturePathFor(const std::string& file) { return file + ".minisig"; }

std::vector<std::string> TrustedKeyFolders() {
  std::vector<std::string> folders;
  const char* system = std::getenv("BRIXMOND_SYSTEM_TRUSTED_KEYS");
  // A variable that is set but empty counts as not set.
  folders.push_back(system && *system ? system : platform::SystemTrustedKeysFolder());
  const std::string config = platform::UserConfigFolder();
  if (!config.empty()) folders.push_back(config + "/trusted-keys");
  return folders;
}

bool LoadTrustedKeys(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                     std::vector<MinisignKey>& keys, std::string& error) {
  keys.clear();
  std::vector<std::string> paths = files;
  for (const auto& folder : folders) {
    std::vector<std::string> entries;
    if (!platform::ListFolder(folder, entries)) {
      // A folder that does not exist just adds no keys; other errors, such as missing permission,
      // fail the whole load.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      error = "cannot read the trusted keys in " + folder + ": " + std::strerror(errno);
      return false;
    }
    std::vector<std::string> names;
    for (const std::string& name : entries) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0 && name[0] != '.')
        names.push_back(name);
    }
    // Sorted so that the order of keys, and the file named when one is bad, do not depend on how
    // the folder is listed.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) paths.push_back(folder + "/" + name);
  }
  for (const auto& path : paths) {
    MinisignKey key;
    // One unreadable or malformed file fails the load instead of being skipped. The keys read
    // before it are still in the list then, so the result must be checked first.
    if (!ReadMinisignKey(path, key, error)) return false;
    keys.push_back(key);
  }
  return true;
}

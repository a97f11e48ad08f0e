// SPDX-License-Identifier: Apache-2.0
#include "support/sha256.h"

#include <gcrypt.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/crypto.h"

namespace {

// Computes SHA-256 through libgcrypt, over a file in 64 KiB pieces or over a string in one call,
// and gives the 32 bytes as 64 hex digits. Both ways call StartCrypto before they use the library.
constexpr size_t kDigestSize = 32;

std::string Hex(const unsigned char* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < kDigestSize; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

bool Sha256OfFile(const std::string& path, std::string& hexDigest, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  StartCrypto();
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) {
    error = "cannot compute a SHA-256";
    return false;
  }
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and fails the stream, so gcount tells how many bytes to
    // hash before the loop ends.
    gcry_md_write(md, buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) {
    gcry_md_close(md);
    error = "cannot read " + path;
    return false;
  }
  // The digest lies inside the handle, so it is turned into text before the handle is closed.
  hexDigest = Hex(gcry_md_read(md, GCRY_MD_SHA256));
  gcry_md_close(md);
  return true;
}

std::string Sha256OfText(const std::string& bytes) {
  StartCrypto();
  unsigned char digest[kDigestSize];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
  return Hex(digest);
}

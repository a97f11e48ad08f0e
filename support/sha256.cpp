/*
 * Computes SHA-256 with nettle, for a file read in 64 KiB blocks or for a string in memory, and
 * returns it through Hex as 64 lower-case digits.
 */
#include "support/sha256.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

std::string Hex(const uint8_t* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    // The high half goes first, so 0x0A becomes "0a".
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
  sha256_ctx ctx;
  sha256_init(&ctx);
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and ends the loop, yet its gcount bytes still count; an
    // empty file adds none.
    sha256_update(&ctx, static_cast<size_t>(in.gcount()), reinterpret_cast<uint8_t*>(buffer));
  }
  // Reaching the end sets only eof and fail; bad means a real read error, and hexDigest is then
  // left untouched.
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  hexDigest = Hex(digest);
  return true;
}

std::string Sha256OfText(const std::string& bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return Hex(digest);
}

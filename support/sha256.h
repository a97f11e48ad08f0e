// SPDX-License-Identifier: Apache-2.0
// SHA-256 digests of files, as lower-case hex.
#pragma once

#include <string>

// Digest of a whole file; false with a reason when it cannot be read.
bool Sha256OfFile(const std::string& path, std::string& hexDigest, std::string& error);
std::string Sha256OfText(const std::string& bytes);

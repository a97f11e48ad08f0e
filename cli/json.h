// SPDX-License-Identifier: Apache-2.0
// A small JSON writer for the command-line front end's --json output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cli {

// Escapes a text as a JSON string literal (quotes included). Sequences that
// are not valid UTF-8 are replaced by U+FFFD, so the document stays valid.
std::string JsonString(const std::string& text);

// Builds one object: Add() in order, then Str(). The members are held as
// nlohmann's ordered_json; Str() writes them on one line, ", " between
// members and ": " after keys, as scripts have always read them. A key
// added again takes the new value in its first place.
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value);
  JsonObject& Add(const std::string& key, const char* value);
  JsonObject& Add(const std::string& key, int64_t value);
  JsonObject& Add(const std::string& key, bool value);
  JsonObject& Add(const std::string& key, const std::vector<std::string>& values);  // strings
  std::string Str() const;
  const nlohmann::ordered_json& json() const { return members_; }

 private:
  nlohmann::ordered_json members_ = nlohmann::ordered_json::object();
};

// A checksum as the log and the failure reasons write it: upper-case hex.
std::string ChecksumHex(int64_t checksum);

std::string JsonArray(const std::vector<std::string>& elements);

}  // namespace cli

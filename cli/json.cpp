// SPDX-License-Identifier: Apache-2.0
#include "cli/json.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "support/format.h"

namespace cli {

std::string JsonString(const std::string& text) {
  // Controller text may hold any bytes: each ill-formed UTF-8 sequence
  // becomes U+FFFD, so every document is valid UTF-8.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// One line, ", " and ": " as separators; strings as JsonString writes them.
std::string Write(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      out += (first ? "" : ", ") + JsonString(key) + ": " + Write(value);
      first = false;
    }
    return out + "}";
  }
  if (j.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + Write(j[i]);
    return out + "]";
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  members_[key] = value;
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, const char* value) {
  return Add(key, std::string(value));
}

JsonObject& JsonObject::Add(const std::string& key, int64_t value) {
  members_[key] = value;
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, bool value) {
  members_[key] = value;
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, const std::vector<std::string>& values) {
  members_[key] = values;
  return *this;
}

std::string JsonObject::Str() const { return Write(members_); }

std::string ChecksumHex(int64_t checksum) {
  return StrPrintf("%llX", static_cast<unsigned long long>(checksum));
}

std::string JsonArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) out += (i ? ",\n " : "") + elements[i];
  return out + "]";
}

}  // namespace cli

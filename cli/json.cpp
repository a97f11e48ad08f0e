/*
 * Builds JSON text by joining fragments that are already encoded. Each Add() stores one finished
 * "key": value member, and Str() joins them in that order; a key added twice appears twice.
 * JsonArray() inserts its elements unchanged, so they must be JSON already.
 */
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

JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  members_.push_back(JsonString(key) + ": " + JsonString(value));
  return *this;
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and std::string is not.
JsonObject& JsonObject::Add(const std::string& key, const char* value) {
  return Add(key, std::string(value));
}

JsonObject& JsonObject::Add(const std::string& key, int64_t value) {
  members_.push_back(JsonString(key) + ": " + std::to_string(value));
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, bool value) {
  members_.push_back(JsonString(key) + ": " + (value ? "true" : "false"));
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, const std::vector<std::string>& values) {
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + JsonString(values[i]);
  members_.push_back(JsonString(key) + ": " + list + "]");
  return *this;
}

std::string JsonObject::Str() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) out += (i ? ", " : "") + members_[i];
  return out + "}";
}

// 255 gives FF; a negative value shows its 64-bit two's complement, so -1 gives sixteen F's.
std::string ChecksumHex(int64_t checksum) {
  return StrPrintf("%llX", static_cast<unsigned long long>(checksum));
}

std::string JsonArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) out += (i ? ",\n " : "") + elements[i];
  return out + "]";
}

}  // namespace cli

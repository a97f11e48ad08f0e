// SPDX-License-Identifier: Apache-2.0
// The command-line front end's --json output, built with nlohmann's
// ordered_json and written in the layout scripts have always read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cli {

// Escapes a text as a JSON string literal (quotes included). Sequences that
// are not valid UTF-8 are replaced by U+FFFD, so the document stays valid.
std::string JsonString(const std::string& text);

// A document as scripts have always read it: ", " between members and
// items, ": " after keys, all on one line, except that each object of a
// list of objects, and each list member of the outermost object, begins a
// line of its own (",\n " before it).
std::string JsonText(const nlohmann::ordered_json& document);

// Builds one object: Add() in order, then Str() (JsonText) or json(). A key
// added again takes the new value in its first place.
class JsonObject {
 public:
  // A text, a number, true or false, a list of texts, a nested document.
  JsonObject& Add(const std::string& key, nlohmann::ordered_json value) {
    members_[key] = std::move(value);
    return *this;
  }
  std::string Str() const { return JsonText(members_); }
  const nlohmann::ordered_json& json() const { return members_; }

 private:
  nlohmann::ordered_json members_ = nlohmann::ordered_json::object();
};

// A checksum as the log and the failure reasons write it: upper-case hex.
std::string ChecksumHex(int64_t checksum);

}  // namespace cli

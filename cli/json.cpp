// SPDX-License-Identifier: Apache-2.0
#include "cli/json.h"

#include "support/format.h"

namespace cli {

// Writes ordered JSON by recursion: JsonText starts Write at the outermost value, which hands keys
// to JsonString and plain values to the library's dump.
std::string JsonString(const std::string& text) {
  // Controller text may hold any bytes: each ill-formed UTF-8 sequence
  // becomes U+FFFD, so every document is valid UTF-8.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool ListOfObjects(const nlohmann::ordered_json& j) {
  // Only the first item is looked at, so it alone decides the layout of the whole list.
  return j.is_array() && !j.empty() && j.front().is_object();
}

std::string Write(const nlohmann::ordered_json& j, bool outermost) {
  if (j.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      // Outermost, a member a of 1 and then b of [2] put b on a new line; a list that comes first
      // gets no break.
      if (!first) out += outermost && value.is_array() ? ",\n " : ", ";
      out += JsonString(key) + ": " + Write(value, false);
      first = false;
    }
    return out + "}";
  }
  if (j.is_array()) {
    const char* separator = ListOfObjects(j) ? ",\n " : ", ";
    std::string out = "[";
    for (size_t i = 0; i < j.size(); ++i) out += (i ? separator : "") + Write(j[i], false);
    return out + "]";
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string JsonText(const nlohmann::ordered_json& document) { return Write(document, true); }

std::string ChecksumHex(int64_t checksum) {
  // The cast lets a negative value print as its 64-bit pattern: -1 gives sixteen F digits, 255
  // gives FF.
  return StrPrintf("%llX", static_cast<unsigned long long>(checksum));
}

}  // namespace cli

// SPDX-License-Identifier: Apache-2.0
// A plain CSV reader for reading exports back: quoted fields with doubled
// quotes, CR LF between records.
#pragma once

#include <string>
#include <vector>

namespace uitest {

// Quotes switch between two states; inside them commas and line breaks are plain text. For example
// "a ""b"", c" gives one field, a "b", c.
inline std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch != '"') {
        field += ch;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      record.push_back(field);
      field.clear();
    } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // CR LF ends the field and the record together, so an empty line gives a record with one
      // empty field.
      record.push_back(field);
      field.clear();
      records.push_back(record);
      record.clear();
      ++i;
    } else {
      field += ch;
    }
  }
  // Keeps a last record that has no CR LF after it.
  if (!field.empty() || !record.empty()) {
    record.push_back(field);
    records.push_back(record);
  }
  return records;
}

}  // namespace uitest

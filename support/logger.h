// SPDX-License-Identifier: Apache-2.0
// The application's in-memory ring log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

using LogLevel = int;
enum : LogLevel {
  DEBUG = 0,
  INFO = 1,
  WARNING = 2,
  ERROR = 3,
  SEVERE = 4,
  FATAL = 5,
};

class CLogger {
 public:
  explicit CLogger(int capacity);
  virtual ~CLogger();

  void AddEntry(LogLevel level, const std::string& message);
  // The line of prefix followed by text, made in its slot: no joined copy.
  void AddEntry(LogLevel level, std::string_view prefix, std::string_view text);
  int GetCount() const { return count; }
  // Chronological position: 0 the oldest line held. nullptr outside.
  const std::string* GetEntry(int position) const;
  bool DumpLog(std::string fileName, std::string folder);
  const std::string& GetDirectory() const { return directory; }

  static const char* LevelWord(LogLevel level);

 private:
  std::vector<std::string> lines;
  int count = 0;
  int next = 0;
  std::string directory;
  // The stamp up to its seconds, for the time it was made from.
  std::string stamp;
  platform::UtcTime stampTime;
};

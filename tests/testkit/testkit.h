// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the test suites.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/poll_loop.h"

namespace testkit {

// A virtual-clock loop installed as the current loop, a fresh logger
// installed in the application, message boxes recorded, timer dispatch on.
class LoopFixture {
 public:
  LoopFixture();
  ~LoopFixture();
  platform::PollLoop& loop() { return *loop_; }
  // Log lines' texts (without stamp and level word), oldest first.
  std::vector<std::string> LogTexts() const;
  // Whole log lines, oldest first.
  std::vector<std::string> LogLines() const;
  bool LogHas(const std::string& text) const;
  int LogCount(const std::string& text) const;
  const std::vector<std::string>& MessageBoxes() const { return boxes_; }

 private:
  std::unique_ptr<platform::PollLoop> loop_;
  std::vector<std::string> boxes_;
};

// Files with the given contents in /tmp, removed with the object.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles();
  std::string Write(const std::string& text);

 private:
  std::vector<std::string> paths_;
};

// An Intel HEX image of that many 16-byte data lines from address 0.
std::string HexImage(int lines);

}  // namespace testkit

// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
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

// Does an action once a check holds, looking at once and then every
// everyMs of the current loop. A later When, Cancel() or the object's end
// drops the look pending.
class LoopWatch {
 public:
  LoopWatch() = default;
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;
  ~LoopWatch() { Cancel(); }
  void When(std::function<bool()> check, std::function<void()> action, uint32_t everyMs = 10);
  // Raises signal in this process once check holds.
  void RaiseWhen(int signal, std::function<bool()> check, uint32_t everyMs = 10);
  // Whether a RaiseWhen of this object has raised its signal.
  bool raised() const { return raised_; }
  void Cancel();

 private:
  struct Look;
  static void Step(const std::shared_ptr<Look>& look);
  std::shared_ptr<Look> look_;
  bool raised_ = false;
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

// A folder of its own under /tmp, removed with all it holds with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "brixmond-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  // The path of name in the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // A file or a folder of that name in it; its path.
  std::string Write(const std::string& name, const std::string& text = "") const;
  std::string MakeDir(const std::string& name) const;

 private:
  std::string path_;
};

// All of a file, byte for byte; "" where it cannot be read.
std::string ReadFile(const std::string& path);
// A file's permission bits, 0 where there is none.
unsigned FileMode(const std::string& path);

// The one JSON document of text. Where text is not one, a failure of the
// test that shows it, and a discarded value.
nlohmann::json ParseJson(const std::string& text);
// One JSON document per line (JSON lines, as the audit log holds them).
std::vector<nlohmann::json> ParseJsonLines(const std::string& text);
// The objects of a JSON list by their "serial".
std::map<std::string, nlohmann::json> BySerial(const nlohmann::json& list);
// A string member of a JSON object, "" where there is none.
std::string StringOf(const nlohmann::json& object, const std::string& key);
// Success where object holds every member of members with its value; else
// a failure that names each member missing or different.
::testing::AssertionResult Holds(const nlohmann::json& object, const nlohmann::json& members);

// An Intel HEX image of that many 16-byte data lines from address 0.
std::string HexImage(int lines);
// Two data lines of program words from address 0, then the end record.
extern const char* const kImage;

}  // namespace testkit

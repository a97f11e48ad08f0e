// SPDX-License-Identifier: Apache-2.0
#include "tests/testkit/testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "platform/event_loop.h"
#include "platform/message_box.h"
#include "support/app.h"

namespace testkit {

namespace {
// Holds the test suites' shared fixtures: a virtual-clock loop with its log and message boxes
// captured, a watch that polls on the current loop, temporary files and folders, JSON checks and
// Intel HEX images. LoopFixture installs process-wide pointers and clears them when it ends, so
// one should live at a time, and a LoopWatch needs a current loop for its timers. Several helpers
// report trouble as a failure of the running test and still return a value.
constexpr size_t kTextStart = 37;  // stamp (28) + level word (9)
}

LoopFixture::LoopFixture()
    : loop_(std::make_unique<platform::PollLoop>(platform::PollLoop::Clock::kVirtual)) {
  platform::SetLoop(loop_.get());
  CBrixmondApp::SetLogger(std::make_unique<CLogger>(100000));
  CBrixmondApp::SetTimerDispatchEnabled(true);
  platform::SetMessageBoxSink([this](const std::string& t) { boxes_.push_back(t); });
}

// The sink captures this and the loop is installed as a raw pointer, so both are withdrawn before
// the members they refer to are destroyed.
LoopFixture::~LoopFixture() {
  platform::SetMessageBoxSink({});
  CBrixmondApp::SetLogger(nullptr);
  platform::SetLoop(nullptr);
}

std::vector<std::string> LoopFixture::LogLines() const {
  std::vector<std::string> out;
  CLogger* logger = CBrixmondApp::GetLogger();
  if (!logger) return out;
  for (int i = 0; i < logger->GetCount(); ++i) out.push_back(*logger->GetEntry(i));
  return out;
}

std::vector<std::string> LoopFixture::LogTexts() const {
  std::vector<std::string> out;
  // A line of 40 characters yields its last 3. One of 37 or fewer yields "", which keeps the
  // indexes equal to those of LogLines.
  for (const auto& line : LogLines())
    out.push_back(line.size() > kTextStart ? line.substr(kTextStart) : "");
  return out;
}

bool LoopFixture::LogHas(const std::string& text) const { return LogCount(text) > 0; }

// Counts entries whose whole text equals the argument; a part of a line does not match.
int LoopFixture::LogCount(const std::string& text) const {
  auto texts = LogTexts();
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

struct LoopWatch::Look {
  std::function<bool()> check;
  std::function<void()> action;
  uint32_t everyMs = 10;
  bool cancelled = false;
};

// A failed check starts a new timer whose callback shares ownership of the look, so the look can
// outlive its LoopWatch. A timer already pending is not stopped; it fires, finds cancelled set and
// starts no other.
void LoopWatch::Step(const std::shared_ptr<Look>& look) {
  if (look->cancelled) return;
  if (look->check()) {
    look->action();
    return;
  }
  platform::Loop().StartTimer(look->everyMs, [look](uint32_t, uint32_t) { Step(look); });
}

void LoopWatch::When(std::function<bool()> check, std::function<void()> action, uint32_t everyMs) {
  Cancel();
  look_ = std::make_shared<Look>(Look{std::move(check), std::move(action), everyMs});
  Step(look_);
}

void LoopWatch::RaiseWhen(int signal, std::function<bool()> check, uint32_t everyMs) {
  When(
      std::move(check),
      [this, signal] {
        // Set before raise, so a handler that runs inside the call already sees raised() as true.
        raised_ = true;
        raise(signal);
      },
      everyMs);
}

void LoopWatch::Cancel() {
  if (look_) look_->cancelled = true;
  look_.reset();
}

TempFiles::~TempFiles() {
  for (const auto& p : paths_) unlink(p.c_str());
}

std::string TempFiles::Write(const std::string& text) {
  // mkstemp overwrites the X's in place, so this has to be a writable array; afterwards it holds
  // the real name.
  char path[] = "/tmp/brixmond-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  paths_.push_back(path);
  return path;
}

// std::filesystem, not mkdtemp: the Windows build of the tests has this too.
TempDir::TempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  std::mt19937_64 random(std::random_device{}() ^
                         std::chrono::steady_clock::now().time_since_epoch().count());
  // create_directory returns false for a folder that already exists, so a name in use just leads
  // to another draw, up to 100 times.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path at = base / (prefix + "-" + std::to_string(random() % 1000000000));
    if (fs::create_directory(at, error)) {
      fs::permissions(at, fs::perms::owner_all, error);
      path_ = at.string();
    }
  }
  if (path_.empty()) ADD_FAILURE() << "cannot make a folder " << prefix << " in " << base;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string path = *this / name;
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Small writes stay in the stream's buffer, so an error such as a full disk may show only at the
  // flush.
  EXPECT_TRUE(out.flush()) << "cannot write " << path;
  return path;
}

std::string TempDir::MakeDir(const std::string& name) const {
  const std::string path = *this / name;
  std::error_code error;
  // A name that already exists fails the test too, since create_directory then returns false.
  EXPECT_TRUE(std::filesystem::create_directory(path, error)) << "cannot make " << path;
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned FileMode(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return 0;
  // Keeps the nine access bits plus set-user-ID, set-group-ID and sticky. A file with none of them
  // set also gives 0.
  return static_cast<unsigned>(status.permissions()) & 07777;
}

nlohmann::json ParseJson(const std::string& text) {
  // The false turns exceptions off, so bad text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) ADD_FAILURE() << "not one JSON document:\n" << text;
  return doc;
}

std::vector<nlohmann::json> ParseJsonLines(const std::string& text) {
  std::vector<nlohmann::json> docs;
  std::istringstream in(text);
  // A final newline adds no document, but an empty line in between is parsed and fails the test.
  for (std::string line; std::getline(in, line);) docs.push_back(ParseJson(line));
  return docs;
}

std::map<std::string, nlohmann::json> BySerial(const nlohmann::json& list) {
  std::map<std::string, nlohmann::json> out;
  if (!list.is_array()) {
    ADD_FAILURE() << "not a list: " << list.dump();
    return out;
  }
  // Objects without a serial share the key "", and of two with the same serial the later one
  // stays.
  for (const auto& o : list) out[o.value("serial", std::string())] = o;
  return out;
}

std::string StringOf(const nlohmann::json& object, const std::string& key) {
  // The order matters: operator[] on a const object requires the key to exist, so contains has to
  // come first.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

::testing::AssertionResult Holds(const nlohmann::json& object, const nlohmann::json& members) {
  if (!object.is_object())
    return ::testing::AssertionFailure() << "not an object: " << object.dump();
  std::string wrong;
  // Collects each mismatch instead of stopping at the first; members that only object has are
  // ignored.
  for (const auto& [key, value] : members.items()) {
    if (!object.contains(key))
      wrong += "\n  no \"" + key + "\"";
    else if (object[key] != value)
      wrong += "\n  \"" + key + "\": " + object[key].dump() + ", not " + value.dump();
  }
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << object.dump() << wrong;
}

const char* const kImage =
    ":10000000010203000405060007080900AABBCC0092\n"
    ":10001000111213001415160017181900DDEEFF0059\n"
    ":00000001FF\n";

std::string HexImage(int lines) {
  std::string hex;
  char text[64];
  for (int n = 0; n < lines; ++n) {
    unsigned address = n * 16, sum = 16 + (address >> 8) + (address & 0xFF);
    std::snprintf(text, sizeof text, ":10%04X00", address);
    hex += text;
    for (int i = 0; i < 16; ++i) {
      unsigned byte = i % 4 == 3 ? 0 : (n + i * 7) & 0xFF;
      sum += byte;
      std::snprintf(text, sizeof text, "%02X", byte);
      hex += text;
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    hex += text;
  }
  return hex + ":00000001FF\n";
}

}  // namespace testkit

// SPDX-License-Identifier: Apache-2.0
#include "tests/testkit/testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/message_box.h"
#include "support/app.h"

namespace testkit {

namespace {
constexpr size_t kTextStart = 37;  // stamp (28) + level word (9)
}

LoopFixture::LoopFixture()
    : loop_(std::make_unique<platform::PollLoop>(platform::PollLoop::Clock::kVirtual)) {
  platform::SetLoop(loop_.get());
  CBrixmondApp::SetLogger(std::make_unique<CLogger>(100000));
  CBrixmondApp::SetTimerDispatchEnabled(true);
  platform::SetMessageBoxSink([this](const std::string& t) { boxes_.push_back(t); });
}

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
  for (const auto& line : LogLines())
    out.push_back(line.size() > kTextStart ? line.substr(kTextStart) : "");
  return out;
}

bool LoopFixture::LogHas(const std::string& text) const { return LogCount(text) > 0; }

int LoopFixture::LogCount(const std::string& text) const {
  auto texts = LogTexts();
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

TempFiles::~TempFiles() {
  for (const auto& p : paths_) unlink(p.c_str());
}

std::string TempFiles::Write(const std::string& text) {
  char path[] = "/tmp/brixmond-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  paths_.push_back(path);
  return path;
}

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

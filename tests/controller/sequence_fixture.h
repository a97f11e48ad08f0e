// SPDX-License-Identifier: Apache-2.0
// A controller record on a real link (UDP on loopback or a pty mapped to a
// COM name) whose replies are crafted by the test and handed in directly.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "platform/pty.h"
#include "platform/serial_port.h"
#include "tests/testkit/testkit.h"

namespace seqtest {

constexpr const char* kSerial = "1234";
constexpr const char* kHostAddress = "127.0.0.1";
constexpr const char* kControllerAddress = "127.0.0.2";

enum class Link { kEthernet, kSerial };

inline void PrintTo(Link link, std::ostream* os) {
  *os << (link == Link::kEthernet ? "Ethernet" : "Serial");
}

inline std::string LinkName(const testing::TestParamInfo<Link>& info) {
  return info.param == Link::kEthernet ? "Ethernet" : "Serial";
}

inline std::string CutAtLineEnd(const std::string& text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

// One Intel HEX line with its checksum.
inline std::string HexLine(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  std::string line = ":";
  char hex[3];
  for (uint8_t b : bytes) {
    sum = static_cast<uint8_t>(sum + b);
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  }
  std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(0x100 - sum));
  return line + hex;
}

// Data lines of 16 bytes from address 0, then the end-of-file record.
inline std::vector<std::string> ImageLines(int dataLines) {
  std::vector<std::string> lines;
  for (int i = 0; i < dataLines; ++i) {
    std::vector<uint8_t> data(16);
    for (int j = 0; j < 16; ++j) data[j] = static_cast<uint8_t>(i * 16 + j);
    lines.push_back(HexLine(0, static_cast<uint16_t>(i * 16), data));
  }
  lines.push_back(HexLine(1, 0, {}));
  return lines;
}

class SequenceFixture : public testing::Test {
 protected:
  ~SequenceFixture() override {
    if (peer_ >= 0) close(peer_);
    if (serialHandle_ >= 0) platform::CloseComPort(serialHandle_);
    platform::ClosePty(pty_);
    platform::ResetComMap();
  }

  // UDP data socket on 127.0.0.1; unicast messages reach a silent peer on
  // the controller's address, broadcasts go out on loopback.
  void UseEthernet() {
    peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer_, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kControllerDataPort);
    inet_pton(AF_INET, kControllerAddress, &at.sin_addr);
    ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    c.setSerialNumber(kSerial);
    c.setControllerType(CMS_COMMSTYPE_ETHERNET);
    c.setHostAddress(kHostAddress);
    c.setIPAddress(at.sin_addr.s_addr);
  }

  // A pty of our own mapped to COM9; the test keeps the master side.
  void UseSerial() {
    ASSERT_TRUE(platform::OpenPty(pty_));
    platform::SetComMap({{9, pty_.slavePath}});
    serialHandle_ = platform::OpenComPort("COM9");
    ASSERT_GE(serialHandle_, 0);
    c.setSerialNumber(kSerial);
    c.setControllerType(CMS_COMMSTYPE_SERIAL);
    c.setCommsPort("COM9");
    c.setSerialHandle(serialHandle_);
  }

  void Use(Link link) {
    if (link == Link::kEthernet)
      UseEthernet();
    else
      UseSerial();
  }

  // Bytes the host wrote to the COM port so far.
  std::string SerialWire() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(pty_.master, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

  std::string WriteFile(const std::string& name, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return files_.Write(name, text);
  }

  // The network's part after "DG" over Ethernet: the application answers
  // the discovery refresh under its own model.
  void AnswerDiscovery(const std::string& model = "VNT-C400") {
    c.setModel(model);
    c.NoteDiscoveryAnswer();
  }

  void Reply(const std::string& text) {
    std::string message = text, address = kControllerAddress;
    uint32_t port = kControllerDataPort;
    c.ProcessMessageIn(message, address, port);
  }
  // The echo of the last message sent, then the answer, then the prompt.
  void Answer(const std::string& answer) {
    Reply(CutAtLineEnd(c.getLastSentMessage()) + answer + "\r\n>");
  }

  // Every message the record sent, in order.
  std::vector<std::string> Sent() const {
    const std::string mark = "Sent Message - ";
    std::vector<std::string> out;
    for (const auto& text : fx.LogTexts())
      if (text.rfind(mark, 0) == 0) out.push_back(text.substr(mark.size()));
    return out;
  }
  int SentCount(const std::string& message) const {
    int n = 0;
    for (const auto& m : Sent()) n += m == message;
    return n;
  }
  std::string LastSent() const {
    auto sent = Sent();
    return sent.empty() ? "" : sent.back();
  }

  uint64_t Now() { return fx.loop().NowMs(); }
  void RunFor(uint32_t ms) { fx.loop().RunFor(ms); }
  // Runs until the main state is reached; returns the virtual ms it took.
  int64_t RunUntilState(int32_t state, uint32_t maxMs = 60000) {
    const uint64_t start = Now();
    if (!fx.loop().RunUntil([&] { return c.getMainState() == state; }, maxMs)) return -1;
    return static_cast<int64_t>(Now() - start);
  }
  int64_t RunUntilRefresh(uint32_t maxMs = 60000) {
    const uint64_t start = Now();
    if (!fx.loop().RunUntil([&] { return c.getRefreshRequested(); }, maxMs)) return -1;
    return static_cast<int64_t>(Now() - start);
  }

  testkit::LoopFixture fx;
  CController c;  // after fx: its timers go before the loop does

 private:
  platform::PtyPair pty_;
  int serialHandle_ = -1;
  int peer_ = -1;
  testkit::TempDir files_{"seq"};
};

}  // namespace seqtest

// SPDX-License-Identifier: Apache-2.0
// One emulated controller as the host sees it on the wire: its command
// table, its boot loader and its IP settings, plus the fault knobs tests
// turn and the record of everything it was sent. It knows nothing of
// sockets; the simulator feeds it command lines and carries its replies.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/hex_image.h"

namespace sim {

enum class Channel { kUdp, kTcp, kSerial };

inline const char* ChannelName(Channel channel) {
  switch (channel) {
    case Channel::kUdp:
      return "UDP";
    case Channel::kTcp:
      return "TCP";
    case Channel::kSerial:
      return "serial";
  }
  return "?";
}

// What a message arriving over TCP does to its connection.
enum class TcpFault { kNone, kClose, kReset };

struct Faults {
  bool silent = false;                // answers nothing, discovery included
  int dropFirst = 0;                  // data-channel messages still to ignore
  uint32_t replyDelayMs = 0;          // on the loop's clock
  bool errorReplies = false;          // every answer becomes an "ERR" answer
  TcpFault tcp = TcpFault::kNone;     // instead of answering over TCP
  bool ignoreBootRequest = false;     // no answer to "DV"
  bool wrongChecksum = false;         // "DK0" reports the checksum plus one
  bool silentDataPhase = false;       // no answer to data batches
  bool eraseError = false;            // "DE" answers with an error
  bool ignoreVersionRequest = false;  // no answer to "VR"
  bool ignoreAppValid = false;        // no answer to "DK1"
  bool runError = false;              // "DG" answers with an error, no restart
  // What real controllers do: a data batch acknowledged by the bare prompt,
  // bytes after each prompt, a reply delivered in pieces of this many bytes
  // (serial and TCP; 0: whole).
  bool emptyDataAck = false;
  bool trailingBytes = false;
  size_t splitReplies = 0;
};

// What a strict boot loader answers "ERR" to, by rule.
inline constexpr const char* kRuleNoLineEnd = "no CR LF";
inline constexpr const char* kRuleNoSeparator = "record without ';'";
inline constexpr const char* kRuleLongRecord = "record over 32 data bytes";
inline constexpr const char* kRulePartWord = "record not on whole words";
inline constexpr const char* kRuleRecordType = "record type not taken";
inline constexpr const char* kRuleLongBatch = "batch over 221 characters";
inline constexpr const char* kRuleNotErased = "data before the erase";
inline constexpr const char* kRuleDottedAddress = "dotted address";
inline constexpr const char* kRuleDiscoveryZero = "discovery request without its zero byte";

inline constexpr size_t kDefaultHistory = 4096;

struct ControllerConfig {
  std::string serialNumber;  // empty: the simulator numbers it
  std::string type = "VNT";
  std::string model = "VNT-C400";
  std::string bootText = "BOOT_ZEL V003";
  std::string detail = "FW-1.2.3";
  std::string mask = "255.0.0.0";
  std::string gateway = "127.0.0.1";
  std::string dhcpAddress;         // where DHCP puts it; empty: the pool
  uint32_t restartDelayMs = 1000;  // from "DG" until the application runs
  bool answerRunOverEthernet = false;
  // Highest program-word address the boot loader accepts; 0: the one its
  // boot text implies. Lets a load exercise images larger than any real
  // boot loader holds.
  uint32_t rangeHigh = 0;
  // The version it reports once it has loaded an image with this checksum;
  // an image not listed reports "V-" and the checksum in upper-case hex.
  std::map<uint32_t, std::string> versions;
  // Refuse what a boot loader refuses (see the kRule texts); false: take
  // whatever parses.
  bool strict = true;
  // How many of the latest messages it keeps for messages(); a program
  // that only serves reads none and keeps none.
  size_t history = kDefaultHistory;
};

struct IpSettings {
  bool dhcp = false;
  std::string address;  // dotted
  std::string mask;
  std::string gateway;
};

struct Message {
  Channel channel;
  std::string text;  // one command line, without its line end
  uint32_t tickMs;   // loop clock when it arrived
};

class EmulatedController {
 public:
  // What the simulator has to do with one command line.
  struct Outcome {
    enum class Then { kNothing, kApplyIp, kRestart, kCloseTcp, kResetTcp };
    bool answer = false;
    std::string reply;  // whole reply, prompt included
    Then then = Then::kNothing;
  };

  EmulatedController(ControllerConfig config, bool serial, std::string address);
  EmulatedController(const EmulatedController&) = delete;
  EmulatedController& operator=(const EmulatedController&) = delete;

  Faults faults;

  const ControllerConfig& config() const { return config_; }
  const std::string& serialNumber() const { return config_.serialNumber; }
  bool isSerial() const { return serial_; }
  // Ethernet: the address it answers on now (changes with "EX").
  const std::string& address() const { return address_; }
  // The same as a host-order number.
  uint32_t addressValue() const { return addressValue_; }
  // Serial: the device path the host opens.
  const std::string& slavePath() const { return slavePath_; }
  bool inBootLoader() const { return bootLoader_; }
  bool restarting() const { return restarting_; }
  bool appValid() const { return appValid_; }

  // What it was sent: the latest config().history messages (kHistory
  // unless configured), so that a long load does not grow the simulator.
  static constexpr size_t kHistory = kDefaultHistory;
  const std::deque<Message>& messages() const { return messages_; }
  std::vector<std::string> MessageTexts() const;
  int CountMessages(const std::string& text) const;
  uint64_t dataBatches() const { return dataBatches_; }
  // Program memory as written (a copy, built on demand) and its size.
  Image image() const;
  size_t imageBytes() const { return imageBytes_; }
  // Kept as the batches arrive over every word stored since the load
  // began (a data record is stored whole when its first word lies in the
  // range), each word once with the value it holds.
  uint32_t checksum() const { return checksum_; }
  uint32_t rangeHigh() const { return rangeHigh_; }
  const IpSettings& settings() const { return settings_; }
  const IpSettings& pendingSettings() const { return pending_; }
  int discoveryRequests() const { return discoveryRequests_; }
  // The detail field: the version of the image it last loaded, or the one
  // it was started with.
  const std::string& version() const { return version_; }
  int erases() const { return erases_; }

  // The five-field discovery answer; the model is the boot-loader text
  // while the boot loader runs.
  std::string DiscoveryReply() const;

  // One command line from the host; lineEnded: it came with its CR LF.
  Outcome Handle(Channel channel, const std::string& line, uint32_t tickMs, bool lineEnded = true);
  // Messages a strict boot loader refused, by rule, and the last rule.
  const std::map<std::string, uint64_t>& refusals() const { return refusals_; }
  uint64_t refusalCount() const;
  const std::string& lastRefusal() const { return lastRefusal_; }
  void NoteDiscoveryRequest() { ++discoveryRequests_; }

  // Called by the simulator.
  void ApplyIpSettings(const std::string& newAddress);
  void FinishRestart();
  // Starts it in its boot loader, as after a failed upgrade.
  void EnterBootLoader() {
    bootLoader_ = true;
    erased_ = false;
  }
  void setSlavePath(std::string path) { slavePath_ = std::move(path); }

 private:
  Outcome Answer(const std::string& echo, const std::string& answer) const;
  Outcome Refuse(const char* rule, const std::string& echo, const std::string& answer);
  // The rule a batch breaks, or null.
  const char* StrictBatchRule(const std::string& line, size_t count) const;
  // Stores a data record's bytes from base and keeps the checksum.
  void Write(uint32_t base, const std::vector<uint8_t>& data);
  void EraseMemory();
  Outcome DataBatch(const std::string& line);
  Outcome IpCommand(const std::string& line);

  ControllerConfig config_;
  uint32_t rangeHigh_;  // from the configuration, which does not change
  bool serial_;
  std::string address_;
  uint32_t addressValue_ = 0;
  std::string slavePath_;
  bool bootLoader_ = false;
  bool restarting_ = false;
  bool appValid_ = true;
  // Flash in pages, with which bytes were written.
  static constexpr uint32_t kPageSize = 4096;
  struct Page {
    Page() { bytes.fill(0xFF); }  // erased flash
    std::array<uint8_t, kPageSize> bytes;
    std::bitset<kPageSize> written;
    std::bitset<kPageSize / 4> summed;  // words in this load's checksum
  };
  // The share of the checksum of the word at this offset in its page.
  static uint32_t GroupValue(const Page& page, uint32_t at);
  Page& PageAt(uint32_t number);
  void ForgetSums();
  std::map<uint32_t, Page> memory_;
  Page* lastPage_ = nullptr;  // the page PageAt() found last
  uint32_t lastPageNumber_ = 0;
  size_t imageBytes_ = 0;
  uint32_t checksum_ = 0;
  uint64_t dataBatches_ = 0;
  std::vector<HexRecord> records_;  // the batch being parsed, kept for its buffers
  uint32_t extension_ = 0;
  // A batch sent again (its answer was lost) is replayed from the
  // extended address it started with.
  std::string lastBatch_;
  uint32_t lastBatchExtension_ = 0;
  std::string version_;
  bool loadEnded_ = false;  // a checksum request since the last "DK1"
  IpSettings settings_;
  IpSettings pending_;
  std::deque<Message> messages_;
  int discoveryRequests_ = 0;
  int erases_ = 0;
  bool erased_ = false;  // erased since it entered its boot loader
  std::map<std::string, uint64_t> refusals_;
  std::string lastRefusal_;
};

// Dotted address as a host-order number; false when it is not one.
bool ParseDotted(const std::string& text, uint32_t& out);
bool IsLoopback(const std::string& dotted);

}  // namespace sim

// SPDX-License-Identifier: Apache-2.0
#include "sim/emulated_controller.h"

#include <algorithm>
#include <cstdio>

#include "support/format.h"

namespace sim {

namespace {

// Plays one controller's side of the wire protocol in memory, including a firmware load. Handle()
// logs a command line, applies the fault knobs and then picks a branch: lines starting with ':' go
// to DataBatch(), IP commands to IpCommand(), and the rest are matched by text. The Outcome
// carries the reply plus any follow-up left to the caller, which finishes it through
// ApplyIpSettings() or FinishRestart(). A strict load runs in order: "DV" enters the boot loader,
// "VR" resets the sum, "DE" erases, batches write, "DK0" reports the checksum, "DK1" marks the
// result valid and "DG" restarts.
constexpr const char* kPrompt = "\r\n>";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// "a,b,c,d" (the form IP commands carry) as dotted text; "" when malformed.
std::string CommaAddressToDotted(const std::string& text) {
  std::string dotted = text;
  // Text that is already dotted passes through unchanged, so the strict check in IpCommand() has
  // to come before this call.
  std::replace(dotted.begin(), dotted.end(), ',', '.');
  uint32_t value = 0;
  return ParseDotted(dotted, value) ? dotted : std::string();
}

}  // namespace

bool ParseDotted(const std::string& text, uint32_t& out) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  for (char ch : text)
    if (ch != '.' && (ch < '0' || ch > '9')) return false;
  out = a << 24 | b << 16 | c << 8 | d;
  return true;
}

bool IsLoopback(const std::string& dotted) {
  uint32_t value = 0;
  return ParseDotted(dotted, value) && (value >> 24) == 127;
}

EmulatedController::EmulatedController(ControllerConfig config, bool serial, std::string address)
    : config_(std::move(config)),
      rangeHigh_(config_.rangeHigh != 0 ? config_.rangeHigh
                                        : BootRangeHigh(config_.bootText, config_.serialNumber)),
      serial_(serial),
      address_(std::move(address)) {
  settings_ = {false, address_, config_.mask, config_.gateway};
  // Starting equal means that an "EX" after a single changed field keeps the other fields as they
  // were.
  pending_ = settings_;
  version_ = config_.detail;
  ParseDotted(address_, addressValue_);
}

std::vector<std::string> EmulatedController::MessageTexts() const {
  std::vector<std::string> out;
  for (const auto& m : messages_) out.push_back(m.text);
  return out;
}

// Counts exact matches among the kept messages only; those pushed out of the history are gone.
int EmulatedController::CountMessages(const std::string& text) const {
  return static_cast<int>(std::count_if(messages_.begin(), messages_.end(),
                                        [&](const Message& m) { return m.text == text; }));
}

std::string EmulatedController::DiscoveryReply() const {
  uint32_t value = 0;
  ParseDotted(address_, value);
  return StrPrintf("%s,%s,%s,%s,%08X", config_.type.c_str(),
                   (bootLoader_ ? config_.bootText : config_.model).c_str(),
                   config_.serialNumber.c_str(), version_.c_str(), value);
}

EmulatedController::Outcome EmulatedController::Answer(const std::string& echo,
                                                       const std::string& answer) const {
  Outcome out;
  out.answer = true;
  // Only the text is replaced. State changed by the command stands, so "DE" under errorReplies
  // still erases.
  out.reply = echo + (faults.errorReplies ? std::string("ERR") : answer) + kPrompt;
  if (faults.trailingBytes) out.reply += " ";
  return out;
}

EmulatedController::Outcome EmulatedController::Refuse(const char* rule, const std::string& echo,
                                                       const std::string& answer) {
  ++refusals_[rule];
  lastRefusal_ = rule;
  return Answer(echo, answer);
}

uint64_t EmulatedController::refusalCount() const {
  uint64_t n = 0;
  for (const auto& [rule, count] : refusals_) n += count;
  return n;
}

// The host's batches grow until longer than 145 characters, so one holds
// at most 145 plus a line of 32 data bytes with its ';'.
constexpr size_t kLongestBatch = 221;

// Reports the first rule broken, so the order of the checks decides which refusal is counted. The
// line must not be empty because of back(); Handle() passes only lines that start with ':'.
const char* EmulatedController::StrictBatchRule(const std::string& line, size_t count) const {
  // A record with 32 data bytes takes 1 + 2 * 37 = 75 characters, 76 with its ';', and 145 + 76 =
  // 221.
  if (line.size() > kLongestBatch) return kRuleLongBatch;
  if (line.back() != ';') return kRuleNoSeparator;
  if (!erased_) return kRuleNotErased;
  // records_ can hold leftovers from a longer batch, so only the first count entries belong to
  // this one.
  for (size_t r = 0; r < count; ++r) {
    const HexRecord& record = records_[r];
    if (record.type != 0x00 && record.type != 0x01 && record.type != 0x04) return kRuleRecordType;
    if (record.type != 0x00) continue;
    if (record.data.size() > 32) return kRuleLongRecord;
    if (record.data.size() % 4 != 0 || record.offset % 4 != 0) return kRulePartWord;
  }
  return nullptr;
}

EmulatedController::Outcome EmulatedController::Handle(Channel channel, const std::string& line,
                                                       uint32_t tickMs, bool lineEnded) {
  // Logged before any fault applies, so ignored messages show up too. With a history of 0 neither
  // branch stores anything.
  if (messages_.size() < config_.history) {
    messages_.push_back({channel, line, tickMs});
  } else if (!messages_.empty()) {
    // The oldest message's text keeps its buffer for the newest.
    Message reused = std::move(messages_.front());
    messages_.pop_front();
    reused.channel = channel;
    reused.text.assign(line);
    reused.tickMs = tickMs;
    messages_.push_back(std::move(reused));
  }
  Outcome none;
  // Tested before dropFirst, so messages met with silence here do not use up that count.
  if (restarting_ || faults.silent) return none;
  if (faults.dropFirst > 0) {
    --faults.dropFirst;
    return none;
  }
  if (channel == Channel::kTcp && faults.tcp != TcpFault::kNone) {
    none.then =
        faults.tcp == TcpFault::kClose ? Outcome::Then::kCloseTcp : Outcome::Then::kResetTcp;
    return none;
  }

  if (config_.strict && !lineEnded)
    return Refuse(kRuleNoLineEnd, StartsWith(line, ":") ? "" : line, " ERR No Line End");
  if (StartsWith(line, ":")) return DataBatch(line);

  if (StartsWith(line, "DV")) {
    // For "DV12345,0" the comma is at 7, so five characters from position 2 are compared. Without
    // a comma the whole remainder is the serial number. A mismatch gets no reply.
    size_t comma = line.find(',');
    if (line.substr(2, comma == std::string::npos ? std::string::npos : comma - 2) !=
        config_.serialNumber)
      return none;
    if (faults.ignoreBootRequest) return none;
    // Only a change from application to boot loader clears the flag; a repeated "DV" during a load
    // keeps the erase.
    if (!bootLoader_) erased_ = false;
    bootLoader_ = true;
    return Answer(line, "VL0");
  }
  if (line == "ES") return Answer(line, "Serial number " + config_.serialNumber);
  if (line == "VR") {
    if (faults.ignoreVersionRequest) return none;
    if (bootLoader_) {
      // A new load starts here, and so does the host's sum.
      extension_ = 0;
      // Otherwise a first batch equal to the last one of the previous load would count as a replay
      // and bring back its old extended address.
      lastBatch_.clear();
      ForgetSums();
    }
    return Answer(line, config_.bootText);
  }
  if (line.size() > 2 && line[0] == 'E' && std::string("DPMGX").find(line[1]) != std::string::npos)
    return IpCommand(line);

  const bool bootCommand = line == "DE" || line == "DK0" || line == "DK1" || line == "DG";
  if (bootCommand && !bootLoader_) return Answer(line, " ERR Not In Boot Loader");
  if (line == "DE") {
    // Returns before anything changes, so the stored image and appValid_ survive a failed erase.
    if (faults.eraseError) return Answer(line, "ERR Erase Failed");
    EraseMemory();
    erased_ = true;
    extension_ = 0;
    lastBatch_.clear();
    // From here until "DK1", a restart comes back to the boot loader.
    appValid_ = false;
    ++erases_;
    return Answer(line, "");
  }
  if (line == "DK0") {
    loadEnded_ = true;
    uint32_t sum = checksum_;
    // The mask wraps 0xFFFFFF to 0. checksum_ itself stays correct, so "DK1" still looks up the
    // right version.
    if (faults.wrongChecksum) sum = (sum + 1) & 0xFFFFFF;
    return Answer(line, StrPrintf("VL%u", sum));
  }
  if (line == "DK1") {
    if (faults.ignoreAppValid) return none;
    appValid_ = true;
    // Only a load just finished brings a new version; marking the old
    // application valid again (after a failed erase) does not.
    if (loadEnded_) {
      auto known = config_.versions.find(checksum_);
      version_ = known != config_.versions.end() ? known->second : StrPrintf("V-%X", checksum_);
    }
    loadEnded_ = false;
    return Answer(line, "VL1");
  }
  if (line == "DG") {
    if (faults.runError) return Answer(line, "ERR Run Failed");
    // Handle() answers nothing from now until FinishRestart() is called.
    restarting_ = true;
    Outcome out;
    if (channel == Channel::kSerial || config_.answerRunOverEthernet) out = Answer(line, "");
    out.then = Outcome::Then::kRestart;
    return out;
  }

  // Free-text commands.
  if (line == "VER") return Answer(line, " " + (bootLoader_ ? config_.bootText : version_));
  if (line == "MODEL") return Answer(line, " " + (bootLoader_ ? config_.bootText : config_.model));
  if (line == "STATUS") return Answer(line, bootLoader_ ? " BOOT" : " RUN");
  if (line == "IP") return Answer(line, " " + settings_.address);
  return Answer(line, " ERR Unknown Command");
}

// Works in three passes: parse all records, check the strict rules, then apply. An early return in
// the first two leaves memory, checksum and extended address alone. Replies carry no echo of the
// batch.
EmulatedController::Outcome EmulatedController::DataBatch(const std::string& line) {
  Outcome none;
  if (!bootLoader_) return Answer("", "ERR Not In Boot Loader");
  if (faults.silentDataPhase) return none;

  // Parse the whole batch first: a bad record leaves memory untouched.
  size_t count = 0;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(';', start);
    if (end == std::string::npos) end = line.size();
    // Skips empty pieces, such as those between two separators in a row.
    if (end > start) {
      // The list grows but never shrinks, so later batches reuse the records' data buffers.
      if (count == records_.size()) records_.emplace_back();
      if (!ParseHexRecord(std::string_view(line).substr(start, end - start), records_[count]))
        return Answer("", "ERR Bad Record");
      ++count;
    }
    start = end + 1;
  }
  if (config_.strict)
    if (const char* rule = StrictBatchRule(line, count)) return Refuse(rule, "", "ERR Refused");

  ++dataBatches_;
  // Sent again because its answer was lost: written again, summed once.
  const bool replay = line == lastBatch_;
  // If the batch ended by setting the extended address to 0x10000, its earlier records would
  // otherwise land there the second time.
  if (replay) extension_ = lastBatchExtension_;
  lastBatch_ = line;
  lastBatchExtension_ = extension_;

  const uint32_t high = rangeHigh();
  bool outside = false;
  for (size_t r = 0; r < count; ++r) {
    const HexRecord& record = records_[r];
    switch (record.type) {
      case 0x00: {
        // Like the host, by the record's first word only: a record that
        // starts in range is taken whole.
        const uint32_t base = extension_ + record.offset;
        // base is a byte address and high a program-word address, two bytes apart per step. With
        // high at 0x557FE, a record at 0xAAFFC is stored and one at 0xAB000 is not. The batch's
        // other records are still applied.
        if (record.data.empty()) break;
        if (base / 2 > high) {
          outside = true;
          break;
        }
        Write(base, record.data);
        break;
      }
      case 0x02:
        // Segment form: data 10 00 gives 0x1000 << 4 = 0x10000.
        if (record.data.size() == 2)
          extension_ = static_cast<uint32_t>(record.data[0] << 8 | record.data[1]) << 4;
        break;
      case 0x04:
        // Linear form: data 00 01 gives 0x10000. It stays in force for later batches.
        if (record.data.size() == 2)
          extension_ = static_cast<uint32_t>(record.data[0] << 8 | record.data[1]) << 16;
        break;
      default:
        break;
    }
  }
  if (faults.errorReplies) return Answer("", "ERR");
  Outcome out;
  out.answer = true;
  // The reply line is empty, but the reply holds more than line ends and
  // the prompt, so that a serial host does not take it for an empty one.
  out.reply = outside               ? std::string("MEMOFF") + kPrompt
              : faults.emptyDataAck ? std::string(kPrompt)
                                    : std::string("\r\nOK") + kPrompt;
  // This reply is not built by Answer(), so the knob has to be applied here as well.
  if (faults.trailingBytes) out.reply += " ";
  return out;
}

void EmulatedController::Write(uint32_t base, const std::vector<uint8_t>& data) {
  // Summed per stored word, as memory holds it: an address written twice
  // counts once, with its last value. A word never spans pages, so each
  // page's share is taken out, written and put back on its own.
  const uint32_t end = base + static_cast<uint32_t>(data.size());
  for (uint32_t at = base; at < end;) {
    Page& page = PageAt(at / kPageSize);
    const uint32_t pageStart = at - at % kPageSize;
    const uint32_t stop = std::min(end, pageStart + kPageSize);
    // Rounds to the words touched: six bytes from offset 2 end before 8, so first is 0 and last is
    // 4.
    const uint32_t first = (at - pageStart) & ~3u;
    const uint32_t last = (stop - 1 - pageStart) & ~3u;
    // Must run before the bytes change, or the new value would be subtracted instead of the one
    // that was added.
    for (uint32_t g = first; g <= last; g += 4)
      if (page.summed[g / 4]) checksum_ = (checksum_ - GroupValue(page, g)) & 0xFFFFFF;
    for (uint32_t a = at; a < stop; ++a) {
      const uint32_t i = a - pageStart;
      if (!page.written[i]) {
        ++imageBytes_;
        page.written[i] = true;
      }
      // Indexed from base, not at, because a second page continues in the middle of the data.
      page.bytes[i] = data[a - base];
    }
    // A partly written word counts in full; its other bytes contribute what the page holds, 0xFF
    // if never written.
    for (uint32_t g = first; g <= last; g += 4) {
      checksum_ = (checksum_ + GroupValue(page, g)) & 0xFFFFFF;
      page.summed[g / 4] = true;
    }
    at = stop;
  }
}

EmulatedController::Page& EmulatedController::PageAt(uint32_t number) {
  // A batch mostly continues in the page the one before it wrote.
  if (!lastPage_ || lastPageNumber_ != number) {
    // Creates an erased page on first use. Map nodes do not move on insertion, so the cached
    // pointer holds until EraseMemory() clears the map.
    lastPage_ = &memory_[number];
    lastPageNumber_ = number;
  }
  return *lastPage_;
}

uint32_t EmulatedController::GroupValue(const Page& page, uint32_t at) {
  // The word's fourth byte does not enter the sum.
  return AddChecksumGroup(0, page.bytes[at], page.bytes[at + 1], page.bytes[at + 2]);
}

void EmulatedController::ForgetSums() {
  // Bytes and written marks stay; a word counts again only once it is rewritten.
  for (auto& [number, page] : memory_) page.summed.reset();
  checksum_ = 0;
}

void EmulatedController::EraseMemory() {
  memory_.clear();
  // The cached page was just destroyed with the map.
  lastPage_ = nullptr;
  imageBytes_ = 0;
  checksum_ = 0;
}

Image EmulatedController::image() const {
  Image out;
  for (const auto& [number, page] : memory_)
    for (uint32_t i = 0; i < kPageSize; ++i)
      if (page.written.test(i)) out[number * kPageSize + i] = page.bytes[i];
  return out;
}

EmulatedController::Outcome EmulatedController::IpCommand(const std::string& line) {
  Outcome none;
  const char kind = line[1];
  const std::string rest = line.substr(2);
  // Splits at the first comma only, so in "EP123,127,0,0,5" the argument keeps its own commas as
  // "127,0,0,5".
  const size_t comma = rest.find(',');
  if (rest.substr(0, comma) != config_.serialNumber) return none;
  const std::string argument = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  // Addresses travel as "a,b,c,d".
  if (config_.strict && (kind == 'P' || kind == 'M' || kind == 'G') &&
      argument.find('.') != std::string::npos)
    return Refuse(kRuleDottedAddress, line, " ERR Bad Address");
  switch (kind) {
    case 'D':
      if (argument != "0" && argument != "1") return Answer(line, " ERR Bad Mode");
      pending_.dhcp = argument == "1";
      return Answer(line, "VL1");
    case 'P': {
      std::string dotted = CommaAddressToDotted(argument);
      if (dotted.empty()) return Answer(line, " ERR Bad Address");
      // Emulated controllers live on loopback only.
      if (!IsLoopback(dotted)) return Answer(line, " ERR Address Not Loopback");
      pending_.address = dotted;
      return Answer(line, "VL1");
    }
    case 'M':
    case 'G': {
      std::string dotted = CommaAddressToDotted(argument);
      if (dotted.empty()) return Answer(line, " ERR Bad Address");
      (kind == 'M' ? pending_.mask : pending_.gateway) = dotted;
      return Answer(line, "VL1");
    }
    case 'X':
      if (comma != std::string::npos) return Answer(line, " ERR Bad Command");
      {
        Outcome out = Answer(line, "VL1");
        // A controller that answered "ERR" must not change its address, so the follow-up is
        // withheld.
        if (!faults.errorReplies) out.then = Outcome::Then::kApplyIp;
        return out;
      }
  }
  return none;
}

void EmulatedController::ApplyIpSettings(const std::string& newAddress) {
  settings_ = pending_;
  // The caller's address wins over the pending one. Copying the result back to pending_ makes
  // later edits start from what is in force.
  settings_.address = newAddress;
  pending_ = settings_;
  address_ = newAddress;
  // ParseDotted() leaves its output alone on failure, so without this the old address's number
  // would remain.
  addressValue_ = 0;
  ParseDotted(address_, addressValue_);
}

void EmulatedController::FinishRestart() {
  restarting_ = false;
  // Without a valid application it stays in the boot loader, and a strict load then needs a new
  // "DE".
  bootLoader_ = !appValid_;
  erased_ = false;
}

}  // namespace sim

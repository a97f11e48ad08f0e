// Data phase of a firmware upgrade: the version answer, the image sent in
// batches of whole lines (one batch in flight), and the checksum exchange.
// The file is read as the load goes; the image is never held in memory.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "controller/controller.h"
#include "support/format.h"

namespace {

// A batch grows until it is longer than this, so one message holds at most
// this plus one line (75 characters) plus the terminator.
constexpr size_t kBatchLimit = 145;
constexpr size_t kMaxLineLength = FirmwareSource::kMaxLineLength;
constexpr const char* kChangedAfterCheck = "the firmware file changed after it was checked";

constexpr uint32_t kDataTimeout = 500;
constexpr int32_t kDataRetries = 3;
constexpr uint32_t kChecksumTimeout = 500;
constexpr int32_t kChecksumRetries = 2;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "VL" then an unsigned decimal that fits 32 bits, read as a formatted
// scan would (leading blanks skipped, trailing text ignored) but without
// letting a sign or an overflow wrap into some other value.
bool ReadChecksumAnswer(const std::string& answer, uint32_t& value) {
  if (answer.size() <= 2 || !StartsWith(answer, "VL")) return false;
  size_t pos = 2;
  while (pos < answer.size() && std::isspace(static_cast<unsigned char>(answer[pos]))) ++pos;
  if (pos < answer.size() && answer[pos] == '+') ++pos;
  if (pos >= answer.size() || !std::isdigit(static_cast<unsigned char>(answer[pos]))) return false;
  uint64_t number = 0;
  for (; pos < answer.size() && std::isdigit(static_cast<unsigned char>(answer[pos])); ++pos) {
    number = number * 10 + static_cast<uint64_t>(answer[pos] - '0');
    if (number > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

// Says why a line that stopped the pre-check is bad, in the order in which
// the parser tests it.
std::string ExplainBadLine(const std::string& line, LoadLine& record, bool parsed) {
  if (parsed) {
    if (record.recordType == 0x04) return "extended address record must hold 2 bytes";
    return "data address and count must be multiples of 4";
  }
  if (line.size() < 11) return "shorter than 11 characters";
  if (line[0] != ':') return "does not start with ':'";
  for (size_t i = 1; i < line.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i])))
      return StrPrintf("character %zu is not a hexadecimal digit", i + 1);
  const unsigned long count = std::strtoul(line.substr(1, 2).c_str(), nullptr, 16);
  if (count > 32) return "more than 32 data bytes";
  if (line.size() != 11 + 2 * count) return "length does not match the byte count";
  return "bad line checksum";
}

// A record used to run the load's own line code over a whole file without
// touching the real record's load state or log.
class ScratchRecord final : public CController {
 public:
  void Log(LogLevel, const std::string&) override {}
  void Log(LogLevel, const char*) override {}
  void UseRange(uint32_t low, uint32_t high) { SetAddressRange(low, high); }
};

// Byte ranges the data records of a file have written so far, merged
// where they touch: a file written in order stays a handful of entries.
class WrittenAddresses {
 public:
  // Adds [from, to); false with the first address already written.
  bool Add(uint64_t from, uint64_t to, uint64_t& twice) {
    const auto next = ranges_.upper_bound(from);
    const auto prev = next != ranges_.begin() ? std::prev(next) : ranges_.end();
    if (prev != ranges_.end() && prev->second > from) {
      twice = from;
      return false;
    }
    if (next != ranges_.end() && next->first < to) {
      twice = next->first;
      return false;
    }
    const bool joinsNext = next != ranges_.end() && next->first == to;
    if (joinsNext) to = next->second;
    // A file written in order only ever extends its last entry in place.
    if (prev != ranges_.end() && prev->second == from) {
      prev->second = to;
    } else {
      ranges_.emplace_hint(next, from, to);
    }
    if (joinsNext) ranges_.erase(next);
    return true;
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace

void CController::LogSkippedSummary() {
  if (skippedSummaryLogged || rangeSkippedLines <= kSkippedLinesLogged) return;
  skippedSummaryLogged = true;
  Logf(WARNING,
       "%d further lines for target addresses outside the boot loader's range were not loaded",
       static_cast<int>(rangeSkippedLines - kSkippedLinesLogged));
}

void CController::CloseFirmwareFile() {
  firmwareFile.reset();
  firmwareFileChecked = false;
  checkedWithRange = false;
}

// Never leave a half-done load waiting with no timer to end it.
void CController::EndLoadAfterFault() {
  try {
    SetFailureReason("the load stopped on an internal error");
    LoadFailed("");
  } catch (...) {
    CloseFirmwareFile();
    if (upgradeInProgress) {
      lastFirmwareUpgradeSuccessful = false;
      lastFirmwareUpgradeFailureReason = "the load stopped on an internal error";
    }
    mainState = upgradeInProgress ? MSM_MAINSTATE_IDLE : MSM_MAINSTATE_BOOT_MODE;
    upgradeInProgress = false;
  }
}

bool CController::ReadBatch(std::string& batch, std::string& errorText) {
  batch.clear();
  // Room for the longest batch and its terminator: it is never copied to grow.
  batch.reserve(kBatchLimit + kMaxLineLength + 4);
  errorText.clear();
  // Whatever the file gave since the last look is looked at before a line
  // of it is sent; lines still buffered were read before that look.
  const uint64_t readsBefore = firmwareFile->reads();
  bool ended = false;
  auto changed = [&] {
    if (!ended && firmwareFile->reads() == readsBefore) return false;
    if (!firmwareFile->Changed()) return false;
    batch.clear();
    errorText = StrPrintf("Firmware File Changed - %s", firmwareFileName.c_str());
    SetFailureReason(firmwareFileChecked ? kChangedAfterCheck
                                         : "the firmware file changed during the load");
    return true;
  };
  // Every batch of every upgrade is read on the one loop thread: the line
  // buffer keeps its storage from batch to batch.
  static std::string line;
  line.reserve(kMaxLineLength + 2);
  while (batch.size() <= kBatchLimit) {
    uint32_t consumed = 0;
    const FirmwareSource::Read read = firmwareFile->ReadLine(line, consumed);
    bytesTransferred += consumed;
    if (read == FirmwareSource::Read::kEnd) {
      ended = true;
      break;
    }
    ++loadLineNumber;
    if (read == FirmwareSource::Read::kError) {
      if (changed()) return false;
      errorText = StrPrintf("File Read Error - %s", firmwareFileName.c_str());
      SetFailureReason(firmwareFile->readFailed()
                           ? StrPrintf("the firmware file could not be read at line %d",
                                       static_cast<int>(loadLineNumber))
                           : StrPrintf("firmware file line %d: longer than %zu characters",
                                       static_cast<int>(loadLineNumber), kMaxLineLength));
      return false;
    }
    if (line.empty()) continue;
    const int32_t result = AccumulateChecksum(line);
    if (result == 0) {
      if (changed()) return false;
      errorText = StrPrintf("Data Error - %s", firmwareFileName.c_str());
      ScratchRecord scratch;
      LoadLine record;
      const bool parsed = scratch.ParseLoadLine(record, line);
      SetFailureReason(firmwareFileChecked
                           ? std::string(kChangedAfterCheck)
                           : StrPrintf("firmware file line %d: %s",
                                       static_cast<int>(loadLineNumber),
                                       ExplainBadLine(line, record, parsed).c_str()));
      return false;
    }
    if (result == 2) {
      batch += line;
      batch += ';';
    }
  }
  return !changed();
}

bool CController::RecheckKeptFile() {
  if (!firmwareFile) {
    SetFailureReason("the firmware file is not open");
    return false;
  }
  if (firmwareFile->Changed()) {
    Logf(ERROR, "Firmware File Changed - %s", firmwareFileName.c_str());
    SetFailureReason(kChangedAfterCheck);
    return false;
  }
  FirmwareFileSummary summary;
  const bool ok = ScanFirmware(*firmwareFile, true, firmwareFileName, summary);
  firmwareFile->Rewind();
  // What the load will leave out, known before anything of the file is sent.
  rangeSkippedLines = summary.linesSkipped;
  rangeSkippedBytes = summary.bytesSkipped;
  skippedSummaryLogged = true;  // the check logs no line one by one
  if (!ok) {
    Log(ERROR, summary.error);
    SetFailureReason(summary.reason);
    return false;
  }
  if (strictRange && summary.linesSkipped > 0) {
    summary.reason = StrPrintf(
        "%d data lines (%llu bytes) of the firmware file lie outside the boot loader's range "
        "0x%X to 0x%X",
        summary.linesSkipped, static_cast<unsigned long long>(summary.bytesSkipped),
        addressRangeLow, addressRangeHigh);
    Logf(ERROR, "Firmware file %s refused: %s", firmwareFileName.c_str(), summary.reason.c_str());
    SetFailureReason(summary.reason);
    return false;
  }
  checkedWithRange = true;
  checkedRangeLow = addressRangeLow;
  checkedRangeHigh = addressRangeHigh;
  checkedChecksum = summary.checksum;
  return true;
}

void CController::ProcessMessageInLOAD_APP_REQ(const std::string& reply) {
  try {
    std::string replyLine, answer;
    if (!TakeReplyLine(reply, true, replyLine, answer)) return;
    KillTimer(msgTimerId);
    answerTrouble.clear();

    if (StartsWith(replyLine, "VR")) {
      const std::string version = replyLine.substr(2);
      SetModelAndAddressRange(version, static_cast<int32_t>(version.size()));
    }
    if (versionBeforeErase) {
      ProcessVersionBeforeErase();
      return;
    }
    if (StopBeforeNextBatch()) return;

    if (firmwareFileChecked && firmwareFile) {
      // The file checked at the request, read again from its start; checked
      // once more if the boot loader's range is not the one it was checked
      // with.
      const bool sameRange = checkedWithRange && checkedRangeLow == addressRangeLow &&
                             checkedRangeHigh == addressRangeHigh;
      if (!sameRange && !RecheckKeptFile()) {
        LoadFailed("");
        return;
      }
      firmwareFile->Rewind();
    } else {
      // A new load always starts again from the beginning of the file.
      CloseFirmwareFile();
      std::string why;
      firmwareFile = FirmwareSource::Open(firmwareFileName, why);
      if (!firmwareFile) {
        SetFailureReason(why);
        LoadFailed(StrPrintf("Error Failed To Open File - %s", firmwareFileName.c_str()));
        return;
      }
    }

    bytesTransferred = 0;
    firmwareFileLength = static_cast<uint32_t>(firmwareFile->size());
    checksum = 0;
    addressExtension = 0;
    checksumLineCount = 0;
    loadLineNumber = 0;
    rangeSkippedLines = 0;
    rangeSkippedBytes = 0;
    dataBytesSent = 0;
    skippedSummaryLogged = false;

    std::string batch, errorText;
    if (!ReadBatch(batch, errorText)) {
      LoadFailed(errorText);
      return;
    }
    if (batch.empty()) {
      bytesTransferred = 0;
      SetFailureReason(
          StrPrintf("no line of the firmware file lies in the boot loader's range "
                    "0x%X to 0x%X",
                    addressRangeLow, addressRangeHigh));
      LoadFailed(StrPrintf("File Empty - %s", firmwareFileName.c_str()));
      return;
    }
    batch += "\r\n";
    if (SendControllerDataMessage(batch, kDataTimeout, kDataRetries, false)) {
      Log(INFO, "Moving Into Load App Data State");
      mainState = MSM_MAINSTATE_LOAD_APP_DATA;
    } else {
      CloseFirmwareFile();
      SetFailureReason("the first data batch could not be sent");
      StepFailed("Moving Into Boot Mode State");
    }
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInLOAD_APP_REQ");
    EndLoadAfterFault();
  }
}

void CController::ProcessMessageInLOAD_APP_DATA(const std::string& reply) {
  try {
    // A rejected acknowledgement leaves the timer running: the batch is
    // sent again on time-out.
    std::string replyLine, answer;
    if (!TakeReplyLine(reply, false, replyLine, answer)) return;
    if (!replyLine.empty() && !StartsWith(replyLine, "MEMOFF")) {
      NoteRejectedAnswer(reply);
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    KillTimer(msgTimerId);
    answerTrouble.clear();
    if (StopBeforeNextBatch()) return;

    if (!firmwareFile || !firmwareFile->is_open()) {
      SetFailureReason("the firmware file is not open");
      LoadFailed(StrPrintf("Error - File Not Open - %s", firmwareFileName.c_str()));
      return;
    }
    std::string batch, errorText;
    if (!ReadBatch(batch, errorText)) {
      LoadFailed(errorText);
      return;
    }
    if (batch.empty()) {
      // The checksum is only asked for what the check saw: a file changed
      // in place and back within one time stamp still sums differently.
      if (firmwareFileChecked && checkedWithRange && checksum != checkedChecksum) {
        SetFailureReason(kChangedAfterCheck);
        LoadFailed(StrPrintf("Firmware File Changed - %s", firmwareFileName.c_str()));
        return;
      }
      CloseFirmwareFile();
      LogSkippedSummary();
      if (!SendControllerDataMessage("DK0\r\n", kChecksumTimeout, kChecksumRetries, false)) {
        SetFailureReason("the checksum request could not be sent");
        LoadFailed("");
        return;
      }
      Logf(INFO, "Completed Data Loading Phase %u bytes of %u", bytesTransferred,
           firmwareFileLength);
      Log(INFO, "Moving Into Request Checksum State");
      mainState = MSM_MAINSTATE_CHECKSUM_REQ;
      return;
    }
    batch += "\r\n";
    if (!SendControllerDataMessage(batch, kDataTimeout, kDataRetries, false)) {
      SetFailureReason("a data batch could not be sent");
      LoadFailed("");
    }
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInLOAD_APP_DATA");
    EndLoadAfterFault();
  }
}

void CController::ProcessMessageInCHECKSUM_REQ(const std::string& reply) {
  try {
    std::string replyLine, answer;
    if (!TakeReplyLine(reply, true, replyLine, answer)) return;
    uint32_t received = 0;
    if (!ReadChecksumAnswer(answer, received)) {
      NoteRejectedAnswer(reply);
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    if (received != checksum) {
      // The request is repeated on time-out; the step fails once the
      // retries are used up.
      Logf(INFO, "Checksum mistmatch:  calculated %X but received %X", checksum, received);
      answerTrouble =
          StrPrintf("checksum mismatch: calculated %X, controller reported %X", checksum, received);
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    Log(INFO, "Successful Check Sum Match");
    Log(INFO, "Moving Back Into Boot Mode State");
    mainState = MSM_MAINSTATE_BOOT_MODE;
    KillTimer(msgTimerId);
    answerTrouble.clear();
    HandleChainedCommand();
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInCHECKSUM_REQ");
  }
}

void CController::LoadStateTimeout() {
  bool usedUp = false;
  switch (mainState) {
    case MSM_MAINSTATE_LOAD_APP_DATA:
      if (ResendStep(usedUp)) return;
      CloseFirmwareFile();
      LogSkippedSummary();
      if (usedUp) Log(ERROR, "Timeout in Load App Data State");
      if (usedUp)
        NoAnswerReason("a data batch", kDataRetries + 1);
      else
        SetFailureReason("a data batch could not be sent again");
      StepFailed("Moving Into Boot Mode State");
      break;
    case MSM_MAINSTATE_CHECKSUM_REQ:
      if (ResendStep(usedUp)) return;
      if (usedUp) Log(ERROR, "Retries Exhausted in Request Checksum State");
      if (usedUp)
        NoAnswerReason("the checksum request", kChecksumRetries + 1);
      else
        SetFailureReason("the checksum request could not be sent again");
      StepFailed("Moving Into Boot Mode State");
      break;
    default:
      break;
  }
}

bool CController::CheckFirmwareFile(const std::string& fileName, FirmwareFileSummary& summary) {
  summary = FirmwareFileSummary{};
  summary.rangeLow = addressRangeLow;
  summary.rangeHigh = addressRangeHigh;
  std::string why;
  std::unique_ptr<FirmwareSource> source = FirmwareSource::Open(fileName, why);
  if (!source) {
    summary.reason = why;
    summary.error = StrPrintf("Cannot open firmware file %s: %s", fileName.c_str(), why.c_str());
    return false;
  }
  return ScanFirmware(*source, true, fileName, summary);
}

bool CController::ScanFirmware(FirmwareSource& source, bool withRange, const std::string& fileName,
                               FirmwareFileSummary& summary) {
  FirmwareCheck asked;
  asked.fileName = fileName;
  asked.withRange = withRange;
  if (withRange) {
    asked.rangeLow = addressRangeLow;
    asked.rangeHigh = addressRangeHigh;
  }
  const FirmwareCheck* known = source.FindCheck(asked);
  if (!known && !withRange) {
    // A passed check with this record's range answers one without: every
    // refusal of the one is a refusal of the other, and the data bytes
    // count every data record, in the range or not.
    FirmwareCheck ranged = asked;
    ranged.withRange = true;
    ranged.rangeLow = addressRangeLow;
    ranged.rangeHigh = addressRangeHigh;
    known = source.FindCheck(ranged);
    if (known && !known->ok) known = nullptr;
  }
  if (known) {
    summary = known->summary;
    summary.rangeLow = addressRangeLow;
    summary.rangeHigh = addressRangeHigh;
    return known->ok;
  }
  struct stat before {};
  const bool stamped = source.Stamp(before);
  asked.ok = ReadAndCheckFirmware(source, withRange, fileName, asked.summary);
  summary = asked.summary;
  if (stamped) source.KeepCheck(before, asked);
  return asked.ok;
}

bool CController::ReadAndCheckFirmware(FirmwareSource& source, bool withRange,
                                       const std::string& fileName, FirmwareFileSummary& summary) {
  summary = FirmwareFileSummary{};
  summary.rangeLow = addressRangeLow;
  summary.rangeHigh = addressRangeHigh;
  const char* name = fileName.c_str();
  auto refuse = [&](int line, const std::string& why) {
    summary.failedLine = line;
    summary.reason =
        line ? StrPrintf("firmware file line %d: %s", line, why.c_str()) : "firmware file: " + why;
    summary.error = line ? StrPrintf("Firmware file %s, line %d: %s", name, line, why.c_str())
                         : StrPrintf("Firmware file %s: %s", name, why.c_str());
    return false;
  };
  try {
    source.Rewind();
    ScratchRecord scratch;
    scratch.UseRange(addressRangeLow, addressRangeHigh);
    int lineNumber = 0;
    int dataLines = 0;
    uint8_t lastType = 0xFF;
    bool ended = false;  // an end-of-file record was read
    uint32_t extension = 0;
    WrittenAddresses written;
    std::string line;
    for (;;) {
      uint32_t consumed = 0;
      const FirmwareSource::Read read = source.ReadLine(line, consumed);
      if (read == FirmwareSource::Read::kEnd) break;
      ++lineNumber;
      if (read == FirmwareSource::Read::kError) {
        return refuse(lineNumber, source.readFailed()
                                      ? std::string("read error")
                                      : StrPrintf("longer than %zu characters", kMaxLineLength));
      }
      if (line.empty()) continue;
      ++summary.lines;
      LoadLine record;
      // The load's own line code decides, so the check cannot disagree
      // with it.
      int32_t result = 0;
      bool parsed = false;
      if (withRange) {
        result = scratch.AccumulateChecksum(line, &record);
        parsed = result != 0 || scratch.ParseLoadLine(record, line);
      } else {
        parsed = scratch.ParseLoadLine(record, line);
        result = parsed ? 1 : 0;
      }
      if (result == 0) return refuse(lineNumber, ExplainBadLine(line, record, parsed));
      // Two images run together load only the first and fail at the
      // checksum, after the erase.
      if (ended) return refuse(lineNumber, "a record follows the end-of-file record");
      if (!withRange && record.recordType == 0x04 && record.count != 2)
        return refuse(lineNumber, ExplainBadLine(line, record, true));
      // The controller knows only linear addressing: data after a segment
      // base would land somewhere else than the file means.
      if (record.recordType == 0x02 && record.count == 2 &&
          (record.data[0] != 0 || record.data[1] != 0))
        return refuse(lineNumber, "extended segment addresses are not supported");
      if (record.recordType == 0x04 && record.count == 2)
        extension = (static_cast<uint32_t>(record.data[0]) << 24) |
                    (static_cast<uint32_t>(record.data[1]) << 16);
      if (record.recordType == 0x00 && record.count > 0) {
        const uint64_t from = static_cast<uint64_t>(extension) + record.address;
        uint64_t twice = 0;
        if (!written.Add(from, from + record.count, twice))
          return refuse(lineNumber,
                        StrPrintf("address 0x%llX is written twice (data records overlap)",
                                  static_cast<unsigned long long>(twice)));
        summary.dataBytes += record.count;
      }
      if (record.recordType == 0x01) ended = true;
      lastType = record.recordType;
      if (withRange) {
        if (result == 2) {
          ++summary.imageLines;
          if (record.recordType == 0x00) ++dataLines;
        } else {
          ++summary.skippedLines;
        }
      } else if (record.recordType == 0x00) {
        ++dataLines;
      }
    }
    summary.linesSkipped = scratch.getLinesSkipped();
    summary.bytesSkipped = scratch.getBytesSkipped();
    summary.checksum = scratch.getChecksum();
    if (dataLines == 0) {
      if (!withRange) return refuse(0, "no data line in the file");
      summary.error =
          StrPrintf("Firmware file %s: no data line lies in the address range 0x%X to 0x%X", name,
                    addressRangeLow, addressRangeHigh);
      summary.reason = StrPrintf(
          "no data line of the firmware file lies in the boot loader's range 0x%X to 0x%X",
          addressRangeLow, addressRangeHigh);
      return false;
    }
    // A download cut at a line boundary passes every line test and loads a
    // partial image whose checksums agree.
    if (lastType != 0x01)
      return refuse(0,
                    "the last record is not the end-of-file record (type 01): it may be truncated");
    return true;
  } catch (...) {
    summary.error = StrPrintf("Firmware file %s could not be checked", name);
    summary.reason = "the firmware file could not be checked";
    return false;
  }
}

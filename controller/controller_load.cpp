// Data phase of a firmware upgrade: the version answer, the image sent in
// batches of whole lines (one batch in flight), and the checksum exchange.
// The file is read as the load goes; the image is never held in memory.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>

#include "controller/controller.h"
#include "support/format.h"

namespace {

// A batch grows until it is longer than this, so one message holds at most
// this plus one line (75 characters) plus the terminator.
constexpr size_t kBatchLimit = 145;
// Lines are read as into a 200-character buffer: 199 characters at most.
constexpr size_t kMaxLineLength = 199;

constexpr uint32_t kDataTimeout = 500;
constexpr int32_t kDataRetries = 3;
constexpr uint32_t kChecksumTimeout = 500;
constexpr int32_t kChecksumRetries = 2;

enum class LineRead { kLine, kEnd, kError };

// One line of a text file whose lines end in LF or CR LF; the end is
// removed (a CR anywhere else stays and makes the line invalid). consumed
// counts every byte taken from the stream, line end included, so the sum
// over a file is its size. A line longer than the limit is a read error;
// the stream is not read past it.
LineRead ReadFirmwareLine(std::istream& in, std::string& line, uint32_t& consumed) {
  line.clear();
  consumed = 0;
  if (!in.good()) {
    in.setstate(std::ios::failbit);
    return in.bad() ? LineRead::kError : LineRead::kEnd;
  }
  // getline scans the stream's buffer for the end in one go. One more than
  // the limit leaves room for the CR of a CR LF end, one more again tells a
  // line that is too long.
  char text[kMaxLineLength + 3];
  in.getline(text, sizeof text);
  consumed = static_cast<uint32_t>(in.gcount());
  if (in.bad()) return LineRead::kError;
  if (in.fail()) {
    if (consumed == 0 && in.eof()) return LineRead::kEnd;
    // The buffer filled before the line ended.
    return LineRead::kError;
  }
  // Counted, not measured: a NUL inside the line stays in it.
  line.assign(text, in.eof() ? consumed : consumed - 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() > kMaxLineLength ? LineRead::kError : LineRead::kLine;
}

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

}  // namespace

void CController::CloseFirmwareFile() {
  if (firmwareFile && firmwareFile->is_open()) firmwareFile->close();
  firmwareFile.reset();
}

// Never leave a half-done load waiting with no timer to end it.
void CController::EndLoadAfterFault() {
  try {
    LoadFailed("");
  } catch (...) {
    CloseFirmwareFile();
    if (upgradeInProgress) lastFirmwareUpgradeSuccessful = false;
    mainState = upgradeInProgress ? MSM_MAINSTATE_IDLE : MSM_MAINSTATE_BOOT_MODE;
    upgradeInProgress = false;
  }
}

bool CController::ReadBatch(std::string& batch, std::string& errorText) {
  batch.clear();
  // Room for the longest batch and its terminator: it is never copied to grow.
  batch.reserve(kBatchLimit + kMaxLineLength + 4);
  errorText.clear();
  // Kept from batch to batch, with its storage.
  static std::string line;
  while (batch.size() <= kBatchLimit) {
    uint32_t consumed = 0;
    const LineRead read = ReadFirmwareLine(*firmwareFile, line, consumed);
    bytesTransferred += consumed;
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kError) {
      errorText = StrPrintf("File Read Error - %s", firmwareFileName.c_str());
      return false;
    }
    if (line.empty()) continue;
    const int32_t result = AccumulateChecksum(line);
    if (result == 0) {
      errorText = StrPrintf("Data Error - %s", firmwareFileName.c_str());
      return false;
    }
    if (result == 2) {
      batch += line;
      batch += ';';
    }
  }
  return true;
}

void CController::ProcessMessageInLOAD_APP_REQ(const std::string& reply) {
  try {
    std::string replyLine, answer;
    if (!ParseReplyLine(reply, true, replyLine, answer)) return;
    KillTimer(msgTimerId);

    if (StartsWith(replyLine, "VR")) {
      const std::string version = replyLine.substr(2);
      SetModelAndAddressRange(version, static_cast<int32_t>(version.size()));
    }

    // A new load always starts again from the beginning of the file.
    if (firmwareFile && firmwareFile->is_open()) firmwareFile->close();
    if (!firmwareFile) firmwareFile = std::make_unique<std::ifstream>();
    firmwareFile->clear();
    // Binary, so that line ends are seen as they are and counted exactly.
    firmwareFile->open(firmwareFileName, std::ios::in | std::ios::binary);
    if (!firmwareFile->is_open()) {
      LoadFailed(StrPrintf("Error Failed To Open File - %s", firmwareFileName.c_str()));
      return;
    }

    // Progress starts from zero even when the size cannot be read.
    bytesTransferred = 0;
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(firmwareFileName, sizeError);
    if (sizeError) {
      firmwareFileLength = 0;
      Logf(ERROR, "Error Failed To Get File Length - %s, m_cause - %i", firmwareFileName.c_str(),
           sizeError.value());
    } else {
      firmwareFileLength = static_cast<uint32_t>(size);
    }

    checksum = 0;
    addressExtension = 0;
    checksumLineCount = 0;

    std::string batch, errorText;
    if (!ReadBatch(batch, errorText)) {
      LoadFailed(errorText);
      return;
    }
    if (batch.empty()) {
      bytesTransferred = 0;
      LoadFailed(StrPrintf("File Empty - %s", firmwareFileName.c_str()));
      return;
    }
    batch += "\r\n";
    if (SendControllerDataMessage(batch, kDataTimeout, kDataRetries, false)) {
      Log(INFO, "Moving Into Load App Data State");
      mainState = MSM_MAINSTATE_LOAD_APP_DATA;
    } else {
      CloseFirmwareFile();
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
    if (!ParseReplyLine(reply, false, replyLine, answer)) return;
    if (!replyLine.empty() && !StartsWith(replyLine, "MEMOFF")) {
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    KillTimer(msgTimerId);

    if (!firmwareFile || !firmwareFile->is_open()) {
      LoadFailed(StrPrintf("Error - File Not Open - %s", firmwareFileName.c_str()));
      return;
    }
    std::string batch, errorText;
    if (!ReadBatch(batch, errorText)) {
      LoadFailed(errorText);
      return;
    }
    if (batch.empty()) {
      CloseFirmwareFile();
      if (!SendControllerDataMessage("DK0\r\n", kChecksumTimeout, kChecksumRetries, false)) {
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
    if (!SendControllerDataMessage(batch, kDataTimeout, kDataRetries, false)) LoadFailed("");
  } catch (...) {
    Log(ERROR, "Error in - ProcessMessageInLOAD_APP_DATA");
    EndLoadAfterFault();
  }
}

void CController::ProcessMessageInCHECKSUM_REQ(const std::string& reply) {
  try {
    std::string replyLine, answer;
    if (!ParseReplyLine(reply, true, replyLine, answer)) return;
    uint32_t received = 0;
    if (!ReadChecksumAnswer(answer, received)) {
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    if (received != checksum) {
      // The request is repeated on time-out; the step fails once the
      // retries are used up.
      Logf(INFO, "Checksum mistmatch:  calculated %X but received %X", checksum, received);
      Log(ERROR, "Error in Controller Message - " + reply);
      return;
    }
    Log(INFO, "Successful Check Sum Match");
    Log(INFO, "Moving Back Into Boot Mode State");
    mainState = MSM_MAINSTATE_BOOT_MODE;
    KillTimer(msgTimerId);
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
      if (usedUp) Log(ERROR, "Timeout in Load App Data State");
      StepFailed("Moving Into Boot Mode State");
      break;
    case MSM_MAINSTATE_CHECKSUM_REQ:
      if (ResendStep(usedUp)) return;
      if (usedUp) Log(ERROR, "Retries Exhausted in Request Checksum State");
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
  const char* name = fileName.c_str();
  try {
    std::ifstream in(fileName, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
      summary.error = StrPrintf("Cannot open firmware file %s: %s", name, std::strerror(errno));
      return false;
    }
    ScratchRecord scratch;
    scratch.UseRange(addressRangeLow, addressRangeHigh);
    int lineNumber = 0;
    int dataLines = 0;
    std::string line;
    for (;;) {
      uint32_t consumed = 0;
      const LineRead read = ReadFirmwareLine(in, line, consumed);
      if (read == LineRead::kEnd) break;
      ++lineNumber;
      if (read == LineRead::kError) {
        summary.failedLine = lineNumber;
        summary.error = in.bad()
                            ? StrPrintf("Firmware file %s, line %d: read error", name, lineNumber)
                            : StrPrintf("Firmware file %s, line %d: longer than %zu characters",
                                        name, lineNumber, kMaxLineLength);
        return false;
      }
      if (line.empty()) continue;
      ++summary.lines;
      const int32_t result = scratch.AccumulateChecksum(line);
      LoadLine record;
      const bool parsed = scratch.ParseLoadLine(record, line);
      if (result == 0) {
        summary.failedLine = lineNumber;
        summary.error = StrPrintf("Firmware file %s, line %d: %s", name, lineNumber,
                                  ExplainBadLine(line, record, parsed).c_str());
        return false;
      }
      // The controller knows only linear addressing: data after a segment
      // base would land somewhere else than the file means.
      if (record.recordType == 0x02 && record.count == 2 &&
          (record.data[0] != 0 || record.data[1] != 0)) {
        summary.failedLine = lineNumber;
        summary.error =
            StrPrintf("Firmware file %s, line %d: extended segment addresses are not supported",
                      name, lineNumber);
        return false;
      }
      if (result == 2) {
        ++summary.imageLines;
        if (record.recordType == 0x00) ++dataLines;
      } else {
        ++summary.skippedLines;
      }
    }
    summary.checksum = scratch.getChecksum();
    if (dataLines == 0) {
      summary.error =
          StrPrintf("Firmware file %s: no data line lies in the address range 0x%X to 0x%X", name,
                    addressRangeLow, addressRangeHigh);
      return false;
    }
    return true;
  } catch (...) {
    summary.error = StrPrintf("Firmware file %s could not be checked", name);
    return false;
  }
}

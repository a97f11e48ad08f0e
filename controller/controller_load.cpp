// SPDX-License-Identifier: Apache-2.0
// Data phase of a firmware upgrade: the version answer, the image sent in
// batches of whole lines (one batch in flight), and the checksum exchange.
// The image is read once into memory, shared by every load of the file.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "controller/controller.h"
#include "support/format.h"

namespace {

// A batch grows until it is longer than this, so one message holds at most
// this plus one line (75 characters) plus the terminator.
constexpr size_t kBatchLimit = 145;
constexpr size_t kMaxLineLength = intel_hex::kMaxLineLength;
constexpr const char* kDiffersFromCheck = "the load's checksum differs from the file's check";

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

}  // namespace

void CController::LogSkippedSummary() {
  if (run.load.skippedSummaryLogged || run.load.rangeSkippedLines <= kSkippedLinesLogged) return;
  run.load.skippedSummaryLogged = true;
  Logf(WARNING,
       "%lld further lines for target addresses outside the boot loader's range were not loaded",
       static_cast<long long>(run.load.rangeSkippedLines - kSkippedLinesLogged));
}

bool CController::SkipOutsideRange(uint32_t wordAddress, uint32_t count) {
  if (wordAddress >= addressRangeLow && wordAddress <= addressRangeHigh) return false;
  // Counted, and logged only the first few times: the rest is told once, at
  // the end of the load.
  if (++run.load.rangeSkippedLines <= kSkippedLinesLogged)
    Logf(WARNING, "Line %lld for target address 0x%X not included in checksum calculation",
         static_cast<long long>(checksumLineCount), wordAddress);
  run.load.rangeSkippedBytes += count;
  return true;
}

void CController::TakeData(uint32_t wordSum, uint32_t count) {
  checksum = (checksum + wordSum) & intel_hex::kChecksumMask;
  run.load.dataBytesSent += count;
}

void CController::CloseFirmwareFile() {
  firmwareImage.reset();
  imageLine = 0;
  firmwareFileChecked = false;
  checkedWithRange = false;
}

// Never leave a half-done load waiting with no timer to end it.
void CController::EndLoadAfterFault() {
  try {
    SetFailureReason("the load stopped on an internal error");
    LoadFailed("");
  } catch (...) {
    // The batch timer keeps running between batches: stop it here too.
    try {
      KillTimer(msgTimerId);
    } catch (...) {
    }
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
  // Every batch of every upgrade is read on the one loop thread: the line
  // buffer keeps its storage from batch to batch.
  static std::string line;
  line.reserve(kMaxLineLength + 2);
  const FirmwareImage& image = *firmwareImage;
  // Consecutive data lines are copied from the image as one run.
  const char* piecesAt = nullptr;
  size_t runLength = 0;
  const auto flush = [&] {
    if (runLength != 0) batch.append(piecesAt, runLength);
    runLength = 0;
  };
  while (batch.size() + runLength <= kBatchLimit) {
    if (imageLine >= image.size()) {
      bytesTransferred = image.fileBytes();
      break;
    }
    const FirmwareImage::Line& at = image.line(imageLine);
    ++imageLine;
    bytesTransferred = at.endOffset;
    run.load.loadLineNumber = at.sourceLine;
    if (at.type == 0x00 && at.aligned) {
      // A data line as AccumulateChecksum takes it, from what the image
      // parsed when it was read: the text is not parsed again per batch.
      ++checksumLineCount;
      if (SkipOutsideRange(at.address / 2, at.count)) continue;
      TakeData(at.wordSum, at.count);
      const std::string_view piece = image.textAndSeparator(imageLine - 1);
      if (runLength != 0 && piecesAt + runLength == piece.data()) {
        runLength += piece.size();
      } else {
        flush();
        piecesAt = piece.data();
        runLength = piece.size();
      }
      continue;
    }
    flush();
    line.assign(image.text(imageLine - 1));
    const int32_t result = AccumulateChecksum(line);
    if (result == 0) {
      // Only an image never checked with this range gets here.
      errorText = StrPrintf("Data Error - %s", firmwareFileName.c_str());
      SetFailureReason(StrPrintf("firmware file line %lld: %s",
                                 static_cast<long long>(run.load.loadLineNumber),
                                 intel_hex::ExplainBadLine(line).c_str()));
      return false;
    }
    if (result == 2) {
      batch += line;
      batch += ';';
    }
  }
  flush();
  return true;
}

bool CController::TakeImage(FirmwareFileSummary* refused) {
  if (givenImage && givenImage->name() == firmwareFileName) {
    firmwareImage = givenImage;
    return true;
  }
  FirmwareFileSummary own;
  FirmwareFileSummary& summary = refused ? *refused : own;
  // On the loop: no digest, which only a manifest needs.
  firmwareImage = FirmwareImage::Read(firmwareFileName, summary, false);
  if (firmwareImage) return true;
  Log(ERROR, summary.error.empty() ? StrPrintf("Firmware file %s refused: %s",
                                               firmwareFileName.c_str(), summary.reason.c_str())
                                   : summary.error);
  SetFailureReason(summary.reason);
  return false;
}

bool CController::RecheckKeptFile() {
  if (!firmwareImage) {
    SetFailureReason("the firmware file is not open");
    return false;
  }
  FirmwareFileSummary summary;
  const bool ok = firmwareImage->CheckRange(addressRangeLow, addressRangeHigh, summary);
  // What the load will leave out, known before anything of the file is sent.
  run.load.rangeSkippedLines = static_cast<int64_t>(summary.linesSkipped);
  run.load.rangeSkippedBytes = summary.bytesSkipped;
  run.load.skippedSummaryLogged = true;  // the check logs no line one by one
  if (!ok) {
    Log(ERROR, summary.error);
    SetFailureReason(summary.reason);
    return false;
  }
  if (strictRange && summary.linesSkipped > 0) {
    summary.reason = StrPrintf(
        "%lld data lines (%llu bytes) of the firmware file lie outside the boot loader's range "
        "0x%X to 0x%X",
        static_cast<long long>(summary.linesSkipped),
        static_cast<unsigned long long>(summary.bytesSkipped), addressRangeLow, addressRangeHigh);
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
    if (run.versionBeforeErase) {
      ProcessVersionBeforeErase();
      return;
    }
    if (StopBeforeNextBatch()) return;

    if (firmwareFileChecked && firmwareImage) {
      // The image checked at the request, read again from its start;
      // checked once more if the boot loader's range is not the one it was
      // checked with.
      const bool sameRange = checkedWithRange && checkedRangeLow == addressRangeLow &&
                             checkedRangeHigh == addressRangeHigh;
      if (!sameRange && !RecheckKeptFile()) {
        LoadFailed("");
        return;
      }
    } else {
      // A load on its own reads the file and checks it before the first batch.
      CloseFirmwareFile();
      FirmwareFileSummary refused;
      if (!TakeImage(&refused)) {
        const char* name = firmwareFileName.c_str();
        if (refused.reason.find("longer than") != std::string::npos)
          LoadFailed(StrPrintf("File Read Error - %s", name));
        else if (refused.reason.find("no data line") != std::string::npos)
          LoadFailed(StrPrintf("File Empty - %s", name));
        else if (refused.failedLine > 0 || refused.lines > 0)
          LoadFailed(StrPrintf("Data Error - %s", name));
        else
          LoadFailed(StrPrintf("Error Failed To Open File - %s", name));
        return;
      }
      if (!RecheckKeptFile()) {
        bytesTransferred = 0;
        LoadFailed(StrPrintf(failureReason.find("no data line") != std::string::npos
                                 ? "File Empty - %s"
                                 : "Data Error - %s",
                             firmwareFileName.c_str()));
        return;
      }
    }
    imageLine = 0;
    if (!firmwareImage->normalised().empty())
      Logf(INFO, "Firmware file %s normalised: %s", firmwareFileName.c_str(),
           firmwareImage->normalised().c_str());

    bytesTransferred = 0;
    firmwareFileLength = firmwareImage->fileBytes();
    checksum = 0;
    addressExtension = 0;
    checksumLineCount = 0;
    run.load = UpgradeRun::Load{};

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
      TieDataSocket();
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
    // The batch's timer runs on: the next message's send moves it on, and
    // every other way out of the load stops it.
    answerTrouble.clear();
    if (StopBeforeNextBatch()) return;

    if (!firmwareImage) {
      SetFailureReason("the firmware file is not open");
      LoadFailed(StrPrintf("Error - File Not Open - %s", firmwareFileName.c_str()));
      return;
    }
    // The next batch is made in one buffer for every upgrade (one loop
    // thread): no allocation per batch.
    static std::string batch;
    std::string errorText;
    if (!ReadBatch(batch, errorText)) {
      LoadFailed(errorText);
      return;
    }
    if (batch.empty()) {
      // The checksum is only asked for what the check saw.
      if (firmwareFileChecked && checkedWithRange && checksum != checkedChecksum) {
        SetFailureReason(kDiffersFromCheck);
        LoadFailed(StrPrintf("Data Error - %s", firmwareFileName.c_str()));
        return;
      }
      CloseFirmwareFile();
      LogSkippedSummary();
      UntieDataSocket();
      if (!SendControllerDataMessage("DK0\r\n", kChecksumTimeout, kChecksumRetries, false)) {
        SetFailureReason("the checksum request could not be sent");
        LoadFailed("");
        return;
      }
      Logf(INFO, "Completed Data Loading Phase %llu bytes of %llu",
           static_cast<unsigned long long>(bytesTransferred),
           static_cast<unsigned long long>(firmwareFileLength));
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

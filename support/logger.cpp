// SPDX-License-Identifier: Apache-2.0
#include "support/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>

#include "platform/clock.h"
#include "platform/files.h"
#include "support/format.h"
#include "support/printable.h"
#include "support/whole_file.h"

namespace {

// The user's own folder: a shared one would let others read the commands
// sent, or place a link where the dump goes.
std::string DefaultDirectory() {
  const std::string home = HomeFolder();
  return home.empty() ? "." : home;
}

// As "%0<width>d" writes value.
void AppendPadded(std::string& out, int value, int width) {
  if (value < 0) {
    out += StrPrintf("%0*d", width, value);
    return;
  }
  // Filled from the right and appended at once: every log line has one.
  char digits[12];
  char* const end = digits + sizeof digits;
  char* first = end;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  if (end - first < width) out.append(static_cast<size_t>(width - (end - first)), '0');
  out.append(first, end);
}
}  // namespace

CLogger::CLogger(int capacity)
    // A ring needs at least one slot; a smaller capacity would leave no line.
    : lines(static_cast<size_t>(capacity < 1 ? 1 : capacity)), directory(DefaultDirectory()) {}

CLogger::~CLogger() = default;

const char* CLogger::LevelWord(LogLevel level) {
  switch (level) {
    case DEBUG:
      return "DEBUG    ";
    case INFO:
      return "INFO     ";
    case WARNING:
      return "WARNING  ";
    case ERROR:
      return "ERROR    ";
    case SEVERE:
      return "SEVERE   ";
    case FATAL:
      return "FATAL    ";
    default:
      return "UNKNOWN  ";
  }
}

void CLogger::AddEntry(LogLevel level, const std::string& message) { AddEntry(level, message, {}); }

void CLogger::AddEntry(LogLevel level, std::string_view prefix, std::string_view text) {
  const int capacity = static_cast<int>(lines.size());
  const platform::UtcTime t = platform::UtcNow();
  // "%02d-%02d-%04d %02d:%02d:%02d.%03d     ": every line of a firmware
  // load passes here, so the part up to the second is kept from the last
  // line and the text is built by hand into the slot, reusing its storage.
  if (t.second != stampTime.second || t.minute != stampTime.minute || t.hour != stampTime.hour ||
      t.day != stampTime.day || t.month != stampTime.month || t.year != stampTime.year ||
      stamp.empty()) {
    stampTime = t;
    stamp.clear();
    AppendPadded(stamp, t.day, 2);
    stamp += '-';
    AppendPadded(stamp, t.month, 2);
    stamp += '-';
    AppendPadded(stamp, t.year, 4);
    stamp += ' ';
    AppendPadded(stamp, t.hour, 2);
    stamp += ':';
    AppendPadded(stamp, t.minute, 2);
    stamp += ':';
    AppendPadded(stamp, t.second, 2);
    stamp += '.';
  }
  // The message may be (in) the very line this one replaces.
  std::string& slot = lines[static_cast<size_t>(next)];
  const auto inSlot = [&slot](std::string_view part) {
    const std::less<const char*> before;
    return !part.empty() && !before(part.data(), slot.data()) &&
           before(part.data(), slot.data() + slot.size());
  };
  const bool aliased = inSlot(prefix) || inSlot(text);
  std::string fresh;
  std::string& line = aliased ? fresh : slot;
  // Sized once and filled by copies: two lines a batch pass here.
  char milliseconds[16];
  size_t millisecondLength = 3;
  if (t.millisecond >= 0 && t.millisecond < 1000) {
    milliseconds[0] = static_cast<char>('0' + t.millisecond / 100);
    milliseconds[1] = static_cast<char>('0' + t.millisecond / 10 % 10);
    milliseconds[2] = static_cast<char>('0' + t.millisecond % 10);
  } else {
    std::string odd;
    AppendPadded(odd, t.millisecond, 3);
    millisecondLength = std::min(odd.size(), sizeof milliseconds);
    std::memcpy(milliseconds, odd.data(), millisecondLength);
  }
  constexpr std::string_view kGap = "     ";
  const std::string_view word = LevelWord(level);
  // Resized from the old line's length: what is kept is overwritten below,
  // so only growth is filled first.
  line.resize(stamp.size() + millisecondLength + kGap.size() + word.size() + prefix.size() +
              text.size());
  char* at = line.data();
  const auto put = [&at](std::string_view part) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  put(stamp);
  put({milliseconds, millisecondLength});
  put(kGap);
  put(word);
  put(prefix);
  put(text);
  if (aliased) slot = std::move(fresh);

  ++next;
  if (count < capacity) ++count;
  if (next > capacity - 1) next -= count;
}

const std::string* CLogger::GetEntry(int position) const {
  const int capacity = static_cast<int>(lines.size());
  int slot = position;
  if (count >= capacity) {
    slot = position + next;
    if (slot > capacity - 1) slot -= capacity;
  }
  if (slot < 0 || slot > capacity - 1) return nullptr;
  return &lines[static_cast<size_t>(slot)];
}

bool CLogger::DumpLog(std::string fileName, std::string folder) {
  try {
    const platform::UtcTime t = platform::UtcNow();
    if (fileName.empty()) {
      fileName = StrPrintf("Log_%04d%02d%02d%02d%02d%02d%03d.log", t.year, t.month, t.day, t.hour,
                           t.minute, t.second, t.millisecond);
    }
    if (!folder.empty()) directory = folder;
    const std::string path = StrPrintf("%s/%s", directory.c_str(), fileName.c_str());

    std::string why;
    const int fd = OpenPrivateFile(path, OpenMode::kTruncate, "", why);
    if (fd < 0) {
      const int code = errno;
      AddEntry(ERROR, "Error Failed To Open File - " + path);
      errno = code;
      return false;
    }
    std::string text;
    for (int position = count - 1; position >= 0; --position) {
      const std::string* line = GetEntry(position);
      // Controller text may hold terminal controls: a "cat" of the log must
      // show them, not obey them.
      if (line) text += PrintableText(*line);
      text += "\r\n";
    }
    const bool written = WriteAll(fd, text);
    int code = errno;
    // A failed close means lines may never have reached the file.
    const bool closed = platform::CloseFd(fd);
    if (written && closed) return true;
    if (written) code = errno;
    AddEntry(ERROR, "Error Failed To Write to File - " + path);
    errno = code;
    return false;
  } catch (...) {
    AddEntry(ERROR, "Error in - DumpLog");
    return false;
  }
}

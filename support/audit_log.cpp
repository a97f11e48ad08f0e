// SPDX-License-Identifier: Apache-2.0
#include "support/audit_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "brixmond_version.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/user.h"
#include "support/whole_file.h"

// Turns audited actions into JSON objects and appends them to a file, one per line. Prepare and
// Reserve can be called before a run, to learn early that the file cannot be opened or has no
// room; Append then opens the file anew for each entry, so no descriptor is held between calls.
// With an empty path these three succeed without touching a file. The user and host names are read
// once, at construction, and go into each line.
std::string IsoUtcNow() {
  const platform::CalendarTime utc = platform::UtcCalendar(std::time(nullptr));
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.year, utc.month, utc.day,
                utc.hour, utc.minute, utc.second);
  return text;
}

AuditLog::AuditLog(std::string path, std::string tool)
    : path_(std::move(path)),
      tool_(std::move(tool)),
      user_(platform::UserName()),
      host_(platform::HostName()) {}

std::string AuditLog::DefaultPath() { return UserStateFolder() + "/audit.jsonl"; }

bool AuditLog::Prepare(std::string& error) {
  if (!enabled()) return true;
  size_t slash = platform::LastPathSeparator(path_);
  // A bare file name, or one directly under the root such as "/audit.jsonl", has no folder to
  // make.
  if (slash != std::string::npos && slash > 0 && !MakePrivateFolders(path_.substr(0, slash), error))
    return false;
  const int fd = OpenPrivateFile(path_, OpenMode::kAppend, "the audit log", error);
  if (fd < 0) return false;
  platform::CloseFd(fd);
  return true;
}

std::string AuditLog::Line(const AuditEntry& e) const {
  // The ordered variant writes keys in the order they are set here; plain json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["time"] = IsoUtcNow();
  j["user"] = user_;
  j["host"] = host_;
  j["tool"] = tool_;
  j["tool_version"] = BRIXMOND_VERSION;
  j["action"] = e.action;
  j["serial"] = e.serial;
  j["model"] = e.model;
  j["address"] = e.address;
  j["version_before"] = e.versionBefore;
  j["version_after"] = e.versionAfter;
  j["file"] = e.file;
  j["sha256"] = e.sha256;
  j["result"] = e.result;
  j["reason"] = e.reason;
  // Left out when empty, unlike the keys above, which are written even with an empty value.
  if (!e.settings.empty()) j["settings"] = e.settings;
  if (!e.signedBy.empty()) j["signed_by"] = e.signedBy;
  if (!e.overrides.empty()) j["overrides"] = e.overrides;
  // Controllers' texts are not always UTF-8; the line must stay JSON.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool AuditLog::Reserve(uint64_t bytes, std::string& error) {
  if (!enabled() || bytes == 0) return true;
  const int fd = OpenPrivateFile(path_, OpenMode::kAppend, "the audit log", error);
  if (fd < 0) return false;
  platform::FileInfo st;
  // Only a failed reservation on a regular file refuses: a file whose size cannot be read, or
  // something like a pipe, passes.
  const bool reserved = !platform::StatOpenFile(fd, st) ||
                        st.kind != platform::FileKind::kRegular ||
                        platform::ReserveFdSpace(fd, st.size, bytes);
  // Kept before the close, which may change errno.
  const int err = errno;
  platform::CloseFd(fd);
  // Without room set aside the first line still shows a full disk.
  if (!reserved) {
    error = "cannot write the audit log " + path_ + ": " + std::strerror(err);
    return false;
  }
  return true;
}

bool AuditLog::Append(const AuditEntry& entry, std::string& error) {
  if (!enabled()) return true;
  const std::string line = Line(entry) + "\n";
  const int fd = OpenPrivateFile(path_, OpenMode::kAppend, "the audit log", error);
  if (fd < 0) return false;
  platform::FileInfo before;
  const bool sized = platform::StatOpenFile(fd, before);
  // One write: with O_APPEND concurrent writers never interleave a line.
  const long written = platform::WriteFd(fd, line.data(), line.size());
  int writeErrno = errno;
  // A full disk took part of it: the part goes, or the next line would be
  // glued to it; unless another writer has appended meanwhile.
  platform::FileInfo after;
  // With 300 bytes before and 120 of 200 written, the file is cut back to 300 only if it now holds
  // exactly 420. Any other size means someone else changed it, and a cut could destroy their line.
  if (sized && written > 0 && written < static_cast<long>(line.size()) &&
      platform::StatOpenFile(fd, after) &&
      after.size == before.size + static_cast<uint64_t>(written)) {
    const bool cut = platform::TruncateFd(fd, before.size);
    (void)cut;
  }
  platform::CloseFd(fd);
  if (written != static_cast<long>(line.size())) {
    error = "cannot write the audit log " + path_ + ": " +
            (written < 0 ? std::strerror(writeErrno) : "short write");
    return false;
  }
  return true;
}

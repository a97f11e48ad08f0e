// SPDX-License-Identifier: Apache-2.0
#include "support/audit_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "brixmond_version.h"
#include "support/whole_file.h"

namespace {

std::string UserName() {
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  if (const char* name = std::getenv("LOGNAME")) return name;
  return std::to_string(geteuid());
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string IsoUtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

AuditLog::AuditLog(std::string path, std::string tool)
    : path_(std::move(path)), tool_(std::move(tool)), user_(UserName()), host_(HostName()) {}

std::string AuditLog::DefaultPath() { return UserStateFolder() + "/audit.jsonl"; }

bool AuditLog::Prepare(std::string& error) {
  if (!enabled()) return true;
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakePrivateFolders(path_.substr(0, slash), error))
    return false;
  const int fd = OpenPrivateFile(path_, OpenMode::kAppend, "the audit log", error);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string AuditLog::Line(const AuditEntry& e) const {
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
  struct stat st {};
  int result = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                   ? fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(bytes))
                   : 0;
  const int err = errno;
  close(fd);
  // Without room set aside the first line still shows a full disk.
  if (result != 0 && err != EOPNOTSUPP && err != ENOSYS) {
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
  // One write: with O_APPEND concurrent writers never interleave a line.
  ssize_t written = write(fd, line.data(), line.size());
  int writeErrno = errno;
  // A full disk took part of it: the part goes, or the next line would be
  // glued to it; unless another writer has appended since.
  if (written > 0 && written < static_cast<ssize_t>(line.size())) {
    struct stat st {};
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= written && fstat(fd, &st) == 0 && st.st_size == end) {
      const bool cut = ftruncate(fd, end - written) == 0;
      (void)cut;
    }
  }
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    error = "cannot write the audit log " + path_ + ": " +
            (written < 0 ? std::strerror(writeErrno) : "short write");
    return false;
  }
  return true;
}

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

// mkdir -p, private: the trail says who did what.
bool MakeFolders(const std::string& folder, std::string& error) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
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

std::string AuditLog::DefaultPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The base directory rules ignore a relative value.
  if (state && state[0] == '/') return std::string(state) + "/brixmond/audit.jsonl";
  const char* home = std::getenv("HOME");
  std::string base = home && home[0] ? home : "";
  if (base.empty())
    if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) base = pw->pw_dir;
  return base + "/.local/state/brixmond/audit.jsonl";
}

bool AuditLog::Prepare(std::string& error) {
  if (!enabled()) return true;
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path_.substr(0, slash), error))
    return false;
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write the audit log " + path_ + ": " + std::strerror(errno);
    return false;
  }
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
  // Controllers' texts are not always UTF-8; the line must stay JSON.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool AuditLog::Reserve(uint64_t bytes, std::string& error) {
  if (!enabled() || bytes == 0) return true;
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write the audit log " + path_ + ": " + std::strerror(errno);
    return false;
  }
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
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write the audit log " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // One write: with O_APPEND concurrent writers never interleave a line.
  ssize_t written = write(fd, line.data(), line.size());
  int writeErrno = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    error = "cannot write the audit log " + path_ + ": " +
            (written < 0 ? std::strerror(writeErrno) : "short write");
    return false;
  }
  return true;
}

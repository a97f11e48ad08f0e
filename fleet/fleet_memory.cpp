#include "fleet/fleet_memory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/audit_log.h"

namespace {

// Far more than a memory of the largest fleet needs.
constexpr size_t kMaxBytes = 16u << 20;

std::string Why(const std::string& what, const std::string& path) {
  return "cannot " + what + " the fleet memory " + path + ": " + std::strerror(errno);
}

bool MakePrivateFolders(const std::string& folder, std::string& error) {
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

std::string FleetMemory::DefaultPath() {
  const std::string audit = AuditLog::DefaultPath();
  return audit.substr(0, audit.rfind('/') + 1) + "fleet.json";
}

FleetMemory::FleetMemory(std::string path) : path_(std::move(path)) {}

bool FleetMemory::Load(std::string& error) {
  entries_.clear();
  dirty_ = false;
  if (path_.empty()) return true;
  const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = Why("read", path_);
    return false;
  }
  struct stat st {};
  std::string text;
  bool ok =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxBytes;
  if (!ok) errno = EINVAL;
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxBytes) {
      errno = EFBIG;
      ok = false;
    }
  }
  if (!ok) error = Why("read", path_);
  close(fd);
  if (!ok) return false;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("controllers") ||
      !j["controllers"].is_object()) {
    error = "fleet memory " + path_ + ": not a fleet memory (remove it to start afresh)";
    return false;
  }
  auto text_of = [](const nlohmann::json& o, const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  for (const auto& [serial, o] : j["controllers"].items()) {
    if (!o.is_object()) continue;
    entries_[serial] = {text_of(o, "model"), text_of(o, "version"), text_of(o, "outcome"),
                        text_of(o, "controller_state"), text_of(o, "updated")};
  }
  return true;
}

bool FleetMemory::Save(std::string& error) {
  if (path_.empty() || !dirty_) return true;
  nlohmann::json controllers = nlohmann::json::object();
  for (const auto& [serial, e] : entries_)
    controllers[serial] = {{"model", e.model},
                           {"version", e.version},
                           {"outcome", e.outcome},
                           {"controller_state", e.state},
                           {"updated", e.updated}};
  const std::string text = nlohmann::json{{"format", 1}, {"controllers", controllers}}.dump(
                               1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
  if (slash != std::string::npos && slash > 0 && !MakePrivateFolders(folder, error)) return false;
  std::string temporary = path_ + ".XXXXXX";
  // mkstemp: a new file of this user's only (0600, O_EXCL), never a link.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Why("write", temporary);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (!ok) error = Why("write", temporary);
  if (close(fd) != 0 && ok) {
    ok = false;
    error = Why("write", temporary);
  }
  if (ok && rename(temporary.c_str(), path_.c_str()) != 0) {
    ok = false;
    error = Why("write", path_);
  }
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  dirty_ = false;
  return true;
}

const FleetMemoryEntry* FleetMemory::Find(const std::string& serial) const {
  auto it = entries_.find(serial);
  return it == entries_.end() ? nullptr : &it->second;
}

void FleetMemory::NoteApplication(const std::string& serial, const std::string& model,
                                  const std::string& version) {
  FleetMemoryEntry& e = entries_[serial];
  if (e.model == model && e.version == version) return;
  e.model = model;
  e.version = version;
  e.updated = IsoUtcNow();
  dirty_ = true;
}

void FleetMemory::NoteOutcome(const std::string& serial, const std::string& outcome,
                              const std::string& state) {
  FleetMemoryEntry& e = entries_[serial];
  e.outcome = outcome;
  e.state = state;
  e.updated = IsoUtcNow();
  dirty_ = true;
}

void RecallApplications(FleetMemory& memory, std::vector<RolloutTarget>& targets) {
  for (RolloutTarget& t : targets) {
    if (!t.inBootLoader) {
      if (!t.model.empty()) memory.NoteApplication(t.serial, t.model, t.version);
    } else if (const FleetMemoryEntry* e = memory.Find(t.serial)) {
      t.model = e->model;
    }
  }
}

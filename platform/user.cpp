// SPDX-License-Identifier: Apache-2.0
#include "platform/user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

// Finds the user's folders and the names of user, host and network, from the environment, the
// password database and /proc. Nothing is cached, so each call sees the environment as it is then.
// UserStateFolder falls back on HomeFolder, while UserConfigFolder reads HOME itself.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0]) return home;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string UserStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The base directory rules ignore a relative value.
  if (state && state[0] == '/') return std::string(state) + "/brixmond";
  return HomeFolder() + "/.local/state/brixmond";
}

std::string UserStateFolderText() { return "$XDG_STATE_HOME/brixmond"; }

// With neither an absolute XDG_CONFIG_HOME nor a HOME the result is "": the password database is
// not asked here, as it is in HomeFolder.
std::string UserConfigFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::string(config) + "/brixmond";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/brixmond";
  return {};
}

std::string SystemTrustedKeysFolder() { return "/etc/brixmond/trusted-keys"; }

std::string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
    return runtime;
  return {};
}

// "net:[4026531840]" names the namespace; its number is the name.
std::string NetworkName() {
  char link[64] = {};
  // readlink writes no end byte, so only the n bytes it reports are scanned. On failure n is -1,
  // the loop does not run and the name becomes "unknown".
  const ssize_t n = readlink("/proc/self/ns/net", link, sizeof link - 1);
  std::string id;
  for (ssize_t i = 0; i < n; ++i)
    if (link[i] >= '0' && link[i] <= '9') id += link[i];
  return id.empty() ? "unknown" : id;
}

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

long ProcessId() { return static_cast<long>(getpid()); }

std::string TemporaryFolder() { return "/tmp"; }

}  // namespace platform

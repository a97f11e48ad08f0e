// SPDX-License-Identifier: Apache-2.0
// The user's folders on Windows: state under %LOCALAPPDATA%, settings under
// %APPDATA%, the machine's trusted keys beside the installed program (only
// an administrator writes there). Paths are given with '/', which Windows
// takes as it takes '\'.
#include <cstdlib>

#include "platform/user.h"
#include "platform/winsock_win.h"

namespace platform {

namespace {

// Builds the user's folders and the names of user and machine from environment variables and
// system calls, as UTF-8 text. Wide text goes through win::Narrow, and paths then through Slashed,
// which turns '\' into '/' and drops trailing slashes but stops at three characters, so that the
// root "C:/" keeps its own. Environment gives "" for an unset variable as for an empty one, and
// the callers choose their fallbacks on that.
std::string Slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  while (path.size() > 3 && path.back() == '/') path.pop_back();
  return path;
}

std::string Environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value && value[0] ? Slashed(win::Narrow(value)) : std::string();
}

}  // namespace

std::string HomeFolder() { return Environment(L"USERPROFILE"); }

std::string UserStateFolder() {
  std::string base = Environment(L"LOCALAPPDATA");
  if (base.empty()) base = HomeFolder() + "/AppData/Local";
  return base + "/Brixmond";
}

std::string UserStateFolderText() { return "%LOCALAPPDATA%/Brixmond"; }

std::string UserConfigFolder() {
  std::string base = Environment(L"APPDATA");
  if (base.empty()) {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    base = home + "/AppData/Roaming";
  }
  return base + "/Brixmond";
}

// PROGRAM\bin\brixmond-cli.exe -> PROGRAM/trusted-keys.
std::string SystemTrustedKeysFolder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  // A length equal to the buffer's size means the path was cut off, so it is not used.
  if (n == 0 || n >= std::size(path)) return "C:/Program Files/Brixmond/trusted-keys";
  std::string program = Slashed(win::Narrow(std::wstring(path, n)));
  // Two steps up: "C:/P/bin/brixmond-cli.exe" becomes "C:/P/bin", then "C:/P".
  for (int up = 0; up < 2; ++up) {
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) break;
    program.resize(slash);
  }
  return program + "/trusted-keys";
}

std::string RuntimeFolder() { return {}; }

std::string NetworkName() { return "host"; }

std::string UserName() {
  wchar_t name[256];
  DWORD size = static_cast<DWORD>(std::size(name));
  // On success size counts the end zero too: "ann" gives 4, and size - 1 = 3 characters are kept.
  if (GetUserNameW(name, &size) && size > 1) return win::Narrow(std::wstring(name, size - 1));
  const std::string fromEnvironment = Environment(L"USERNAME");
  return fromEnvironment.empty() ? "unknown" : fromEnvironment;
}

std::string HostName() {
  wchar_t name[256];
  DWORD size = static_cast<DWORD>(std::size(name));
  // Unlike GetUserNameW, this call leaves the end zero out of size on success, so nothing is
  // subtracted.
  if (GetComputerNameExW(ComputerNameDnsHostname, name, &size))
    return win::Narrow(std::wstring(name, size));
  return "";
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string TemporaryFolder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(path)), path);
  if (n == 0 || n > MAX_PATH) return ".";
  return Slashed(win::Narrow(std::wstring(path, n)));
}

}  // namespace platform

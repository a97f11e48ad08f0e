// SPDX-License-Identifier: Apache-2.0
// The user and the machine: where the user's files go, who runs, where.
#pragma once

#include <string>

namespace platform {

// The user's home ($HOME, else the password database's; %USERPROFILE% on
// Windows), or "".
std::string HomeFolder();
// brixmond's state (audit log, fleet memory, host lock):
// $XDG_STATE_HOME/brixmond, else ~/.local/state/brixmond;
// %LOCALAPPDATA%\Brixmond on Windows.
std::string UserStateFolder();
// How the help names that folder: "$XDG_STATE_HOME/brixmond",
// "%LOCALAPPDATA%/Brixmond".
std::string UserStateFolderText();
// brixmond's settings (trusted keys): $XDG_CONFIG_HOME/brixmond, else
// ~/.config/brixmond; %APPDATA%\Brixmond on Windows. "" when unknown.
std::string UserConfigFolder();
// The trusted keys of the machine, for every user.
std::string SystemTrustedKeysFolder();
// A folder that lives as long as the user's session ($XDG_RUNTIME_DIR when
// it is one), or "".
std::string RuntimeFolder();
// The network this process sees, as a short name for lock files: the
// network namespace's number here, "host" on Windows.
std::string NetworkName();

std::string UserName();
std::string HostName();
long ProcessId();
// The folder for the demo's files and other short-lived ones.
std::string TemporaryFolder();

}  // namespace platform

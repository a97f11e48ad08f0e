// SPDX-License-Identifier: Apache-2.0
// The project's local files (manifests, state files, inventories, the audit
// log, log dumps, the fleet memory), read and written in one safe way: no
// symbolic link at the final component is followed when writing, files are
// created private (0600, folders 0700), temporaries get unpredictable names
// beside their target, and reads are bounded.
#pragma once

#include <cstddef>
#include <string>

// Largest document ReadWholeFile takes.
inline constexpr size_t kWholeFileLimit = 16u << 20;

// Reads the file into text; only a regular file of at most kWholeFileLimit
// bytes is read (a FIFO or a device is refused at once, never waited on).
// On failure says why in error: "cannot read WHAT PATH: reason",
// "WHAT PATH is not a regular file", "WHAT PATH is larger than 16 MiB".
bool ReadWholeFile(const std::string& path, const std::string& what, std::string& text,
                   std::string& error);

// Writes a private temporary (mkstemp) beside path, syncs it and renames it
// into place, so a reader (or a crash) sees the old document or the new one,
// never part. A symbolic link at path is refused, not replaced. The error
// says "cannot write WHAT PATH: reason".
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error,
                         const std::string& what = "");

enum class OpenMode { kAppend, kTruncate };

// Opens path for writing, created 0600, refusing a symbolic link at its final
// component; a regular file is truncated in kTruncate. The descriptor,
// or -1 with error set ("cannot write WHAT PATH: reason").
int OpenPrivateFile(const std::string& path, OpenMode mode, const std::string& what,
                    std::string& error);

// Writes all of text to fd (retrying short writes); false with errno set.
bool WriteAll(int fd, const std::string& text);

// mkdir -p, each folder made 0700.
bool MakePrivateFolders(const std::string& folder, std::string& error);

// The user's own folder for brixmond's state: $XDG_STATE_HOME/brixmond, else
// ~/.local/state/brixmond.
std::string UserStateFolder();

// The user's home folder ($HOME, else the password database's), or "" .
std::string HomeFolder();

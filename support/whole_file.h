// Small documents (manifests, state files, inventories) read and written
// whole.
#pragma once

#include <string>

// Reads the file into text; on failure says why in error, as
// "cannot read WHAT PATH: reason".
bool ReadWholeFile(const std::string& path, const std::string& what, std::string& text,
                   std::string& error);

// Writes a temporary file beside path, syncs it and renames it into place, so
// a reader (or a crash) sees the old document or the new one, never part.
// mode: of the new file (before the umask).
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error,
                         unsigned mode = 0644);

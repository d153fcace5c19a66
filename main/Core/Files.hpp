#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace ovra {

// Replaces `path` with `bytes` so that a reader sees either the old file or the complete new one: the
// bytes go to a fresh temporary file beside it (never through a link), are flushed, get `mode`, and the
// temporary file is renamed over `path`. The temporary file is removed on every failure.
void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// The content of the regular file `path` (never through a link at its last component). Throws the system's
// error, EFBIG for a file larger than `limit` (nothing is read then).
std::string readFileContents(const std::string& path, size_t limit);

// Flushes a folder's entries (renames, creations, removals in it) to disk. Throws the system's error.
void syncFolder(const std::string& folder);

// The folder part of `path` ("." when it has none, "/" for entries of the root).
std::string parentFolder(const std::string& path);
// The last component of `path`.
std::string lastComponent(const std::string& path);

}  // namespace ovra

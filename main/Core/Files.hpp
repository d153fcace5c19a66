#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace ovra {

// Whether an atomic write waits for its bytes to reach the disk before the rename. Files rewritten every few
// seconds and worthless after a crash skip the wait; readers still never see a partial file.
enum class Flush { toDisk, skip };

// Replaces `path` with `bytes` so that a reader sees either the old file or the complete new one: the
// bytes go to a fresh temporary file beside it (never through a link), are flushed unless told to skip it,
// get `mode`, and the temporary file is renamed over `path`. The temporary file is removed on every failure.
void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         Flush flush = Flush::toDisk);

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

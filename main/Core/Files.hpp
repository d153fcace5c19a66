#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace ovra {

// Replaces `path` with `bytes` so that a reader sees either the old file or the complete new one: the
// bytes go to a fresh temporary file beside it (never through a link), are flushed, get `mode`, and the
// temporary file is renamed over `path`. The temporary file is removed on every failure.
void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace ovra

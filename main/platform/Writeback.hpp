#pragma once

#include <cstdint>

namespace ovra::platform {

// Asks the system to start writing `length` bytes of the open file `file` from `offset` to disk, without
// waiting for them; a later fsync then has only the rest to wait for. A hint: failures are ignored.
void startWriteback(int file, int64_t offset, int64_t length);

}  // namespace ovra::platform

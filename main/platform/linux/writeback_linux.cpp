/*
 * Starts writing out a file range's dirty pages without waiting for completion.
 */
#include "platform/Writeback.hpp"

#include <fcntl.h>

namespace ovra::platform {

void startWriteback(int file, int64_t offset, int64_t length) {
    ::sync_file_range(file, offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace ovra::platform

#pragma once

#include <cstddef>

namespace ovra::platform {

// Hints that a large buffer about to be filled should be backed by large pages: filling hundreds of
// megabytes page by page costs one fault per 4 KiB, which dominates a loopback download.
void preferLargePages(void* data, size_t size);

// Gives the memory the process has freed back to the system; the allocator otherwise keeps it for reuse.
void returnFreedMemory();

}  // namespace ovra::platform

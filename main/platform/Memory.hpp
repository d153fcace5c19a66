#pragma once

#include <cstddef>

namespace ovra::platform {

// Hints that a large buffer about to be filled should be backed by large pages: filling hundreds of
// megabytes page by page costs one fault per 4 KiB, which dominates a loopback download.
void preferLargePages(void* data, size_t size);

// Lets every thread allocate from one arena. For a resident process whose few worker threads seldom run:
// an arena per thread keeps what each of them once touched resident on its own. Call before any thread
// starts.
void shareOneAllocatorArena();

// Gives the memory the process has freed back to the system; the allocator otherwise keeps it for reuse.
void returnFreedMemory();

}  // namespace ovra::platform

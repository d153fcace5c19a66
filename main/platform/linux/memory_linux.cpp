#include "platform/Memory.hpp"

#include <cstdint>

#include <malloc.h>
#include <sys/mman.h>

namespace ovra::platform {

void preferLargePages(void* data, size_t size) {
    constexpr uintptr_t largePage = 2 * 1024 * 1024;
    const auto start = (reinterpret_cast<uintptr_t>(data) + largePage - 1) & ~(largePage - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(largePage - 1);
    // Only a hint: where the system has no large pages the buffer simply fills page by page.
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void shareOneAllocatorArena() {
    ::mallopt(M_ARENA_MAX, 1);
}

void returnFreedMemory() {
    ::malloc_trim(0);
}

}  // namespace ovra::platform

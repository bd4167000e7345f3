// Hints to the platform; no result depends on them.
#ifndef TORVALEN_PLATFORM_H
#define TORVALEN_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace platform {

// glibc starts by mapping every buffer above 128 KB afresh and by handing
// freed memory at the top of the heap back to the system once 128 KB of it
// is free; it raises both limits only as large buffers come and go, and
// hands memory back whenever a garbage collection frees more than the limit
// at once. Work that allocates and frees buffers of a few MB at every step
// (raster blocks, data frame columns, codes of a joint table) then takes
// fresh pages from the system again and again, which on machines where first
// touching memory is slow costs more than the work. So buffers of up to
// 32 MB (the most glibc itself would raise the limit to) come from the heap,
// and up to 128 MB of freed heap is kept for reuse. Limits the user set
// through glibc's environment variables stand.
inline void KeepFreedBuffersForReuse() {
#ifdef __GLIBC__
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if ((tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) ||
        std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
        std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr)
        return;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

// A fresh buffer about to be written: asks Linux for huge pages over the part
// of it that spans whole 2 MB pages, so that first touching it takes one
// fault per 2 MB instead of one per 4 KB (where transparent huge pages are
// given on request, as many distributions do by default). Buffers under
// 4 MB gain little and are left alone.
inline void AdviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (bytes < 2 * kHuge) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

}  // namespace platform

#endif

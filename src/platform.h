// Hints to the platform; no result depends on them.
#ifndef TORVALEN_PLATFORM_H
#define TORVALEN_PLATFORM_H

#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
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

}  // namespace platform

#endif

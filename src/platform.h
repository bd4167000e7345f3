// Hints to the platform; no result depends on them.
#ifndef TORVALEN_PLATFORM_H
#define TORVALEN_PLATFORM_H

#include <cstddef>
#include <cstdlib>

namespace platform {

// glibc maps buffers above a threshold afresh on every allocation and hands
// freed memory at the top of the heap back to the system once more than
// twice that threshold is free. Both start low and rise only when a large
// mapping is freed. A loop that allocates and frees buffers of a few MB at
// every step (raster blocks, data frame columns) then takes fresh pages from
// the system at every step, which on machines where first touching memory is
// slow costs more than the work. Freeing one mapping of the largest size
// glibc adjusts to (32 MB on 64-bit systems) raises the thresholds to what
// they become in any session that has once freed a 32 MB vector, so such
// buffers are reused instead. The block is never touched, so this costs one
// map and unmap.
inline void KeepFreedBuffersForReuse() {
#ifdef __GLIBC__
    void* volatile block = std::malloc((std::size_t{32} << 20) - (std::size_t{64} << 10));
    std::free(block);
#endif
}

}  // namespace platform

#endif

// Memory of large results; no result depends on how it is obtained.
#ifndef TORVALEN_PLATFORM_H
#define TORVALEN_PLATFORM_H

#include <cstddef>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace platform {

// Results from this size on get a mapping of their own. Below it, huge pages
// gain little and malloc's reuse of freed memory is worth more.
constexpr std::size_t kOwnMappingBytes = std::size_t{4} << 20;

// A fresh mapping of `bytes`, or null where there is none (not Linux, or the
// system refused). It asks for transparent huge pages, so that first touching
// it takes one fault per 2 MB instead of one per 4 KB, which where faults are
// slow is most of the time of a lag. The advice is given only here, never on
// memory from malloc: the mapping holds one result alone and goes away with
// it, whereas heap pages outlive the result and would carry the advice to
// whatever malloc puts there next.
inline void* MapForResult(std::size_t bytes) {
#if defined(__linux__)
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
#else
    static_cast<void>(bytes);
    return nullptr;
#endif
}

inline void UnmapResult(void* p, std::size_t bytes) {
#if defined(__linux__)
    munmap(p, bytes);
#else
    static_cast<void>(p);
    static_cast<void>(bytes);
#endif
}

inline constexpr bool kHasOwnMappings =
#if defined(__linux__)
    true;
#else
    false;
#endif

}  // namespace platform

#endif

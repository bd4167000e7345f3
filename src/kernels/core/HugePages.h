// Large results backed by huge pages. Fresh pages are costly to touch the
// first time, one fault per 4 KB page; a huge page takes one per 2 MB.
#ifndef TORVALEN_HUGEPAGES_H
#define TORVALEN_HUGEPAGES_H

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Asks the system to back the `bytes` at `data` with huge pages before they
// are first written (Linux; elsewhere nothing happens). Only blocks of 64 MB
// or more are advised: the C library maps such blocks on their own and
// unmaps them when they are freed, so the advice ends with the block and
// touches no memory anything else goes on to use. Advice only: a system
// without huge pages refuses it, and nothing changes.
inline void AdviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < (std::size_t{64} << 20)) return;
    const std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge - 1);
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

#endif

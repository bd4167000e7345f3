/*
 * Moves a column in one call on the calling thread when it is small, and otherwise has a team of
 * threads run the same Shifting code on separate chunks of result rows.
 */
#include "ParallelShifts.h"

#include "../../Shifting.h"
#include "Parallel.h"

namespace ParallelShifts {

namespace {

// Rows per chunk for elements of `width` bytes (at least one).
std::size_t ChunkRows(std::size_t width) {
    // 8-byte elements give 262144 / 8 = 32768 rows; the guard avoids dividing by zero and chunks
    // of no rows.
    return width == 0 || width >= kChunkBytes ? 1 : kChunkBytes / width;
}

bool Small(std::size_t rows, std::size_t width, int threads) {
    return threads <= 1 || rows * width < kMinBytes;
}

}  // namespace

void ShiftColumn(const unsigned char* src, unsigned char* dst, std::size_t rows, std::size_t width,
                 std::int64_t lag, const unsigned char* fill, int threads) {
    if (Small(rows, width, threads)) return Shifting::ShiftColumn(src, dst, rows, width, lag, fill);
    parallel::ForChunks(rows, ChunkRows(width), threads,
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                            // The whole column is passed with the range, since a lag can reach
                            // source rows outside the chunk.
                            Shifting::ShiftRows(src, dst, rows, width, lag, fill, begin, end);
                        });
}

void GatherColumn(const unsigned char* src, std::size_t rows, const int* from, std::size_t count,
                  unsigned char* dst, std::size_t width, const unsigned char* fill, int threads) {
    // Work is measured by the rows written, `count`, not by the source's `rows`.
    if (Small(count, width, threads))
        return Shifting::GatherColumn(src, rows, from, count, dst, width, fill);
    parallel::ForChunks(count, ChunkRows(width), threads,
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                            // `from` and `dst` advance together to the chunk's start; `src` stays
                            // whole because `from` indexes all of it.
                            Shifting::GatherColumn(src, rows, from + begin, end - begin,
                                                   dst + begin * width, width, fill);
                        });
}

}  // namespace ParallelShifts

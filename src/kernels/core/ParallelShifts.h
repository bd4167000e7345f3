// Shifts and gathers of one column on several threads (see Parallel.h): the
// column is cut into fixed chunks of rows, each written by one thread only,
// so every thread count gives the bits Shifting gives on one. A column too
// small to pay for a team of threads is moved on the calling thread.
#ifndef TORVALEN_PARALLELSHIFTS_H
#define TORVALEN_PARALLELSHIFTS_H

#include <cstddef>
#include <cstdint>

namespace ParallelShifts {

// Bytes of a result below which a column is moved on the calling thread
// (copying them takes about as long as starting a team), and bytes of a
// chunk of rows: fixed, so that chunks never depend on the thread count.
constexpr std::size_t kMinBytes = std::size_t{1} << 20;
constexpr std::size_t kChunkBytes = std::size_t{1} << 18;

// Shifting::ShiftColumn on at most `threads` threads.
void ShiftColumn(const unsigned char* src, unsigned char* dst, std::size_t rows, std::size_t width,
                 std::int64_t lag, const unsigned char* fill, int threads);

// Shifting::GatherColumn on at most `threads` threads.
void GatherColumn(const unsigned char* src, std::size_t rows, const int* from, std::size_t count,
                  unsigned char* dst, std::size_t width, const unsigned char* fill, int threads);

}  // namespace ParallelShifts

#endif

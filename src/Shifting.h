// R-free core of shifts, shared by both libraries: a column of fixed-width
// elements moved down (a lag) or up (a lead) by whole rows, the rows left
// without a source filled with one value. Elements are moved as bytes, so
// every type whose values are plain data (numbers, logicals, complex numbers,
// raw bytes) takes the same path, and doubles keep their bits (NA payloads,
// -0, signalling NaNs); callers that must not copy raw bytes (R's strings)
// read the plan of one shift from ShiftRun and move the elements themselves.
#ifndef TORVALEN_SHIFTING_H
#define TORVALEN_SHIFTING_H

#include <cstddef>
#include <cstdint>

namespace Shifting {

// Lag `lag` of a column of `rows`: rows [0, head) and [head + count, rows)
// are holes, and rows [head, head + count) take source rows [from, from +
// count). A negative lag is a lead. Any lag is safe: one of at least `rows`
// in size leaves only holes (head == rows, count == 0).
struct Run {
    std::size_t head;
    std::size_t count;
    std::size_t from;
};

Run ShiftRun(std::size_t rows, std::int64_t lag);

// Column `src` of `rows` elements of `width` bytes shifted by `lag` into
// `dst` (same size, not overlapping `src`); holes get the `width` bytes at
// `fill`. Every element of dst is written once, so it may be uninitialised.
void ShiftColumn(const unsigned char* src, unsigned char* dst, std::size_t rows, std::size_t width,
                 std::int64_t lag, const unsigned char* fill);

// Rows [begin, end) of what ShiftColumn writes, and no other: pieces of one
// column written apart (on several threads) give the column ShiftColumn
// gives.
void ShiftRows(const unsigned char* src, unsigned char* dst, std::size_t rows, std::size_t width,
               std::int64_t lag, const unsigned char* fill, std::size_t begin, std::size_t end);

// Column j of `dst` is column j of `src` (both column-major, `cols` columns
// of `rows` elements of `width` bytes) shifted by lag(j), as ShiftColumn
// does it.
template <typename LagOf>
void ShiftColumns(const unsigned char* src, unsigned char* dst, std::size_t rows, std::size_t cols,
                  std::size_t width, const unsigned char* fill, LagOf lag) {
    const std::size_t bytes = rows * width;
    for (std::size_t j = 0; j < cols; ++j)
        ShiftColumn(src + j * bytes, dst + j * bytes, rows, width,
                    static_cast<std::int64_t>(lag(j)), fill);
}

// The elements of `src` (`rows` of `width` bytes) that `from` (`count` rows
// counted from 1) names, into `dst` (`count` elements, not overlapping
// `src`); a row outside [1, rows] is a hole and gets the `width` bytes at
// `fill`.
void GatherColumn(const unsigned char* src, std::size_t rows, const int* from, std::size_t count,
                  unsigned char* dst, std::size_t width, const unsigned char* fill);

}  // namespace Shifting

#endif

#include "Shifting.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Shifting {

namespace {

// Widths known at compile time, so that each copy is a plain move where a
// copy of a width known only at run time is a call per element.

// `count` copies of the `Width` bytes at `fill` from `dst` on.
template <std::size_t Width>
void Fill(unsigned char* dst, std::size_t count, const unsigned char* fill) {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + i * Width, fill, Width);
}

void FillHoles(unsigned char* dst, std::size_t count, std::size_t width,
               const unsigned char* fill) {
    switch (width) {
        case 4:
            return Fill<4>(dst, count, fill);
        case 8:
            return Fill<8>(dst, count, fill);
        case 16:
            return Fill<16>(dst, count, fill);
        default:
            for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + i * width, fill, width);
    }
}

// An element of `Width` bytes held as plain words: bits, never a
// floating-point value, which a copy might quieten.
template <std::size_t Width>
struct Element {
    std::uint64_t word[Width / 8 > 0 ? Width / 8 : 1];
};
template <>
struct Element<4> {
    std::uint32_t word[1];
};

template <std::size_t Width>
void Gather(const unsigned char* src, std::size_t rows, const int* from, std::size_t count,
            unsigned char* dst, const unsigned char* fill) {
    static_assert(sizeof(Element<Width>) == Width, "an element is its width");
    // Without rows there is no row 1 to read: every element is a hole.
    if (rows == 0) return Fill<Width>(dst, count, fill);
    Element<Width> hole;
    std::memcpy(&hole, fill, Width);
    for (std::size_t i = 0; i < count; ++i) {
        // A hole reads row 1 and keeps the fill instead: selecting a value,
        // not an address, leaves no branch to mispredict where holes are
        // scattered.
        const int r = from[i];
        const bool inside = r >= 1 && static_cast<std::size_t>(r) <= rows;
        Element<Width> value;
        std::memcpy(&value, src + (inside ? static_cast<std::size_t>(r) - 1 : 0) * Width, Width);
        if (!inside) value = hole;
        std::memcpy(dst + i * Width, &value, Width);
    }
}

}  // namespace

Run ShiftRun(std::size_t rows, std::int64_t lag) {
    // The distance as unsigned, so that the most negative lag negates safely.
    const std::uint64_t d = lag < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(lag)
                                    : static_cast<std::uint64_t>(lag);
    // Tested before the subtraction below, which would wrap around for a distance beyond the
    // column; an empty column also ends here.
    if (d >= rows) return Run{rows, 0, 0};
    const std::size_t count = rows - static_cast<std::size_t>(d);
    // With 5 rows, lag 2 gives {2, 3, 0}: rows 2 to 4 take rows 0 to 2. Lag -2 gives {0, 3, 2}, so
    // rows 3 and 4 are holes.
    if (lag >= 0) return Run{static_cast<std::size_t>(d), count, 0};
    return Run{0, count, static_cast<std::size_t>(d)};
}

void ShiftColumn(const unsigned char* src, unsigned char* dst, std::size_t rows, std::size_t width,
                 std::int64_t lag, const unsigned char* fill) {
    ShiftRows(src, dst, rows, width, lag, fill, 0, rows);
}

void ShiftRows(const unsigned char* src, unsigned char* dst, std::size_t rows, std::size_t width,
               std::int64_t lag, const unsigned char* fill, std::size_t begin, std::size_t end) {
    const Run run = ShiftRun(rows, lag);
    const std::size_t tail = run.head + run.count;
    // The rows of [begin, end) in each of the three parts.
    const std::size_t head_end = std::min(end, run.head);
    const std::size_t copy_begin = std::max(begin, run.head);
    const std::size_t copy_end = std::min(end, tail);
    const std::size_t tail_begin = std::max(begin, tail);
    if (begin < head_end) FillHoles(dst + begin * width, head_end - begin, width, fill);
    // memcpy moves whole bit patterns, where a copy through double values
    // might quieten a signalling NaN.
    if (copy_begin < copy_end)
        std::memcpy(dst + copy_begin * width, src + (run.from + copy_begin - run.head) * width,
                    (copy_end - copy_begin) * width);
    if (tail_begin < end) FillHoles(dst + tail_begin * width, end - tail_begin, width, fill);
}

void GatherColumn(const unsigned char* src, std::size_t rows, const int* from, std::size_t count,
                  unsigned char* dst, std::size_t width, const unsigned char* fill) {
    switch (width) {
        case 4:
            return Gather<4>(src, rows, from, count, dst, fill);
        case 8:
            return Gather<8>(src, rows, from, count, dst, fill);
        case 16:
            return Gather<16>(src, rows, from, count, dst, fill);
        // Other widths follow the same rule, with the size known only at run time.
        default:
            for (std::size_t i = 0; i < count; ++i) {
                const int r = from[i];
                const bool inside = r >= 1 && static_cast<std::size_t>(r) <= rows;
                std::memcpy(dst + i * width,
                            inside ? src + (static_cast<std::size_t>(r) - 1) * width : fill, width);
            }
    }
}

}  // namespace Shifting

#include "Shifting.h"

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

template <std::size_t Width>
void Gather(const unsigned char* src, std::size_t rows, const int* from, std::size_t count,
            unsigned char* dst, const unsigned char* fill) {
    for (std::size_t i = 0; i < count; ++i) {
        const int r = from[i];
        const bool inside = r >= 1 && static_cast<std::size_t>(r) <= rows;
        const unsigned char* value =
            inside ? src + (static_cast<std::size_t>(r) - 1) * Width : fill;
        std::memcpy(dst + i * Width, value, Width);
    }
}

}  // namespace

Run ShiftRun(std::size_t rows, std::int64_t lag) {
    // The distance as unsigned, so that the most negative lag negates safely.
    const std::uint64_t d = lag < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(lag)
                                    : static_cast<std::uint64_t>(lag);
    if (d >= rows) return Run{rows, 0, 0};
    const std::size_t count = rows - static_cast<std::size_t>(d);
    if (lag >= 0) return Run{static_cast<std::size_t>(d), count, 0};
    return Run{0, count, static_cast<std::size_t>(d)};
}

void ShiftColumn(const unsigned char* src, unsigned char* dst, std::size_t rows, std::size_t width,
                 std::int64_t lag, const unsigned char* fill) {
    const Run run = ShiftRun(rows, lag);
    FillHoles(dst, run.head, width, fill);
    // memcpy moves whole bit patterns, where a copy through double values
    // might quieten a signalling NaN.
    if (run.count > 0)
        std::memcpy(dst + run.head * width, src + run.from * width, run.count * width);
    const std::size_t tail = run.head + run.count;
    FillHoles(dst + tail * width, rows - tail, width, fill);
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

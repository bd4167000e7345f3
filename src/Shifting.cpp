#include "Shifting.h"

#include <cstring>

namespace Shifting {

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
    for (std::size_t i = 0; i < run.head; ++i) std::memcpy(dst + i * width, fill, width);
    if (run.count > 0)
        std::memcpy(dst + run.head * width, src + run.from * width, run.count * width);
    for (std::size_t i = run.head + run.count; i < rows; ++i)
        std::memcpy(dst + i * width, fill, width);
}

}  // namespace Shifting

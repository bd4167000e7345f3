#include "TSLagging.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace TSLagging {

namespace {

void ShiftColumn(const double* src, double* dst, std::size_t rows, std::size_t lag) {
    const std::size_t head = std::min(lag, rows);
    std::fill(dst, dst + head, std::numeric_limits<double>::quiet_NaN());
    // memcpy moves whole bit patterns, where a copy through double values
    // might quieten a signalling NaN.
    if (head < rows) std::memcpy(dst + head, src, sizeof(double) * (rows - head));
}

}  // namespace

void ShiftColumns(const double* src, double* dst, std::size_t rows, std::size_t cols,
                  std::size_t lag) {
    for (std::size_t c = 0; c < cols; ++c) ShiftColumn(src + c * rows, dst + c * rows, rows, lag);
}

void ShiftEachColumn(const double* src, double* dst, std::size_t rows, std::size_t cols,
                     const int* lags) {
    for (std::size_t c = 0; c < cols; ++c)
        ShiftColumn(src + c * rows, dst + c * rows, rows, static_cast<std::size_t>(lags[c]));
}

}  // namespace TSLagging

// R-free core of the time-series lags: columns shifted down by their lag.
// Both functions are what R reaches, and they are also the C++ interface and
// the tests' reference versions: there is no separate form over vectors.
#ifndef TORVALEN_TSLAGGING_H
#define TORVALEN_TSLAGGING_H

#include <cstddef>

namespace TSLagging {

// The matrices are column-major, rows x cols, and src and dst do not overlap.
// Column c of dst starts with min(lag, rows) quiet NaNs followed by the first
// rows - lag values of column c of src, copied bit for bit (NA payloads and
// -0 kept); a lag >= rows gives a column of NaN. Every element of dst is
// written exactly once, so dst may come uninitialised, and nothing is
// allocated.

// Every column shifted by the same lag.
void ShiftColumns(const double* src, double* dst, std::size_t rows, std::size_t cols,
                  std::size_t lag);

// Column c shifted by lags[c]; lags holds cols values, none negative.
void ShiftEachColumn(const double* src, double* dst, std::size_t rows, std::size_t cols,
                     const int* lags);

}  // namespace TSLagging

#endif

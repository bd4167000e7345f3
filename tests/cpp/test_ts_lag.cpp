#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <vector>

#include "TSLagging.h"
#include "test_support.h"

using TSLagging::ShiftColumns;
using TSLagging::ShiftEachColumn;

namespace {

// Column-major 4 x 2 with R's NA, a signalling NaN, -0 and both infinities:
// values whose bits a copy through arithmetic could change.
const std::vector<double> kSource = {1.5,
                                     RNa(),
                                     -0.0,
                                     std::numeric_limits<double>::infinity(),
                                     FromBits(0x7FF4000000000001ULL),
                                     -std::numeric_limits<double>::infinity(),
                                     7.0,
                                     -2.25};
constexpr std::size_t kRows = 4;
constexpr std::size_t kCols = 2;

// A destination filled with a pattern no result holds, so an element left
// unwritten shows.
std::vector<double> Unwritten() {
    return std::vector<double>(kRows * kCols, FromBits(0xDEADBEEFULL));
}

// Column c of out must be lags[c] quiet NaNs (at most kRows) followed by the
// head of column c of kSource, bit for bit.
void ExpectShifted(const std::vector<double>& out, const std::vector<std::size_t>& lags) {
    for (std::size_t c = 0; c < kCols; ++c)
        for (std::size_t i = 0; i < kRows; ++i) {
            const uint64_t want =
                i < lags[c] ? Bits(kQuietNaN) : Bits(kSource[c * kRows + i - lags[c]]);
            EXPECT_EQ(want, Bits(out[c * kRows + i])) << "column " << c << ", row " << i;
        }
}

}  // namespace

TEST(TSLag, CommonLagKeepsBitsAndFillsTheHeadWithQuietNaN) {
    for (std::size_t lag : {0u, 1u, 3u, 4u, 5u, 1000u}) {
        SCOPED_TRACE(lag);
        std::vector<double> out = Unwritten();
        ShiftColumns(kSource.data(), out.data(), kRows, kCols, lag);
        ExpectShifted(out, {lag, lag});
    }
    // The largest lag R can pass.
    std::vector<double> out = Unwritten();
    ShiftColumns(kSource.data(), out.data(), kRows, kCols, static_cast<std::size_t>(INT_MAX));
    ExpectShifted(out, {kRows, kRows});
}

TEST(TSLag, OneLagPerColumn) {
    const std::vector<std::vector<int>> cases = {{0, 0}, {0, 2}, {3, 1}, {4, 0}, {0, INT_MAX}};
    for (const auto& lags : cases) {
        SCOPED_TRACE(testing::Message() << "lags " << lags[0] << ", " << lags[1]);
        std::vector<double> out = Unwritten();
        ShiftEachColumn(kSource.data(), out.data(), kRows, kCols, lags.data());
        ExpectShifted(out, {static_cast<std::size_t>(lags[0]), static_cast<std::size_t>(lags[1])});
    }
}

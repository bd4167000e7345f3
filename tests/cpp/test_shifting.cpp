// Typed shifts: the plan of one shift, columns of every element width moved
// bit for bit with their holes filled, and the routines' matrices of doubles
// with quiet NaN holes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ParallelShifts.h"
#include "Shifting.h"
#include "test_support.h"

namespace {

// A run is `head` holes, then `count` elements copied from source row `from` on; whatever is left
// up to `rows` is holes too. For 5 rows and lag -2, {0, 3, 2} copies source rows 2 to 4 into rows
// 0 to 2 and leaves rows 3 and 4 as holes.
struct RunCase {
    std::size_t rows;
    std::int64_t lag;
    Shifting::Run want;
};

TEST(ShiftRun, HolesAndSourcesOfLagsAndLeads) {
    // This lag has no positive counterpart in 64 bits, so ShiftRun must settle it without negating
    // it.
    const std::int64_t most_negative = std::numeric_limits<std::int64_t>::min();
    // When nothing is copied, a lag and a lead give the same run: all rows in `head`, with `count`
    // and `from` at 0.
    const RunCase cases[] = {
        {5, 0, {0, 5, 0}},  {5, 2, {2, 3, 0}},  {5, -2, {0, 3, 2}},
        {5, 4, {4, 1, 0}},  {5, -4, {0, 1, 4}}, {5, 5, {5, 0, 0}},
        {5, -5, {5, 0, 0}}, {5, 99, {5, 0, 0}}, {5, most_negative, {5, 0, 0}},
        {1, 0, {0, 1, 0}},  {0, 3, {0, 0, 0}},
    };
    for (const RunCase& c : cases) {
        const Shifting::Run got = Shifting::ShiftRun(c.rows, c.lag);
        EXPECT_EQ(got.head, c.want.head) << c.rows << " rows, lag " << c.lag;
        EXPECT_EQ(got.count, c.want.count) << c.rows << " rows, lag " << c.lag;
        EXPECT_EQ(got.from, c.want.from) << c.rows << " rows, lag " << c.lag;
    }
}

// Column `src` of `rows` elements of `width` bytes (element i holds bytes
// i * 16 + b) shifted by `lag` against a row-by-row reference.
void ExpectShifted(std::size_t rows, std::size_t width, std::int64_t lag) {
    std::vector<unsigned char> src(rows * width);
    // The longest column has 96 bytes, and stepping by 7 modulo 256 repeats no value within that
    // length, so a copy off by even one byte is seen. The fill byte 0xEE would first turn up at
    // index 107, so it cannot pass for source data.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
    std::vector<unsigned char> fill(width, 0xEE);
    std::vector<unsigned char> dst(rows * width, 0x00);
    Shifting::ShiftColumn(src.data(), dst.data(), rows, width, lag, fill.data());
    for (std::size_t i = 0; i < rows; ++i) {
        // Signed arithmetic lets the source row go below 0 for a lag. With 6 rows and lag -2, row
        // 5 looks at row 7, past the end, and is a hole.
        const std::int64_t from = static_cast<std::int64_t>(i) - lag;
        const bool hole = from < 0 || from >= static_cast<std::int64_t>(rows);
        const unsigned char* want =
            hole ? fill.data() : &src[static_cast<std::size_t>(from) * width];
        EXPECT_EQ(std::memcmp(&dst[i * width], want, width), 0)
            << "row " << i << ", width " << width << ", lag " << lag;
    }
}

TEST(ShiftColumn, EveryWidthLagAndLead) {
    // With 6 rows the lags 6, 7, -7 and 100 leave only holes, and with a single row any lag but 0
    // does.
    for (std::size_t width : {1u, 4u, 8u, 16u})
        for (std::int64_t lag : {0, 1, 3, -1, -3, 6, 7, -7, 100})
            for (std::size_t rows : {1u, 6u}) ExpectShifted(rows, width, lag);
}

TEST(ShiftColumn, DoublesKeepTheirBits) {
    const double na = RNa();
    // Lag 1 drops the last element, so the three values whose bits are at risk all land in the
    // result, in rows 1 to 3.
    const std::vector<double> src{na, -0.0, kQuietNaN, 1.5};
    std::vector<double> dst(4);
    const double fill = 7.0;
    Shifting::ShiftColumn(reinterpret_cast<const unsigned char*>(src.data()),
                          reinterpret_cast<unsigned char*>(dst.data()), 4, sizeof(double), 1,
                          reinterpret_cast<const unsigned char*>(&fill));
    EXPECT_EQ(Bits(dst[0]), Bits(7.0));
    EXPECT_EQ(Bits(dst[1]), Bits(na));
    EXPECT_EQ(Bits(dst[2]), Bits(-0.0));
    EXPECT_EQ(Bits(dst[3]), Bits(kQuietNaN));
}

}  // namespace

namespace {

TEST(GatherColumn, RowsFromOneAndHolesOfEveryWidth) {
    for (std::size_t width : {1u, 4u, 8u, 16u}) {
        const std::size_t rows = 4;
        std::vector<unsigned char> src(rows * width);
        // Source bytes run from 1 to at most 64, so neither the fill 0xEE nor the initial 0 of
        // `dst` can be mistaken for a copied byte.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i + 1);
        const std::vector<unsigned char> fill(width, 0xEE);
        // NA (the smallest int), 0 and a row past the end are holes.
        const std::vector<int> from{4, std::numeric_limits<int>::min(), 1, 0, 5, 4, 2};
        // The result is as long as `from`, not as the source: 7 elements are gathered from 4 rows,
        // and row 4 is taken twice.
        std::vector<unsigned char> dst(from.size() * width, 0);
        Shifting::GatherColumn(src.data(), rows, from.data(), from.size(), dst.data(), width,
                               fill.data());
        for (std::size_t i = 0; i < from.size(); ++i) {
            // The hole test comes before the step down to a count from 0, since subtracting 1 from
            // the smallest int would overflow.
            const bool hole = from[i] < 1 || from[i] > static_cast<int>(rows);
            const unsigned char* want =
                hole ? fill.data() : &src[static_cast<std::size_t>(from[i] - 1) * width];
            EXPECT_EQ(std::memcmp(&dst[i * width], want, width), 0)
                << "element " << i << ", width " << width;
        }
    }
}

}  // namespace

// The routines' shifts: every column of a matrix of doubles lagged, holes the
// quiet NaN.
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

// kSource's columns shifted by lag(c) into a destination filled with a
// pattern no result holds, so an element left unwritten shows.
template <typename LagOf>
std::vector<double> ShiftedSource(LagOf lag) {
    std::vector<double> out(kRows * kCols, FromBits(0xDEADBEEFULL));
    Shifting::ShiftColumns(reinterpret_cast<const unsigned char*>(kSource.data()),
                           reinterpret_cast<unsigned char*>(out.data()), kRows, kCols,
                           sizeof(double), reinterpret_cast<const unsigned char*>(&kQuietNaN), lag);
    return out;
}

// Column c of out must be lags[c] quiet NaNs (at most kRows) followed by the
// head of column c of kSource, bit for bit.
void ExpectShiftedSource(const std::vector<double>& out, const std::vector<std::size_t>& lags) {
    for (std::size_t c = 0; c < kCols; ++c)
        for (std::size_t i = 0; i < kRows; ++i) {
            const uint64_t want =
                i < lags[c] ? Bits(kQuietNaN) : Bits(kSource[c * kRows + i - lags[c]]);
            EXPECT_EQ(want, Bits(out[c * kRows + i])) << "column " << c << ", row " << i;
        }
}

TEST(ShiftColumns, CommonLagKeepsBitsAndFillsTheHeadWithQuietNaN) {
    for (int lag : {0, 1, 3, 4, 5, 1000}) {
        SCOPED_TRACE(lag);
        const auto lag_of = [lag](std::size_t) { return lag; };
        ExpectShiftedSource(ShiftedSource(lag_of),
                            {static_cast<std::size_t>(lag), static_cast<std::size_t>(lag)});
    }
    // The largest lag R can pass.
    ExpectShiftedSource(ShiftedSource([](std::size_t) { return INT_MAX; }), {kRows, kRows});
}

TEST(ShiftColumns, OneLagPerColumn) {
    const std::vector<std::vector<int>> cases = {{0, 0}, {0, 2}, {3, 1}, {4, 0}, {0, INT_MAX}};
    for (const auto& lags : cases) {
        SCOPED_TRACE(testing::Message() << "lags " << lags[0] << ", " << lags[1]);
        const std::vector<double> out = ShiftedSource([&lags](std::size_t c) { return lags[c]; });
        ExpectShiftedSource(out,
                            {static_cast<std::size_t>(lags[0]), static_cast<std::size_t>(lags[1])});
    }
}

// Columns large enough to be cut into chunks of rows, shifted and gathered
// on 1, 2, 3 and 7 threads: the bits one thread gives, for every width,
// lags and leads past a chunk, and gathers with holes.
TEST(ParallelShifts, EveryThreadCountGivesTheSerialBits) {
    std::mt19937 rng(5);
    for (std::size_t width : {4u, 8u, 16u}) {
        const std::size_t rows = 2 * ParallelShifts::kMinBytes / width + 3;
        std::vector<unsigned char> src(rows * width);
        for (auto& b : src) b = static_cast<unsigned char>(rng());
        std::vector<unsigned char> fill(width, 0xA5);
        std::vector<int> from(rows);
        for (auto& r : from) r = rng() % 10 == 0 ? INT_MIN : static_cast<int>(rng() % (rows + 2));
        const auto chunk = static_cast<std::int64_t>(ParallelShifts::kChunkBytes / width);
        for (std::int64_t lag : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-3}, chunk + 1,
                                 -chunk - 7, static_cast<std::int64_t>(rows)}) {
            std::vector<unsigned char> want(rows * width);
            Shifting::ShiftColumn(src.data(), want.data(), rows, width, lag, fill.data());
            for (int threads : {1, 2, 3, 7}) {
                std::vector<unsigned char> got(rows * width, 0);
                ParallelShifts::ShiftColumn(src.data(), got.data(), rows, width, lag, fill.data(),
                                            threads);
                EXPECT_EQ(got, want)
                    << "width " << width << ", lag " << lag << ", " << threads << " threads";
            }
        }
        std::vector<unsigned char> want(rows * width);
        Shifting::GatherColumn(src.data(), rows, from.data(), rows, want.data(), width,
                               fill.data());
        for (int threads : {1, 2, 3, 7}) {
            std::vector<unsigned char> got(rows * width, 0);
            ParallelShifts::GatherColumn(src.data(), rows, from.data(), rows, got.data(), width,
                                         fill.data(), threads);
            EXPECT_EQ(got, want) << "gather, width " << width << ", " << threads << " threads";
        }
    }
}

// Pieces of a column written apart give the whole column.
TEST(ShiftRows, PiecesMakeTheColumn) {
    for (std::int64_t lag : {0, 2, -2, 5, -5, 9})
        for (std::size_t cut : {0u, 1u, 3u, 4u, 7u}) {
            const std::size_t rows = 7;
            std::vector<unsigned char> src(rows * 4);
            for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i + 1);
            const unsigned char fill[4] = {9, 9, 9, 9};
            std::vector<unsigned char> want(rows * 4), got(rows * 4, 0);
            Shifting::ShiftColumn(src.data(), want.data(), rows, 4, lag, fill);
            Shifting::ShiftRows(src.data(), got.data(), rows, 4, lag, fill, cut, rows);
            Shifting::ShiftRows(src.data(), got.data(), rows, 4, lag, fill, 0, cut);
            EXPECT_EQ(got, want) << "lag " << lag << ", cut at " << cut;
        }
}

}  // namespace

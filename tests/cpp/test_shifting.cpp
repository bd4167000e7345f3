// Typed shifts: the plan of one shift, and columns of every element width
// moved bit for bit with their holes filled.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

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

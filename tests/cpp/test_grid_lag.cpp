#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "SpatialLagging.h"
#include "test_support.h"

using SpatialLagging::CppLaggedVal4Grid;
using SpatialLagging::GenGridLagMulti;
using SpatialLagging::GenGridLagMultiSingle;
using SpatialLagging::GenGridLagUni;
using SpatialLagging::Grid;

namespace {

const Grid G = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};

// Exact comparison; a NaN only matches the quiet NaN, payload and sign included.
void ExpectSameValues(const std::vector<double>& expected, const std::vector<double>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const uint64_t want = std::isnan(expected[i]) ? Bits(kQuietNaN) : Bits(expected[i]);
        EXPECT_EQ(want, Bits(actual[i]))
            << "position " << i << ": expected " << expected[i] << ", got " << actual[i];
    }
}

// Values that agree to the last bit, or are both NaN.
void ExpectBitIdentical(const std::vector<double>& expected, const std::vector<double>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const bool same = (std::isnan(expected[i]) && std::isnan(actual[i])) ||
                          Bits(expected[i]) == Bits(actual[i]);
        EXPECT_TRUE(same) << "cell " << i << ": expected " << expected[i] << ", got " << actual[i];
    }
}

// The mean of each ring list, added up in list order: the reference the
// direct ring sums must reproduce bit for bit.
std::vector<double> MeansOfRingLists(const std::vector<std::vector<double>>& rings) {
    std::vector<double> out;
    for (const auto& ring : rings) {
        double sum = 0.0;
        int count = 0;
        for (double v : ring)
            if (!std::isnan(v)) {
                sum += v;
                ++count;
            }
        out.push_back(count > 0 ? sum / static_cast<double>(count) : kQuietNaN);
    }
    return out;
}

}  // namespace

TEST(GridRingValues, ThreeByThreeAtLagOneAndZero) {
    const auto lag1 = CppLaggedVal4Grid(G, 1);
    ASSERT_EQ(lag1.size(), 9u);
    for (const auto& entry : lag1) EXPECT_EQ(entry.size(), 8u);
    ExpectSameValues({kQuietNaN, kQuietNaN, kQuietNaN, kQuietNaN, 2, kQuietNaN, 4, 5}, lag1[0]);
    ExpectSameValues({1, 2, 3, 4, 6, 7, 8, 9}, lag1[4]);
    ExpectSameValues({5, 6, kQuietNaN, 8, kQuietNaN, kQuietNaN, kQuietNaN, kQuietNaN}, lag1[8]);

    const auto lag0 = CppLaggedVal4Grid(G, 0);
    ASSERT_EQ(lag0.size(), 9u);
    for (size_t i = 0; i < 9; ++i) ExpectSameValues({static_cast<double>(i + 1)}, lag0[i]);
}

// On a grid whose value encodes its position (10 * row + col), the ring of
// the centre cell spells out the offsets in the order they are listed.
TEST(GridRingValues, RingOrderAtLagsOneAndTwo) {
    Grid coded(5, std::vector<double>(5));
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) coded[r][c] = 10 * r + c;
    auto ringOf = [](const std::vector<std::pair<int, int>>& offsets) {
        std::vector<double> v;
        for (auto [dr, dc] : offsets) v.push_back(10 * (2 + dr) + (2 + dc));
        return v;
    };
    ExpectSameValues(ringOf({{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}),
                     CppLaggedVal4Grid(coded, 1)[12]);
    ExpectSameValues(ringOf({{-2, -2},
                             {-2, -1},
                             {-2, 0},
                             {-2, 1},
                             {-2, 2},
                             {-1, -2},
                             {-1, 2},
                             {0, -2},
                             {0, 2},
                             {1, -2},
                             {1, 2},
                             {2, -2},
                             {2, -1},
                             {2, 0},
                             {2, 1},
                             {2, 2}}),
                     CppLaggedVal4Grid(coded, 2)[12]);
    // A corner cell keeps the same positions, NaN where the ring leaves the grid.
    const double n = kQuietNaN;
    ExpectSameValues({n, n, n, n, n, n, n, n, 2, n, 12, n, n, 20, 21, 22},
                     CppLaggedVal4Grid(coded, 2)[0]);
}

TEST(GridLagUni, ExamplesOnSmallGrids) {
    struct Case {
        const char* name;
        Grid grid;
        int lag;
        std::vector<double> expected;
    };
    Grid withNaN = G;
    withNaN[0][1] = kQuietNaN;
    const std::vector<Case> cases = {
        {"3x3 lag 0", G, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"3x3 lag 1", G, 1, {11.0 / 3, 3.8, 13.0 / 3, 4.6, 5, 5.4, 17.0 / 3, 6.2, 19.0 / 3}},
        {"3x3 lag 2", G, 2, {6.6, 8, 5.8, 6, kQuietNaN, 4, 4.2, 2, 3.4}},
        {"3x3 lag 3", G, 3, std::vector<double>(9, kQuietNaN)},
        {"3x3 NaN cell lag 1",
         withNaN,
         1,
         {4.5, 3.8, 5.5, 5.25, 38.0 / 7, 6.25, 17.0 / 3, 6.2, 19.0 / 3}},
        {"3x3 NaN cell lag 0", withNaN, 0, {1, kQuietNaN, 3, 4, 5, 6, 7, 8, 9}},
        {"2x3 lag 1", {{1, 2, 3}, {4, 5, 6}}, 1, {11.0 / 3, 3.8, 13.0 / 3, 8.0 / 3, 3.2, 10.0 / 3}},
        {"1x6 lag 1", {{1, 2, 3, 4, 5, 6}}, 1, {2, 2, 3, 4, 5, 5}},
        {"1x1 lag 0", {{5}}, 0, {5}},
        {"1x1 lag 1", {{5}}, 1, {kQuietNaN}},
        {"largest lag", G, INT_MAX, std::vector<double>(9, kQuietNaN)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ExpectSameValues(tc.expected, GenGridLagUni(tc.grid, tc.lag));
    }
}

TEST(GridLagUni, MissingValueOfAnyPayloadComesBackAsQuietNaN) {
    const double payloadNaN = RNa();  // a signalling-style NaN with a payload
    const auto out = GenGridLagUni({{payloadNaN, -kQuietNaN}}, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Bits(out[0]), Bits(kQuietNaN));
    EXPECT_EQ(Bits(out[1]), Bits(kQuietNaN));
}

TEST(GridRingValues, OneByOneGridAtLagOne) {
    const auto rings = CppLaggedVal4Grid({{5}}, 1);
    ASSERT_EQ(rings.size(), 1u);
    ExpectSameValues(std::vector<double>(8, kQuietNaN), rings[0]);
}

TEST(GridLags, NegativeLagsAndEmptyGridsGiveEmptyResults) {
    const Grid noRows;
    const Grid emptyFirstRow = {{}, {1, 2}};
    for (int lag : {-1, INT_MIN}) {
        EXPECT_TRUE(CppLaggedVal4Grid(G, lag).empty());
        EXPECT_TRUE(GenGridLagUni(G, lag).empty());
        EXPECT_TRUE(GenGridLagMultiSingle({G, G}, lag).empty());
    }
    for (const Grid* grid : {&noRows, &emptyFirstRow}) {
        EXPECT_TRUE(CppLaggedVal4Grid(*grid, 1).empty());
        EXPECT_TRUE(GenGridLagUni(*grid, 0).empty());
    }
    EXPECT_TRUE(GenGridLagMultiSingle({}, 1).empty());
    EXPECT_TRUE(GenGridLagMulti({}, {}).empty());

    // An unusable layer among usable ones gives an empty entry in its place.
    const auto single = GenGridLagMultiSingle({G, noRows, emptyFirstRow}, 1);
    ASSERT_EQ(single.size(), 3u);
    EXPECT_EQ(single[0].size(), 9u);
    EXPECT_TRUE(single[1].empty());
    EXPECT_TRUE(single[2].empty());
}

TEST(GridLagMulti, OneLagPerLayer) {
    const Grid wide = {{1, 2, 3}, {4, 5, 6}};
    const auto out = GenGridLagMulti({G, wide, G}, {1, 0, 2});
    ASSERT_EQ(out.size(), 3u);
    ExpectSameValues(GenGridLagUni(G, 1), out[0]);
    ExpectSameValues({1, 2, 3, 4, 5, 6}, out[1]);
    ExpectSameValues(GenGridLagUni(G, 2), out[2]);

    const auto single = GenGridLagMultiSingle({G, wide}, 1);
    ASSERT_EQ(single.size(), 2u);
    ExpectSameValues(GenGridLagUni(G, 1), single[0]);
    ExpectSameValues(GenGridLagUni(wide, 1), single[1]);
}

TEST(GridLagMulti, NegativeLagGivesEmptyLayerAndCountMismatchGivesNothing) {
    const auto out = GenGridLagMulti({G, G}, {1, -1});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 9u);
    EXPECT_TRUE(out[1].empty());

    EXPECT_TRUE(GenGridLagMulti({G, G}, {1, 1, 1}).empty());
    EXPECT_TRUE(GenGridLagMulti({G, G}, {1}).empty());
}

// Positions a short row lacks are missing values; a longer row's surplus is
// never read.
TEST(GridLags, RaggedRows) {
    const Grid shortRow = {{1, 2, 3}, {4}, {7, 8, 9}};
    Grid asNaN = G;
    asNaN[1][1] = kQuietNaN;
    asNaN[1][2] = kQuietNaN;
    for (int lag : {0, 1, 2}) {
        SCOPED_TRACE(lag);
        const auto rings = CppLaggedVal4Grid(shortRow, lag);
        const auto expectedRings = CppLaggedVal4Grid(asNaN, lag);
        ASSERT_EQ(rings.size(), expectedRings.size());
        for (size_t i = 0; i < rings.size(); ++i) ExpectSameValues(expectedRings[i], rings[i]);
        ExpectSameValues(GenGridLagUni(asNaN, lag), GenGridLagUni(shortRow, lag));
    }
    const Grid longRow = {{1, 2, 3}, {4, 5, 6, 100, 200}, {7, 8, 9}};
    for (int lag : {0, 1, 2, 3}) {
        SCOPED_TRACE(lag);
        ExpectSameValues(GenGridLagUni(G, lag), GenGridLagUni(longRow, lag));
        EXPECT_EQ(CppLaggedVal4Grid(longRow, lag).size(), 9u);
    }
}

// The ring length 8L is computed without overflow: at the largest lag the
// request is honest and too large to allocate, rather than a wrapped size.
TEST(GridRingValues, LargestLagFailsToAllocate) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on a failed allocation instead of throwing";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer aborts on a failed allocation instead of throwing";
#endif
#endif
    EXPECT_THROW(CppLaggedVal4Grid({{5}}, INT_MAX), std::bad_alloc);
}

namespace {

// Values of mixed magnitudes, so that a different order of addition shows in
// the last bits; a share of them missing, plus a few negative zeros.
Grid RandomGrid(int rows, int cols, double missingShare, std::mt19937_64& rng) {
    std::normal_distribution<double> value(0.0, 1e3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Grid grid(rows, std::vector<double>(cols));
    for (auto& row : grid)
        for (double& v : row) {
            const double p = u(rng);
            v = p < missingShare          ? kQuietNaN
                : p < missingShare + 0.02 ? -0.0
                                          : value(rng) * (p < 0.6 ? 1.0 : 1e-7);
        }
    return grid;
}

}  // namespace

// Summing each ring in place must agree to the last bit with the mean of the
// ring lists, on grids with and without missing values, in wide, tall and
// one-line shapes (rows wide enough for several blocks of cells summed
// together, and a part block), and at lags that reach past the grid.
TEST(GridLagUni, BitIdenticalToMeanOfRingLists) {
    std::mt19937_64 rng(20240611);
    struct Case {
        Grid grid;
        std::vector<int> lags;
    };
    std::vector<Case> cases = {
        {RandomGrid(23, 31, 0.15, rng), {0, 1, 2, 3, 7, 15, 22, 23, 30, 31, 45}},
        {RandomGrid(23, 31, 0.0, rng), {0, 1, 2, 3, 7, 15, 22, 23, 30, 31, 45}},
        {RandomGrid(12, 70, 0.1, rng), {1, 3, 10, 26}},
        {RandomGrid(12, 70, 0.0, rng), {1, 3, 10, 26}},
        {RandomGrid(40, 9, 0.1, rng), {1, 4, 8, 9, 20, 39, 40}},
        {RandomGrid(40, 9, 0.0, rng), {1, 4, 8, 9, 20, 39, 40}},
        {RandomGrid(1, 31, 0.1, rng), {1, 4, 29, 30}},
        {RandomGrid(23, 1, 0.0, rng), {1, 4, 21, 22}},
    };
    cases[0].grid[3][4] = std::numeric_limits<double>::infinity();
    for (const Case& tc : cases) {
        for (int lag : tc.lags) {
            SCOPED_TRACE(testing::Message()
                         << tc.grid.size() << "x" << tc.grid[0].size() << " grid, lag " << lag);
            const std::vector<double> means = GenGridLagUni(tc.grid, lag);
            ExpectBitIdentical(MeansOfRingLists(CppLaggedVal4Grid(tc.grid, lag)), means);
            // The same grid held in one block; every cell of the output is
            // written, whatever it held before.
            std::vector<double> block;
            for (const auto& row : tc.grid) block.insert(block.end(), row.begin(), row.end());
            std::vector<double> inPlace(block.size(), -1.5);
            SpatialLagging::GridLagMeans({block.data(), tc.grid.size(), tc.grid[0].size()}, lag,
                                         inPlace.data());
            ExpectBitIdentical(means, inPlace);
            // Any window of it gives the whole grid's means of its cells.
            const std::size_t rows = tc.grid.size();
            const std::size_t cols = tc.grid[0].size();
            for (const SpatialLagging::GridWindow w :
                 {SpatialLagging::GridWindow{0, rows, 0, cols},
                  SpatialLagging::GridWindow{rows / 3, rows - rows / 3, cols / 4, cols / 2 + 1},
                  SpatialLagging::GridWindow{rows - 1, 1, 0, cols},
                  SpatialLagging::GridWindow{rows / 2, 1, cols - 1, 1}}) {
                std::vector<double> window(w.rows * w.cols, -1.5);
                SpatialLagging::GridLagMeans({block.data(), rows, cols}, lag, w, window.data());
                std::vector<double> expected;
                for (std::size_t r = w.row; r < w.row + w.rows; ++r)
                    expected.insert(expected.end(), means.begin() + r * cols + w.col,
                                    means.begin() + r * cols + w.col + w.cols);
                ExpectBitIdentical(expected, window);
            }
        }
    }
}

// A matrix held column by column, as R holds it, is read where it lies: its
// ring means must be those of the same grid held row by row, bit for bit,
// and with wrap those of the grid padded with `lag` columns from its other
// end on either side (as a padded copy would be lagged), on grids with
// missing values and without, in shapes wider and taller than the lags, and
// at lags past both sides (a wrapped lag of rows or more is taken down).
TEST(GridColumnLagMeans, BitIdenticalToTheGridHeldRowByRow) {
    std::mt19937_64 rng(20270104);
    struct Case {
        Grid grid;
        std::vector<int> lags;
    };
    const std::vector<Case> cases = {
        {RandomGrid(23, 31, 0.15, rng), {0, 1, 2, 3, 7, 15, 22, 23, 30, 31, 45, 70}},
        {RandomGrid(23, 31, 0.0, rng), {0, 1, 2, 5, 22, 23, 31, 45, 70}},
        {RandomGrid(70, 12, 0.1, rng), {1, 3, 10, 26, 69, 75, 90}},
        {RandomGrid(9, 40, 0.0, rng), {1, 4, 8, 9, 20, 39, 40, 48}},
        {RandomGrid(40, 9, 0.1, rng), {1, 4, 8, 9, 20, 39, 40, 48}},
        {RandomGrid(1, 31, 0.1, rng), {0, 1, 4, 30, 31, 33}},
        {RandomGrid(23, 1, 0.0, rng), {1, 4, 22, 23, 24}},
        {RandomGrid(1, 1, 0.0, rng), {0, 1, 2}},
    };
    for (const Case& tc : cases) {
        const std::size_t rows = tc.grid.size();
        const std::size_t cols = tc.grid[0].size();
        std::vector<double> byColumn(rows * cols);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) byColumn[c * rows + r] = tc.grid[r][c];
        std::vector<double> eachLag[2];
        for (int lag : tc.lags) {
            for (bool wrap : {false, true}) {
                SCOPED_TRACE(testing::Message() << rows << "x" << cols << " grid, lag " << lag
                                                << (wrap ? ", wrapped" : ""));
                // The reference: the grid row by row, padded when wrapped.
                const std::size_t L = static_cast<std::size_t>(lag);
                const std::size_t down = wrap && L >= rows ? rows + (L - rows) % cols : L;
                const std::size_t pad = wrap ? down : 0;
                const std::size_t width = cols + 2 * pad;
                std::vector<double> padded(rows * width);
                for (std::size_t r = 0; r < rows; ++r)
                    for (std::size_t j = 0; j < width; ++j)
                        padded[r * width + j] = tc.grid[r][(j + cols * (pad + 1) - pad) % cols];
                std::vector<double> expected(rows * cols);
                SpatialLagging::GridLagMeans({padded.data(), rows, width}, static_cast<int>(down),
                                             {0, rows, pad, cols}, expected.data());
                // Every cell written, whatever the output held before.
                std::vector<double> got(rows * cols, -1.5);
                SpatialLagging::GridColumnLagMeans({byColumn.data(), rows, cols, wrap}, &lag, 1,
                                                   got.data());
                std::vector<double> gotByRow(rows * cols);
                for (std::size_t r = 0; r < rows; ++r)
                    for (std::size_t c = 0; c < cols; ++c)
                        gotByRow[r * cols + c] = got[c * rows + r];
                ExpectBitIdentical(expected, gotByRow);
                if (!wrap) ExpectBitIdentical(GenGridLagUni(tc.grid, lag), gotByRow);
                eachLag[wrap].insert(eachLag[wrap].end(), got.begin(), got.end());
            }
        }
        // Every lag in one call, one layer after another: each lag's bits.
        for (bool wrap : {false, true}) {
            std::vector<double> all(eachLag[wrap].size(), -1.5);
            SpatialLagging::GridColumnLagMeans({byColumn.data(), rows, cols, wrap}, tc.lags.data(),
                                               tc.lags.size(), all.data());
            ExpectBitIdentical(eachLag[wrap], all);
        }
    }
}

// Ring means from running sums (GridLagPlan::runningFrom) against exact ring
// means, in every shape the kernels use, and the bits of every plan across
// thread counts and block splits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "SpatialLagging.h"
#include "test_support.h"

using SpatialLagging::GridLagPlan;
using SpatialLagging::GridWindow;

namespace {

// A grid row by row, rows x cols.
struct Cells {
    std::size_t rows;
    std::size_t cols;
    std::vector<double> v;
    double at(std::ptrdiff_t r, std::ptrdiff_t c) const {
        return v[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)];
    }
};

Cells Random(std::size_t rows, std::size_t cols, double missing, std::mt19937_64& rng) {
    std::normal_distribution<double> value(0.0, 1e3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Cells g{rows, cols, std::vector<double>(rows * cols)};
    for (double& x : g.v) {
        const double p = u(rng);
        x = p < missing ? (p < missing / 2 ? kQuietNaN : RNa())
                        : value(rng) * (p < 0.6 ? 1.0 : 1e-7);
    }
    return g;
}

// The exact ring mean of every cell (in long double, far finer than the
// doubles), and the mean magnitude of the ring's values, against which an
// error is measured: NaN where the ring holds no value.
struct Exact {
    std::vector<long double> mean;
    std::vector<long double> scale;
};

Exact ExactMeans(const Cells& g, std::ptrdiff_t L, bool wrap) {
    Exact e;
    const auto rows = static_cast<std::ptrdiff_t>(g.rows);
    const auto cols = static_cast<std::ptrdiff_t>(g.cols);
    for (std::ptrdiff_t r = 0; r < rows; ++r)
        for (std::ptrdiff_t c = 0; c < cols; ++c) {
            long double sum = 0, magnitude = 0;
            int count = 0;
            for (std::ptrdiff_t dr = -L; dr <= L; ++dr)
                for (std::ptrdiff_t dc = -L; dc <= L; ++dc) {
                    if (std::max(std::abs(dr), std::abs(dc)) != L) continue;
                    std::ptrdiff_t rr = r + dr, cc = c + dc;
                    if (wrap) cc = ((cc % cols) + cols) % cols;
                    if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
                    const double x = g.at(rr, cc);
                    if (std::isnan(x)) continue;
                    sum += x;
                    magnitude += std::fabs(x);
                    ++count;
                }
            e.mean.push_back(count > 0 ? sum / count : NAN);
            e.scale.push_back(count > 0 ? magnitude / count : NAN);
        }
    return e;
}

// Within 1e-12 of the ring's mean magnitude (relative to the mean itself
// where its values do not cancel), NaN where the ring holds no value.
void ExpectClose(const Exact& exact, const std::vector<double>& got, double tolerance = 1e-12) {
    ASSERT_EQ(exact.mean.size(), got.size());
    int failures = 0;
    for (std::size_t i = 0; i < got.size() && failures < 5; ++i) {
        const bool ok = std::isnan(static_cast<double>(exact.mean[i]))
                            ? Bits(got[i]) == Bits(kQuietNaN)
                            : std::fabs(got[i] - exact.mean[i]) <= tolerance * exact.scale[i];
        if (!ok) ++failures;
        EXPECT_TRUE(ok) << "cell " << i << ": exact " << static_cast<double>(exact.mean[i])
                        << ", got " << got[i];
    }
}

void ExpectSameBits(const std::vector<double>& want, const std::vector<double>& got) {
    ASSERT_EQ(want.size(), got.size());
    int failures = 0;
    for (std::size_t i = 0; i < want.size() && failures < 5; ++i) {
        if (Bits(want[i]) != Bits(got[i])) ++failures;
        EXPECT_EQ(Bits(want[i]), Bits(got[i]))
            << "cell " << i << ": want " << want[i] << ", got " << got[i];
    }
}

GridLagPlan Running(int threads = 1) {
    GridLagPlan plan;
    plan.threads = threads;
    plan.runningFrom = 1;
    return plan;
}

// Row by row, every cell.
std::vector<double> ByRows(const Cells& g, int lag, const GridLagPlan& plan) {
    std::vector<double> out(g.v.size(), -1.5);
    EXPECT_TRUE(SpatialLagging::GridLagMeans({g.v.data(), g.rows, g.cols}, lag,
                                             {0, g.rows, 0, g.cols}, out.data(), plan));
    return out;
}

// Column by column as R holds a matrix; the result back row by row.
std::vector<double> ByColumns(const Cells& g, int lag, bool wrap, const GridLagPlan& plan) {
    std::vector<double> byColumn(g.v.size());
    for (std::size_t r = 0; r < g.rows; ++r)
        for (std::size_t c = 0; c < g.cols; ++c) byColumn[c * g.rows + r] = g.v[r * g.cols + c];
    std::vector<double> got(g.v.size(), -1.5);
    EXPECT_TRUE(SpatialLagging::GridColumnLagMeans({byColumn.data(), g.rows, g.cols, wrap}, &lag, 1,
                                                   got.data(), plan));
    std::vector<double> out(g.v.size());
    for (std::size_t r = 0; r < g.rows; ++r)
        for (std::size_t c = 0; c < g.cols; ++c) out[r * g.cols + c] = got[c * g.rows + r];
    return out;
}

}  // namespace

// Running sums give the exact means to 1e-12 on grids with missing values
// and without, wrapped or not, in shapes wider and taller than the lags, at
// lags from 1 to past one side; a grid held column by column gets the bits
// of the same grid held row by row.
TEST(GridRunningSums, CloseToTheExactMeansInEveryShape) {
    std::mt19937_64 rng(20270105);
    struct Case {
        Cells grid;
        std::vector<int> lags;
    };
    std::vector<Case> cases = {
        {Random(37, 53, 0.15, rng), {1, 2, 3, 7, 18, 26, 36, 40, 52}},
        {Random(37, 53, 0.0, rng), {1, 2, 5, 26, 36, 52}},
        {Random(90, 7, 0.1, rng), {1, 3, 6, 7, 20, 45, 89}},
        {Random(6, 120, 0.0, rng), {1, 3, 5, 6, 30, 119}},
        {Random(1, 40, 0.1, rng), {1, 4, 39}},
        {Random(40, 1, 0.0, rng), {1, 4, 39}},
    };
    for (const Case& tc : cases) {
        for (int lag : tc.lags) {
            SCOPED_TRACE(testing::Message()
                         << tc.grid.rows << "x" << tc.grid.cols << " grid, lag " << lag);
            const Exact plain = ExactMeans(tc.grid, lag, false);
            const std::vector<double> byRows = ByRows(tc.grid, lag, Running());
            ExpectClose(plain, byRows);
            // Read column by column, the same sums in the same order.
            ExpectSameBits(byRows, ByColumns(tc.grid, lag, false, Running()));
            // Wrapped lags below the rows (the kernel takes larger ones down).
            if (static_cast<std::size_t>(lag) < tc.grid.rows)
                ExpectClose(ExactMeans(tc.grid, lag, true),
                            ByColumns(tc.grid, lag, true, Running()));
        }
    }
}

// Infinite values count as the ring walk counts them: a ring holding +Inf
// has mean +Inf, one holding both infinities NaN.
TEST(GridRunningSums, InfinitiesAsTheRingWalkHasThem) {
    std::mt19937_64 rng(7);
    Cells g = Random(30, 30, 0.1, rng);
    g.v[5 * 30 + 5] = INFINITY;
    g.v[5 * 30 + 9] = -INFINITY;
    for (int lag : {1, 2, 4, 12}) {
        std::vector<double> walked(g.v.size());
        SpatialLagging::GridLagMeans({g.v.data(), g.rows, g.cols}, lag, walked.data());
        const std::vector<double> running = ByRows(g, lag, Running());
        for (std::size_t i = 0; i < g.v.size(); ++i) {
            if (std::isfinite(walked[i])) continue;
            if (std::isnan(walked[i]))
                EXPECT_TRUE(std::isnan(running[i])) << "lag " << lag << ", cell " << i;
            else
                EXPECT_EQ(walked[i], running[i]) << "lag " << lag << ", cell " << i;
        }
    }
}

// Values near 1e10 with noise in the units: a summed-area table of the grid
// (the naive running sums) misses the means by several times 1e-12, while the
// segment sums stay within 1e-12 of the exact means; so do they beside cells
// 1e6 times larger, which pass through their rows' and columns' sums.
TEST(GridRunningSums, LargeValuesWithNoiseKeepTheirDigits) {
    std::mt19937_64 rng(1010);
    std::normal_distribution<double> noise(0.0, 1.0);
    Cells g{240, 260, std::vector<double>(240 * 260)};
    for (double& x : g.v) x = 1e10 + noise(rng);
    const int L = 2;
    const Exact exact = ExactMeans(g, L, false);

    // The summed-area table: S(r, c) = sum of the cells above and left.
    const std::size_t W = g.cols + 1;
    std::vector<double> sat((g.rows + 1) * W, 0.0);
    for (std::size_t r = 0; r < g.rows; ++r)
        for (std::size_t c = 0; c < g.cols; ++c)
            sat[(r + 1) * W + c + 1] =
                g.v[r * g.cols + c] + sat[r * W + c + 1] + sat[(r + 1) * W + c] - sat[r * W + c];
    const auto box = [&](std::ptrdiff_t r, std::ptrdiff_t c, std::ptrdiff_t l) {
        const auto clip = [](std::ptrdiff_t x, std::size_t n) {
            return static_cast<std::size_t>(std::min<std::ptrdiff_t>(
                std::max<std::ptrdiff_t>(x, 0), static_cast<std::ptrdiff_t>(n)));
        };
        const std::size_t r0 = clip(r - l, g.rows), r1 = clip(r + l + 1, g.rows);
        const std::size_t c0 = clip(c - l, g.cols), c1 = clip(c + l + 1, g.cols);
        return sat[r1 * W + c1] - sat[r0 * W + c1] - sat[r1 * W + c0] + sat[r0 * W + c0];
    };
    double naiveWorst = 0.0;
    for (std::ptrdiff_t r = 0; r < 240; ++r)
        for (std::ptrdiff_t c = 0; c < 260; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * 260 + static_cast<std::size_t>(c);
            const auto span = [](std::ptrdiff_t x, std::ptrdiff_t l, std::ptrdiff_t n) {
                return std::min(n - 1, x + l) - std::max<std::ptrdiff_t>(0, x - l) + 1;
            };
            const double cells = static_cast<double>(span(r, L, 240) * span(c, L, 260) -
                                                     span(r, L - 1, 240) * span(c, L - 1, 260));
            const double naive = (box(r, c, L) - box(r, c, L - 1)) / cells;
            naiveWorst = std::max(
                naiveWorst, static_cast<double>(std::fabs(naive - exact.mean[i]) / exact.scale[i]));
        }
    EXPECT_GT(naiveWorst, 3e-12);  // the fixture defeats naive running sums
    ExpectClose(exact, ByRows(g, L, Running()));
    ExpectClose(exact, ByColumns(g, L, false, Running()));

    ExpectClose(ExactMeans(g, 25, false), ByRows(g, 25, Running()));

    for (std::size_t c = 0; c < g.cols; c += 7) g.v[100 * g.cols + c] = 1e16;
    ExpectClose(ExactMeans(g, 25, false), ByRows(g, 25, Running()));
}

// A cell's bits from running sums do not depend on the block of the grid
// that is given, as long as it says where it lies: a slab of rows with halos
// as a raster block is read, a window of its columns, and a wrapped block
// padded with columns from the other end.
TEST(GridRunningSums, EveryBlockOfTheGridGivesTheSameBits) {
    std::mt19937_64 rng(99);
    const Cells g = Random(61, 47, 0.1, rng);
    for (int lag : {1, 4, 13, 30}) {
        SCOPED_TRACE(testing::Message() << "lag " << lag);
        const std::vector<double> whole = ByRows(g, lag, Running());
        const std::size_t L = static_cast<std::size_t>(lag);
        for (std::size_t top : {0, 5, 17, 40}) {
            for (std::size_t rows : {1, 6, 21}) {
                if (top + rows > g.rows) continue;
                const std::size_t from = top > L ? top - L : 0;
                const std::size_t to = std::min(g.rows, top + rows + L);
                GridLagPlan plan = Running();
                plan.wholeRow = static_cast<std::int64_t>(from);
                const std::size_t col = 3, cols = 40;
                std::vector<double> got(rows * cols, -1.5);
                ASSERT_TRUE(SpatialLagging::GridLagMeans(
                    {g.v.data() + from * g.cols, to - from, g.cols}, lag,
                    {top - from, rows, col, cols}, got.data(), plan));
                std::vector<double> want;
                for (std::size_t r = top; r < top + rows; ++r)
                    want.insert(want.end(), whole.begin() + r * g.cols + col,
                                whole.begin() + r * g.cols + col + cols);
                ExpectSameBits(want, got);
            }
        }
        // Wrapped: the grid padded with `pad` columns from its other end,
        // whatever the pad (a block's pad is its largest lag).
        std::vector<double> wrapped;
        for (std::size_t pad : {L, L + 9}) {
            const std::size_t width = g.cols + 2 * pad;
            std::vector<double> padded(g.rows * width);
            for (std::size_t r = 0; r < g.rows; ++r)
                for (std::size_t j = 0; j < width; ++j)
                    padded[r * width + j] = g.v[r * g.cols + (j + g.cols * 3 - pad) % g.cols];
            GridLagPlan plan = Running();
            plan.wholeCol = -static_cast<std::int64_t>(pad);
            std::vector<double> got(g.v.size());
            ASSERT_TRUE(SpatialLagging::GridLagMeans({padded.data(), g.rows, width}, lag,
                                                     {0, g.rows, pad, g.cols}, got.data(), plan));
            if (wrapped.empty()) {
                wrapped = got;
                // A matrix read column by column, wrapped: the same bits.
                ExpectSameBits(wrapped, ByColumns(g, lag, true, Running()));
                ExpectClose(ExactMeans(g, lag, true), got);
            } else {
                ExpectSameBits(wrapped, got);
            }
        }
    }
}

// Every thread count gives the bits of one thread, for the ring walk (then
// also those of the plain call) and for running sums, row by row and column
// by column, on grids large enough to be split.
TEST(GridThreads, SameBitsForEveryThreadCount) {
    std::mt19937_64 rng(2027);
    for (double missing : {0.0, 0.1}) {
        const Cells g = Random(173, 151, missing, rng);
        for (int lag : {1, 3, 9, 24, 60}) {
            SCOPED_TRACE(testing::Message() << "lag " << lag << ", missing " << missing);
            std::vector<double> plain(g.v.size());
            SpatialLagging::GridLagMeans({g.v.data(), g.rows, g.cols}, lag, plain.data());
            for (int running : {0, 1}) {
                GridLagPlan one;
                one.runningFrom = running;
                const std::vector<double> rows1 = ByRows(g, lag, one);
                const std::vector<double> cols1 = ByColumns(g, lag, true, one);
                if (running == 0) ExpectSameBits(plain, rows1);
                for (int threads : {2, 3, 7}) {
                    GridLagPlan many = one;
                    many.threads = threads;
                    ExpectSameBits(rows1, ByRows(g, lag, many));
                    ExpectSameBits(cols1, ByColumns(g, lag, true, many));
                }
            }
        }
    }
}

// A poll that says stop ends the call before the rows are done: on one
// thread at the chunk it says so, on several as soon as it is asked.
TEST(GridThreads, PollStopsTheWork) {
    std::mt19937_64 rng(3);
    const Cells g = Random(400, 300, 0.0, rng);
    std::vector<double> out(g.v.size(), -1.5);
    GridLagPlan plan = Running();
    int polls = 0;
    plan.poll = [&polls] { return ++polls < 3; };
    EXPECT_FALSE(SpatialLagging::GridLagMeans({g.v.data(), g.rows, g.cols}, 2,
                                              {0, g.rows, 0, g.cols}, out.data(), plan));
    EXPECT_EQ(polls, 3);
    for (int running : {0, 1}) {
        GridLagPlan stop;
        stop.threads = 3;
        stop.runningFrom = running;
        stop.poll = [] { return false; };
        EXPECT_FALSE(SpatialLagging::GridLagMeans({g.v.data(), g.rows, g.cols}, 2,
                                                  {0, g.rows, 0, g.cols}, out.data(), stop));
        const int lag = 2;
        EXPECT_FALSE(SpatialLagging::GridColumnLagMeans({g.v.data(), g.rows, g.cols, false}, &lag,
                                                        1, out.data(), stop));
    }
}

// Grid lags: the ring means equal the means of the listed ring values bit for
// bit, lag 0 gives the grid back, and the layer functions agree with the
// single-grid one, read from vectors, in place from one block or column by
// column. Rows may be shorter or longer than the first.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "SpatialLagging.h"
#include "fuzz_input.h"

namespace {

// The mean of the non-NaN values in list order; `empty` tells that there
// were none, where the result must be the quiet NaN (other NaN results come
// from arithmetic, such as Inf - Inf).
double MeanOf(const std::vector<double>& values, bool& empty) {
    double sum = 0.0;
    int count = 0;
    for (double v : values) {
        if (!std::isnan(v)) {
            sum += v;
            ++count;
        }
    }
    empty = count == 0;
    return empty ? std::numeric_limits<double>::quiet_NaN() : sum / count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int rows = in.Int(0, 12);
    const int cols = in.Int(0, 12);
    const bool ragged = in.Byte() % 4 == 0;
    std::vector<std::vector<double>> grid(rows);
    for (int r = 0; r < rows; ++r) {
        const int len = (ragged && r > 0) ? in.Int(0, cols + 2) : cols;
        for (int c = 0; c < len; ++c) grid[r].push_back(in.Value());
    }
    const uint8_t pick = in.Byte();
    const int lag = pick < 240 ? in.Int(-2, 14) : (pick % 2 ? INT_MAX : INT_MIN);

    const std::vector<double> layer = SpatialLagging::GenGridLagUni(grid, lag);
    if (rows == 0 || cols == 0 || lag < 0) {
        FUZZ_CHECK(layer.empty());
        return 0;
    }
    const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    FUZZ_CHECK(layer.size() == cells);

    if (lag <= 14) {
        const auto rings = SpatialLagging::CppLaggedVal4Grid(grid, lag);
        FUZZ_CHECK(rings.size() == cells);
        for (size_t i = 0; i < cells; ++i) {
            FUZZ_CHECK(rings[i].size() == (lag == 0 ? 1u : 8u * static_cast<size_t>(lag)));
            bool empty = false;
            FUZZ_CHECK(SameValue(layer[i], MeanOf(rings[i], empty)));
            FUZZ_CHECK(!empty || IsQuietNaN(layer[i]));
        }
    }
    if (lag == 0 && !ragged) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                // A mean starts from +0.0, so a -0.0 cell comes back as +0.0.
                FUZZ_CHECK(SameValue(layer[static_cast<size_t>(r) * cols + c], grid[r][c] + 0.0));
    }

    if (!ragged) {
        // Read in place from one block, written over a buffer of stale values.
        std::vector<double> block;
        for (const auto& row : grid) block.insert(block.end(), row.begin(), row.end());
        std::vector<double> inPlace(cells, -1.5);
        SpatialLagging::GridLagMeans(
            {block.data(), static_cast<size_t>(rows), static_cast<size_t>(cols)}, lag,
            inPlace.data());
        for (size_t i = 0; i < cells; ++i) FUZZ_CHECK(SameValue(inPlace[i], layer[i]));
        // A window of it, as a raster block with its halo: the same means.
        const int row = in.Int(0, rows - 1);
        const int col = in.Int(0, cols - 1);
        const SpatialLagging::GridWindow w{
            static_cast<size_t>(row), static_cast<size_t>(in.Int(1, rows - row)),
            static_cast<size_t>(col), static_cast<size_t>(in.Int(1, cols - col))};
        std::vector<double> window(w.rows * w.cols, -1.5);
        SpatialLagging::GridLagMeans(
            {block.data(), static_cast<size_t>(rows), static_cast<size_t>(cols)}, lag, w,
            window.data());
        for (size_t r = 0; r < w.rows; ++r)
            for (size_t c = 0; c < w.cols; ++c)
                FUZZ_CHECK(
                    SameValue(window[r * w.cols + c], layer[(w.row + r) * cols + w.col + c]));

        // Held column by column, as R holds a matrix: read where it lies, the
        // same means written column by column.
        std::vector<double> byColumn(cells);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) byColumn[static_cast<size_t>(c) * rows + r] = grid[r][c];
        std::vector<double> columns(cells, -1.5);
        SpatialLagging::GridColumnLagMeans(
            {byColumn.data(), static_cast<size_t>(rows), static_cast<size_t>(cols), false}, &lag, 1,
            columns.data());
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                FUZZ_CHECK(SameValue(columns[static_cast<size_t>(c) * rows + r],
                                     layer[static_cast<size_t>(r) * cols + c]));

        // From running sums: close to the walk where the ring's values are
        // moderate (no sum can overflow), NaN where the ring holds none, and
        // the same bits for a slab of rows that says where it lies and for
        // the grid held column by column.
        if (lag >= 1 && lag <= 14) {
            SpatialLagging::GridLagPlan plan;
            plan.runningFrom = 1;
            plan.threads = 1 + in.Byte() % 3;
            const size_t R = static_cast<size_t>(rows), C = static_cast<size_t>(cols);
            std::vector<double> running(cells, -1.5);
            FUZZ_CHECK(SpatialLagging::GridLagMeans({block.data(), R, C}, lag, {0, R, 0, C},
                                                    running.data(), plan));
            const auto rings = SpatialLagging::CppLaggedVal4Grid(grid, lag);
            for (size_t i = 0; i < cells; ++i) {
                long double magnitude = 0;
                int count = 0;
                bool moderate = true;
                for (double v : rings[i]) {
                    if (std::isnan(v)) continue;
                    ++count;
                    magnitude += std::fabs(v);
                    moderate = moderate && std::fabs(v) <= 1e300;
                }
                if (count == 0) {
                    FUZZ_CHECK(IsQuietNaN(running[i]));
                } else if (moderate) {
                    const long double slack = 3e-16L * (8 * lag + 4) * magnitude / count + 1e-300L;
                    FUZZ_CHECK(std::fabs(static_cast<long double>(running[i]) - layer[i]) <= slack);
                }
            }
            const size_t from = static_cast<size_t>(row) > static_cast<size_t>(lag)
                                    ? static_cast<size_t>(row - lag)
                                    : 0;
            const size_t to = std::min(R, w.row + w.rows + static_cast<size_t>(lag));
            SpatialLagging::GridLagPlan slabPlan = plan;
            slabPlan.wholeRow = static_cast<std::int64_t>(from);
            std::vector<double> slab(w.rows * w.cols, -1.5);
            FUZZ_CHECK(SpatialLagging::GridLagMeans({block.data() + from * C, to - from, C}, lag,
                                                    {w.row - from, w.rows, w.col, w.cols},
                                                    slab.data(), slabPlan));
            for (size_t r = 0; r < w.rows; ++r)
                for (size_t c = 0; c < w.cols; ++c)
                    FUZZ_CHECK(
                        SameValue(slab[r * w.cols + c], running[(w.row + r) * C + w.col + c]));
            std::vector<double> runningColumns(cells, -1.5);
            FUZZ_CHECK(SpatialLagging::GridColumnLagMeans({byColumn.data(), R, C, false}, &lag, 1,
                                                          runningColumns.data(), plan));
            for (size_t r = 0; r < R; ++r)
                for (size_t c = 0; c < C; ++c)
                    FUZZ_CHECK(SameValue(runningColumns[c * R + r], running[r * C + c]));
        }
    }

    const std::vector<std::vector<std::vector<double>>> layers = {grid, grid};
    const auto single = SpatialLagging::GenGridLagMultiSingle(layers, lag);
    const auto multi = SpatialLagging::GenGridLagMulti(layers, std::vector<int>{lag, -1});
    FUZZ_CHECK(single.size() == 2 && multi.size() == 2 && multi[1].empty());
    for (size_t i = 0; i < cells; ++i) {
        FUZZ_CHECK(SameValue(single[0][i], layer[i]) && SameValue(single[1][i], layer[i]));
        FUZZ_CHECK(SameValue(multi[0][i], layer[i]));
    }
    return 0;
}

// Ring lags of grids from R, every kind of grid through one kernel: a
// matrix or an array is read column by column where R holds it (wrapped
// columns read as padded, without a copy) and its means are written in R's
// layout; a raster block is read as terra gives it, row by row with halo
// rows above and below, and only its own rows' means are written, layer
// after layer, as terra's writer takes them (wrapped columns padded here, one
// layer at a time, rather than by a copy of the block in R). Rows are
// shared by the kernels' threads, and Ctrl-C is checked between chunks of
// them; lags from SpatialLagging::kRunningSumsFrom on are summed from
// running sums.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "../SpatialLagging.h"
#include "kernel_support.h"
#include "kernels.h"

namespace {

struct Layers {
    const double* values;  // `layers` grids of rows x cols, one after another
    std::size_t rows;      // a raster block's slab rows (the block and its halo)
    std::size_t cols;
    std::size_t layers;
    bool byRow;  // cells held row by row (rasters), else column by column (R's matrices)
    bool wrap;
};

// Result layer k is layer from[k] lagged by lags[k].
struct Lags {
    const int* lags;
    const int* from;
    std::size_t count;
};

// Where the means go: layer k's cells start at first + k * stride.
struct Target {
    double* first;
    std::size_t stride;
};

enum class Outcome { kDone, kStopped, kNoMemory };

// The plan of every core call: the kernels' threads, running sums for large
// lags, and a poll for Ctrl-C (whose condition then waits in `token`).
SpatialLagging::GridLagPlan Plan(SEXP token) {
    SpatialLagging::GridLagPlan plan;
    plan.threads = kernels::Threads();
    plan.runningFrom = SpatialLagging::kRunningSumsFrom;
    plan.poll = [token] { return kernels::PollInterrupt(token); };
    return plan;
}

// A grid held column by column, whole: each run of result layers taken of
// one layer in one core call, which searches that layer for missing values
// once. Never throws.
Outcome LagColumns(const Layers& x, const Lags& lags, Target out, SEXP token) noexcept {
    try {
        const SpatialLagging::GridLagPlan plan = Plan(token);
        const std::size_t cells = x.rows * x.cols;
        for (std::size_t k = 0; k < lags.count;) {
            std::size_t end = k + 1;
            while (end < lags.count && lags.from[end] == lags.from[k]) ++end;
            const double* layer = x.values + static_cast<std::size_t>(lags.from[k]) * cells;
            if (!SpatialLagging::GridColumnLagMeans({layer, x.rows, x.cols, x.wrap}, lags.lags + k,
                                                    end - k, out.first + k * out.stride, plan))
                return Outcome::kStopped;
            k = end;
        }
        return Outcome::kDone;
    } catch (const std::bad_alloc&) {
        return Outcome::kNoMemory;
    }
}

// Rows [first, first + rows) of a slab held row by row, row `first` being
// row `whole` of the whole grid. With wrap every row is read with `pad` (the
// largest lag, which the caller has taken down as the whole grid's rows
// allow) columns from its other end added on either side; a layer lagged
// several times in a row is padded once.
Outcome LagRows(const Layers& x, const Lags& lags, std::size_t first, std::size_t rows,
                std::size_t whole, Target out, SEXP token) noexcept {
    try {
        const std::size_t pad =
            x.wrap ? static_cast<std::size_t>(*std::max_element(lags.lags, lags.lags + lags.count))
                   : 0;
        const std::size_t width = x.cols + 2 * pad;
        std::vector<double> padded(pad > 0 ? x.rows * width : 0);
        const SpatialLagging::GridWindow cells{first, rows, pad, x.cols};
        SpatialLagging::GridLagPlan plan = Plan(token);
        plan.wholeRow = static_cast<std::int64_t>(whole) - static_cast<std::int64_t>(first);
        plan.wholeCol = -static_cast<std::int64_t>(pad);
        for (std::size_t k = 0; k < lags.count; ++k) {
            const double* layer =
                x.values + static_cast<std::size_t>(lags.from[k]) * x.rows * x.cols;
            if (pad > 0 && (k == 0 || lags.from[k] != lags.from[k - 1])) {
                for (std::size_t r = 0; r < x.rows; ++r) {
                    const double* row = layer + r * x.cols;
                    double* to = padded.data() + r * width;
                    // Column j of the padded row is column (j - pad) mod cols,
                    // followed with a wrapping index: a division per cell
                    // cost as much as the lag.
                    std::size_t from = (x.cols - pad % x.cols) % x.cols;
                    for (std::size_t j = 0; j < width; ++j) {
                        to[j] = row[from];
                        if (++from == x.cols) from = 0;
                    }
                }
            }
            const double* grid = pad > 0 ? padded.data() : layer;
            if (!SpatialLagging::GridLagMeans({grid, x.rows, width}, lags.lags[k], cells,
                                              out.first + k * out.stride, plan))
                return Outcome::kStopped;
        }
        return Outcome::kDone;
    } catch (const std::bad_alloc&) {
        return Outcome::kNoMemory;
    }
}

}  // namespace

// `x` holds `layers` grids of rows x cols, `shape` = (rows, cols, layers,
// by row, wrap); result layer k is layer from[k] (0-based) lagged by lags[k]
// (>= 0). Held column by column (by row 0), `x` is a whole matrix or array:
// `block` is (0, rows), and the result is a matrix, or a rows x cols x layers
// array for several result layers. Held row by row, `x` is a raster's slab
// of rows (a block with its halo rows): `block` = (first row of the block in
// the slab, 0-based, its rows[, its first row in the whole grid, 0-based,
// where running sums are cut, so that every split into blocks gives the same
// bits]), lags of a wrapped raster are taken down as its whole grid allows
// (no slab knows that), and the result holds the block's cells of every
// result layer. With `into`, a double vector holding a whole grid of these
// columns per result layer, layer after layer, and the third `block` entry,
// the means are written there instead and NULL is returned: a raster in memory
// is then lagged into one result, with no copy per block. The caller owns
// `into` (it made it and nothing else refers to it).
SEXP tvk_grid_lag(SEXP x, SEXP shape, SEXP lags, SEXP from, SEXP block, SEXP into) {
    const char* kernel = "tvk_grid_lag";
    const bool whole = into != R_NilValue;
    if (TYPEOF(x) != REALSXP || TYPEOF(shape) != INTSXP || XLENGTH(shape) != 5 ||
        TYPEOF(lags) != INTSXP || XLENGTH(lags) < 1 || TYPEOF(from) != INTSXP ||
        XLENGTH(from) != XLENGTH(lags) || TYPEOF(block) != INTSXP ||
        XLENGTH(block) < (whole ? 3 : 2) || XLENGTH(block) > 3 ||
        (whole && TYPEOF(into) != REALSXP))
        kernels::Internal(kernel, "arguments of the wrong type");
    const int* s = INTEGER(shape);
    const int* w = INTEGER(block);
    for (int i = 0; i < 5; ++i)
        if (s[i] < 0) kernels::Internal(kernel, "a negative size");
    const Layers grid{REAL(x),
                      static_cast<std::size_t>(s[0]),
                      static_cast<std::size_t>(s[1]),
                      static_cast<std::size_t>(s[2]),
                      s[3] != 0,
                      s[4] != 0};
    const Lags asked{INTEGER(lags), INTEGER(from), static_cast<std::size_t>(XLENGTH(lags))};
    const std::size_t cells = grid.rows * grid.cols;
    if (grid.cols == 0 || grid.rows == 0 || grid.layers == 0 ||
        static_cast<double>(XLENGTH(x)) != static_cast<double>(cells) * grid.layers)
        kernels::Internal(kernel, "a grid that does not fit its values");
    for (std::size_t k = 0; k < asked.count; ++k) {
        if (asked.lags[k] < 0) kernels::Internal(kernel, "a negative lag");
        if (asked.from[k] < 0 || static_cast<std::size_t>(asked.from[k]) >= grid.layers)
            kernels::Internal(kernel, "a layer that is not there");
    }
    if (w[0] < 0 || w[1] < 1 ||
        static_cast<std::size_t>(w[0]) + static_cast<std::size_t>(w[1]) > grid.rows)
        kernels::Internal(kernel, "a block that does not fit its slab");
    const std::size_t first = static_cast<std::size_t>(w[0]);
    const std::size_t rows = static_cast<std::size_t>(w[1]);
    const bool placed = XLENGTH(block) == 3;
    if (placed && w[2] < 0) kernels::Internal(kernel, "a block before its grid's first row");
    const std::size_t wholeRow = placed ? static_cast<std::size_t>(w[2]) : 0;
    if (!grid.byRow && (rows != grid.rows || whole || placed))
        kernels::Internal(kernel, "a block of a grid held column by column");
    if (static_cast<double>(rows) * grid.cols * asked.count > R_XLEN_T_MAX ||
        asked.count > static_cast<std::size_t>(INT_MAX))
        kernels::Raise("too_large", "The result would have more cells than an R vector can hold.");
    Target target{nullptr, rows * grid.cols};
    SEXP out = R_NilValue;
    if (whole) {
        // The grid's cells per layer; the block's rows must lie inside it.
        const std::size_t length = static_cast<std::size_t>(XLENGTH(into));
        const std::size_t gridCells = length / asked.count;
        if (length % asked.count != 0 || gridCells % grid.cols != 0 ||
            static_cast<std::size_t>(w[2]) + rows > gridCells / grid.cols)
            kernels::Internal(kernel, "a block that does not fit its result");
        target = {REAL(into) + static_cast<std::size_t>(w[2]) * grid.cols, gridCells};
    } else {
        out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(target.stride * asked.count)));
        kernels::AdviseHugePages(out);
        target.first = REAL(out);
        if (!grid.byRow) {
            // R's own shape for the result, set before any C++ object lives.
            SEXP dim = PROTECT(Rf_allocVector(INTSXP, asked.count > 1 ? 3 : 2));
            INTEGER(dim)[0] = s[0];
            INTEGER(dim)[1] = s[1];
            if (asked.count > 1) INTEGER(dim)[2] = static_cast<int>(asked.count);
            Rf_setAttrib(out, R_DimSymbol, dim);
            UNPROTECT(1);
        }
    }
    SEXP token = PROTECT(R_MakeUnwindCont());
    const Outcome outcome = grid.byRow ? LagRows(grid, asked, first, rows, wholeRow, target, token)
                                       : LagColumns(grid, asked, target, token);
    if (outcome == Outcome::kStopped) R_ContinueUnwind(token);
    UNPROTECT(whole ? 1 : 2);
    if (outcome == Outcome::kNoMemory)
        kernels::Raise("memory", "Out of memory: cannot allocate the ring sums of a grid.");
    return out;
}

// A vector of `length` NaNs (a double) for tvk_grid_lag's `into`: a large one
// is asked for huge pages before it is first written, which makes filling it
// far cheaper than R's own zeroed vector.
SEXP tvk_grid_result(SEXP length) {
    if (TYPEOF(length) != REALSXP || XLENGTH(length) != 1 || !(REAL(length)[0] >= 0) ||
        REAL(length)[0] > static_cast<double>(R_XLEN_T_MAX) ||
        REAL(length)[0] != static_cast<double>(static_cast<R_xlen_t>(REAL(length)[0])))
        kernels::Internal("tvk_grid_result", "a length that is not a count");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(REAL(length)[0])));
    kernels::AdviseHugePages(out);
    std::fill_n(REAL(out), XLENGTH(out), R_NaN);
    UNPROTECT(1);
    return out;
}

// Ring lags of a raster block from R: the block is read as terra gives it,
// with halo rows above and below, and only its own rows' means are written,
// layer after layer, as terra's writer takes them. Wrapping columns are
// padded here, one layer at a time, rather than by a copy of the block in R.
#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "../SpatialLagging.h"
#include "kernel_support.h"
#include "kernels.h"

namespace {

struct Block {
    const double* values;  // slab rows x cols per layer, layer after layer
    std::size_t slabRows;
    std::size_t cols;
    std::size_t pad;    // columns added on either side from the row's other end
    std::size_t first;  // the block's first row in the slab
    std::size_t rows;   // the block's rows
    bool repeatLayer;   // one layer read, every lag taken of it
};

// Where the means go: layer k's cells of the block start at first + k * stride.
struct Target {
    double* first;
    std::size_t stride;
};

// False when a padded copy could not be allocated.
bool LagLayers(const Block& b, const int* lags, std::size_t layers, Target out) noexcept {
    try {
        const std::size_t width = b.cols + 2 * b.pad;
        std::vector<double> padded(b.pad > 0 ? b.slabRows * width : 0);
        const SpatialLagging::GridWindow cells{b.first, b.rows, b.pad, b.cols};
        for (std::size_t k = 0; k < layers; ++k) {
            const double* layer = b.values + (b.repeatLayer ? 0 : k * b.slabRows * b.cols);
            if (b.pad > 0 && (k == 0 || !b.repeatLayer)) {
                for (std::size_t r = 0; r < b.slabRows; ++r) {
                    const double* row = layer + r * b.cols;
                    double* to = padded.data() + r * width;
                    // Column j of the padded row is column (j - pad) mod cols,
                    // followed with a wrapping index: a division per cell
                    // cost as much as the lag.
                    std::size_t from = (b.cols - b.pad % b.cols) % b.cols;
                    for (std::size_t j = 0; j < width; ++j) {
                        to[j] = row[from];
                        if (++from == b.cols) from = 0;
                    }
                }
            }
            const double* grid = b.pad > 0 ? padded.data() : layer;
            SpatialLagging::GridLagMeans({grid, b.slabRows, width}, lags[k], cells,
                                         out.first + k * out.stride);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

// `x` holds a slab of `shape` = (slab rows, columns, pad) per layer; `lags`
// one lag per result layer (a single layer when `repeat` is TRUE); `block` =
// (first row in the slab, 0-based, rows). The result holds the block's cells
// of every result layer. With `into`, a double vector holding a whole grid of
// these columns per result layer, layer after layer, and a third `block`
// entry, the block's first row in that grid (0-based), the means are written
// there instead and NULL is returned: a raster in memory is then lagged into
// one result, with no copy per block. The caller owns `into` (it made it and
// nothing else refers to it).
SEXP tvk_grid_lag(SEXP x, SEXP shape, SEXP lags, SEXP block, SEXP into) {
    const char* kernel = "tvk_grid_lag";
    const bool whole = into != R_NilValue;
    if (TYPEOF(x) != REALSXP || TYPEOF(shape) != INTSXP || XLENGTH(shape) != 4 ||
        TYPEOF(lags) != INTSXP || XLENGTH(lags) < 1 || TYPEOF(block) != INTSXP ||
        XLENGTH(block) != (whole ? 3 : 2) || (whole && TYPEOF(into) != REALSXP))
        kernels::Internal(kernel, "arguments of the wrong type");
    const int* s = INTEGER(shape);
    const int* w = INTEGER(block);
    for (int i = 0; i < 3; ++i)
        if (s[i] < 0) kernels::Internal(kernel, "a negative size");
    const std::size_t layers = static_cast<std::size_t>(XLENGTH(lags));
    const Block b{REAL(x),
                  static_cast<std::size_t>(s[0]),
                  static_cast<std::size_t>(s[1]),
                  static_cast<std::size_t>(s[2]),
                  static_cast<std::size_t>(w[0] < 0 ? 0 : w[0]),
                  static_cast<std::size_t>(w[1] < 0 ? 0 : w[1]),
                  s[3] != 0};
    const std::size_t cells = b.slabRows * b.cols;
    if (b.cols == 0 || b.slabRows == 0 || w[0] < 0 || w[1] < 1 || b.first + b.rows > b.slabRows ||
        (b.repeatLayer ? static_cast<std::size_t>(XLENGTH(x)) != cells
                       : static_cast<double>(XLENGTH(x)) != static_cast<double>(cells) * layers) ||
        static_cast<double>(b.rows) * b.cols * layers > R_XLEN_T_MAX)
        kernels::Internal(kernel, "a block that does not fit its slab");
    const int* lag = INTEGER(lags);
    for (std::size_t k = 0; k < layers; ++k)
        if (lag[k] < 0) kernels::Internal(kernel, "a negative lag");
    Target target{nullptr, b.rows * b.cols};
    SEXP out = R_NilValue;
    if (whole) {
        // The grid's cells per layer; the block's rows must lie inside it.
        const std::size_t length = static_cast<std::size_t>(XLENGTH(into));
        const std::size_t gridCells = length / layers;
        if (w[2] < 0 || length % layers != 0 || gridCells % b.cols != 0 ||
            static_cast<std::size_t>(w[2]) + b.rows > gridCells / b.cols)
            kernels::Internal(kernel, "a block that does not fit its result");
        target = {REAL(into) + static_cast<std::size_t>(w[2]) * b.cols, gridCells};
    } else {
        out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(b.rows * b.cols * layers)));
        target.first = REAL(out);
    }
    const bool done = LagLayers(b, lag, layers, target);
    if (!whole) UNPROTECT(1);
    if (!done) kernels::Raise("memory", "Out of memory: cannot allocate a padded copy of a block.");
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

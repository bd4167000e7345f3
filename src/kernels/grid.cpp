// Ring lags of a raster block from R: the block is read as terra gives it,
// with halo rows above and below, and only its own rows' means are written,
// layer after layer, as terra's writer takes them. Wrapping columns are
// padded here, one layer at a time, rather than by a copy of the block in R.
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

// False when a padded copy could not be allocated.
bool LagLayers(const Block& b, const int* lags, std::size_t layers, double* out) noexcept {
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
                    // Column j of the padded row is column (j - pad) mod cols.
                    for (std::size_t j = 0; j < width; ++j)
                        to[j] = row[(j + b.cols - b.pad % b.cols) % b.cols];
                }
            }
            const double* grid = b.pad > 0 ? padded.data() : layer;
            SpatialLagging::GridLagMeans({grid, b.slabRows, width}, lags[k], cells,
                                         out + k * b.rows * b.cols);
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
// of every result layer.
SEXP tvk_grid_lag(SEXP x, SEXP shape, SEXP lags, SEXP block) {
    const char* kernel = "tvk_grid_lag";
    if (TYPEOF(x) != REALSXP || TYPEOF(shape) != INTSXP || XLENGTH(shape) != 4 ||
        TYPEOF(lags) != INTSXP || XLENGTH(lags) < 1 || TYPEOF(block) != INTSXP ||
        XLENGTH(block) != 2)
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
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(b.rows * b.cols * layers)));
    if (!LagLayers(b, lag, layers, REAL(out))) {
        UNPROTECT(1);
        kernels::Raise("memory", "Out of memory: cannot allocate a padded copy of a block.");
    }
    UNPROTECT(1);
    return out;
}

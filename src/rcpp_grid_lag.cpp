// Grid lags from R: a matrix is one grid (rows by columns), or each column of
// a matrix is one grid unfolded row by row. Results list cells row by row.
#include <algorithm>
#include <vector>

#include "SpatialLagging.h"
#include "rcpp_facing.h"

namespace {

// Grid row i is matrix row i.
SpatialLagging::Grid GridOfMatrix(const Rcpp::NumericMatrix& mat) {
    const int n = mat.nrow();
    const int m = mat.ncol();
    const double* src = mat.begin();
    SpatialLagging::Grid grid(static_cast<size_t>(n),
                              std::vector<double>(static_cast<size_t>(m), 0.0));
    for (int i = 0; i < n; ++i) {
        double* row = grid[static_cast<size_t>(i)].data();
        for (int j = 0; j < m; ++j) row[j] = src[i + static_cast<R_xlen_t>(j) * n];
    }
    return grid;
}

// Column v holds grid v row by row: nrow rows of k values, each a contiguous slice.
std::vector<SpatialLagging::Grid> GridsOfColumns(const Rcpp::NumericMatrix& mat, int nrow) {
    const int n = mat.nrow();
    const int m = mat.ncol();
    const int k = n / nrow;
    std::vector<SpatialLagging::Grid> layers;
    layers.reserve(static_cast<size_t>(m));
    for (int v = 0; v < m; ++v) {
        const double* col = mat.begin() + static_cast<R_xlen_t>(v) * n;
        SpatialLagging::Grid grid(static_cast<size_t>(nrow),
                                  std::vector<double>(static_cast<size_t>(k), 0.0));
        for (int r = 0; r < nrow; ++r)
            std::copy(col + static_cast<R_xlen_t>(r) * k, col + static_cast<R_xlen_t>(r + 1) * k,
                      grid[static_cast<size_t>(r)].begin());
        layers.push_back(std::move(grid));
    }
    return layers;
}

}  // namespace

// In both functions the grids are temporaries, released before the R result
// is allocated: the peak memory stays at two copies of the data besides the input.
Rcpp::NumericVector RcppGenGridLagUni(const Rcpp::NumericMatrix& mat, int lagNum) {
    StopIfDamaged(mat, "mat");
    const std::vector<double> layer = SpatialLagging::GenGridLagUni(GridOfMatrix(mat), lagNum);
    return Rcpp::NumericVector(layer.begin(), layer.end());
}

Rcpp::NumericMatrix RcppGenGridLagMulti(const Rcpp::NumericMatrix& mat,
                                        const Rcpp::IntegerVector& lagNums, int nrow) {
    StopIfDamaged(mat, "mat");
    const int n = mat.nrow();
    const int m = mat.ncol();
    if (n == 0 || m == 0) Rcpp::stop("Input matrix 'mat' must not be empty.");
    if (nrow < 1) Rcpp::stop("Parameter 'nrow' must be positive.");
    if (lagNums.size() != m)
        Rcpp::stop("Length of 'lagNums' must match the number of columns in 'mat'.");
    if (n % nrow != 0)
        Rcpp::stop("Parameter 'nrow' does not evenly divide the number of rows in 'mat'.");

    const std::vector<int> lags(lagNums.begin(), lagNums.end());
    const std::vector<std::vector<double>> lagged =
        SpatialLagging::GenGridLagMulti(GridsOfColumns(mat, nrow), lags);
    if (lagged.size() != static_cast<size_t>(m))
        Rcpp::stop("Mismatch between input and output variable counts.");

    Rcpp::NumericMatrix out(n, m);
    for (int v = 0; v < m; ++v) {
        const std::vector<double>& layer = lagged[static_cast<size_t>(v)];
        // A negative (or NA) lag leaves its layer empty.
        if (layer.size() != static_cast<size_t>(n))
            Rcpp::stop("Output vector size mismatch for variable %d.", v + 1);
        std::copy(layer.begin(), layer.end(), out.begin() + static_cast<R_xlen_t>(v) * n);
    }
    return out;
}

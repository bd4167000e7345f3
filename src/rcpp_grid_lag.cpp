// Grid lags from R: a matrix is one grid (rows by columns), or each column of
// a matrix is one grid unfolded row by row. Results list cells row by row.
#include <vector>

#include "SpatialLagging.h"
#include "rcpp_facing.h"

// Grid row i is matrix row i: R keeps the matrix column by column, so the
// grid is read through one row-by-row copy; the means go straight into the
// result.
Rcpp::NumericVector RcppGenGridLagUni(const Rcpp::NumericMatrix& mat, int lagNum) {
    StopIfDamaged(mat, "mat");
    const std::size_t n = static_cast<std::size_t>(mat.nrow());
    const std::size_t m = static_cast<std::size_t>(mat.ncol());
    if (n == 0 || m == 0 || lagNum < 0) return Rcpp::NumericVector(0);
    // The result first: were R to fail to allocate it while the copy lived,
    // the copy would be lost with it.
    Rcpp::NumericVector out = FreshVector(static_cast<R_xlen_t>(n * m));
    std::vector<double> rowwise(n * m);
    const double* src = mat.begin();
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i) rowwise[i * m + j] = src[j * n + i];
    SpatialLagging::GridLagMeans({rowwise.data(), n, m}, lagNum, out.begin());
    return out;
}

// Column v already holds grid v row by row: each is read in place and its
// means written into column v of the result.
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
    // A negative (or NA) lag has no layer of results.
    for (int v = 0; v < m; ++v)
        if (lagNums[v] < 0) Rcpp::stop("Output vector size mismatch for variable %d.", v + 1);

    const std::size_t rows = static_cast<std::size_t>(nrow);
    const std::size_t cols = static_cast<std::size_t>(n / nrow);
    Rcpp::NumericMatrix out = FreshMatrix(n, m);
    for (int v = 0; v < m; ++v) {
        const R_xlen_t offset = static_cast<R_xlen_t>(v) * n;
        SpatialLagging::GridLagMeans({mat.begin() + offset, rows, cols}, lagNums[v],
                                     out.begin() + offset);
    }
    return out;
}

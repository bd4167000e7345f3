// Time-series lags: every column shifted down by its lag, earlier rows NaN.
// The result is allocated uninitialised and each element is written exactly
// once (NaN head, then the shifted values), so the cost is one pass over it.
#include <algorithm>
#include <cstring>
#include <limits>

#include "rcpp_facing.h"

namespace {

// lagOf(c) gives column c's lag, already known to be non-negative.
template <typename LagOf>
Rcpp::NumericMatrix LagColumns(const Rcpp::NumericMatrix& mat, LagOf lagOf) {
    const int n = mat.nrow();
    const int p = mat.ncol();
    Rcpp::NumericMatrix out(Rcpp::no_init(n, p));
    const double* src = mat.begin();
    double* dst = out.begin();
    for (int c = 0; c < p; ++c) {
        const size_t off = static_cast<size_t>(c) * static_cast<size_t>(n);
        const int lag = lagOf(c);
        const int head = lag < n ? lag : n;
        std::fill(dst + off, dst + off + head, std::numeric_limits<double>::quiet_NaN());
        // memcpy moves whole bit patterns: NA payloads and -0 survive.
        if (head < n)
            std::memcpy(dst + off + head, src + off, sizeof(double) * static_cast<size_t>(n - head));
    }
    return out;
}

void StopIfEmpty(const Rcpp::NumericMatrix& mat) {
    if (mat.nrow() == 0 || mat.ncol() == 0) Rcpp::stop("Input matrix 'mat' must not be empty.");
}

}  // namespace

Rcpp::NumericMatrix RcppGenTSLagMultiSingle(const Rcpp::NumericMatrix& mat, int lagNum) {
    StopIfDamaged(mat, "mat");
    StopIfEmpty(mat);
    if (lagNum < 0) Rcpp::stop("lagNum must be non-negative.");
    return LagColumns(mat, [lagNum](int) { return lagNum; });
}

Rcpp::NumericMatrix RcppGenTSLagMulti(const Rcpp::NumericMatrix& mat,
                                      const Rcpp::IntegerVector& lagNums) {
    StopIfDamaged(mat, "mat");
    StopIfEmpty(mat);
    if (lagNums.size() != mat.ncol())
        Rcpp::stop("Length of 'lagNums' must match the number of columns in 'mat'.");
    const int* lags = lagNums.begin();
    for (R_xlen_t c = 0; c < lagNums.size(); ++c)
        if (lags[c] < 0) Rcpp::stop("All elements of 'lagNums' must be non-negative.");
    return LagColumns(mat, [lags](int c) { return lags[c]; });
}

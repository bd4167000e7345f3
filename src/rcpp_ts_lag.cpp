// Time-series lags from R: every column of a matrix shifted down by its lag,
// by the shift core the kernels use too, its holes the quiet NaN. The result
// is allocated uninitialised; the core writes each element once.
#include <cstddef>
#include <limits>

#include "Shifting.h"
#include "rcpp_facing.h"

namespace {

void StopIfEmpty(const Rcpp::NumericMatrix& mat) {
    if (mat.nrow() == 0 || mat.ncol() == 0) Rcpp::stop("Input matrix 'mat' must not be empty.");
}

// out's column c is mat's column c lagged by lag(c) (not negative).
template <typename LagOf>
void Shift(const Rcpp::NumericMatrix& mat, Rcpp::NumericMatrix& out, LagOf lag) {
    const double hole = std::numeric_limits<double>::quiet_NaN();
    Shifting::ShiftColumns(reinterpret_cast<const unsigned char*>(mat.begin()),
                           reinterpret_cast<unsigned char*>(out.begin()),
                           static_cast<std::size_t>(mat.nrow()),
                           static_cast<std::size_t>(mat.ncol()), sizeof(double),
                           reinterpret_cast<const unsigned char*>(&hole), lag);
}

}  // namespace

Rcpp::NumericMatrix RcppGenTSLagMultiSingle(const Rcpp::NumericMatrix& mat, int lagNum) {
    StopIfDamaged(mat, "mat");
    StopIfEmpty(mat);
    if (lagNum < 0) Rcpp::stop("lagNum must be non-negative.");
    Rcpp::NumericMatrix out = FreshMatrix(mat.nrow(), mat.ncol());
    Shift(mat, out, [lagNum](std::size_t) { return lagNum; });
    return out;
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
    Rcpp::NumericMatrix out = FreshMatrix(mat.nrow(), mat.ncol());
    Shift(mat, out, [lags](std::size_t c) { return lags[c]; });
    return out;
}

// Time-series lags from R: every column of a matrix shifted down by its lag.
// The result is allocated uninitialised; the core writes each element once.
#include "TSLagging.h"
#include "rcpp_facing.h"

namespace {

void StopIfEmpty(const Rcpp::NumericMatrix& mat) {
    if (mat.nrow() == 0 || mat.ncol() == 0) Rcpp::stop("Input matrix 'mat' must not be empty.");
}

}  // namespace

Rcpp::NumericMatrix RcppGenTSLagMultiSingle(const Rcpp::NumericMatrix& mat, int lagNum) {
    StopIfDamaged(mat, "mat");
    StopIfEmpty(mat);
    // The check has to come before the cast to std::size_t below, which would turn -1 into the
    // largest unsigned value. R's missing integer is the smallest int, so an NA lag stops here
    // too.
    if (lagNum < 0) Rcpp::stop("lagNum must be non-negative.");
    Rcpp::NumericMatrix out = FreshMatrix(mat.nrow(), mat.ncol());
    TSLagging::ShiftColumns(mat.begin(), out.begin(), static_cast<std::size_t>(mat.nrow()),
                            static_cast<std::size_t>(mat.ncol()), static_cast<std::size_t>(lagNum));
    return out;
}

Rcpp::NumericMatrix RcppGenTSLagMulti(const Rcpp::NumericMatrix& mat,
                                      const Rcpp::IntegerVector& lagNums) {
    StopIfDamaged(mat, "mat");
    StopIfEmpty(mat);
    // ShiftEachColumn receives a bare pointer to the lags and no length, so this equality is what
    // ties the number of lags to the number of columns.
    if (lagNums.size() != mat.ncol())
        Rcpp::stop("Length of 'lagNums' must match the number of columns in 'mat'.");
    const int* lags = lagNums.begin();
    // R stores a missing integer as a negative int, so an NA among the lags also ends here, before
    // the result is allocated.
    for (R_xlen_t c = 0; c < lagNums.size(); ++c)
        if (lags[c] < 0) Rcpp::stop("All elements of 'lagNums' must be non-negative.");
    Rcpp::NumericMatrix out = FreshMatrix(mat.nrow(), mat.ncol());
    TSLagging::ShiftEachColumn(mat.begin(), out.begin(), static_cast<std::size_t>(mat.nrow()),
                               static_cast<std::size_t>(mat.ncol()), lags);
    return out;
}

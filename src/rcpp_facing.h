// R-facing functions: each reads its Rcpp arguments, calls one core function
// and returns its result in a new R object. Only the registered routines in
// init.cpp call them.
#ifndef TORVALEN_RCPP_FACING_H
#define TORVALEN_RCPP_FACING_H

#include <Rcpp.h>

// A matrix whose dim does not account for its length (a damaged object, e.g.
// from an edited serialization) is refused before anything reads it by its
// dim, so no input makes the library read outside an object.
inline void StopIfDamaged(const Rcpp::NumericMatrix& mat, const char* name) {
    const double cells = static_cast<double>(mat.nrow()) * static_cast<double>(mat.ncol());
    const double length = static_cast<double>(Rf_xlength(mat));
    if (length != cells)
        Rcpp::stop(
            "Input matrix '%s' is damaged: its dimensions %d x %d do not match its length %.0f.",
            name, mat.nrow(), mat.ncol(), length);
}

Rcpp::NumericVector RcppDiscMat2PFM(const Rcpp::NumericMatrix& mat, double floor);
Rcpp::NumericVector RcppGenLatticeLagUni(const Rcpp::NumericVector& vec, const Rcpp::List& nb,
                                         int lagNum);
Rcpp::NumericMatrix RcppGenLatticeLagMulti(const Rcpp::NumericMatrix& vecs, const Rcpp::List& nb,
                                           const Rcpp::IntegerVector& lagNums);
Rcpp::NumericVector RcppGenGridLagUni(const Rcpp::NumericMatrix& mat, int lagNum);
Rcpp::NumericMatrix RcppGenGridLagMulti(const Rcpp::NumericMatrix& mat,
                                        const Rcpp::IntegerVector& lagNums, int nrow);

Rcpp::NumericMatrix RcppGenTSLagMultiSingle(const Rcpp::NumericMatrix& mat, int lagNum);
Rcpp::NumericMatrix RcppGenTSLagMulti(const Rcpp::NumericMatrix& mat,
                                      const Rcpp::IntegerVector& lagNums);

#endif

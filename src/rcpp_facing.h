// R-facing functions: each reads its Rcpp arguments, calls one core function
// and returns its result in a new R object. Only the registered routines in
// init.cpp call them.
#ifndef TORVALEN_RCPP_FACING_H
#define TORVALEN_RCPP_FACING_H

#include <Rcpp.h>

#include "platform.h"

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

// Results are allocated uninitialised, for the core to write every element
// once, with huge pages asked for where they are large.
inline Rcpp::NumericMatrix FreshMatrix(int nrow, int ncol) {
    Rcpp::NumericMatrix out(Rcpp::no_init(nrow, ncol));
    platform::AdviseHugePages(out.begin(), static_cast<std::size_t>(out.size()) * sizeof(double));
    return out;
}

inline Rcpp::NumericVector FreshVector(R_xlen_t length) {
    Rcpp::NumericVector out(Rcpp::no_init(length));
    platform::AdviseHugePages(out.begin(), static_cast<std::size_t>(length) * sizeof(double));
    return out;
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

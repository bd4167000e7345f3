// R-facing functions: each reads its Rcpp arguments, calls one core function
// and returns its result in a new R object. Only the registered routines in
// init.cpp call them.
#ifndef TORVALEN_RCPP_FACING_H
#define TORVALEN_RCPP_FACING_H

// Rcpp without sugar, modules or RTTI: the R-facing functions use only its
// vectors, conversions, stop and unwindProtect, and compile in a fraction of
// the time. init.cpp, which turns exceptions into conditions, keeps RTTI.
#include <Rcpp/Lightest>
#include <cstddef>

#include "kernels/core/HugePages.h"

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

// R allocations made while C++ objects live (an argument's Rcpp object, a
// buffer) go through Rcpp::unwindProtect. R reports a failed allocation by a
// long jump, which would skip their destructors: the argument would stay
// pinned for the session and the buffer never be freed. Under unwindProtect
// the jump becomes a C++ exception that unwinds those frames, and END_RCPP
// resumes it, so R still reports its own error.

namespace facing_detail {

// A double vector of R's own, which R's collector counts like any other.
// Uninitialised: the core writes every element; a large one is first
// written in huge pages.
inline SEXP AllocDoubles(R_xlen_t length) {
    SEXP out = Rf_allocVector(REALSXP, length);
    AdviseHugePages(REAL(out), static_cast<std::size_t>(length) * sizeof(double));
    return out;
}

}  // namespace facing_detail

inline Rcpp::NumericMatrix FreshMatrix(int nrow, int ncol) {
    return Rcpp::NumericMatrix(Rcpp::unwindProtect([nrow, ncol] {
        SEXP out = PROTECT(facing_detail::AllocDoubles(static_cast<R_xlen_t>(nrow) * ncol));
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = nrow;
        INTEGER(dim)[1] = ncol;
        Rf_setAttrib(out, R_DimSymbol, dim);
        UNPROTECT(2);
        return out;
    }));
}

inline Rcpp::NumericVector FreshVector(R_xlen_t length) {
    return Rcpp::NumericVector(
        Rcpp::unwindProtect([length] { return facing_detail::AllocDoubles(length); }));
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

// R-facing functions: each reads its Rcpp arguments, calls one core function
// and returns its result in a new R object. Only the registered routines in
// init.cpp call them.
#ifndef TORVALEN_RCPP_FACING_H
#define TORVALEN_RCPP_FACING_H

#include <Rcpp.h>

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

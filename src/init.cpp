// Registered .Call routines. Each converts its arguments in position order,
// calls one R-facing function and returns its result unchanged; BEGIN_RCPP /
// END_RCPP turn any escaping exception into an R error condition.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "rcpp_facing.h"

using namespace Rcpp;

RcppExport SEXP _torvalen_RcppDiscMat2PFM(SEXP matSEXP, SEXP floorSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(matSEXP);
    Rcpp::traits::input_parameter<double>::type floor(floorSEXP);
    rcpp_result_gen = Rcpp::wrap(RcppDiscMat2PFM(mat, floor));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _torvalen_RcppGenLatticeLagUni(SEXP vecSEXP, SEXP nbSEXP, SEXP lagNumSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericVector&>::type vec(vecSEXP);
    Rcpp::traits::input_parameter<const List&>::type nb(nbSEXP);
    Rcpp::traits::input_parameter<int>::type lagNum(lagNumSEXP);
    rcpp_result_gen = Rcpp::wrap(RcppGenLatticeLagUni(vec, nb, lagNum));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _torvalen_RcppGenLatticeLagMulti(SEXP vecsSEXP, SEXP nbSEXP, SEXP lagNumsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type vecs(vecsSEXP);
    Rcpp::traits::input_parameter<const List&>::type nb(nbSEXP);
    Rcpp::traits::input_parameter<const IntegerVector&>::type lagNums(lagNumsSEXP);
    rcpp_result_gen = Rcpp::wrap(RcppGenLatticeLagMulti(vecs, nb, lagNums));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _torvalen_RcppGenGridLagUni(SEXP matSEXP, SEXP lagNumSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(matSEXP);
    Rcpp::traits::input_parameter<int>::type lagNum(lagNumSEXP);
    rcpp_result_gen = Rcpp::wrap(RcppGenGridLagUni(mat, lagNum));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _torvalen_RcppGenGridLagMulti(SEXP matSEXP, SEXP lagNumsSEXP, SEXP nrowSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(matSEXP);
    Rcpp::traits::input_parameter<const IntegerVector&>::type lagNums(lagNumsSEXP);
    Rcpp::traits::input_parameter<int>::type nrow(nrowSEXP);
    rcpp_result_gen = Rcpp::wrap(RcppGenGridLagMulti(mat, lagNums, nrow));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _torvalen_RcppGenTSLagMultiSingle(SEXP matSEXP, SEXP lagNumSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(matSEXP);
    Rcpp::traits::input_parameter<int>::type lagNum(lagNumSEXP);
    rcpp_result_gen = Rcpp::wrap(RcppGenTSLagMultiSingle(mat, lagNum));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _torvalen_RcppGenTSLagMulti(SEXP matSEXP, SEXP lagNumsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(matSEXP);
    Rcpp::traits::input_parameter<const IntegerVector&>::type lagNums(lagNumsSEXP);
    rcpp_result_gen = Rcpp::wrap(RcppGenTSLagMulti(mat, lagNums));
    return rcpp_result_gen;
END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_torvalen_RcppDiscMat2PFM", (DL_FUNC) &_torvalen_RcppDiscMat2PFM, 2},
    {"_torvalen_RcppGenLatticeLagUni", (DL_FUNC) &_torvalen_RcppGenLatticeLagUni, 3},
    {"_torvalen_RcppGenLatticeLagMulti", (DL_FUNC) &_torvalen_RcppGenLatticeLagMulti, 3},
    {"_torvalen_RcppGenGridLagUni", (DL_FUNC) &_torvalen_RcppGenGridLagUni, 2},
    {"_torvalen_RcppGenGridLagMulti", (DL_FUNC) &_torvalen_RcppGenGridLagMulti, 3},
    {"_torvalen_RcppGenTSLagMultiSingle", (DL_FUNC) &_torvalen_RcppGenTSLagMultiSingle, 2},
    {"_torvalen_RcppGenTSLagMulti", (DL_FUNC) &_torvalen_RcppGenTSLagMulti, 2},
    {NULL, NULL, 0}
};

RcppExport void R_init_torvalen(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

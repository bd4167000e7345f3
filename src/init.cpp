// Registered .Call routines. Each converts its arguments in position order,
// calls one R-facing function and returns its result unchanged; BEGIN_RCPP /
// END_RCPP turn any escaping exception into an R error condition.
#include <R_ext/Rdynload.h>
// Rcpp without sugar or modules but with RTTI: an error condition's first
// class is the exception's type name, which Rcpp reads with typeid (without
// RTTI it would be "<not available>"). Included before rcpp_facing.h, whose
// own include of Rcpp then adds nothing to this file.
#define RCPP_NO_SUGAR
#include <Rcpp/Light>
#include <type_traits>

#include "rcpp_facing.h"

using namespace Rcpp;

namespace {

// The R type Rcpp converts an argument of type T to by R's coercion (-1 for
// a list, which Rcpp converts through an R call it already protects).
template <typename T>
constexpr int kCoercedTo =
    std::is_same_v<T, int> || std::is_same_v<T, const IntegerVector&> ? INTSXP
    : std::is_same_v<T, List> || std::is_same_v<T, const List&>       ? -1
                                                                      : REALSXP;

// An argument as Rcpp will find it. Rcpp coerces another basic type and
// materialises an ALTREP vector itself, unprotected: were that allocation to
// fail, the jump would skip the destructors of the arguments already
// converted and their tokens would pin them for the session. So both are done
// here first, under unwindProtect (see rcpp_facing.h); what Rcpp cannot
// convert is left to its own error.
template <typename T>
SEXP Prepared(SEXP x) {
    constexpr int target = kCoercedTo<T>;
    if (target < 0) return x;
    switch (TYPEOF(x)) {
        case LGLSXP:
        case INTSXP:
        case REALSXP:
        case CPLXSXP:
        case RAWSXP:
            break;
        default:
            return x;
    }
    if (TYPEOF(x) != target) return Rcpp::unwindProtect([x] { return Rf_coerceVector(x, target); });
    if (ALTREP(x))
        Rcpp::unwindProtect([x] {
            // Rcpp asks for writable data, which an ALTREP wrapper may copy.
            if (target == REALSXP)
                static_cast<void>(REAL(x));
            else
                static_cast<void>(INTEGER(x));
            return R_NilValue;
        });
    return x;
}

}  // namespace

// The routines are written by hand rather than by Rcpp::compileAttributes,
// in the form of Rcpp's exported wrapper (result object, conversions in
// position order, BEGIN_RCPP / END_RCPP, no RNG scope); each argument is only
// Prepared first.

RcppExport SEXP _torvalen_RcppDiscMat2PFM(SEXP matSEXP, SEXP floorSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(
        Prepared<const NumericMatrix&>(matSEXP));
    Rcpp::traits::input_parameter<double>::type floor(Prepared<double>(floorSEXP));
    rcpp_result_gen = Rcpp::wrap(RcppDiscMat2PFM(mat, floor));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP _torvalen_RcppGenLatticeLagUni(SEXP vecSEXP, SEXP nbSEXP, SEXP lagNumSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericVector&>::type vec(
        Prepared<const NumericVector&>(vecSEXP));
    Rcpp::traits::input_parameter<const List&>::type nb(Prepared<const List&>(nbSEXP));
    Rcpp::traits::input_parameter<int>::type lagNum(Prepared<int>(lagNumSEXP));
    rcpp_result_gen = Rcpp::wrap(RcppGenLatticeLagUni(vec, nb, lagNum));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP _torvalen_RcppGenLatticeLagMulti(SEXP vecsSEXP, SEXP nbSEXP, SEXP lagNumsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type vecs(
        Prepared<const NumericMatrix&>(vecsSEXP));
    Rcpp::traits::input_parameter<const List&>::type nb(Prepared<const List&>(nbSEXP));
    Rcpp::traits::input_parameter<const IntegerVector&>::type lagNums(
        Prepared<const IntegerVector&>(lagNumsSEXP));
    rcpp_result_gen = Rcpp::wrap(RcppGenLatticeLagMulti(vecs, nb, lagNums));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP _torvalen_RcppGenGridLagUni(SEXP matSEXP, SEXP lagNumSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(
        Prepared<const NumericMatrix&>(matSEXP));
    Rcpp::traits::input_parameter<int>::type lagNum(Prepared<int>(lagNumSEXP));
    rcpp_result_gen = Rcpp::wrap(RcppGenGridLagUni(mat, lagNum));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP _torvalen_RcppGenGridLagMulti(SEXP matSEXP, SEXP lagNumsSEXP, SEXP nrowSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(
        Prepared<const NumericMatrix&>(matSEXP));
    Rcpp::traits::input_parameter<const IntegerVector&>::type lagNums(
        Prepared<const IntegerVector&>(lagNumsSEXP));
    Rcpp::traits::input_parameter<int>::type nrow(Prepared<int>(nrowSEXP));
    rcpp_result_gen = Rcpp::wrap(RcppGenGridLagMulti(mat, lagNums, nrow));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP _torvalen_RcppGenTSLagMultiSingle(SEXP matSEXP, SEXP lagNumSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(
        Prepared<const NumericMatrix&>(matSEXP));
    Rcpp::traits::input_parameter<int>::type lagNum(Prepared<int>(lagNumSEXP));
    rcpp_result_gen = Rcpp::wrap(RcppGenTSLagMultiSingle(mat, lagNum));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP _torvalen_RcppGenTSLagMulti(SEXP matSEXP, SEXP lagNumsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<const NumericMatrix&>::type mat(
        Prepared<const NumericMatrix&>(matSEXP));
    Rcpp::traits::input_parameter<const IntegerVector&>::type lagNums(
        Prepared<const IntegerVector&>(lagNumsSEXP));
    rcpp_result_gen = Rcpp::wrap(RcppGenTSLagMulti(mat, lagNums));
    return rcpp_result_gen;
    END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_torvalen_RcppDiscMat2PFM", (DL_FUNC)&_torvalen_RcppDiscMat2PFM, 2},
    {"_torvalen_RcppGenLatticeLagUni", (DL_FUNC)&_torvalen_RcppGenLatticeLagUni, 3},
    {"_torvalen_RcppGenLatticeLagMulti", (DL_FUNC)&_torvalen_RcppGenLatticeLagMulti, 3},
    {"_torvalen_RcppGenGridLagUni", (DL_FUNC)&_torvalen_RcppGenGridLagUni, 2},
    {"_torvalen_RcppGenGridLagMulti", (DL_FUNC)&_torvalen_RcppGenGridLagMulti, 3},
    {"_torvalen_RcppGenTSLagMultiSingle", (DL_FUNC)&_torvalen_RcppGenTSLagMultiSingle, 2},
    {"_torvalen_RcppGenTSLagMulti", (DL_FUNC)&_torvalen_RcppGenTSLagMulti, 2},
    {NULL, NULL, 0}};

RcppExport void R_init_torvalen(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

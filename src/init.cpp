// Registered .Call routines. Each converts its arguments in position order,
// calls one R-facing function and returns its result unchanged; BEGIN_RCPP /
// END_RCPP turn any escaping exception into an R error condition.
#include <R_ext/Rdynload.h>
#include <Rcpp.h>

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
// yet each keeps the form of Rcpp's exported wrapper (result object,
// conversions in position order, BEGIN_RCPP / END_RCPP, no RNG scope), its
// arguments only prepared first. TORVALEN_ROUTINE holds that form once, so
// no routine can drift from it; the arity macros only spell out the
// parameters.
#define TORVALEN_ROUTINE(name, params, conversions, call) \
    RcppExport SEXP _torvalen_##name params {             \
        BEGIN_RCPP                                        \
        Rcpp::RObject rcpp_result_gen;                    \
        conversions rcpp_result_gen = Rcpp::wrap(call);   \
        return rcpp_result_gen;                           \
        END_RCPP                                          \
    }

#define TORVALEN_ARG(T, arg) Rcpp::traits::input_parameter<T>::type arg(Prepared<T>(arg##SEXP));

#define TORVALEN_ROUTINE_2(name, T1, a1, T2, a2)           \
    TORVALEN_ROUTINE(name, (SEXP a1##SEXP, SEXP a2##SEXP), \
                     TORVALEN_ARG(T1, a1) TORVALEN_ARG(T2, a2), name(a1, a2))

#define TORVALEN_ROUTINE_3(name, T1, a1, T2, a2, T3, a3)                             \
    TORVALEN_ROUTINE(name, (SEXP a1##SEXP, SEXP a2##SEXP, SEXP a3##SEXP),            \
                     TORVALEN_ARG(T1, a1) TORVALEN_ARG(T2, a2) TORVALEN_ARG(T3, a3), \
                     name(a1, a2, a3))

TORVALEN_ROUTINE_2(RcppDiscMat2PFM, const NumericMatrix&, mat, double, floor)
TORVALEN_ROUTINE_3(RcppGenLatticeLagUni, const NumericVector&, vec, const List&, nb, int, lagNum)
TORVALEN_ROUTINE_3(RcppGenLatticeLagMulti, const NumericMatrix&, vecs, const List&, nb,
                   const IntegerVector&, lagNums)
TORVALEN_ROUTINE_2(RcppGenGridLagUni, const NumericMatrix&, mat, int, lagNum)
TORVALEN_ROUTINE_3(RcppGenGridLagMulti, const NumericMatrix&, mat, const IntegerVector&, lagNums,
                   int, nrow)
TORVALEN_ROUTINE_2(RcppGenTSLagMultiSingle, const NumericMatrix&, mat, int, lagNum)
TORVALEN_ROUTINE_2(RcppGenTSLagMulti, const NumericMatrix&, mat, const IntegerVector&, lagNums)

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

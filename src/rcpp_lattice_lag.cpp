// Lattice lags for R: neighbour lists of 1-based unit numbers (R's own form)
// become one block of 0-based indices, the values are read in place, and the
// means are written straight into the new vector or matrix that is returned.
#include <climits>
#include <cstddef>
#include <vector>

#include "SpatialLagging.h"
#include "rcpp_facing.h"

namespace {

// Adds a neighbour number shifted down by one: R's 0 for "no neighbours"
// becomes -1 and NA (the smallest int) wraps to the largest, so both stay out
// of every mean. Unsigned arithmetic makes the wrap defined.
void AddZeroBased(int number, SpatialLagging::FlatNeighbours& flat) {
    flat.Add(static_cast<int>(static_cast<unsigned>(number) - 1u));
}

// A double read as R's as.integer() reads it: truncated, and NA where it is
// NaN or outside the int range.
int AsInteger(double x) {
    const bool fits = x > static_cast<double>(INT_MIN) && x < static_cast<double>(INT_MAX) + 1.0;
    return fits ? static_cast<int>(x) : NA_INTEGER;
}

// The values of an element. R materialises a compact sequence or another
// ALTREP element when asked for its data, an allocation made while C++
// objects live, so it is protected (see rcpp_facing.h).
template <typename T, const T* (*Data)(SEXP)>
const T* ValuesOf(SEXP el) {
    if (!ALTREP(el)) return Data(el);
    const T* values = nullptr;
    Rcpp::unwindProtect([el, &values] {
        values = Data(el);
        return R_NilValue;
    });
    return values;
}

// The list for `limit` values. Every element is read as integers: integers
// and logicals in place, doubles one by one as R's coercion reads them (so a
// list typed by hand, which holds doubles, costs no R allocation per
// element), raw and complex through R's coercion, anything else refused with
// Rcpp's conversion error.
SpatialLagging::FlatNeighbours ZeroBased(const Rcpp::List& nb, std::size_t limit) {
    const R_xlen_t entries = nb.size();
    std::size_t expected = 0;
    for (R_xlen_t i = 0; i < entries; ++i)
        expected += static_cast<std::size_t>(Rf_xlength(VECTOR_ELT(nb, i)));
    SpatialLagging::FlatNeighbours flat(static_cast<std::size_t>(entries), limit, expected);
    const auto addInts = [&flat](const int* p, R_xlen_t len) {
        for (R_xlen_t j = 0; j < len; ++j) AddZeroBased(p[j], flat);
    };
    for (R_xlen_t i = 0; i < entries; ++i) {
        SEXP el = VECTOR_ELT(nb, i);
        const R_xlen_t len = Rf_xlength(el);
        switch (TYPEOF(el)) {
            case INTSXP:
                addInts(ValuesOf<int, INTEGER_RO>(el), len);
                break;
            case LGLSXP:
                addInts(ValuesOf<int, LOGICAL_RO>(el), len);
                break;
            case REALSXP: {
                const double* p = ValuesOf<double, REAL_RO>(el);
                for (R_xlen_t j = 0; j < len; ++j) AddZeroBased(AsInteger(p[j]), flat);
                break;
            }
            case RAWSXP:
            case CPLXSXP: {
                const Rcpp::Shield<SEXP> ints(
                    Rcpp::unwindProtect([el] { return Rf_coerceVector(el, INTSXP); }));
                addInts(INTEGER_RO(ints), len);
                break;
            }
            default:
                throw Rcpp::not_compatible(
                    "Not compatible with requested type: [type=%s; target=%s].",
                    Rf_type2char(TYPEOF(el)), Rf_type2char(INTSXP));
        }
        flat.EndEntry();
    }
    return flat;
}

}  // namespace

Rcpp::NumericVector RcppGenLatticeLagUni(const Rcpp::NumericVector& vec, const Rcpp::List& nb,
                                         int lagNum) {
    const std::size_t values = static_cast<std::size_t>(vec.size());
    const bool none = values == 0 || lagNum < 0;
    // Every element is written by the kernel, so none is filled first.
    Rcpp::NumericVector out = FreshVector(none ? 0 : nb.size());
    const SpatialLagging::FlatNeighbours neighbours = ZeroBased(nb, values);
    if (none) return out;
    SpatialLagging::LatticeLagMeans(neighbours, static_cast<std::size_t>(nb.size()),
                                    {{vec.begin(), values, lagNum, out.begin()}});
    return out;
}

Rcpp::NumericMatrix RcppGenLatticeLagMulti(const Rcpp::NumericMatrix& vecs, const Rcpp::List& nb,
                                           const Rcpp::IntegerVector& lagNums) {
    StopIfDamaged(vecs, "vecs");
    const int nrow = vecs.nrow();
    const int ncol = vecs.ncol();
    if (nrow == 0 || ncol == 0) Rcpp::stop("Input matrix 'vecs' must not be empty.");
    if (lagNums.size() != ncol)
        Rcpp::stop("Length of 'lagNums' must match the number of columns in 'vecs'.");

    Rcpp::NumericMatrix out = FreshMatrix(nrow, ncol);
    const std::size_t rows = static_cast<std::size_t>(nrow);
    const SpatialLagging::FlatNeighbours neighbours = ZeroBased(nb, rows);
    std::vector<SpatialLagging::LatticeColumn> columns(static_cast<std::size_t>(ncol));
    const double* src = vecs.begin();
    double* dst = out.begin();
    for (std::size_t c = 0; c < columns.size(); ++c)
        columns[c] = {src + c * rows, rows, lagNums[static_cast<R_xlen_t>(c)], dst + c * rows};
    SpatialLagging::LatticeLagMeans(neighbours, rows, columns);
    return out;
}

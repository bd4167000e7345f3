// Lattice lags for R: neighbour lists of 1-based unit numbers (R's own form)
// become one block of 0-based indices, the values are read in place, and the
// means are written straight into the new vector or matrix that is returned.
#include <cstddef>
#include <vector>

#include "SpatialLagging.h"
#include "rcpp_facing.h"

namespace {

// Adds the numbers shifted down by one, as given: R's 0 for "no neighbours"
// becomes -1 and NA (the smallest int) wraps to the largest, so both stay out
// of every mean. Unsigned arithmetic makes the wrap defined.
void AddZeroBased(const int* numbers, R_xlen_t len, SpatialLagging::FlatNeighbours& flat) {
    for (R_xlen_t j = 0; j < len; ++j)
        flat.Add(static_cast<int>(static_cast<unsigned>(numbers[j]) - 1u));
}

// The list for `limit` values. Every element is read as integers: an integer
// vector in place, anything else through Rcpp's conversion, which coerces
// numbers or raises its error.
SpatialLagging::FlatNeighbours ZeroBased(const Rcpp::List& nb, std::size_t limit) {
    const R_xlen_t entries = nb.size();
    std::size_t expected = 0;
    for (R_xlen_t i = 0; i < entries; ++i)
        expected += static_cast<std::size_t>(Rf_xlength(VECTOR_ELT(nb, i)));
    SpatialLagging::FlatNeighbours flat(static_cast<std::size_t>(entries), limit, expected);
    for (R_xlen_t i = 0; i < entries; ++i) {
        const SEXP el = VECTOR_ELT(nb, i);
        if (TYPEOF(el) == INTSXP) {
            AddZeroBased(INTEGER(el), Rf_xlength(el), flat);
        } else {
            const Rcpp::IntegerVector ints(el);
            AddZeroBased(ints.begin(), ints.size(), flat);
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

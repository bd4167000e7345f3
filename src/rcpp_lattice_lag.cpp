// Lattice lags for R: neighbour lists of 1-based unit numbers (R's own form)
// become 0-based indices, the values become plain vectors, and the core's
// means come back as a new vector or matrix.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "SpatialLagging.h"
#include "rcpp_facing.h"

namespace {

// Appends the numbers shifted down by one, as given: R's 0 for "no
// neighbours" becomes -1 and NA (the smallest int) wraps to the largest, so
// both stay out of every mean. Unsigned arithmetic makes the wrap defined.
void AppendZeroBased(const int* numbers, R_xlen_t len, std::vector<int>& entry) {
    entry.reserve(static_cast<std::size_t>(len));
    for (R_xlen_t j = 0; j < len; ++j)
        entry.push_back(static_cast<int>(static_cast<unsigned>(numbers[j]) - 1u));
}

// Every element is read as integers: an integer vector in place, anything
// else through Rcpp's conversion, which coerces numbers or raises its error.
std::vector<std::vector<int>> ZeroBased(const Rcpp::List& nb) {
    std::vector<std::vector<int>> out(static_cast<std::size_t>(nb.size()));
    for (R_xlen_t i = 0; i < nb.size(); ++i) {
        const SEXP el = nb[i];
        std::vector<int>& entry = out[static_cast<std::size_t>(i)];
        if (TYPEOF(el) == INTSXP) {
            AppendZeroBased(INTEGER(el), Rf_xlength(el), entry);
        } else {
            const Rcpp::IntegerVector ints(el);
            AppendZeroBased(ints.begin(), ints.size(), entry);
        }
    }
    return out;
}

}  // namespace

Rcpp::NumericVector RcppGenLatticeLagUni(const Rcpp::NumericVector& vec, const Rcpp::List& nb,
                                         int lagNum) {
    const std::vector<double> values(vec.begin(), vec.end());
    const std::vector<double> lagged = SpatialLagging::GenLatticeLagUni(values, ZeroBased(nb), lagNum);
    return Rcpp::NumericVector(lagged.begin(), lagged.end());
}

Rcpp::NumericMatrix RcppGenLatticeLagMulti(const Rcpp::NumericMatrix& vecs, const Rcpp::List& nb,
                                           const Rcpp::IntegerVector& lagNums) {
    StopIfDamaged(vecs, "vecs");
    const int nrow = vecs.nrow();
    const int ncol = vecs.ncol();
    if (nrow == 0 || ncol == 0) Rcpp::stop("Input matrix 'vecs' must not be empty.");
    if (lagNums.size() != ncol)
        Rcpp::stop("Length of 'lagNums' must match the number of columns in 'vecs'.");
    const std::vector<std::vector<int>> neighbours = ZeroBased(nb);

    const std::size_t rows = static_cast<std::size_t>(nrow);
    std::vector<std::vector<double>> variables(static_cast<std::size_t>(ncol));
    const double* src = vecs.begin();
    for (std::size_t c = 0; c < variables.size(); ++c)
        variables[c].assign(src + c * rows, src + (c + 1) * rows);
    const std::vector<int> lags(lagNums.begin(), lagNums.end());

    const std::vector<std::vector<double>> lagged =
        SpatialLagging::GenLatticeLagMulti(variables, neighbours, lags);
    if (lagged.empty()) Rcpp::stop("Computation returned empty result.");
    if (lagged.size() != variables.size()) Rcpp::stop("Result dimension mismatch between input and output.");

    Rcpp::NumericMatrix out(nrow, ncol);
    double* dst = out.begin();
    for (std::size_t v = 0; v < lagged.size(); ++v) {
        if (lagged[v].size() != rows)
            Rcpp::stop("Output column length mismatch for variable %d.", static_cast<int>(v) + 1);
        std::copy(lagged[v].begin(), lagged[v].end(), dst + v * rows);
    }
    return out;
}

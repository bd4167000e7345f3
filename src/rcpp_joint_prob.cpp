// Joint probability table of the columns of a matrix, returned as an R array
// whose extents are the columns' category counts.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "pfmutils.h"
#include "rcpp_facing.h"

Rcpp::NumericVector RcppDiscMat2PFM(const Rcpp::NumericMatrix& mat, double floor) {
    const int n = mat.nrow();
    const int d = mat.ncol();
    if (n < 1 || d < 1) Rcpp::stop("RcppDiscMat2PFM: input matrix must have positive dimensions.");

    pfmutils::PFMResult pfm;
    {
        // The column copies are freed here, before the R result is allocated.
        std::vector<std::vector<double>> variables(static_cast<size_t>(d));
        const double* data = mat.begin();
        for (int j = 0; j < d; ++j) {
            const double* col = data + static_cast<size_t>(j) * static_cast<size_t>(n);
            variables[static_cast<size_t>(j)].assign(col, col + n);
        }
        std::string failure;
        try {
            pfm = pfmutils::DiscMat2PFM(variables, floor);
        } catch (const std::exception& e) {
            failure = std::string("RcppDiscMat2PFM: Exception: ") + e.what();
        }
        // A finished string: a '%' in the core's message is not a format.
        if (!failure.empty()) Rcpp::stop(failure);
    }

    Rcpp::NumericVector out(Rcpp::no_init(static_cast<R_xlen_t>(pfm.probs.size())));
    std::copy(pfm.probs.begin(), pfm.probs.end(), out.begin());
    pfm.probs = std::vector<double>();
    Rcpp::IntegerVector dim(pfm.dims.begin(), pfm.dims.end());
    out.attr("dim") = dim;
    return out;
}

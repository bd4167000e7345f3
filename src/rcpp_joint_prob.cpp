// Joint probability table of the columns of a matrix, returned as an R array
// whose extents are the columns' category counts. The core reads the matrix
// in place and writes the table straight into the R vector: with no column
// copies and no second table, fresh memory is only the result.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "pfmutils.h"
#include "rcpp_facing.h"

Rcpp::NumericVector RcppDiscMat2PFM(const Rcpp::NumericMatrix& mat, double floor) {
    StopIfDamaged(mat, "mat");
    const int n = mat.nrow();
    const int d = mat.ncol();
    if (n < 1 || d < 1) Rcpp::stop("RcppDiscMat2PFM: input matrix must have positive dimensions.");

    std::vector<const double*> columns(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j)
        columns[static_cast<std::size_t>(j)] =
            mat.begin() + static_cast<std::size_t>(j) * static_cast<std::size_t>(n);

    std::optional<pfmutils::detail::JointTable> table;
    std::string failure;
    try {
        table.emplace(columns.data(), static_cast<std::size_t>(n), columns.size());
    } catch (const std::exception& e) {
        failure = std::string("RcppDiscMat2PFM: Exception: ") + e.what();
    }
    // A finished string: a '%' in the core's message is not a format.
    if (!failure.empty()) Rcpp::stop(failure);

    Rcpp::NumericVector out = FreshVector(static_cast<R_xlen_t>(table->Cells()));
    try {
        table->Fill(out.begin(), floor);
    } catch (const std::exception& e) {
        failure = std::string("RcppDiscMat2PFM: Exception: ") + e.what();
    }
    if (!failure.empty()) Rcpp::stop(failure);
    const std::vector<int32_t>& dims = table->Dims();
    Rcpp::unwindProtect([&out, &dims] {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(dims.size())));
        std::copy(dims.begin(), dims.end(), INTEGER(dim));
        Rf_setAttrib(out, R_DimSymbol, dim);
        UNPROTECT(1);
        return R_NilValue;
    });
    return out;
}

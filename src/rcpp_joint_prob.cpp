// Joint probability table of the columns of a matrix, returned as an R array
// whose extents are the columns' category counts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "pfmutils.h"
#include "rcpp_facing.h"

namespace {

// The column copies are fresh memory, and with 4 KiB pages the first-touch
// faults cost more than the whole table computation. Asking for transparent
// huge pages on the 2 MiB pages lying wholly inside a buffer cuts the faults
// about 500-fold. Only a hint: contents and resident size are unchanged.
void AdviseHugePages(const double* data, std::size_t count) {
#if defined(MADV_HUGEPAGE)
    const std::uintptr_t huge = std::uintptr_t{1} << 21;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + count) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)count;
#endif
}

}  // namespace

Rcpp::NumericVector RcppDiscMat2PFM(const Rcpp::NumericMatrix& mat, double floor) {
    StopIfDamaged(mat, "mat");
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
            std::vector<double>& var = variables[static_cast<size_t>(j)];
            var.reserve(static_cast<size_t>(n));
            AdviseHugePages(var.data(), var.capacity());
            var.assign(col, col + n);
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
    Rcpp::IntegerVector dim(pfm.dims.begin(), pfm.dims.end());
    out.attr("dim") = dim;
    return out;
}

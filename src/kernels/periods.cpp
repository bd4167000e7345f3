// Calendar periods from R: each day's week, month, quarter or year as a
// whole number, so that lags can count calendar periods.
#include <cmath>
#include <cstdint>

#include "core/Calendar.h"
#include "kernel_support.h"
#include "kernels.h"

// `days` (integers or doubles without NA, days since 1970-01-01; a double's
// fraction of a day is dropped) and `unit` (0 to 4: day, week, month,
// quarter, year): the number of each day's period, as doubles. Days beyond
// about 2.7 million years from 1970 are errors.
SEXP tvk_periods(SEXP days, SEXP unit) {
    if (TYPEOF(days) != INTSXP && TYPEOF(days) != REALSXP)
        kernels::Internal("tvk_periods", "'days' is not numbers");
    if (TYPEOF(unit) != INTSXP || XLENGTH(unit) != 1 || INTEGER(unit)[0] < 0 ||
        INTEGER(unit)[0] > 4)
        kernels::Internal("tvk_periods", "'unit' is not 0 to 4");
    const auto u = static_cast<Calendar::Unit>(INTEGER(unit)[0]);
    const R_xlen_t n = XLENGTH(days);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double* period = REAL(out);
    if (TYPEOF(days) == INTSXP) {
        const int* d = INTEGER_RO(days);
        for (R_xlen_t i = 0; i < n; ++i) {
            if (d[i] == NA_INTEGER) kernels::Internal("tvk_periods", "'days' holds NA");
            period[i] = static_cast<double>(Calendar::Period(d[i], u));
        }
    } else {
        const double* d = REAL_RO(days);
        for (R_xlen_t i = 0; i < n; ++i) {
            if (std::isnan(d[i])) kernels::Internal("tvk_periods", "'days' holds NA");
            const double day = std::floor(d[i]);
            if (!(std::fabs(day) <= static_cast<double>(Calendar::kMaxDay)))
                kernels::Raise("bad_input",
                               "'time' must lie within a billion days (2.7 million years) of "
                               "1970 to count calendar periods.");
            period[i] = static_cast<double>(Calendar::Period(static_cast<std::int64_t>(day), u));
        }
    }
    UNPROTECT(1);
    return out;
}

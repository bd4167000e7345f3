// Row plans from R: for grouped and time-indexed lags, the row every row
// takes its value from, computed once for all the columns of a call.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "core/RowPlans.h"
#include "group_keys.h"
#include "kernel_support.h"
#include "kernels.h"

namespace {

// The data of one `by` vector, read before any C++ object lives (reading
// may expand an ALTREP vector, an R allocation).
struct Column {
    SEXPTYPE type;
    const void* data;
};

// A failure found while C++ objects live, raised once they are gone.
struct Status {
    const char* kind;
    char message[256];
};

// The status of a plan that met strings R must make UTF-8 first: no
// failure, and no plan.
const char* const kNeedsUtf8 = "utf8";

// Codes for the keys of `n` rows into `out`, numbered 0, 1, ... as they
// first appear, and their number in `groups`. `fresh(i)` sees each row whose
// key is new and may refuse it (false): then the coding stops and returns
// false.
template <typename KeyOf, typename Fresh>
bool HashCodes(std::size_t n, KeyOf key_of, Fresh fresh, std::uint32_t* out, std::size_t& groups) {
    RowPlans::Coder coder(1024);
    // Rows of a group often come together: a run of one key is coded once.
    std::uint64_t last_key = 0;
    std::uint32_t last_code = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = key_of(i);
        if (i == 0 || key != last_key) {
            last_key = key;
            const std::size_t known = coder.Size();
            last_code = coder.Code(key);
            if (coder.Size() != known && !fresh(i)) return false;
        }
        out[i] = last_code;
    }
    groups = coder.Size();
    return true;
}

// The rows' groups so far (`groups` codes in `codes`, if not `first`)
// refined by one `by` vector, whose keys HashCodes() codes: the codes of its
// keys, or of the pairs of old and new codes. False when `fresh` refused a
// key.
template <typename KeyOf, typename Fresh>
bool CodeColumn(std::size_t n, KeyOf key_of, Fresh fresh, std::uint32_t* codes, bool first,
                std::size_t& groups) {
    if (first) return HashCodes(n, key_of, fresh, codes, groups);
    std::vector<std::uint32_t> own(n);
    std::size_t values = 0;
    if (!HashCodes(n, key_of, fresh, own.data(), values)) return false;
    // Rows of one group so far with one value here: pairs of codes.
    RowPlans::Coder pairs(groups);
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = pairs.Code((static_cast<std::uint64_t>(codes[i]) << 32) | own[i]);
    groups = pairs.Size();
    return true;
}

// Each lag's source rows from `plan` into `out`, or the repeated time.
Status Finish(const RowPlans::Plan& plan, RowPlans::Times time, const int* lags, std::size_t n_lags,
              int* const* out) {
    Status status{nullptr, {0}};
    if (time.Given()) {
        const RowPlans::Repeat repeat = plan.FindRepeat();
        if (repeat.found) {
            status.kind = "bad_input";
            std::snprintf(status.message, sizeof status.message,
                          "'time' repeats within a group: rows %d and %d (give ties = \"last\" or "
                          "\"first\" to keep one).",
                          static_cast<int>(repeat.first + 1), static_cast<int>(repeat.second + 1));
            return status;
        }
    }
    // R counts rows from 1; none is NA. The first lag's rows are written last:
    // its vector may hold the group codes the plan reads (see Plan()).
    for (std::size_t l = n_lags; l-- > 0;) plan.SourceRows(lags[l], out[l], 1, NA_INTEGER);
    return status;
}

// The largest of `n` integers, or -1 when one is negative or NA: then they
// cannot serve as group codes as they are.
std::int64_t Highest(const int* v, std::size_t n) {
    // Codes of rows sorted by group ascend: the last is the largest, and the
    // scan stops at the first descent otherwise.
    std::size_t i = 1;
    while (i < n && v[i] >= v[i - 1]) ++i;
    if (i == n && n > 0) return v[0] < 0 ? -1 : v[n - 1];
    int high = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (v[i] < 0) return -1;
        high = std::max(high, v[i]);
    }
    return high;
}

Status Plan(const Column* by, std::size_t n_by, RowPlans::Times time, std::size_t n,
            RowPlans::Options options, const int* lags, std::size_t n_lags, int* const* out) {
    Status status{nullptr, {0}};
    try {
        // One vector of small non-negative integers (a factor's codes, say)
        // codes the groups as it is.
        if (n_by == 1 && (by[0].type == INTSXP || by[0].type == LGLSXP)) {
            const int* v = static_cast<const int*>(by[0].data);
            const std::int64_t high = Highest(v, n);
            if (high >= 0 &&
                static_cast<std::uint64_t>(high) <= 4 * static_cast<std::uint64_t>(n)) {
                // int and unsigned int may alias; the values are non-negative.
                const RowPlans::Plan plan(reinterpret_cast<const std::uint32_t*>(v),
                                          static_cast<std::size_t>(high) + 1, time, n, options);
                return Finish(plan, time, lags, n_lags, out);
            }
        }
        // The group codes are written into the first lag's source rows, which
        // the plan overwrites row by row only after reading that row's code:
        // no buffer of their own, whose fresh pages would cost as much as
        // coding them.
        auto* group = reinterpret_cast<std::uint32_t*>(out[0]);
        // Without `by`, every row is in group 0.
        std::size_t groups = 1;
        if (n_by == 0) std::fill(group, group + n, 0U);
        for (std::size_t j = 0; j < n_by; ++j) {
            const bool first = j == 0;
            const void* data = by[j].data;
            const auto always = [](std::size_t) { return true; };
            bool coded = true;
            switch (by[j].type) {
                case LGLSXP:
                case INTSXP: {
                    const int* v = static_cast<const int*>(data);
                    coded = CodeColumn(
                        n, [v](std::size_t i) { return kernels::IntKey(v[i]); }, always, group,
                        first, groups);
                    break;
                }
                case REALSXP: {
                    const double* v = static_cast<const double*>(data);
                    coded = CodeColumn(
                        n, [v](std::size_t i) { return kernels::DoubleKey(v[i]); }, always, group,
                        first, groups);
                    break;
                }
                default: {
                    const SEXP* v = static_cast<const SEXP*>(data);
                    coded = CodeColumn(
                        n, [v](std::size_t i) { return kernels::StringKey(v[i]); },
                        [v](std::size_t i) { return !kernels::NeedsUtf8(v[i]); }, group, first,
                        groups);
                }
            }
            if (!coded) {
                status.kind = kNeedsUtf8;
                return status;
            }
        }
        const RowPlans::Plan plan(group, groups, time, n, options);
        return Finish(plan, time, lags, n_lags, out);
    } catch (const std::bad_alloc&) {
        status.kind = "memory";
        std::snprintf(status.message, sizeof status.message,
                      "Out of memory: no room for the row plan.");
    } catch (const std::exception& e) {
        status.kind = "internal";
        std::snprintf(
            status.message, sizeof status.message,
            "tvk_row_plan: %s. This is a bug in torvalen: please report it with the call that "
            "raised it.",
            e.what());
    }
    return status;
}

}  // namespace

// `by` (NULL or a list of logical, integer, double or character vectors, one
// value per row) and `time` (NULL, or integers without NA or doubles, one
// per row) for `lags` (integers without NA): a list with, for each lag,
// every row's source row (from 1, NA for none).
// Doubles that are not whole numbers within +-2^53 are errors, and so is a
// time repeated in a group unless `ties` (1 for the first, 2 for the last,
// 0 for none) picks one by `fine` (NULL, or doubles without NA, one per row)
// and then by row. `within` is NULL for exact times, or one whole number
// >= 0 (Inf for no limit) for as-of lags. NULL when a string of `by` is in
// latin1, or native and not ASCII: R makes such vectors UTF-8 and calls
// again.
SEXP tvk_row_plan(SEXP by, SEXP time, SEXP lags, SEXP fine, SEXP ties, SEXP within) {
    if (by != R_NilValue && (TYPEOF(by) != VECSXP || XLENGTH(by) == 0))
        kernels::Internal("tvk_row_plan", "'by' is not a list");
    if (time != R_NilValue && TYPEOF(time) != REALSXP && TYPEOF(time) != INTSXP)
        kernels::Internal("tvk_row_plan", "'time' is not numbers");
    if (by == R_NilValue && time == R_NilValue)
        kernels::Internal("tvk_row_plan", "neither 'by' nor 'time' is given");
    if (TYPEOF(lags) != INTSXP || XLENGTH(lags) == 0)
        kernels::Internal("tvk_row_plan", "'lags' is not an integer vector");
    const R_xlen_t length = time != R_NilValue ? XLENGTH(time) : XLENGTH(VECTOR_ELT(by, 0));
    if (length > INT_MAX)
        kernels::Raise("too_large", "Groups and times index at most 2^31 - 1 rows.");
    const std::size_t n = static_cast<std::size_t>(length);
    const R_xlen_t n_lags = XLENGTH(lags);
    const int* lag = INTEGER_RO(lags);
    for (R_xlen_t l = 0; l < n_lags; ++l)
        if (lag[l] == NA_INTEGER) kernels::Internal("tvk_row_plan", "'lags' holds NA");
    if (fine != R_NilValue && (TYPEOF(fine) != REALSXP || XLENGTH(fine) != length))
        kernels::Internal("tvk_row_plan", "'fine' is not one double per row");
    // A NaN would leave the rows of one time without an order to sort them by.
    for (R_xlen_t i = 0; fine != R_NilValue && i < length; ++i)
        if (std::isnan(REAL_RO(fine)[i])) kernels::Internal("tvk_row_plan", "'fine' holds NA");
    if (TYPEOF(ties) != INTSXP || XLENGTH(ties) != 1 || INTEGER(ties)[0] < 0 ||
        INTEGER(ties)[0] > 2)
        kernels::Internal("tvk_row_plan", "'ties' is not 0, 1 or 2");
    RowPlans::Options options;
    options.reach = 0;
    for (R_xlen_t l = 0; l < n_lags; ++l)
        options.reach = std::max<std::uint64_t>(
            options.reach, static_cast<std::uint64_t>(std::llabs(static_cast<long long>(lag[l]))));
    options.ties = INTEGER(ties)[0] == 0   ? RowPlans::Ties::kError
                   : INTEGER(ties)[0] == 1 ? RowPlans::Ties::kFirst
                                           : RowPlans::Ties::kLast;
    if (within != R_NilValue) {
        const double w = TYPEOF(within) == REALSXP && XLENGTH(within) == 1 ? REAL(within)[0] : -1;
        // Beyond 2^62 a limit reaches every time (times lie within +-2^53).
        if (!(w >= 0) || (std::isfinite(w) && w != std::trunc(w)))
            kernels::Internal("tvk_row_plan", "'within' is not one whole number >= 0");
        options.within =
            w > 4611686018427387904.0 ? RowPlans::kForever : static_cast<std::int64_t>(w);
    }

    if (TYPEOF(time) == INTSXP) {
        const int* t = INTEGER_RO(time);
        for (std::size_t i = 0; i < n; ++i)
            if (t[i] == NA_INTEGER) kernels::Internal("tvk_row_plan", "'time' holds NA");
    }
    if (TYPEOF(time) == REALSXP) {
        const double* t = REAL_RO(time);
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(t[i]) || t[i] != std::trunc(t[i]))
                kernels::Raise("bad_input", "'time' must be whole numbers or a Date.");
            // Within +-2^53 times are exact integers, and so is a time minus any lag.
            if (std::fabs(t[i]) > 9007199254740992.0)
                kernels::Raise("too_large", "'time' must lie within +-2^53 to be indexed exactly.");
        }
    }
    const R_xlen_t n_by = by == R_NilValue ? 0 : XLENGTH(by);
    for (R_xlen_t j = 0; j < n_by; ++j) {
        SEXP g = VECTOR_ELT(by, j);
        const SEXPTYPE type = TYPEOF(g);
        if (type != LGLSXP && type != INTSXP && type != REALSXP && type != STRSXP)
            kernels::Internal("tvk_row_plan",
                              "a 'by' vector is not logical, integer, double or character");
        if (XLENGTH(g) != length)
            kernels::Internal("tvk_row_plan", "the 'by' vectors and 'time' differ in length");
    }

    // Every R allocation comes first, the tables of plain pointers to the
    // inputs and outputs included: no R call may fail while C++ objects live.
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n_lags));
    SEXP sources = PROTECT(Rf_allocVector(RAWSXP, n_lags * static_cast<R_xlen_t>(sizeof(int*))));
    auto** src = reinterpret_cast<int**>(RAW(sources));
    for (R_xlen_t l = 0; l < n_lags; ++l) {
        SET_VECTOR_ELT(out, l, Rf_allocVector(INTSXP, length));
        src[l] = INTEGER(VECTOR_ELT(out, l));
    }
    SEXP table = PROTECT(Rf_allocVector(RAWSXP, n_by * static_cast<R_xlen_t>(sizeof(Column))));
    auto* columns = reinterpret_cast<Column*>(RAW(table));
    for (R_xlen_t j = 0; j < n_by; ++j) {
        SEXP g = VECTOR_ELT(by, j);
        const SEXPTYPE type = TYPEOF(g);
        // Reading may expand an ALTREP vector.
        const void* data =
            type == STRSXP ? static_cast<const void*>(STRING_PTR_RO(g)) : DATAPTR_RO(g);
        columns[j] = Column{type, data};
    }
    RowPlans::Times times;
    if (TYPEOF(time) == REALSXP) times.doubles = REAL_RO(time);
    if (TYPEOF(time) == INTSXP) times.integers = INTEGER_RO(time);
    if (fine != R_NilValue) times.fine = REAL_RO(fine);
    const Status status = Plan(columns, static_cast<std::size_t>(n_by), times, n, options, lag,
                               static_cast<std::size_t>(n_lags), src);
    UNPROTECT(3);
    if (status.kind == kNeedsUtf8) return R_NilValue;
    if (status.kind != nullptr) kernels::Raise(status.kind, status.message);
    return out;
}

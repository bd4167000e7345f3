// Typed shifts from R: the columns of a vector of any atomic type lagged or
// led, or gathered by a row plan, in one allocation of the result's own type.
#include <R_ext/Complex.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include "../Shifting.h"
#include "core/GroupShifts.h"
#include "core/ParallelShifts.h"
#include "group_keys.h"
#include "kernel_support.h"
#include "kernels.h"

namespace {

// Writes `text` at `at` and returns the end.
char* PutText(char* at, const char* text) {
    while (*text != '\0') *at++ = *text++;
    return at;
}

// Writes the decimal digits of `v` at `at` and returns the end.
char* PutNumber(char* at, unsigned long long v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

// More lags than this in one call take R's path (see tvk_shift_matrix).
constexpr R_xlen_t kLongLags = 1 << 16;

bool IsInteger64(SEXP x) { return TYPEOF(x) == REALSXP && Rf_inherits(x, "integer64"); }

// The hole value of `x`'s type as bytes: `fill`'s first element, or the
// type's missing value (for bit64's integer64, its NA: the bits of the
// smallest 64-bit integer, not a double NA).
void FillBytes(SEXP x, SEXP fill, unsigned char* out) {
    const SEXPTYPE type = TYPEOF(x);
    const std::size_t width = kernels::ElementBytes(type);
    if (fill != R_NilValue) {
        std::memcpy(out, DATAPTR_RO(fill), width);
        return;
    }
    switch (type) {
        case LGLSXP:
        case INTSXP: {
            const int na = NA_INTEGER;
            std::memcpy(out, &na, width);
            break;
        }
        case REALSXP: {
            if (IsInteger64(x)) {
                const std::int64_t na = INT64_MIN;
                std::memcpy(out, &na, width);
            } else {
                const double na = NA_REAL;
                std::memcpy(out, &na, width);
            }
            break;
        }
        case CPLXSXP: {
            Rcomplex na;
            na.r = NA_REAL;
            na.i = NA_REAL;
            std::memcpy(out, &na, width);
            break;
        }
        default:
            std::memset(out, 0, width);
    }
}

// Fills the out_cols columns of `rows` of `out` (allocated, of x's type):
// column j is x's column from(j) shifted by lag(j), holes given `fill` (NULL:
// the type's missing value).
template <typename LagOf, typename FromOf>
void ShiftColumns(SEXP x, SEXP fill, SEXP out, R_xlen_t rows, R_xlen_t out_cols, LagOf lag,
                  FromOf from) {
    const SEXPTYPE type = TYPEOF(x);
    const std::size_t n = static_cast<std::size_t>(rows);
    // The hole and the data, the same for every column.
    const std::size_t width = kernels::ElementBytes(type);
    unsigned char hole_bytes[sizeof(Rcomplex)];
    if (type != STRSXP) FillBytes(x, fill, hole_bytes);
    SEXP hole = type == STRSXP && fill != R_NilValue ? STRING_ELT(fill, 0) : NA_STRING;
    // Strings read through their array, without a call per element (an
    // ALTREP vector is expanded here, before the loop).
    const SEXP* strings = type == STRSXP ? STRING_PTR_RO(x) : nullptr;
    // Strings are stored through R, on this thread; other values are copied
    // on the kernels' threads, a large column in chunks of rows.
    const int threads = kernels::Threads();
    for (R_xlen_t j = 0; j < out_cols; ++j) {
        const std::int64_t k = lag(j);
        const R_xlen_t from_col = from(j);
        if (type == STRSXP) {
            const Shifting::Run run = Shifting::ShiftRun(n, k);
            const R_xlen_t at = j * rows;
            const R_xlen_t src = from_col * rows + static_cast<R_xlen_t>(run.from);
            R_xlen_t i = 0;
            for (; i < static_cast<R_xlen_t>(run.head); ++i) SET_STRING_ELT(out, at + i, hole);
            for (R_xlen_t m = 0; m < static_cast<R_xlen_t>(run.count); ++m, ++i)
                SET_STRING_ELT(out, at + i, strings[src + m]);
            for (; i < rows; ++i) SET_STRING_ELT(out, at + i, hole);
            continue;
        }
        const auto* src = static_cast<const unsigned char*>(DATAPTR_RO(x));
        auto* dst = static_cast<unsigned char*>(DATAPTR(out));
        ParallelShifts::ShiftColumn(src + static_cast<std::size_t>(from_col) * n * width,
                                    dst + static_cast<std::size_t>(j) * n * width, n, width, k,
                                    hole_bytes, threads);
    }
}

// One whole lag within the integer range, without attributes, into `lag`;
// false for anything else.
bool PlainLag(SEXP lag_sexp, int& lag) {
    if (XLENGTH(lag_sexp) != 1 || ATTRIB(lag_sexp) != R_NilValue) return false;
    if (TYPEOF(lag_sexp) == INTSXP) {
        lag = INTEGER(lag_sexp)[0];
        return lag != NA_INTEGER;
    }
    if (TYPEOF(lag_sexp) != REALSXP) return false;
    const double k = REAL(lag_sexp)[0];
    // NaN fails the test too.
    if (!(k >= -INT_MAX && k <= INT_MAX) || k != static_cast<double>(static_cast<int>(k)))
        return false;
    lag = static_cast<int>(k);
    return true;
}

// A vector without dim or class (of a type with a missing value) lagged
// once by `lag_sexp`, as tvk_shift lags it; NULL for anything else.
SEXP ShiftPlainVector(SEXP x, SEXP lag_sexp) {
    const SEXPTYPE type = TYPEOF(x);
    if ((type != LGLSXP && type != INTSXP && type != REALSXP && type != CPLXSXP &&
         type != STRSXP) ||
        OBJECT(x) || Rf_getAttrib(x, R_DimSymbol) != R_NilValue)
        return R_NilValue;
    int lag = 0;
    if (!PlainLag(lag_sexp, lag)) return R_NilValue;
    const R_xlen_t rows = XLENGTH(x);
    SEXP out = PROTECT(Rf_allocVector(type, rows));
    kernels::AdviseHugePages(out);
    if (rows > 0)
        ShiftColumns(
            x, R_NilValue, out, rows, 1, [&](R_xlen_t) { return lag; },
            [](R_xlen_t) { return R_xlen_t{0}; });
    DUPLICATE_ATTRIB(out, x);
    UNPROTECT(1);
    return out;
}

// The keys of a `by` vector of `type` at `keys` as GroupShifts walks them.
struct Keys {
    SEXPTYPE type;
    const void* data;
};

// How a grouped shift ended: done, declined (a string of `by` R must make
// UTF-8 first, or more groups than the rings hold), or out of memory.
enum class Walked { kDone, kDeclined, kMemory };

// GroupShifts::ShiftByGroup over `keys`, with direct slots below `cap` for
// numbers and coded slots otherwise.
template <typename T, typename Store>
Walked ShiftGroups(Keys keys, std::size_t n, std::size_t cap, const T* x, const std::int64_t* lags,
                   std::size_t n_lags, T fill, Store store) {
    const auto always = [](std::size_t) { return true; };
    try {
        bool done = false;
        switch (keys.type) {
            case LGLSXP:
            case INTSXP: {
                const int* v = static_cast<const int*>(keys.data);
                done = GroupShifts::ShiftByGroup(
                    n, x, lags, n_lags, fill, [&] { return GroupShifts::IntSlots(v, cap); },
                    [&] {
                        return GroupShifts::CodedSlots(
                            [v](std::size_t i) { return kernels::IntKey(v[i]); }, always);
                    },
                    store);
                break;
            }
            case REALSXP: {
                const double* v = static_cast<const double*>(keys.data);
                done = GroupShifts::ShiftByGroup(
                    n, x, lags, n_lags, fill, [&] { return GroupShifts::DoubleSlots(v, cap); },
                    [&] {
                        return GroupShifts::CodedSlots(
                            [v](std::size_t i) { return kernels::DoubleKey(v[i]); }, always);
                    },
                    store);
                break;
            }
            default: {
                const SEXP* v = static_cast<const SEXP*>(keys.data);
                done = GroupShifts::ShiftByGroup(
                    n, x, lags, n_lags, fill, [] { return GroupShifts::NoSlots(); },
                    [&] {
                        return GroupShifts::CodedSlots(
                            [v](std::size_t i) { return kernels::StringKey(v[i]); },
                            [v](std::size_t i) { return !kernels::NeedsUtf8(v[i]); });
                    },
                    store);
            }
        }
        return done ? Walked::kDone : Walked::kDeclined;
    } catch (const std::bad_alloc&) {
        return Walked::kMemory;
    }
}

// The `n` values of `x` (of `type`, at `data`) lagged by `lags` within the
// groups of `keys` into the vectors `out` (`n_lags` of them, of x's type,
// their values at `dst`), holes given `hole_bytes` (strings: `hole`).
Walked ShiftTyped(SEXPTYPE type, const void* data, Keys keys, std::size_t n, std::size_t cap,
                  const std::int64_t* lags, std::size_t n_lags, const unsigned char* hole_bytes,
                  SEXP hole, const SEXP* out, void* const* dst) {
    // Values are copied as their own type, so that a result's stores cannot
    // alias the walk's tables; copies keep a double's bits.
    const auto typed = [&](auto zero) {
        using T = decltype(zero);
        T fill;
        std::memcpy(&fill, hole_bytes, sizeof fill);
        const auto store = [dst](std::size_t l, std::size_t i, T v) {
            static_cast<T*>(dst[l])[i] = v;
        };
        return ShiftGroups(keys, n, cap, static_cast<const T*>(data), lags, n_lags, fill, store);
    };
    switch (type) {
        case LGLSXP:
        case INTSXP:
            return typed(int{0});
        case REALSXP:
            return typed(double{0});
        case CPLXSXP:
            return typed(Rcomplex{});
        default: {
            // Strings are stored through R, which sees each one stored; storing
            // a string into a string vector cannot fail.
            return ShiftGroups(keys, n, cap, static_cast<const SEXP*>(data), lags, n_lags, hole,
                               [out](std::size_t l, std::size_t i, SEXP v) {
                                   SET_STRING_ELT(out[l], static_cast<R_xlen_t>(i), v);
                               });
        }
    }
}

}  // namespace

// `x` (any atomic vector) read as columns of `rows`. Without `from` (NULL),
// `lags` holds one lag for every column or one per column, and the result has
// `x`'s shape and attributes. With `from` (integers, the source column of each
// lag, counted from 1), result column j is column from[j] lagged by lags[j],
// and the result is a plain vector. `fill` is NULL (the type's missing value)
// or one value of `x`'s type; the result has `x`'s type.
SEXP tvk_shift(SEXP x, SEXP rows_sexp, SEXP lags, SEXP fill, SEXP from) {
    const SEXPTYPE type = TYPEOF(x);
    if (type != STRSXP && kernels::ElementBytes(type) == 0)
        kernels::Internal("tvk_shift", "'x' is not an atomic vector");
    if (TYPEOF(rows_sexp) != REALSXP || XLENGTH(rows_sexp) != 1)
        kernels::Internal("tvk_shift", "'rows' is not one number");
    const double rows_d = REAL(rows_sexp)[0];
    const R_xlen_t length = XLENGTH(x);
    // An empty series has no rows; any columns it has are empty too.
    if (!(rows_d >= 0 && rows_d <= static_cast<double>(R_XLEN_T_MAX)) ||
        rows_d != static_cast<double>(static_cast<R_xlen_t>(rows_d)) ||
        (rows_d == 0 ? length != 0 : length % static_cast<R_xlen_t>(rows_d) != 0))
        kernels::Internal("tvk_shift", "'rows' does not divide the length of 'x'");
    const R_xlen_t rows = static_cast<R_xlen_t>(rows_d);
    const R_xlen_t cols = rows == 0 ? 0 : length / rows;
    if (TYPEOF(lags) != INTSXP || XLENGTH(lags) == 0)
        kernels::Internal("tvk_shift", "'lags' is not an integer vector");
    const R_xlen_t n_lags = XLENGTH(lags);
    const bool picked = from != R_NilValue;
    if (picked && (TYPEOF(from) != INTSXP || XLENGTH(from) != n_lags))
        kernels::Internal("tvk_shift", "'from' is not one integer per lag");
    const int* lag = INTEGER_RO(lags);
    for (R_xlen_t j = 0; j < n_lags; ++j)
        if (lag[j] == NA_INTEGER) kernels::Internal("tvk_shift", "'lags' holds NA");
    const int* source = picked ? INTEGER_RO(from) : nullptr;
    // Without rows, the columns of x cannot be counted, and every one is empty.
    for (R_xlen_t j = 0; picked && rows > 0 && j < n_lags; ++j)
        if (source[j] < 1 || source[j] > cols)
            kernels::Internal("tvk_shift", "'from' names a column 'x' does not have");
    if (!picked && rows > 0 && n_lags != 1 && n_lags != cols)
        kernels::Internal("tvk_shift", "'lags' does not fit the columns");
    if (fill != R_NilValue && (TYPEOF(fill) != type || XLENGTH(fill) < 1))
        kernels::Internal("tvk_shift", "'fill' is not a value of the type of 'x'");
    const R_xlen_t out_cols = picked ? n_lags : cols;

    SEXP out = PROTECT(Rf_allocVector(type, rows * out_cols));
    kernels::AdviseHugePages(out);
    if (rows > 0)
        ShiftColumns(
            x, fill, out, rows, out_cols, [&](R_xlen_t j) { return lag[n_lags == 1 ? 0 : j]; },
            [&](R_xlen_t j) { return picked ? source[j] - 1 : j; });
    if (!picked) DUPLICATE_ATTRIB(out, x);
    UNPROTECT(1);
    return out;
}

// `x` (any atomic vector) gathered by `src`, a list of integer vectors of
// source rows (from 1; NA, or a row outside `x`, is a hole, given `fill` or
// the type's missing value): the results one after another, in one vector of
// `x`'s type, which has `x`'s attributes when it has its length.
SEXP tvk_gather(SEXP x, SEXP src, SEXP fill) {
    const SEXPTYPE type = TYPEOF(x);
    if (type != STRSXP && kernels::ElementBytes(type) == 0)
        kernels::Internal("tvk_gather", "'x' is not an atomic vector");
    if (TYPEOF(src) != VECSXP) kernels::Internal("tvk_gather", "'src' is not a list");
    if (fill != R_NilValue && (TYPEOF(fill) != type || XLENGTH(fill) < 1))
        kernels::Internal("tvk_gather", "'fill' is not a value of the type of 'x'");
    const R_xlen_t n_src = XLENGTH(src);
    R_xlen_t length = 0;
    for (R_xlen_t l = 0; l < n_src; ++l) {
        if (TYPEOF(VECTOR_ELT(src, l)) != INTSXP)
            kernels::Internal("tvk_gather", "'src' holds a vector that is not integers");
        length += XLENGTH(VECTOR_ELT(src, l));
    }
    const R_xlen_t rows = XLENGTH(x);

    SEXP out = PROTECT(Rf_allocVector(type, length));
    kernels::AdviseHugePages(out);
    R_xlen_t at = 0;
    if (type == STRSXP) {
        SEXP hole = fill == R_NilValue ? NA_STRING : STRING_ELT(fill, 0);
        for (R_xlen_t l = 0; l < n_src; ++l) {
            SEXP rows_l = VECTOR_ELT(src, l);
            const int* from = INTEGER_RO(rows_l);
            const R_xlen_t count = XLENGTH(rows_l);
            for (R_xlen_t i = 0; i < count; ++i, ++at) {
                const int r = from[i];
                SET_STRING_ELT(out, at, r >= 1 && r <= rows ? STRING_ELT(x, r - 1) : hole);
            }
        }
    } else {
        const std::size_t width = kernels::ElementBytes(type);
        unsigned char hole[sizeof(Rcomplex)];
        FillBytes(x, fill, hole);
        const auto* values = static_cast<const unsigned char*>(DATAPTR_RO(x));
        auto* dst = static_cast<unsigned char*>(DATAPTR(out));
        const int threads = kernels::Threads();
        for (R_xlen_t l = 0; l < n_src; ++l) {
            SEXP rows_l = VECTOR_ELT(src, l);
            const int* from = INTEGER_RO(rows_l);
            const std::size_t count = static_cast<std::size_t>(XLENGTH(rows_l));
            ParallelShifts::GatherColumn(values, static_cast<std::size_t>(rows), from, count,
                                         dst + static_cast<std::size_t>(at) * width, width, hole,
                                         threads);
            at += static_cast<R_xlen_t>(count);
        }
    }
    if (length == rows) DUPLICATE_ATTRIB(out, x);
    UNPROTECT(1);
    return out;
}

// A bare lag of a double matrix `x` (a ts of several series when `ts_class`
// is not NULL but the class R gives such a result) by `lag`, whole numbers within the integer
// range. One lag keeps x's attributes. Several lag every column by each: a column's lags side by
// side, named "<name>_lag<k>" ("_lead<k>" for a lead; "lag<k>" alone after a
// blank name, and V1, V2, ... for columns of several without names), with
// x's row names, or for a ts its time and `ts_class`. NULL for anything else (an
// `x` that is not a matrix with values, lags of another kind, with
// attributes, NA or out of range) and for column names that are not ASCII:
// R checks those, or builds their names in the encoding it picks.
// Without `ts_class`, a vector without dim or class (logical, integer,
// double, complex or character) lagged once is shifted too, its attributes
// kept: the call ts_lag() makes before it dispatches.
SEXP tvk_shift_matrix(SEXP x, SEXP lag_sexp, SEXP ts_class) {
    if (ts_class != R_NilValue && (TYPEOF(ts_class) != STRSXP || XLENGTH(ts_class) == 0))
        kernels::Internal("tvk_shift_matrix", "'ts_class' is neither NULL nor a class");
    const bool is_ts = ts_class != R_NilValue;
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (dim == R_NilValue && !is_ts) return ShiftPlainVector(x, lag_sexp);
    if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return R_NilValue;
    const R_xlen_t rows = INTEGER(dim)[0];
    const R_xlen_t cols = INTEGER(dim)[1];
    if (rows < 1 || cols < 1 || rows * cols != XLENGTH(x)) return R_NilValue;
    const SEXPTYPE lag_type = TYPEOF(lag_sexp);
    if ((lag_type != INTSXP && lag_type != REALSXP) || ATTRIB(lag_sexp) != R_NilValue)
        return R_NilValue;
    const R_xlen_t n_lags = XLENGTH(lag_sexp);
    // The result's columns must fit its dim, an int. A long vector of lags is
    // left to R, which checks that the result can be made before reading it
    // (INTEGER() would expand a sequence such as 1:1e9 here).
    if (n_lags == 0 || n_lags > kLongLags || n_lags > INT_MAX / cols ||
        rows > R_XLEN_T_MAX / (n_lags * cols))
        return R_NilValue;
    int* lag = reinterpret_cast<int*>(R_alloc(static_cast<std::size_t>(n_lags), sizeof(int)));
    for (R_xlen_t j = 0; j < n_lags; ++j) {
        if (lag_type == INTSXP) {
            lag[j] = INTEGER(lag_sexp)[j];
            if (lag[j] == NA_INTEGER) return R_NilValue;
            continue;
        }
        const double k = REAL(lag_sexp)[j];
        // NaN fails the test too.
        if (!(k >= -INT_MAX && k <= INT_MAX) || k != static_cast<double>(static_cast<int>(k)))
            return R_NilValue;
        lag[j] = static_cast<int>(k);
    }
    // One lag keeps x's names; several are named here.
    SEXP dimnames = Rf_getAttrib(x, R_DimNamesSymbol);
    SEXP vars = dimnames == R_NilValue ? R_NilValue : VECTOR_ELT(dimnames, 1);
    std::size_t longest = 0;
    for (R_xlen_t j = 0; n_lags > 1 && vars != R_NilValue && j < cols; ++j) {
        const char* name = CHAR(STRING_ELT(vars, j));
        std::size_t length = 0;
        for (; name[length] != '\0'; ++length)
            if (static_cast<unsigned char>(name[length]) >= 0x80) return R_NilValue;
        longest = std::max(longest, length);
        if (longest > INT_MAX - 64) return R_NilValue;  // a name must fit a string's int length
    }
    const R_xlen_t out_cols = cols * n_lags;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, rows * out_cols));
    kernels::AdviseHugePages(out);
    ShiftColumns(
        x, R_NilValue, out, rows, out_cols, [&](R_xlen_t j) { return lag[j % n_lags]; },
        [&](R_xlen_t j) { return j / n_lags; });
    if (n_lags == 1) {
        DUPLICATE_ATTRIB(out, x);
        UNPROTECT(1);
        return out;
    }
    SEXP out_dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(out_dim)[0] = static_cast<int>(rows);
    INTEGER(out_dim)[1] = static_cast<int>(out_cols);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, out_cols));
    // Room for a name or "V<column>", "_lead" and a lag's digits. Each
    // column's part is written once, each lag's after it.
    char* buffer = R_alloc(longest + 64, 1);
    for (R_xlen_t col = 0; col < cols; ++col) {
        const char* name = vars == R_NilValue ? "" : CHAR(STRING_ELT(vars, col));
        char* stem = buffer;
        if (name[0] != '\0') {
            stem = PutText(stem, name);
            *stem++ = '_';
        } else if (vars == R_NilValue && cols > 1) {
            *stem++ = 'V';
            stem = PutNumber(stem, static_cast<unsigned long long>(col) + 1);
            *stem++ = '_';
        }
        for (R_xlen_t l = 0; l < n_lags; ++l) {
            const long long k = lag[l];
            char* end = PutText(stem, k < 0 ? "lead" : "lag");
            end = PutNumber(end, static_cast<unsigned long long>(k < 0 ? -k : k));
            SET_STRING_ELT(names, col * n_lags + l,
                           Rf_mkCharLenCE(buffer, static_cast<int>(end - buffer), CE_NATIVE));
        }
    }
    SEXP out_dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    if (!is_ts && dimnames != R_NilValue) SET_VECTOR_ELT(out_dimnames, 0, VECTOR_ELT(dimnames, 0));
    SET_VECTOR_ELT(out_dimnames, 1, names);
    Rf_setAttrib(out, R_DimSymbol, out_dim);
    Rf_setAttrib(out, R_DimNamesSymbol, out_dimnames);
    if (is_ts) {
        Rf_setAttrib(out, R_TspSymbol, Rf_getAttrib(x, R_TspSymbol));
        Rf_classgets(out, ts_class);
    }
    UNPROTECT(4);
    return out;
}

// `x` (a logical, integer, double, complex or character vector) lagged by
// each of `lags` (integers without NA) within the groups of `by` (one
// logical, integer, double or character vector of x's length), rows taken
// in row order within each group: a list of one vector per lag, of x's type
// and with its attributes. `fill` is NULL (the type's missing value) or one
// value of x's type. NULL when this walk does not serve the call, which R
// then serves by a row plan: a lag beyond +-8, more than 2^31 - 1 rows, a
// string of `by` that R must make UTF-8 first, or more groups than a few
// values per row of rings hold (see GroupShifts::DirectCap).
SEXP tvk_group_shift(SEXP x, SEXP by, SEXP lags, SEXP fill) {
    const SEXPTYPE type = TYPEOF(x);
    if (type != LGLSXP && type != INTSXP && type != REALSXP && type != CPLXSXP && type != STRSXP)
        kernels::Internal("tvk_group_shift", "'x' is not a vector with a missing value");
    const SEXPTYPE by_type = TYPEOF(by);
    if (by_type != LGLSXP && by_type != INTSXP && by_type != REALSXP && by_type != STRSXP)
        kernels::Internal("tvk_group_shift", "'by' is not logical, integer, double or character");
    const R_xlen_t length = XLENGTH(x);
    if (XLENGTH(by) != length)
        kernels::Internal("tvk_group_shift", "'by' and 'x' differ in length");
    if (TYPEOF(lags) != INTSXP || XLENGTH(lags) == 0)
        kernels::Internal("tvk_group_shift", "'lags' is not an integer vector");
    if (fill != R_NilValue && (TYPEOF(fill) != type || XLENGTH(fill) < 1))
        kernels::Internal("tvk_group_shift", "'fill' is not a value of the type of 'x'");
    const R_xlen_t n_lags = XLENGTH(lags);
    const int* lag = INTEGER_RO(lags);
    std::size_t width = 1;
    for (R_xlen_t l = 0; l < n_lags; ++l) {
        if (lag[l] == NA_INTEGER) kernels::Internal("tvk_group_shift", "'lags' holds NA");
        const std::size_t d =
            static_cast<std::size_t>(lag[l] < 0 ? -static_cast<long long>(lag[l]) : lag[l]);
        if (d > GroupShifts::kLongestRing) return R_NilValue;
        width = std::max(width, d);
    }
    if (length > INT_MAX) return R_NilValue;
    const std::size_t n = static_cast<std::size_t>(length);

    // Every R allocation comes first, the tables of the inputs' and results'
    // addresses included: no R call may fail while C++ objects live.
    SEXP result = PROTECT(Rf_allocVector(VECSXP, n_lags));
    SEXP table = PROTECT(Rf_allocVector(RAWSXP, n_lags * static_cast<R_xlen_t>(sizeof(SEXP))));
    auto* out = reinterpret_cast<SEXP*>(RAW(table));
    SEXP dst_table = PROTECT(Rf_allocVector(RAWSXP, n_lags * static_cast<R_xlen_t>(sizeof(void*))));
    auto* dst = reinterpret_cast<void**>(RAW(dst_table));
    for (R_xlen_t l = 0; l < n_lags; ++l) {
        SET_VECTOR_ELT(result, l, Rf_allocVector(type, length));
        out[l] = VECTOR_ELT(result, l);
        kernels::AdviseHugePages(out[l]);
        dst[l] = type == STRSXP ? nullptr : DATAPTR(out[l]);
    }
    SEXP lag_table =
        PROTECT(Rf_allocVector(RAWSXP, n_lags * static_cast<R_xlen_t>(sizeof(std::int64_t))));
    auto* lags64 = reinterpret_cast<std::int64_t*>(RAW(lag_table));
    for (R_xlen_t l = 0; l < n_lags; ++l) lags64[l] = lag[l];
    unsigned char hole_bytes[sizeof(Rcomplex)] = {0};
    if (type != STRSXP) FillBytes(x, fill, hole_bytes);
    SEXP hole = type == STRSXP && fill != R_NilValue ? STRING_ELT(fill, 0) : NA_STRING;
    // Reading may expand an ALTREP vector.
    const Keys keys{
        by_type, by_type == STRSXP ? static_cast<const void*>(STRING_PTR_RO(by)) : DATAPTR_RO(by)};
    const void* data = type == STRSXP ? static_cast<const void*>(STRING_PTR_RO(x)) : DATAPTR_RO(x);
    const Walked walked = ShiftTyped(type, data, keys, n, GroupShifts::DirectCap(n, width), lags64,
                                     static_cast<std::size_t>(n_lags), hole_bytes, hole, out, dst);
    if (walked == Walked::kMemory) {
        UNPROTECT(4);
        kernels::Raise("memory", "Out of memory: no room for the groups' latest values.");
    }
    if (walked == Walked::kDeclined) {
        UNPROTECT(4);
        return R_NilValue;
    }
    for (R_xlen_t l = 0; l < n_lags; ++l) DUPLICATE_ATTRIB(out[l], x);
    UNPROTECT(4);
    return result;
}

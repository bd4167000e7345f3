// Lattice lags from R: the neighbour list is checked and flattened in one
// read, then walked by the lattice core, which writes its means straight
// into the result R allocated.
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "../SpatialLagging.h"
#include "kernel_support.h"
#include "kernels.h"

namespace {

// An element holds neighbour numbers when it is a plain integer or double
// vector; logicals, strings, lists, NULL and classed objects (integer64
// keeps its numbers as the bits of doubles) are refused.
bool HoldsNumbers(SEXP el) {
    return (TYPEOF(el) == INTSXP || TYPEOF(el) == REALSXP) && !OBJECT(el);
}

// The values of an ALTREP element, which R may have to materialise: R's
// failure to do so jumps back here, past R's frames only, and waits in
// `token` while the caller's C++ objects are destroyed.
struct AltrepRead {
    SEXP el;
    const void* data;
    R_xlen_t length;
    std::jmp_buf back;
};

SEXP ReadAltrep(void* p) {
    auto* read = static_cast<AltrepRead*>(p);
    read->data = TYPEOF(read->el) == INTSXP ? static_cast<const void*>(INTEGER_RO(read->el))
                                            : static_cast<const void*>(REAL_RO(read->el));
    return R_NilValue;
}

void JumpBack(void* p, Rboolean jump) {
    if (jump) std::longjmp(static_cast<AltrepRead*>(p)->back, 1);
}

// False when R failed; `read` then holds nothing.
bool ReadProtected(AltrepRead& read, SEXP token) {
    if (setjmp(read.back)) return false;
    R_UnwindProtect(ReadAltrep, &read, JumpBack, &read, token);
    return true;
}

// Where reading the list stopped, if it did.
struct Fault {
    R_xlen_t element = -1;  // 0-based; -1 when every element passed
    R_xlen_t at = 0;        // the bad value's position in it, for an element of numbers
};

enum class Outcome { kDone, kBadNb, kRError, kNoMemory, kTooLarge, kFailed };

// Checks every element of `nb` (values whole, from 0 to `units`) while
// adding its values to `flat`, 0-based: 0 ("no neighbours") becomes -1,
// which the core carries but never follows, as the registered routines do.
// Stops at the first element at fault.
Outcome Flatten(SEXP nb, int units, SEXP token, SpatialLagging::FlatNeighbours& flat,
                Fault& fault) {
    const R_xlen_t entries = XLENGTH(nb);
    const double top = units;
    for (R_xlen_t i = 0; i < entries; ++i) {
        SEXP el = VECTOR_ELT(nb, i);
        if (!HoldsNumbers(el)) {
            fault.element = i;
            return Outcome::kBadNb;
        }
        // Most ALTREP elements (spdep's are wrappers) give their data
        // without R allocating; only the others are read under protection.
        // Their lengths were read once already, before any C++ object lived.
        AltrepRead read{el, ALTREP(el) ? DATAPTR_OR_NULL(el) : DATAPTR_RO(el), XLENGTH(el), {}};
        if (read.data == nullptr && !ReadProtected(read, token)) return Outcome::kRError;
        if (TYPEOF(el) == INTSXP) {
            const int* v = static_cast<const int*>(read.data);
            for (R_xlen_t j = 0; j < read.length; ++j) {
                // NA is the smallest int, so it fails with the negatives.
                if (v[j] < 0 || v[j] > units) {
                    fault = {i, j};
                    return Outcome::kBadNb;
                }
                flat.Add(v[j] - 1);
            }
        } else {
            const double* v = static_cast<const double*>(read.data);
            for (R_xlen_t j = 0; j < read.length; ++j) {
                // NaN fails the range; once in range the value fits an int.
                if (!(v[j] >= 0 && v[j] <= top) || static_cast<int>(v[j]) != v[j]) {
                    fault = {i, j};
                    return Outcome::kBadNb;
                }
                flat.Add(static_cast<int>(v[j]) - 1);
            }
        }
        flat.EndEntry();
    }
    return Outcome::kDone;
}

// The C++ half of the kernel: every C++ object lives and dies in here, and
// no C++ exception leaves it.
Outcome Lag(const double* values, SEXP nb, int units, std::size_t expected, const int* lags,
            R_xlen_t outCols, bool embed, double* out, SEXP token, Fault& fault) noexcept {
    try {
        const std::size_t n = static_cast<std::size_t>(units);
        SpatialLagging::FlatNeighbours flat(n, n, expected);
        const Outcome read = Flatten(nb, units, token, flat, fault);
        if (read != Outcome::kDone) return read;
        std::vector<SpatialLagging::LatticeColumn> columns(static_cast<std::size_t>(outCols));
        for (std::size_t c = 0; c < columns.size(); ++c)
            columns[c] = {values + (embed ? 0 : c * n), n, lags[c], out + c * n};
        SpatialLagging::LatticeLagMeans(flat, n, columns);
        return Outcome::kDone;
    } catch (const std::bad_alloc&) {
        return Outcome::kNoMemory;
    } catch (const std::length_error&) {
        return Outcome::kTooLarge;
    } catch (...) {
        return Outcome::kFailed;
    }
}

// R's format() of one value, as R prints it, copied into `text`.
void Format(SEXP value, char* text, std::size_t size) {
    SEXP call = PROTECT(Rf_lang2(Rf_install("format"), value));
    SEXP formatted = PROTECT(Rf_eval(call, R_BaseEnv));
    std::snprintf(text, size, "%s", CHAR(STRING_ELT(formatted, 0)));
    UNPROTECT(2);
}

[[noreturn]] void RaiseFault(SEXP nb, int units, const Fault& fault) {
    SEXP el = VECTOR_ELT(nb, fault.element);
    const long long unit = static_cast<long long>(fault.element) + 1;
    char message[512];
    if (!HoldsNumbers(el)) {
        SEXP cls = Rf_getAttrib(el, R_ClassSymbol);
        const bool classed = OBJECT(el) && TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0;
        std::snprintf(message, sizeof message,
                      "Element %lld of 'nb' is not a vector of neighbour numbers: it is %s%s.",
                      unit, classed ? "of class " : "",
                      classed ? CHAR(STRING_ELT(cls, 0)) : Rf_type2char(TYPEOF(el)));
    } else {
        SEXP value = PROTECT(TYPEOF(el) == INTSXP ? Rf_ScalarInteger(INTEGER_ELT(el, fault.at))
                                                  : Rf_ScalarReal(REAL_ELT(el, fault.at)));
        SEXP count = PROTECT(Rf_ScalarInteger(units));
        char held[64];
        char top[64];
        Format(value, held, sizeof held);
        Format(count, top, sizeof top);
        std::snprintf(message, sizeof message,
                      "Element %lld of 'nb' holds %s: neighbour numbers must be whole numbers "
                      "from 1 to %s (0 for none).",
                      unit, held, top);
        UNPROTECT(2);
    }
    kernels::Raise("bad_nb", message);
}

}  // namespace

// `x` (doubles, integers or logicals) holds one value per unit in each
// column; `nb` is the neighbour list, one element per unit; `lags` holds one
// lag per column, or several for a single column (an embedding, one result
// column per lag). A matrix `x` or an embedding gives a matrix, else a
// vector; R sets the names.
SEXP tvk_lattice_lag(SEXP x, SEXP nb, SEXP lags) {
    const SEXPTYPE type = TYPEOF(x);
    if (type != REALSXP && type != INTSXP && type != LGLSXP)
        kernels::Internal("tvk_lattice_lag", "'x' is not numeric");
    if (TYPEOF(nb) != VECSXP) kernels::Internal("tvk_lattice_lag", "'nb' is not a list");
    const R_xlen_t entries = XLENGTH(nb);
    const bool matrix = Rf_isMatrix(x);
    const R_xlen_t rows = matrix ? Rf_nrows(x) : XLENGTH(x);
    const R_xlen_t cols = matrix ? Rf_ncols(x) : 1;
    if (rows != entries || rows * cols != XLENGTH(x))
        kernels::Internal("tvk_lattice_lag", "'nb' does not have one element per row of 'x'");
    if (TYPEOF(lags) != INTSXP || XLENGTH(lags) == 0)
        kernels::Internal("tvk_lattice_lag", "'lags' is not an integer vector");
    const R_xlen_t nLags = XLENGTH(lags);
    const bool embed = cols == 1 && nLags > 1;
    if (!embed && nLags != cols)
        kernels::Internal("tvk_lattice_lag", "'lags' does not fit the columns");
    const int* lag = INTEGER_RO(lags);
    for (R_xlen_t j = 0; j < nLags; ++j)
        if (lag[j] < 0) kernels::Internal("tvk_lattice_lag", "'lags' holds NA or a negative lag");
    if (rows >= INT_MAX) {
        char message[128];
        std::snprintf(message, sizeof message,
                      "'x' has %lld units: lattice lags take fewer than %d.",
                      static_cast<long long>(rows), INT_MAX);
        kernels::Raise("too_large", message);
    }
    const int units = static_cast<int>(rows);

    // Every R allocation comes before the C++ objects: the values as
    // doubles, the result, and where an R error met while reading the list
    // waits.
    SEXP values = PROTECT(type == REALSXP ? x : Rf_coerceVector(x, REALSXP));
    SEXP out = PROTECT(matrix || embed ? Rf_allocMatrix(REALSXP, units, static_cast<int>(nLags))
                                       : Rf_allocVector(REALSXP, rows));
    SEXP token = PROTECT(R_MakeUnwindCont());
    std::size_t expected = 0;
    for (R_xlen_t i = 0; i < entries; ++i) {
        SEXP el = VECTOR_ELT(nb, i);
        if (HoldsNumbers(el)) expected += static_cast<std::size_t>(XLENGTH(el));
    }

    Fault fault;
    const Outcome outcome =
        Lag(REAL_RO(values), nb, units, expected, lag, nLags, embed, REAL(out), token, fault);
    switch (outcome) {
        case Outcome::kDone:
            break;
        case Outcome::kBadNb:
            RaiseFault(nb, units, fault);
        case Outcome::kRError:
            R_ContinueUnwind(token);
        case Outcome::kNoMemory:
            kernels::Raise("memory", "Out of memory: the neighbour list could not be held.");
        case Outcome::kTooLarge:
            kernels::Raise("too_large", "The neighbour list is too large to be held.");
        case Outcome::kFailed:
            kernels::Internal("tvk_lattice_lag", "the lattice walk failed");
    }
    UNPROTECT(3);
    return out;
}

// Lattice lags from R: the neighbour list is checked and flattened in one
// read, then walked by the lattice core on the kernels' threads, which write
// their means, categories and counts straight into the results R allocated;
// R's thread checks for Ctrl-C, shows progress and draws random ties.
#include <R_ext/Random.h>
#include <R_ext/Utils.h>

#include <chrono>
#include <climits>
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

// Asks the memory for the element `ahead` places on in the list, its header
// and first values, while the current one is read: R allocates a list's
// elements wherever it has room, so on a list built piece by piece each one
// is a cache miss, and reading them one after another would wait for each.
constexpr R_xlen_t kAhead = 16;

inline void Prefetch(SEXP nb, R_xlen_t i, R_xlen_t entries) {
#if defined(__GNUC__)
    if (i + kAhead < entries) {
        const char* el = reinterpret_cast<const char*>(VECTOR_ELT(nb, i + kAhead));
        __builtin_prefetch(el);
        __builtin_prefetch(el + 64);
    }
#else
    (void)nb;
    (void)i;
    (void)entries;
#endif
}

// The values of an ALTREP element, which R may have to materialise (and fail
// to, through kernels::CallR).
struct AltrepRead {
    SEXP el;
    const void* data;
    R_xlen_t length;
};

SEXP ReadAltrep(void* p) {
    auto* read = static_cast<AltrepRead*>(p);
    read->data = TYPEOF(read->el) == INTSXP ? static_cast<const void*>(INTEGER_RO(read->el))
                                            : static_cast<const void*>(REAL_RO(read->el));
    return R_NilValue;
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
        Prefetch(nb, i, entries);
        SEXP el = VECTOR_ELT(nb, i);
        if (!HoldsNumbers(el)) {
            fault.element = i;
            return Outcome::kBadNb;
        }
        // Most ALTREP elements (spdep's are wrappers) give their data
        // without R allocating; only the others are read under protection.
        // Their lengths were read once already, before any C++ object lived.
        AltrepRead read{el, ALTREP(el) ? DATAPTR_OR_NULL(el) : DATAPTR_RO(el), XLENGTH(el)};
        if (read.data == nullptr && !kernels::CallR(ReadAltrep, &read, token))
            return Outcome::kRError;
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

// R's random numbers, Ctrl-C and a progress function for the walk. Both R
// calls run through kernels::CallR, which returns instead of jumping over the
// walk's C++ objects: whatever R raised there (a Ctrl-C, R's time limit, an
// error of the progress function) stops the walk and waits in `token`, and
// the kernel continues it once those objects are gone, so the caller's
// handlers see it as R raised it.
class RDriver : public SpatialLagging::LatticeDriver {
public:
    RDriver(SEXP progress, SEXP token) : progress_(progress), token_(token) {}

    double Uniform() override { return unif_rand(); }

    bool Tick(std::size_t done) override {
        const auto now = Clock::now();
        if (now - checked_ < std::chrono::milliseconds(50)) return true;
        checked_ = now;
        if (!kernels::CheckInterrupt(token_)) {
            stopped_ = true;
            return false;
        }
        if (progress_ != R_NilValue && now - shown_ >= std::chrono::milliseconds(200)) {
            shown_ = now;
            Shown shown{progress_, static_cast<double>(done)};
            if (!kernels::CallR(Show, &shown, token_)) {
                stopped_ = true;
                return false;
            }
        }
        return true;
    }

    // True when R raised something during the walk, which waits in `token`.
    bool Stopped() const { return stopped_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Shown {
        SEXP fun;
        double done;
    };
    static SEXP Show(void* p) {
        const Shown* shown = static_cast<const Shown*>(p);
        SEXP done = PROTECT(Rf_ScalarReal(shown->done));
        SEXP call = PROTECT(Rf_lang2(shown->fun, done));
        Rf_eval(call, R_GlobalEnv);
        UNPROTECT(2);
        return R_NilValue;
    }

    SEXP progress_;
    SEXP token_;
    Clock::time_point checked_ = Clock::now();
    Clock::time_point shown_ = Clock::now();
    bool stopped_ = false;
};

// Where the kernel's values come from and go to: column c of the input
// (already doubles for a numeric one) and result column r, for one of each
// per result column of an embedding.
struct Plan {
    const void* const* inputs;  // one per input column
    const int* levels;          // 0 for a numeric column, else its number of categories
    void* const* outputs;       // one per result column
    const int* lags;            // one per result column
    R_xlen_t outCols;
    bool embed;
    bool cumulative;
    SpatialLagging::LatticeTies ties;
    int* counts;
    SEXP progress;
};

// The C++ half of the kernel: every C++ object lives and dies in here, and
// no C++ exception leaves it.
Outcome Lag(const Plan& plan, SEXP nb, int units, std::size_t expected, SEXP token,
            Fault& fault) noexcept {
    try {
        const std::size_t n = static_cast<std::size_t>(units);
        SpatialLagging::FlatNeighbours flat(n, n, expected);
        const Outcome read = Flatten(nb, units, token, flat, fault);
        if (read != Outcome::kDone) return read;
        SpatialLagging::LatticeRequest request;
        for (R_xlen_t c = 0; c < plan.outCols; ++c) {
            const R_xlen_t in = plan.embed ? 0 : c;
            if (plan.levels[in] == 0) {
                request.means.push_back({static_cast<const double*>(plan.inputs[in]), n,
                                         plan.lags[c], static_cast<double*>(plan.outputs[c])});
            } else {
                request.modes.push_back({static_cast<const int*>(plan.inputs[in]), n,
                                         plan.levels[in], plan.lags[c], NA_INTEGER,
                                         static_cast<int*>(plan.outputs[c])});
            }
        }
        request.cumulative = plan.cumulative;
        request.ties = plan.ties;
        request.counts = plan.counts;
        RDriver driver(plan.progress, token);
        request.driver = &driver;
        request.threads = kernels::Threads();
        if (!SpatialLagging::LatticeOrders(flat, n, request))
            return driver.Stopped() ? Outcome::kRError : Outcome::kFailed;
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

// `x` holds one value per unit in each column: a vector or matrix (of
// numbers, or of category codes when `levels` says so), or a list of
// columns, each numbers or codes as `levels` says. `lags` holds one lag per
// column, or several for a single column (an embedding, one result column
// per lag). `cumulative` and `counts` are TRUE or FALSE; `ties` is 0
// (first), 1 (random) or 2 (none); `levels` NULL or one number per column (0
// for numbers, else the number of categories, codes 1 .. levels; one for a
// vector or matrix); `progress` NULL or a function called now and then with
// the number of units done. A vector or matrix
// gives a vector or matrix (a matrix for an embedding), of means (doubles)
// or codes (integers, NA for none); a list gives a list of result columns.
// With counts, attribute "counts" holds the number of units in each set:
// one column per distinct lag, ascending. A Ctrl-C, R's time limit or an
// error of `progress` during the walk is raised again as R raised it, once
// the walk's C++ objects are gone. R sets the names.
SEXP tvk_lattice_lag(SEXP x, SEXP nb, SEXP lags, SEXP cumulative, SEXP counted, SEXP ties,
                     SEXP levels, SEXP progress) {
    const SEXPTYPE type = TYPEOF(x);
    const bool list = type == VECSXP;
    if (!list && type != REALSXP && type != INTSXP && type != LGLSXP)
        kernels::Internal("tvk_lattice_lag", "'x' is neither numbers nor a list");
    if (TYPEOF(nb) != VECSXP) kernels::Internal("tvk_lattice_lag", "'nb' is not a list");
    const R_xlen_t entries = XLENGTH(nb);
    const bool matrix = !list && Rf_isMatrix(x);
    const R_xlen_t cols = list ? XLENGTH(x) : matrix ? Rf_ncols(x) : 1;
    const R_xlen_t rows = list ? entries : matrix ? Rf_nrows(x) : XLENGTH(x);
    if (rows != entries || (!list && rows * cols != XLENGTH(x)) || cols == 0)
        kernels::Internal("tvk_lattice_lag", "'nb' does not have one element per row of 'x'");
    if (TYPEOF(lags) != INTSXP || XLENGTH(lags) == 0 || XLENGTH(lags) >= INT_MAX)
        kernels::Internal("tvk_lattice_lag", "'lags' is not an integer vector");
    const R_xlen_t nLags = XLENGTH(lags);
    const bool embed = cols == 1 && nLags > 1;
    if (!embed && nLags != cols)
        kernels::Internal("tvk_lattice_lag", "'lags' does not fit the columns");
    const int* lag = INTEGER_RO(lags);
    for (R_xlen_t j = 0; j < nLags; ++j)
        if (lag[j] < 0) kernels::Internal("tvk_lattice_lag", "'lags' holds NA or a negative lag");

    // The options.
    auto flag = [](SEXP v) { return LOGICAL_ELT(v, 0) == 1; };
    const bool oneFlag = TYPEOF(cumulative) == LGLSXP && XLENGTH(cumulative) == 1 &&
                         TYPEOF(counted) == LGLSXP && XLENGTH(counted) == 1;
    const bool tiesOk = TYPEOF(ties) == INTSXP && XLENGTH(ties) == 1 && INTEGER_ELT(ties, 0) >= 0 &&
                        INTEGER_ELT(ties, 0) <= 2;
    if (!oneFlag || !tiesOk)
        kernels::Internal("tvk_lattice_lag", "an option is not a flag or a rule for ties");
    if (levels != R_NilValue && (TYPEOF(levels) != INTSXP || XLENGTH(levels) != (list ? cols : 1)))
        kernels::Internal("tvk_lattice_lag", "'levels' does not fit the columns");
    if (progress != R_NilValue && TYPEOF(progress) != CLOSXP)
        kernels::Internal("tvk_lattice_lag", "'progress' is not a function");
    // A vector or matrix is one kind of column throughout.
    auto levelsOf = [&](R_xlen_t c) {
        return levels == R_NilValue ? 0 : INTEGER_ELT(levels, list ? c : 0);
    };
    for (R_xlen_t c = 0; c < cols; ++c) {
        SEXP col = list ? VECTOR_ELT(x, c) : x;
        const SEXPTYPE ct = TYPEOF(col);
        const int lv = levelsOf(c);
        if (lv < 0 || (lv > 0 && ct != INTSXP) ||
            (lv == 0 && ct != REALSXP && ct != INTSXP && ct != LGLSXP) ||
            XLENGTH(col) != (list ? rows : XLENGTH(x)))
            kernels::Internal("tvk_lattice_lag", "a column of 'x' does not fit its levels");
    }
    if (rows >= INT_MAX) {
        char message[128];
        std::snprintf(message, sizeof message,
                      "'x' has %lld units: lattice lags take fewer than %d.",
                      static_cast<long long>(rows), INT_MAX);
        kernels::Raise("too_large", message);
    }
    const int units = static_cast<int>(rows);
    const R_xlen_t outCols = embed ? nLags : cols;

    // Every R allocation comes before the C++ objects: the numbers as
    // doubles, the results, the counts, where an R error met while reading
    // the list waits, and the pointers the plan holds.
    int nprot = 0;
    // A vector or matrix is coerced once, as one column.
    const R_xlen_t stored = list ? cols : 1;
    SEXP inputs = PROTECT(Rf_allocVector(VECSXP, stored));
    ++nprot;
    SEXP levelsInt = PROTECT(Rf_allocVector(INTSXP, cols));
    ++nprot;
    for (R_xlen_t c = 0; c < cols; ++c) INTEGER(levelsInt)[c] = levelsOf(c);
    for (R_xlen_t c = 0; c < stored; ++c) {
        SEXP col = list ? VECTOR_ELT(x, c) : x;
        const bool coerce = levelsOf(c) == 0 && TYPEOF(col) != REALSXP;
        SET_VECTOR_ELT(inputs, c, coerce ? Rf_coerceVector(col, REALSXP) : col);
    }
    auto resultType = [&](R_xlen_t r) { return levelsOf(embed ? 0 : r) == 0 ? REALSXP : INTSXP; };
    SEXP out;
    if (list) {
        out = PROTECT(Rf_allocVector(VECSXP, outCols));
        for (R_xlen_t r = 0; r < outCols; ++r) {
            SET_VECTOR_ELT(out, r, Rf_allocVector(resultType(r), rows));
            kernels::AdviseHugePages(VECTOR_ELT(out, r));
        }
    } else {
        out = PROTECT(matrix || embed
                          ? Rf_allocMatrix(resultType(0), units, static_cast<int>(outCols))
                          : Rf_allocVector(resultType(0), rows));
        kernels::AdviseHugePages(out);
    }
    ++nprot;
    SEXP sorted = PROTECT(Rf_duplicate(lags));
    ++nprot;
    R_isort(INTEGER(sorted), static_cast<int>(nLags));
    int depths = 0;
    for (R_xlen_t j = 0; j < nLags; ++j)
        if (j == 0 || INTEGER(sorted)[j] != INTEGER(sorted)[j - 1]) ++depths;
    int* counts = nullptr;
    if (flag(counted)) {
        SEXP countsMatrix = PROTECT(Rf_allocMatrix(INTSXP, units, depths));
        Rf_setAttrib(out, Rf_install("counts"), countsMatrix);
        UNPROTECT(1);
        counts = INTEGER(countsMatrix);
    }
    SEXP token = PROTECT(R_MakeUnwindCont());
    ++nprot;
    SEXP inPtr = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(sizeof(void*)) * cols));
    SEXP outPtr = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(sizeof(void*)) * outCols));
    nprot += 2;
    const void** inputData = reinterpret_cast<const void**>(RAW(inPtr));
    void** outputData = reinterpret_cast<void**>(RAW(outPtr));
    for (R_xlen_t c = 0; c < cols; ++c) {
        if (list) {
            inputData[c] = DATAPTR_RO(VECTOR_ELT(inputs, c));
        } else if (levelsOf(0) == 0) {
            inputData[c] = REAL_RO(VECTOR_ELT(inputs, 0)) + c * rows;
        } else {
            inputData[c] = INTEGER_RO(VECTOR_ELT(inputs, 0)) + c * rows;
        }
    }
    for (R_xlen_t r = 0; r < outCols; ++r) {
        if (list) {
            outputData[r] = DATAPTR(VECTOR_ELT(out, r));
        } else if (resultType(0) == REALSXP) {
            outputData[r] = REAL(out) + r * rows;
        } else {
            outputData[r] = INTEGER(out) + r * rows;
        }
    }
    std::size_t expected = 0;
    for (R_xlen_t i = 0; i < entries; ++i) {
        Prefetch(nb, i, entries);
        SEXP el = VECTOR_ELT(nb, i);
        if (HoldsNumbers(el)) expected += static_cast<std::size_t>(XLENGTH(el));
    }
    const int tiesCode = INTEGER_ELT(ties, 0);
    const SpatialLagging::LatticeTies tiesRule =
        tiesCode == 1   ? SpatialLagging::LatticeTies::kRandom
        : tiesCode == 2 ? SpatialLagging::LatticeTies::kNone
                        : SpatialLagging::LatticeTies::kFirst;
    const Plan plan{inputData, INTEGER(levelsInt), outputData, lag,    outCols,
                    embed,     flag(cumulative),   tiesRule,   counts, progress};

    // R's random numbers are read and written back only for random ties.
    const bool random = tiesRule == SpatialLagging::LatticeTies::kRandom;
    if (random) GetRNGstate();
    Fault fault;
    const Outcome outcome = Lag(plan, nb, units, expected, token, fault);
    if (random) PutRNGstate();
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
    UNPROTECT(nprot);
    return out;
}

// Joint tables from R: the combinations of columns counted in place (each row
// counting 1 or its weight), and the dense table of their counts or
// probabilities with each column's categories, or the same values listed
// for the combinations that occur (a sparse table).
// A raster's blocks are counted one call each into a tally held in ordinary
// R vectors, which merges exactly with the next block or another tally:
//   list(keys = <per column, its values in order of first appearance>,
//        slots = <integer matrix, combinations x columns: 0 for a missing
//                 value, k for keys[[j]][k]>,
//        counts = <rows (or weights) of each combination>)
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/JointCounting.h"
#include "core/Parallel.h"
#include "kernel_support.h"
#include "kernels.h"

namespace jc = JointCounting;

namespace {

// ---- Reading R's arguments, before any C++ object lives -------------------

bool IsFlag(SEXP x) {
    return TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 && LOGICAL_RO(x)[0] != NA_LOGICAL;
}

bool IsNumbers(SEXP x) {
    return TYPEOF(x) == LGLSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP;
}

// One column read in place (reading may expand an ALTREP vector, an R
// allocation).
jc::Column ColumnOf(SEXP x, R_xlen_t offset) {
    jc::Column column;
    if (TYPEOF(x) == REALSXP)
        column.doubles = REAL_RO(x) + offset;
    else
        column.ints = static_cast<const std::int32_t*>(DATAPTR_RO(x)) + offset;
    return column;
}

// The columns of `x` into a table R holds: a list of logical, integer or
// double vectors of one length, or one such vector read as `width` columns.
// The table is held by `keep` at `at`; sets `rows` and `columns`.
const jc::Column* ReadColumns(const char* kernel, SEXP x, SEXP width, SEXP keep, R_xlen_t at,
                              std::size_t& rows, std::size_t& columns) {
    R_xlen_t n = 0;
    R_xlen_t d = 0;
    if (TYPEOF(x) == VECSXP) {
        d = XLENGTH(x);
        if (width != R_NilValue || d == 0)
            kernels::Internal(kernel, "'x' is not a list of columns without a width");
        n = XLENGTH(VECTOR_ELT(x, 0));
        for (R_xlen_t j = 0; j < d; ++j)
            if (!IsNumbers(VECTOR_ELT(x, j)) || XLENGTH(VECTOR_ELT(x, j)) != n)
                kernels::Internal(kernel, "the columns of 'x' are not numbers of one length");
    } else {
        if (!IsNumbers(x)) kernels::Internal(kernel, "'x' is not logical, integer or double");
        if (TYPEOF(width) != REALSXP && TYPEOF(width) != INTSXP)
            kernels::Internal(kernel, "'width' is not a number");
        const double w = Rf_asReal(width);
        if (XLENGTH(width) != 1 || !(w >= 1) || w != std::trunc(w) ||
            w > static_cast<double>(XLENGTH(x)) || XLENGTH(x) % static_cast<R_xlen_t>(w) != 0)
            kernels::Internal(kernel, "'width' does not divide the length of 'x'");
        d = static_cast<R_xlen_t>(w);
        n = XLENGTH(x) / d;
    }
    if (n == 0) kernels::Internal(kernel, "'x' has no rows");
    SEXP table = Rf_allocVector(RAWSXP, d * static_cast<R_xlen_t>(sizeof(jc::Column)));
    SET_VECTOR_ELT(keep, at, table);
    auto* out = reinterpret_cast<jc::Column*>(RAW(table));
    for (R_xlen_t j = 0; j < d; ++j)
        out[j] = TYPEOF(x) == VECSXP ? ColumnOf(VECTOR_ELT(x, j), 0) : ColumnOf(x, j * n);
    rows = static_cast<std::size_t>(n);
    columns = static_cast<std::size_t>(d);
    return out;
}

// Row weights: NULL, or one double for each `span` rows (R has checked
// them: finite and not negative).
const double* ReadWeights(const char* kernel, SEXP weights, std::size_t rows,
                          std::size_t span = 1) {
    if (weights == R_NilValue) return nullptr;
    if (TYPEOF(weights) != REALSXP || static_cast<std::size_t>(XLENGTH(weights)) != rows / span ||
        rows % span != 0)
        kernels::Internal(kernel, "'weights' is not one double for each 'span' rows");
    return REAL_RO(weights);
}

// Rows that share a weight: one whole number >= 1.
std::size_t SpanOf(const char* kernel, SEXP span) {
    const bool number = (TYPEOF(span) == INTSXP || TYPEOF(span) == REALSXP) && XLENGTH(span) == 1;
    const double s = number ? Rf_asReal(span) : 0.0;
    if (!(s >= 1 && s <= 4503599627370496.0) || s != std::trunc(s))
        kernels::Internal(kernel, "'span' is not one whole number >= 1");
    return static_cast<std::size_t>(s);
}

// How missing values are kept: 0 drops rows holding one, 1 keeps them as a
// category, 2 also gives every column that category when no row holds it.
int MissingOf(const char* kernel, SEXP use_na) {
    if (TYPEOF(use_na) != INTSXP || XLENGTH(use_na) != 1 || INTEGER_RO(use_na)[0] < 0 ||
        INTEGER_RO(use_na)[0] > 2)
        kernels::Internal(kernel, "'use_na' is not 0, 1 or 2");
    return INTEGER_RO(use_na)[0];
}

// Each column's levels (see JointCounting::Tally::SetLevels): NULL for
// none, or an integer of 0 or more per column (0: the values met only).
const int* LevelsOf(const char* kernel, SEXP levels, std::size_t width) {
    if (levels == R_NilValue) return nullptr;
    if (TYPEOF(levels) != INTSXP || static_cast<std::size_t>(XLENGTH(levels)) != width)
        kernels::Internal(kernel, "'levels' is not one integer per column");
    const int* out = INTEGER_RO(levels);
    for (std::size_t j = 0; j < width; ++j)
        if (out[j] == NA_INTEGER || out[j] < 0)
            kernels::Internal(kernel, "'levels' holds a negative or missing number");
    return out;
}

// The levels as the core takes them.
std::vector<std::uint32_t> LevelVector(const int* levels, std::size_t width) {
    std::vector<std::uint32_t> out(width, 0);
    for (std::size_t j = 0; levels != nullptr && j < width; ++j)
        out[j] = static_cast<std::uint32_t>(levels[j]);
    return out;
}

// A tally as R holds it, read in place.
struct KeyColumn {
    const double* keys;
    std::size_t size;
};
struct TallyData {
    std::size_t width = 0;
    const KeyColumn* keys = nullptr;
    const int* slots = nullptr;
    const double* counts = nullptr;
    std::size_t size = 0;
};

// The tally `tally`; the table of its keys is held by `keep` at `at`.
TallyData ReadTally(const char* kernel, SEXP tally, SEXP keep, R_xlen_t at) {
    if (TYPEOF(tally) != VECSXP || XLENGTH(tally) != 3)
        kernels::Internal(kernel, "a tally is not a list of keys, slots and counts");
    SEXP keys = VECTOR_ELT(tally, 0);
    SEXP slots = VECTOR_ELT(tally, 1);
    SEXP counts = VECTOR_ELT(tally, 2);
    if (TYPEOF(keys) != VECSXP || XLENGTH(keys) == 0 || TYPEOF(slots) != INTSXP ||
        TYPEOF(counts) != REALSXP || XLENGTH(slots) != XLENGTH(counts) * XLENGTH(keys))
        kernels::Internal(kernel, "a tally's keys, slots and counts do not fit together");
    const R_xlen_t width = XLENGTH(keys);
    SEXP table = Rf_allocVector(RAWSXP, width * static_cast<R_xlen_t>(sizeof(KeyColumn)));
    SET_VECTOR_ELT(keep, at, table);
    auto* columns = reinterpret_cast<KeyColumn*>(RAW(table));
    for (R_xlen_t j = 0; j < width; ++j) {
        SEXP k = VECTOR_ELT(keys, j);
        if (TYPEOF(k) != REALSXP) kernels::Internal(kernel, "a tally's keys are not doubles");
        columns[j] = KeyColumn{REAL_RO(k), static_cast<std::size_t>(XLENGTH(k))};
    }
    TallyData data;
    data.width = static_cast<std::size_t>(width);
    data.keys = columns;
    data.slots = INTEGER_RO(slots);
    data.counts = REAL_RO(counts);
    data.size = static_cast<std::size_t>(XLENGTH(counts));
    return data;
}

// How a column's values become categories, as R gives it: NULL, or a list
// with elements `values` (doubles), `codes` (their categories, integers, NA
// for a missing value) and `other` (the category of any other value).
struct RecodeData {
    const double* from = nullptr;
    const int* to = nullptr;
    std::size_t size = 0;
    int other = 0;
};

// The element of list `r` named `name`; NULL when there is none.
SEXP Element(SEXP r, const char* name) {
    SEXP names = Rf_getAttrib(r, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t i = 0; i < XLENGTH(names); ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(r, i);
    return R_NilValue;
}

// The table of recodes is held by `keep` at `at`.
const RecodeData* ReadRecodes(SEXP recode, std::size_t width, SEXP keep, R_xlen_t at) {
    if (recode == R_NilValue) return nullptr;
    if (TYPEOF(recode) != VECSXP || static_cast<std::size_t>(XLENGTH(recode)) != width)
        kernels::Internal("tvk_joint_tally", "'recode' is not a list with one element per column");
    SEXP table = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(width * sizeof(RecodeData)));
    SET_VECTOR_ELT(keep, at, table);
    auto* out = reinterpret_cast<RecodeData*>(RAW(table));
    for (std::size_t j = 0; j < width; ++j) {
        out[j] = RecodeData{};
        SEXP r = VECTOR_ELT(recode, static_cast<R_xlen_t>(j));
        if (r == R_NilValue) continue;
        SEXP values = TYPEOF(r) == VECSXP ? Element(r, "values") : R_NilValue;
        SEXP codes = TYPEOF(r) == VECSXP ? Element(r, "codes") : R_NilValue;
        SEXP other = TYPEOF(r) == VECSXP ? Element(r, "other") : R_NilValue;
        if (TYPEOF(values) != REALSXP || TYPEOF(codes) != INTSXP || TYPEOF(other) != INTSXP ||
            XLENGTH(codes) != XLENGTH(values) || XLENGTH(other) != 1)
            kernels::Internal("tvk_joint_tally",
                              "an element of 'recode' is not values, codes and other");
        out[j].from = REAL_RO(values);
        out[j].to = INTEGER_RO(codes);
        out[j].size = static_cast<std::size_t>(XLENGTH(values));
        out[j].other = INTEGER_RO(other)[0];
    }
    return out;
}

// ---- R allocations while C++ objects live ----------------------------------

// A new vector, held by `list` at `at`; nullptr when R failed to allocate it
// (its error then waits in `token`).
struct Allocation {
    SEXP list;
    R_xlen_t at;
    SEXPTYPE type;
    R_xlen_t length;
};

SEXP AllocateIn(void* data) {
    auto* a = static_cast<Allocation*>(data);
    SET_VECTOR_ELT(a->list, a->at, Rf_allocVector(a->type, a->length));
    return R_NilValue;
}

SEXP Allocate(SEXP list, R_xlen_t at, SEXPTYPE type, R_xlen_t length, SEXP token) {
    Allocation a{list, at, type, length};
    if (!kernels::CallR(AllocateIn, &a, token)) return nullptr;
    return VECTOR_ELT(list, at);
}

// ---- The C++ half: every C++ object lives and dies in here -----------------

// Listed positions are written on the threads in chunks of this many.
constexpr std::size_t kWriteChunk = std::size_t{1} << 18;

enum class Kind {
    kDone,
    kNoRows,
    kZeroWeight,
    kTooLarge,
    kAtLeast,
    kTooManyValues,
    kRError,
    kNoMemory,
    kBug
};

struct Outcome {
    Kind kind;
    double cells;
    const char* what;  // for kBug
};

// Where a finished table goes: `holder` holds the table (or the listed
// values) at 0, at 1 a list with each column's categories, of integers where
// `ints` says so, and at 2, for a sparse table, a list with each column's
// category positions (1-based, NA for the missing category) of the listed
// combinations.
struct TableTarget {
    SEXP holder;
    const jc::Column* ints;  // a column with integers gives integer categories; may be null
    bool counts;
    double floor;
    bool weighted;       // counts are weight sums, stored as doubles
    bool every_missing;  // every column has the missing category
    bool sparse;
};

// The listed combinations' category positions and values into the holder.
Outcome WriteListing(const jc::Tally& tally, const jc::Layout& layout, const TableTarget& target,
                     bool integers, SEXP token) {
    const jc::Listing listing = jc::List(tally, layout);
    const auto m = static_cast<R_xlen_t>(listing.order.size());
    SEXP positions = VECTOR_ELT(target.holder, 2);
    for (std::size_t j = 0; j < tally.Width(); ++j) {
        SEXP out = Allocate(positions, static_cast<R_xlen_t>(j), INTSXP, m, token);
        if (out == nullptr) return Outcome{Kind::kRError, 0, nullptr};
        int* p = INTEGER(out);
        const std::vector<std::uint32_t>& position = listing.position[j];
        for (R_xlen_t i = 0; i < m; ++i) {
            const std::uint32_t slot = tally.Slots(listing.order[i])[j];
            p[i] = slot == jc::kMissing ? NA_INTEGER : static_cast<int>(position[slot]) + 1;
        }
    }
    SEXP values = Allocate(target.holder, 0, integers ? INTSXP : REALSXP, m, token);
    if (values == nullptr) return Outcome{Kind::kRError, 0, nullptr};
    if (integers) {
        jc::FillListedCounts(tally, listing, target.floor, INTEGER(values));
    } else if (target.counts) {
        jc::FillListedCounts(tally, listing, target.floor, REAL(values));
    } else if (!jc::FillListedProbabilities(tally, layout, listing, target.floor, REAL(values))) {
        return Outcome{target.weighted ? Kind::kZeroWeight : Kind::kBug, 0,
                       "the cells do not sum to a positive number"};
    }
    return Outcome{Kind::kDone, 0, nullptr};
}

// Sorted combinations into the holder, as WriteListing writes a tally's;
// the keys are let go once the positions are written, before the values.
Outcome WriteSorted(jc::Sorted& sorted, const TableTarget& target, SEXP token) {
    const std::size_t width = sorted.categories.size();
    const auto m = static_cast<R_xlen_t>(sorted.Size());
    SEXP categories = VECTOR_ELT(target.holder, 1);
    SEXP positions = VECTOR_ELT(target.holder, 2);
    double cells = 1.0;
    for (std::size_t j = 0; j < width; ++j) {
        const std::vector<double>& values = sorted.categories[j];
        const bool ints = target.ints != nullptr && target.ints[j].ints != nullptr;
        const auto size = static_cast<R_xlen_t>(values.size());
        SEXP out =
            Allocate(categories, static_cast<R_xlen_t>(j), ints ? INTSXP : REALSXP, size, token);
        if (out == nullptr) return Outcome{Kind::kRError, 0, nullptr};
        for (R_xlen_t p = 0; p < size; ++p) {
            const double v = values[static_cast<std::size_t>(p)];
            if (ints)
                INTEGER(out)[p] = v != v ? NA_INTEGER : static_cast<int>(v);
            else
                REAL(out)[p] = v != v ? NA_REAL : v;
        }
        // The missing category, when a column has it, is its last.
        const std::uint64_t missing = size > 0 && values.back() != values.back()
                                          ? static_cast<std::uint64_t>(size - 1)
                                          : values.size();
        SEXP at = Allocate(positions, static_cast<R_xlen_t>(j), INTSXP, m, token);
        if (at == nullptr) return Outcome{Kind::kRError, 0, nullptr};
        int* p = INTEGER(at);
        const std::size_t rows = sorted.Size();
        parallel::ForChunks(rows, kWriteChunk, rows < 2 * kWriteChunk ? 1 : kernels::Threads(),
                            [&](std::size_t, std::size_t begin, std::size_t end) {
                                for (std::size_t i = begin; i < end; ++i) {
                                    const std::uint64_t k = sorted.Position(i, j);
                                    p[i] = k == missing ? NA_INTEGER : static_cast<int>(k) + 1;
                                }
                            });
        cells *= static_cast<double>(values.size());
    }
    decltype(sorted.keys)().swap(sorted.keys);
    const auto& counts = sorted.counts;
    const double largest = counts.empty() ? 0.0 : *std::max_element(counts.begin(), counts.end());
    // Written on the threads, each chunk's values into its own part.
    const std::size_t listed = counts.size();
    const int threads = listed < 2 * kWriteChunk ? 1 : kernels::Threads();
    const bool integers = target.counts && !target.weighted &&
                          target.floor == std::trunc(target.floor) && target.floor <= INT_MAX &&
                          largest <= INT_MAX;
    SEXP values = Allocate(target.holder, 0, integers ? INTSXP : REALSXP, m, token);
    if (values == nullptr) return Outcome{Kind::kRError, 0, nullptr};
    if (integers) {
        const int least = target.floor > 0 ? static_cast<int>(target.floor) : 0;
        int* const out = INTEGER(values);
        parallel::ForChunks(listed, kWriteChunk, threads,
                            [&](std::size_t, std::size_t begin, std::size_t end) {
                                for (std::size_t i = begin; i < end; ++i)
                                    out[i] = std::max(static_cast<int>(counts[i]), least);
                            });
        return Outcome{Kind::kDone, 0, nullptr};
    }
    double* const out = REAL(values);
    parallel::ForChunks(listed, kWriteChunk, threads,
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                            std::copy(counts.begin() + begin, counts.begin() + end, out + begin);
                        });
    if (target.counts) {
        const double least = target.floor > 0 ? target.floor : 0.0;
        for (R_xlen_t i = 0; i < m; ++i) REAL(values)[i] = std::max(REAL(values)[i], least);
    } else if (!jc::NormaliseListed(REAL(values), counts.size(), cells, target.floor)) {
        return Outcome{target.weighted ? Kind::kZeroWeight : Kind::kBug, 0,
                       "the cells do not sum to a positive number"};
    }
    return Outcome{Kind::kDone, 0, nullptr};
}

Outcome WriteTable(const jc::Tally& tally, const TableTarget& target, SEXP token) {
    const jc::Layout layout = jc::Arrange(tally, target.every_missing);
    if (!target.sparse && layout.cells > jc::kMaxDenseCells)
        return Outcome{Kind::kTooLarge, layout.cells, nullptr};
    SEXP categories = VECTOR_ELT(target.holder, 1);
    for (std::size_t j = 0; j < tally.Width(); ++j) {
        const std::vector<std::uint32_t>& order = layout.order[j];
        const bool ints = target.ints != nullptr && target.ints[j].ints != nullptr;
        SEXP out = Allocate(categories, static_cast<R_xlen_t>(j), ints ? INTSXP : REALSXP,
                            static_cast<R_xlen_t>(order.size()), token);
        if (out == nullptr) return Outcome{Kind::kRError, 0, nullptr};
        const jc::Values& values = tally.Column(j);
        for (std::size_t p = 0; p < order.size(); ++p) {
            const bool missing = order[p] == jc::kMissing;
            if (ints)
                INTEGER(out)[p] = missing ? NA_INTEGER : static_cast<int>(values.Value(order[p]));
            else
                REAL(out)[p] = missing ? NA_REAL : values.Value(order[p]);
        }
    }
    const bool integers =
        target.counts && !target.weighted && jc::IntegerCounts(tally, target.floor);
    if (target.sparse) return WriteListing(tally, layout, target, integers, token);
    SEXP table = Allocate(target.holder, 0, integers ? INTSXP : REALSXP,
                          static_cast<R_xlen_t>(layout.cells), token);
    if (table == nullptr) return Outcome{Kind::kRError, 0, nullptr};
    if (integers) {
        jc::FillCounts(tally, layout, target.floor, INTEGER(table));
    } else if (target.counts) {
        jc::FillCounts(tally, layout, target.floor, REAL(table));
    } else if (!jc::FillProbabilities(tally, layout, target.floor, REAL(table))) {
        return Outcome{target.weighted ? Kind::kZeroWeight : Kind::kBug, 0,
                       "the cells do not sum to a positive number"};
    }
    return Outcome{Kind::kDone, 0, nullptr};
}

// The tally R holds, rebuilt: false when it is not one this kernel made.
bool Rebuild(const TallyData& data, jc::Tally& tally) {
    for (std::size_t j = 0; j < data.width; ++j) {
        const KeyColumn& k = data.keys[j];
        for (std::size_t i = 0; i < k.size; ++i)
            if (tally.Column(j).Slot(k.keys[i]) != i + 1) return false;  // NaN or a repeat
    }
    std::vector<std::uint32_t> tuple(data.width);
    tally.Reserve(data.size);
    for (std::size_t i = 0; i < data.size; ++i) {
        for (std::size_t j = 0; j < data.width; ++j) {
            const int s = data.slots[i + j * data.size];
            if (s < 0 || static_cast<std::size_t>(s) > data.keys[j].size) return false;
            tuple[j] = static_cast<std::uint32_t>(s);
        }
        // Counts of rows, or sums of weights (0 for rows of weight 0).
        const double count = data.counts[i];
        if (!(count >= 0 && count < std::numeric_limits<double>::infinity())) return false;
        tally.Add(tuple.data(), count);
    }
    return true;
}

// `tally` into `holder` (keys list at 0, slots at 1, counts at 2).
Outcome WriteTally(const jc::Tally& tally, SEXP holder, SEXP token) {
    SEXP keys = VECTOR_ELT(holder, 0);
    for (std::size_t j = 0; j < tally.Width(); ++j) {
        const std::vector<double>& values = tally.Column(j).All();
        SEXP out = Allocate(keys, static_cast<R_xlen_t>(j), REALSXP,
                            static_cast<R_xlen_t>(values.size()), token);
        if (out == nullptr) return Outcome{Kind::kRError, 0, nullptr};
        std::copy(values.begin(), values.end(), REAL(out));
    }
    const std::size_t m = tally.Size();
    SEXP slots = Allocate(holder, 1, INTSXP, static_cast<R_xlen_t>(m * tally.Width()), token);
    if (slots == nullptr) return Outcome{Kind::kRError, 0, nullptr};
    SEXP counts = Allocate(holder, 2, REALSXP, static_cast<R_xlen_t>(m), token);
    if (counts == nullptr) return Outcome{Kind::kRError, 0, nullptr};
    int* s = INTEGER(slots);
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t* t = tally.Slots(i);
        for (std::size_t j = 0; j < tally.Width(); ++j) s[i + j * m] = static_cast<int>(t[j]);
        REAL(counts)[i] = tally.Count(i);
    }
    return Outcome{Kind::kDone, 0, nullptr};
}

// Runs `work` (which builds C++ objects) and turns its exceptions into
// outcomes; no exception leaves it.
template <typename F>
Outcome Guarded(F work) noexcept {
    try {
        return work();
    } catch (const jc::Stopped&) {
        // A Ctrl-C or R's time limit, waiting in the token.
        return Outcome{Kind::kRError, 0, nullptr};
    } catch (const std::bad_alloc&) {
        return Outcome{Kind::kNoMemory, 0, nullptr};
    } catch (const std::length_error&) {
        return Outcome{Kind::kTooManyValues, 0, nullptr};
    } catch (...) {
        return Outcome{Kind::kBug, 0, "the count failed"};
    }
}

// ---- After the C++ half: R errors -------------------------------------------

void RaiseOutcome(const char* kernel, const Outcome& outcome, SEXP token) {
    char message[160];
    switch (outcome.kind) {
        case Kind::kDone:
            return;
        case Kind::kNoRows:
            kernels::Raise("bad_input", "'x' has no row without a missing value.");
        case Kind::kZeroWeight:
            kernels::Raise("bad_input",
                           "The weights 'w' of the rows used sum to 0: there are no "
                           "probabilities to give.");
        case Kind::kTooLarge:
        case Kind::kAtLeast:
            std::snprintf(message, sizeof message,
                          "The joint table of 'x' would have %s%.0f cells, more than a dense "
                          "table's %.0f: sparse = TRUE lists the combinations that occur.",
                          outcome.kind == Kind::kAtLeast ? "at least " : "", outcome.cells,
                          jc::kMaxDenseCells);
            kernels::Raise("too_large", message);
        case Kind::kTooManyValues:
            kernels::Raise("too_large",
                           "A column of 'x' holds more distinct values than a joint table can "
                           "index.");
        case Kind::kRError:
            R_ContinueUnwind(token);
        case Kind::kNoMemory:
            kernels::Raise("memory", "Out of memory: no room to count the joint table.");
        case Kind::kBug:
            kernels::Internal(kernel, outcome.what);
    }
}

double FloorOf(const char* kernel, SEXP floor) {
    if (TYPEOF(floor) != REALSXP || XLENGTH(floor) != 1 || !std::isfinite(REAL_RO(floor)[0]))
        kernels::Internal(kernel, "'floor' is not one finite number");
    return REAL_RO(floor)[0];
}

bool FlagOf(const char* kernel, SEXP flag, const char* what) {
    if (!IsFlag(flag)) kernels::Internal(kernel, what);
    return LOGICAL_RO(flag)[0] != 0;
}

// A holder for a table: the table, then the categories of `width` columns,
// then their positions for a sparse table.
SEXP TableHolder(std::size_t width) {
    SEXP holder = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(holder, 1, Rf_allocVector(VECSXP, static_cast<R_xlen_t>(width)));
    SET_VECTOR_ELT(holder, 2, Rf_allocVector(VECSXP, static_cast<R_xlen_t>(width)));
    UNPROTECT(1);
    return holder;
}

// The table of a holder, with its dim and its categories as attribute
// "categories" (R takes them off as it labels the table). A sparse table is
// a list: each column's category positions, then the values, with the
// categories as the same attribute. The holder lets go of what it returns:
// a vector the holder still held would count as shared, and R would copy it
// to set its attributes.
SEXP FinishTable(SEXP holder, bool sparse) {
    SEXP categories = VECTOR_ELT(holder, 1);
    const R_xlen_t width = XLENGTH(categories);
    SEXP table = VECTOR_ELT(holder, 0);
    if (sparse) {
        SEXP positions = VECTOR_ELT(holder, 2);
        SEXP list = PROTECT(Rf_allocVector(VECSXP, width + 1));
        for (R_xlen_t j = 0; j < width; ++j) {
            SET_VECTOR_ELT(list, j, VECTOR_ELT(positions, j));
            SET_VECTOR_ELT(positions, j, R_NilValue);
        }
        SET_VECTOR_ELT(list, width, table);
        SET_VECTOR_ELT(holder, 0, R_NilValue);
        Rf_setAttrib(list, Rf_install("categories"), categories);
        UNPROTECT(1);
        return list;
    }
    PROTECT(table);
    SET_VECTOR_ELT(holder, 0, R_NilValue);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, width));
    for (R_xlen_t j = 0; j < width; ++j)
        INTEGER(dim)[j] = static_cast<int>(XLENGTH(VECTOR_ELT(categories, j)));
    Rf_setAttrib(table, R_DimSymbol, dim);
    Rf_setAttrib(table, Rf_install("categories"), categories);
    UNPROTECT(2);
    return table;
}

// A holder for a tally of `width` columns, named as R reads it.
SEXP TallyHolder(std::size_t width) {
    SEXP holder = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(holder, 0, Rf_allocVector(VECSXP, static_cast<R_xlen_t>(width)));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("keys"));
    SET_STRING_ELT(names, 1, Rf_mkChar("slots"));
    SET_STRING_ELT(names, 2, Rf_mkChar("counts"));
    Rf_setAttrib(holder, R_NamesSymbol, names);
    UNPROTECT(2);
    return holder;
}

// The slots of a written tally as a matrix, combinations x columns.
SEXP FinishTally(SEXP holder) {
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(XLENGTH(VECTOR_ELT(holder, 2)));
    INTEGER(dim)[1] = static_cast<int>(XLENGTH(VECTOR_ELT(holder, 0)));
    Rf_setAttrib(VECTOR_ELT(holder, 1), R_DimSymbol, dim);
    UNPROTECT(1);
    return holder;
}

// `from` merged into `into`, which is written to `holder` unless its table
// would already have more than `limit` cells.
Outcome MergeAndWrite(const jc::Tally& from, const jc::Recode* const* recodes, bool keep_missing,
                      double limit, jc::Tally& into, SEXP holder, SEXP token) {
    jc::Merge(from, recodes, keep_missing, into);
    if (limit < std::numeric_limits<double>::infinity()) {
        const double cells = jc::Cells(into);
        if (cells > limit) return Outcome{Kind::kAtLeast, cells, nullptr};
    }
    return WriteTally(into, holder, token);
}

// A block's column (not recoded) told the values of the tally so far before
// its rows are counted, so that they are found without hashing: whole numbers
// near each other (classes of a raster) as one run from the least to the
// largest, the numbers between included, which CountRows reads by offset;
// other values as they are. Values seeded but not met in the block are in no
// combination, so they never reach the tally. Weighted blocks are not
// seeded: their dense sums are added to the tally where the block first
// meets a value, and seeding would move those points, and so the last bits
// of the sums.
void Seed(const jc::Values& known, jc::Values& block) {
    const std::vector<double>& keys = known.All();
    if (keys.empty()) return;
    const auto [low, high] = std::minmax_element(keys.begin(), keys.end());
    const bool whole = std::all_of(keys.begin(), keys.end(), [](double v) {
        return std::fabs(v) <= 1073741824.0 && std::trunc(v) == v;
    });
    if (whole && *high - *low < 2.0 * static_cast<double>(keys.size()) + 8.0) {
        for (double v = *low; v <= *high; ++v) block.Slot(v);
    } else {
        for (const double v : keys) block.Slot(v);
    }
}

// Listings of tables of more cells than this are sorted: a tally counts
// rows of fewer in a dense array, faster.
constexpr double kSortPast = 4194304.0;  // 2^22

// The largest table a tally may make: a dense table's limit, none for a
// sparse one.
double LimitOf(bool sparse) {
    return sparse ? std::numeric_limits<double>::infinity() : jc::kMaxDenseCells;
}

}  // namespace

// The joint table of the columns of `x` (a list of logical, integer or
// double columns, `width` NULL; or one such vector of `width` columns), each
// row counting 1 or its weight in `weights` (NULL, or a double per row):
// rows with a missing value are dropped unless `use_na` (see MissingOf) is
// 1 or 2. Returns the table (counts when `counts`, else probabilities, with
// `floor`) with its dim and, as attribute "categories", each column's
// categories in ascending order (NA last): integers for logical and integer
// columns, doubles otherwise. With `sparse`, the same values listed for the
// combinations that occur (see FinishTable). `levels` (see LevelsOf) gives
// columns of factor codes every level as a category.
SEXP tvk_joint_table(SEXP x, SEXP width, SEXP weights, SEXP floor, SEXP counts, SEXP use_na,
                     SEXP sparse, SEXP levels) {
    const char* kernel = "tvk_joint_table";
    const double floor_value = FloorOf(kernel, floor);
    const bool as_counts = FlagOf(kernel, counts, "'counts' is not TRUE or FALSE");
    const int missing = MissingOf(kernel, use_na);
    const bool listed = FlagOf(kernel, sparse, "'sparse' is not TRUE or FALSE");
    std::size_t rows = 0;
    std::size_t d = 0;
    // Every R allocation before the C++ half but those it makes guarded.
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 1));
    const jc::Column* columns = ReadColumns(kernel, x, width, keep, 0, rows, d);
    const double* row_weights = ReadWeights(kernel, weights, rows);
    const int* column_levels = LevelsOf(kernel, levels, d);
    SEXP holder = PROTECT(TableHolder(d));
    SEXP token = PROTECT(R_MakeUnwindCont());
    const TableTarget target{holder,       columns, as_counts, floor_value, row_weights != nullptr,
                             missing == 2, listed};

    const Outcome outcome = Guarded([&] {
        const std::vector<std::uint32_t> level = LevelVector(column_levels, d);
        // Listed tables of many cells are sorted, not tallied.
        if (listed) {
            jc::Sorted sorted;
            if (jc::ListRows(columns, rows, d, missing != 0, missing == 2, row_weights, kSortPast,
                             sorted, level.data(), kernels::Threads(),
                             [token] { return kernels::PollInterrupt(token); })) {
                if (sorted.Size() == 0) return Outcome{Kind::kNoRows, 0, nullptr};
                return WriteSorted(sorted, target, token);
            }
        }
        jc::Tally tally(d);
        const jc::Counted counted =
            jc::CountTable(columns, rows, missing != 0, LimitOf(listed), tally, row_weights,
                           kernels::Threads(), [token] { return kernels::PollInterrupt(token); });
        if (!counted.fits) return Outcome{Kind::kTooLarge, counted.cells, nullptr};
        if (tally.Size() == 0) return Outcome{Kind::kNoRows, 0, nullptr};
        for (std::size_t j = 0; j < d; ++j) tally.SetLevels(j, level[j]);
        return WriteTable(tally, target, token);
    });
    RaiseOutcome(kernel, outcome, token);
    SEXP out = FinishTable(holder, listed);
    UNPROTECT(3);
    return out;
}

// The tally `tally` (NULL for none) with the rows of block `x` (`width`
// columns, each row counting 1 or its weight in `weights`, a weight for each
// `span` rows: a raster's rows' areas, without a copy for each cell) added: column j's
// values pass through recode[[j]] when `recode` gives one (see ReadRecodes),
// and rows holding a missing value are dropped unless `use_na` is 1 or 2. A
// tally whose dense table would already be too large is an error unless the
// table is to be `sparse`.
SEXP tvk_joint_tally(SEXP x, SEXP width, SEXP weights, SEXP span, SEXP tally, SEXP recode,
                     SEXP use_na, SEXP sparse) {
    const char* kernel = "tvk_joint_tally";
    const bool keep_missing = MissingOf(kernel, use_na) != 0;
    const double limit = LimitOf(FlagOf(kernel, sparse, "'sparse' is not TRUE or FALSE"));
    if (TYPEOF(x) == VECSXP) kernels::Internal(kernel, "'x' is not a block of numbers");
    std::size_t rows = 0;
    std::size_t d = 0;
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3));
    const jc::Column* columns = ReadColumns(kernel, x, width, keep, 0, rows, d);
    const std::size_t weight_span = SpanOf(kernel, span);
    const double* row_weights = ReadWeights(kernel, weights, rows, weight_span);
    TallyData before;
    if (tally != R_NilValue) {
        before = ReadTally(kernel, tally, keep, 1);
        if (before.width != d) kernels::Internal(kernel, "the tally and the block differ in width");
    }
    const RecodeData* recodes = ReadRecodes(recode, d, keep, 2);
    SEXP holder = PROTECT(TallyHolder(d));
    SEXP token = PROTECT(R_MakeUnwindCont());

    const Outcome outcome = Guarded([&] {
        jc::Tally into(d);
        if (!Rebuild(before, into)) return Outcome{Kind::kBug, 0, "the tally is damaged"};
        std::vector<jc::Recode> owned;
        std::vector<const jc::Recode*> recoding(d, nullptr);
        if (recodes != nullptr) {
            owned.reserve(d);
            for (std::size_t j = 0; j < d; ++j) {
                const RecodeData& r = recodes[j];
                if (r.from == nullptr) continue;
                std::vector<double> to(r.size);
                for (std::size_t i = 0; i < r.size; ++i)
                    to[i] = r.to[i] == NA_INTEGER ? NA_REAL : r.to[i];
                owned.emplace_back(r.from, to.data(), r.size,
                                   r.other == NA_INTEGER ? NA_REAL : r.other);
                recoding[j] = &owned.back();
            }
        }
        jc::Tally block(d);
        for (std::size_t j = 0; j < d; ++j)
            if (recoding[j] == nullptr && row_weights == nullptr)
                Seed(into.Column(j), block.Column(j));
        jc::CountRows(columns, rows, keep_missing, std::numeric_limits<double>::infinity(), block,
                      row_weights, weight_span);
        return MergeAndWrite(block, recoding.data(), keep_missing, limit, into, holder, token);
    });
    RaiseOutcome(kernel, outcome, token);
    SEXP out = FinishTally(holder);
    UNPROTECT(3);
    return out;
}

// Two tallies of the same columns (of blocks counted apart, in order) as one;
// too large for a dense table is an error unless the table is to be `sparse`.
SEXP tvk_joint_merge(SEXP tally, SEXP other, SEXP sparse) {
    const char* kernel = "tvk_joint_merge";
    const double limit = LimitOf(FlagOf(kernel, sparse, "'sparse' is not TRUE or FALSE"));
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 2));
    const TallyData a = ReadTally(kernel, tally, keep, 0);
    const TallyData b = ReadTally(kernel, other, keep, 1);
    if (a.width != b.width) kernels::Internal(kernel, "the tallies differ in width");
    SEXP holder = PROTECT(TallyHolder(a.width));
    SEXP token = PROTECT(R_MakeUnwindCont());

    const Outcome outcome = Guarded([&] {
        jc::Tally into(a.width);
        jc::Tally from(b.width);
        if (!Rebuild(a, into) || !Rebuild(b, from))
            return Outcome{Kind::kBug, 0, "a tally is damaged"};
        return MergeAndWrite(from, nullptr, true, limit, into, holder, token);
    });
    RaiseOutcome(kernel, outcome, token);
    SEXP out = FinishTally(holder);
    UNPROTECT(3);
    return out;
}

// The table of a tally that holds at least one combination, as
// tvk_joint_table() gives it (categories as doubles); `weighted` when its
// counts are sums of weights; `levels` as tvk_joint_table() takes them.
SEXP tvk_joint_finish(SEXP tally, SEXP weighted, SEXP floor, SEXP counts, SEXP use_na, SEXP sparse,
                      SEXP levels) {
    const char* kernel = "tvk_joint_finish";
    const bool weights = FlagOf(kernel, weighted, "'weighted' is not TRUE or FALSE");
    const double floor_value = FloorOf(kernel, floor);
    const bool as_counts = FlagOf(kernel, counts, "'counts' is not TRUE or FALSE");
    const int missing = MissingOf(kernel, use_na);
    const bool listed = FlagOf(kernel, sparse, "'sparse' is not TRUE or FALSE");
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 1));
    const TallyData data = ReadTally(kernel, tally, keep, 0);
    if (data.size == 0) kernels::Internal(kernel, "the tally holds no combination");
    const int* column_levels = LevelsOf(kernel, levels, data.width);
    SEXP holder = PROTECT(TableHolder(data.width));
    SEXP token = PROTECT(R_MakeUnwindCont());
    const TableTarget target{holder,  nullptr,      as_counts, floor_value,
                             weights, missing == 2, listed};

    const Outcome outcome = Guarded([&] {
        jc::Tally rebuilt(data.width);
        if (!Rebuild(data, rebuilt)) return Outcome{Kind::kBug, 0, "the tally is damaged"};
        const std::vector<std::uint32_t> level = LevelVector(column_levels, data.width);
        for (std::size_t j = 0; j < data.width; ++j) rebuilt.SetLevels(j, level[j]);
        return WriteTable(rebuilt, target, token);
    });
    RaiseOutcome(kernel, outcome, token);
    SEXP out = FinishTable(holder, listed);
    UNPROTECT(3);
    return out;
}

// ---- Strings as categories ---------------------------------------------------

namespace {

// An open-addressing table from CHARSXP pointers to category codes, held in
// an R raw vector so that an R error or interrupt in between frees it with
// the rest (no C++ object lives in the string kernel).
struct PointerEntry {
    SEXP key;  // nullptr: empty
    int code;
};

struct PointerTable {
    PointerEntry* entries;
    std::size_t mask;
    int shift;
    std::size_t size;
};

std::size_t PointerHome(const PointerTable& t, SEXP key) {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>(((bits >> 4) * 0x9E3779B97F4A7C15ULL) >> t.shift);
}

// A new table of 2^bits entries, held by `keep` at `at`.
PointerTable NewPointerTable(int bits, SEXP keep, R_xlen_t at) {
    const std::size_t slots = std::size_t{1} << bits;
    SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(slots * sizeof(PointerEntry)));
    SET_VECTOR_ELT(keep, at, raw);
    auto* entries = reinterpret_cast<PointerEntry*>(RAW(raw));
    for (std::size_t i = 0; i < slots; ++i) entries[i] = PointerEntry{nullptr, 0};
    return PointerTable{entries, slots - 1, 64 - bits, 0};
}

// The code of `key`, or 0 when the table does not hold it.
int PointerFind(const PointerTable& t, SEXP key) {
    for (std::size_t at = PointerHome(t, key);; at = (at + 1) & t.mask) {
        const PointerEntry& e = t.entries[at];
        if (e.key == key) return e.code;
        if (e.key == nullptr) return 0;
    }
}

// Adds `key` (not held) with `code`, doubling the table (held by `keep` at
// `at`) once it would be more than half full.
void PointerAdd(PointerTable& t, SEXP key, int code, SEXP keep, R_xlen_t at) {
    if (2 * (t.size + 1) > t.mask + 1) {
        const PointerTable old = t;
        // The old entries stay reachable until they are copied: the new raw
        // vector replaces them in `keep` only after that.
        SEXP held = PROTECT(VECTOR_ELT(keep, at));
        t = NewPointerTable(64 - old.shift + 1, keep, at);
        for (std::size_t i = 0; i <= old.mask; ++i)
            if (old.entries[i].key != nullptr) {
                std::size_t to = PointerHome(t, old.entries[i].key);
                while (t.entries[to].key != nullptr) to = (to + 1) & t.mask;
                t.entries[to] = old.entries[i];
            }
        t.size = old.size;
        UNPROTECT(1);
    }
    std::size_t to = PointerHome(t, key);
    while (t.entries[to].key != nullptr) to = (to + 1) & t.mask;
    t.entries[to] = PointerEntry{key, code};
    ++t.size;
}

// Whether a string is ASCII, read once for each CHARSXP met.
bool Ascii(SEXP c) {
    for (const char* p = CHAR(c); *p != 0; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

// `v` (a character vector) with room for `size` strings, its first ones kept.
SEXP GrowStrings(SEXP v, R_xlen_t used, R_xlen_t size) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, size));
    for (R_xlen_t i = 0; i < used; ++i) SET_STRING_ELT(out, i, STRING_ELT(v, i));
    UNPROTECT(1);
    return out;
}

}  // namespace

// The strings of `x` (a character vector) as codes of its categories, as
// match(x, sort(unique(x))) gives them: list(codes = integer, NA for NA,
// values = the categories sorted by R's sort(), each the first string of
// its category met). Equal strings are one CHARSXP in R's cache when their
// encodings agree, so strings are told apart by their pointers; a string
// that is not ASCII is first met by its UTF-8 text, so that the same text
// held in two encodings is one category, as unique() makes it. NULL when a
// string is marked as bytes, which unique() compares otherwise: the caller
// codes those itself.
SEXP tvk_string_codes(SEXP x) {
    if (TYPEOF(x) != STRSXP) kernels::Internal("tvk_string_codes", "'x' is not a character vector");
    const R_xlen_t n = XLENGTH(x);
    // keep: the pointer table, the table of UTF-8 forms, the first string of
    // each category, the UTF-8 forms made.
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
    int* code = INTEGER(codes);
    PointerTable seen = NewPointerTable(6, keep, 0);
    PointerTable forms = NewPointerTable(4, keep, 1);
    SET_VECTOR_ELT(keep, 2, Rf_allocVector(STRSXP, 16));
    SET_VECTOR_ELT(keep, 3, Rf_allocVector(STRSXP, 16));
    R_xlen_t categories = 0;
    R_xlen_t made = 0;
    const SEXP* s = STRING_PTR_RO(x);
    for (R_xlen_t i = 0; i < n; ++i) {
        if ((i & 0xFFFFFF) == 0xFFFFFF) R_CheckUserInterrupt();
        const SEXP c = s[i];
        int k = c == NA_STRING ? NA_INTEGER : PointerFind(seen, c);
        if (k == 0) {
            if (Rf_getCharCE(c) == CE_BYTES) {
                UNPROTECT(2);
                return R_NilValue;
            }
            if (!Ascii(c)) {
                // The same text in another encoding may be a category already.
                const void* vmax = vmaxget();
                SEXP form = Rf_mkCharCE(Rf_translateCharUTF8(c), CE_UTF8);
                vmaxset(vmax);
                k = PointerFind(forms, form);
                if (k == 0) {
                    if (made == XLENGTH(VECTOR_ELT(keep, 3)))
                        SET_VECTOR_ELT(keep, 3, GrowStrings(VECTOR_ELT(keep, 3), made, 2 * made));
                    SET_STRING_ELT(VECTOR_ELT(keep, 3), made++, form);
                    PointerAdd(forms, form, static_cast<int>(categories + 1), keep, 1);
                }
            }
            if (k == 0) {
                if (categories == INT_MAX - 1)
                    kernels::Raise("too_large",
                                   "A column of 'x' holds more distinct strings than "
                                   "a joint table can index.");
                if (categories == XLENGTH(VECTOR_ELT(keep, 2)))
                    SET_VECTOR_ELT(keep, 2,
                                   GrowStrings(VECTOR_ELT(keep, 2), categories, 2 * categories));
                SET_STRING_ELT(VECTOR_ELT(keep, 2), categories++, c);
                k = static_cast<int>(categories);
            }
            PointerAdd(seen, c, k, keep, 0);
        }
        code[i] = k;
    }
    // Sorted as sort() sorts the first strings of the categories; sort()
    // keeps each string's CHARSXP, so its code is found by pointer.
    SEXP firsts = PROTECT(GrowStrings(VECTOR_ELT(keep, 2), categories, categories));
    SEXP call = PROTECT(Rf_lang2(Rf_install("sort"), firsts));
    SEXP sorted = PROTECT(Rf_eval(call, R_BaseEnv));
    if (TYPEOF(sorted) != STRSXP || XLENGTH(sorted) != categories)
        kernels::Internal("tvk_string_codes", "sort() did not return the strings it was given");
    SEXP ranks = PROTECT(Rf_allocVector(INTSXP, categories + 1));
    int* rank = INTEGER(ranks);
    for (R_xlen_t r = 0; r < categories; ++r) {
        const int k = PointerFind(seen, STRING_ELT(sorted, r));
        if (k == 0) kernels::Internal("tvk_string_codes", "sort() returned other strings");
        rank[k] = static_cast<int>(r + 1);
    }
    for (R_xlen_t i = 0; i < n; ++i)
        if (code[i] != NA_INTEGER) code[i] = rank[code[i]];
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, codes);
    SET_VECTOR_ELT(out, 1, sorted);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("codes"));
    SET_STRING_ELT(names, 1, Rf_mkChar("values"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(8);
    return out;
}

// The entropy terms of listed counts `x` (integers or doubles), as R gives
// them from mass <- pmax(as.double(x), floor) and total <- sum(mass) + extra:
// c(-sum(q * log(q)) over q = mass[mass > 0] / total, total), each sum taken
// as R's sum() takes it (in long double, element by element, each term
// rounded to a double first), so that the bits are R's; without the
// vectors R would make for it. The entropy is NA when total is not positive.
SEXP tvk_entropy(SEXP x, SEXP floor, SEXP extra) {
    const char* kernel = "tvk_entropy";
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)
        kernels::Internal(kernel, "'x' is not integer or double");
    const double least = FloorOf(kernel, floor);
    if (TYPEOF(extra) != REALSXP || XLENGTH(extra) != 1)
        kernels::Internal(kernel, "'extra' is not one number");
    const R_xlen_t n = XLENGTH(x);
    const int* ints = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : nullptr;
    const double* doubles = TYPEOF(x) == REALSXP ? REAL_RO(x) : nullptr;
    auto mass = [&](R_xlen_t i) {
        const double v = ints != nullptr ? static_cast<double>(ints[i]) : doubles[i];
        // pmax() keeps x unless the floor is larger.
        return v < least ? least : v;
    };
    long double sum = 0;
    for (R_xlen_t i = 0; i < n; ++i) sum += mass(i);
    const double total = static_cast<double>(sum) + REAL_RO(extra)[0];
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[1] = total;
    if (!(total > 0)) {
        REAL(out)[0] = NA_REAL;
        UNPROTECT(1);
        return out;
    }
    auto term = [total](double v) {
        const double q = v / total;
        return q * std::log(q);
    };
    // Most listed counts are small integers: their terms are taken once each.
    constexpr int kKnown = 4096;
    double known[kKnown + 1];
    if (ints != nullptr)
        for (int v = 1; v <= kKnown; ++v) known[v] = term(v);
    long double terms = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const double v = mass(i);
        if (!(v > 0)) continue;
        const bool small = ints != nullptr && ints[i] >= 1 && ints[i] <= kKnown && v == ints[i];
        terms += small ? known[ints[i]] : term(v);
    }
    REAL(out)[0] = -static_cast<double>(terms);
    UNPROTECT(1);
    return out;
}

// Joint tables from R: the combinations of columns counted in place, and the
// dense table of their counts or probabilities with each column's categories.
// A raster's blocks are counted one call each into a tally held in ordinary
// R vectors, which merges exactly with the next block or another tally:
//   list(keys = <per column, its values in order of first appearance>,
//        slots = <integer matrix, combinations x columns: 0 for a missing
//                 value, k for keys[[j]][k]>,
//        counts = <rows of each combination>)
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "../JointCounting.h"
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

// How a column's values become categories, as R gives it: NULL, or a list of
// the values (doubles), their categories (integers, NA for a missing value)
// and the category of any other value.
struct RecodeData {
    const double* from = nullptr;
    const int* to = nullptr;
    std::size_t size = 0;
    int other = 0;
};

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
        if (TYPEOF(r) != VECSXP || XLENGTH(r) != 3 || TYPEOF(VECTOR_ELT(r, 0)) != REALSXP ||
            TYPEOF(VECTOR_ELT(r, 1)) != INTSXP || TYPEOF(VECTOR_ELT(r, 2)) != INTSXP ||
            XLENGTH(VECTOR_ELT(r, 1)) != XLENGTH(VECTOR_ELT(r, 0)) ||
            XLENGTH(VECTOR_ELT(r, 2)) != 1)
            kernels::Internal("tvk_joint_tally",
                              "an element of 'recode' is not values, categories and another");
        out[j].from = REAL_RO(VECTOR_ELT(r, 0));
        out[j].to = INTEGER_RO(VECTOR_ELT(r, 1));
        out[j].size = static_cast<std::size_t>(XLENGTH(VECTOR_ELT(r, 0)));
        out[j].other = INTEGER_RO(VECTOR_ELT(r, 2))[0];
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

enum class Kind { kDone, kNoRows, kTooLarge, kAtLeast, kTooManyValues, kRError, kNoMemory, kBug };

struct Outcome {
    Kind kind;
    double cells;
    const char* what;  // for kBug
};

// Where a finished table goes: `holder` holds the table at 0 and, at 1, a
// list with each column's categories, of integers where `ints` says so.
struct TableTarget {
    SEXP holder;
    const jc::Column* ints;  // a column with integers gives integer categories; may be null
    bool counts;
    double floor;
};

Outcome WriteTable(const jc::Tally& tally, const TableTarget& target, SEXP token) {
    const jc::Layout layout = jc::Arrange(tally);
    if (layout.cells > jc::kMaxCells) return Outcome{Kind::kTooLarge, layout.cells, nullptr};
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
    const bool integers = target.counts && jc::IntegerCounts(tally, target.floor);
    SEXP table = Allocate(target.holder, 0, integers ? INTSXP : REALSXP,
                          static_cast<R_xlen_t>(layout.cells), token);
    if (table == nullptr) return Outcome{Kind::kRError, 0, nullptr};
    if (integers) {
        jc::FillCounts(tally, layout, target.floor, INTEGER(table));
    } else if (target.counts) {
        jc::FillCounts(tally, layout, target.floor, REAL(table));
    } else if (!jc::FillProbabilities(tally, layout, target.floor, REAL(table))) {
        return Outcome{Kind::kBug, 0, "the cells do not sum to a positive number"};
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
        const double count = data.counts[i];
        if (!(count >= 1 && count <= 9007199254740992.0) || count != std::trunc(count))
            return false;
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
        case Kind::kTooLarge:
        case Kind::kAtLeast:
            std::snprintf(message, sizeof message,
                          "The joint table of 'x' would have %s%.0f cells, more than %d.",
                          outcome.kind == Kind::kAtLeast ? "at least " : "", outcome.cells,
                          INT_MAX);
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

// A holder for a table: the table, then the categories of `width` columns.
SEXP TableHolder(std::size_t width) {
    SEXP holder = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(holder, 1, Rf_allocVector(VECSXP, static_cast<R_xlen_t>(width)));
    UNPROTECT(1);
    return holder;
}

// The table of a holder, with its dim and its categories as attribute
// "categories" (R takes them off as it labels the table).
SEXP FinishTable(SEXP holder) {
    SEXP table = VECTOR_ELT(holder, 0);
    SEXP categories = VECTOR_ELT(holder, 1);
    const R_xlen_t width = XLENGTH(categories);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, width));
    for (R_xlen_t j = 0; j < width; ++j)
        INTEGER(dim)[j] = static_cast<int>(XLENGTH(VECTOR_ELT(categories, j)));
    Rf_setAttrib(table, R_DimSymbol, dim);
    Rf_setAttrib(table, Rf_install("categories"), categories);
    UNPROTECT(1);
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
// would already have more cells than R can hold.
Outcome MergeAndWrite(const jc::Tally& from, const jc::Recode* const* recodes, bool keep_missing,
                      jc::Tally& into, SEXP holder, SEXP token) {
    jc::Merge(from, recodes, keep_missing, into);
    const double cells = jc::Cells(into);
    if (cells > jc::kMaxCells) return Outcome{Kind::kAtLeast, cells, nullptr};
    return WriteTally(into, holder, token);
}

}  // namespace

// The joint table of the columns of `x` (a list of logical, integer or
// double columns, `width` NULL; or one such vector of `width` columns):
// rows with a missing value are dropped unless `use_na`. Returns the table
// (counts when `counts`, else probabilities, with `floor`) with its dim and,
// as attribute "categories", each column's categories in ascending order
// (NA last): integers for logical and integer columns, doubles otherwise.
SEXP tvk_joint_table(SEXP x, SEXP width, SEXP floor, SEXP counts, SEXP use_na) {
    const char* kernel = "tvk_joint_table";
    const double floor_value = FloorOf(kernel, floor);
    const bool as_counts = FlagOf(kernel, counts, "'counts' is not TRUE or FALSE");
    const bool keep_missing = FlagOf(kernel, use_na, "'use_na' is not TRUE or FALSE");
    std::size_t rows = 0;
    std::size_t d = 0;
    // Every R allocation before the C++ half but those it makes guarded.
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 1));
    const jc::Column* columns = ReadColumns(kernel, x, width, keep, 0, rows, d);
    SEXP holder = PROTECT(TableHolder(d));
    SEXP token = PROTECT(R_MakeUnwindCont());
    const TableTarget target{holder, columns, as_counts, floor_value};

    const Outcome outcome = Guarded([&] {
        jc::Tally tally(d);
        const jc::Counted counted =
            jc::CountRows(columns, rows, keep_missing, jc::kMaxCells, tally);
        if (!counted.fits) return Outcome{Kind::kTooLarge, counted.cells, nullptr};
        if (tally.Size() == 0) return Outcome{Kind::kNoRows, 0, nullptr};
        return WriteTable(tally, target, token);
    });
    RaiseOutcome(kernel, outcome, token);
    SEXP out = FinishTable(holder);
    UNPROTECT(3);
    return out;
}

// The tally `tally` (NULL for none) with the rows of block `x` (`width`
// columns) added: column j's values pass through recode[[j]] when `recode`
// gives one (see ReadRecodes), and rows holding a missing value are dropped
// unless `use_na`. A tally whose table would already have more cells than R
// can hold is an error.
SEXP tvk_joint_tally(SEXP x, SEXP width, SEXP tally, SEXP recode, SEXP use_na) {
    const char* kernel = "tvk_joint_tally";
    const bool keep_missing = FlagOf(kernel, use_na, "'use_na' is not TRUE or FALSE");
    if (TYPEOF(x) == VECSXP) kernels::Internal(kernel, "'x' is not a block of numbers");
    std::size_t rows = 0;
    std::size_t d = 0;
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3));
    const jc::Column* columns = ReadColumns(kernel, x, width, keep, 0, rows, d);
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
        jc::Tally block(d);
        jc::CountRows(columns, rows, keep_missing, std::numeric_limits<double>::infinity(), block);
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
        return MergeAndWrite(block, recoding.data(), keep_missing, into, holder, token);
    });
    RaiseOutcome(kernel, outcome, token);
    SEXP out = FinishTally(holder);
    UNPROTECT(3);
    return out;
}

// Two tallies of the same columns (of blocks counted apart, in order) as one.
SEXP tvk_joint_merge(SEXP tally, SEXP other) {
    const char* kernel = "tvk_joint_merge";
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
        return MergeAndWrite(from, nullptr, true, into, holder, token);
    });
    RaiseOutcome(kernel, outcome, token);
    SEXP out = FinishTally(holder);
    UNPROTECT(3);
    return out;
}

// The table of a tally that holds at least one combination, as
// tvk_joint_table() gives it (categories as doubles).
SEXP tvk_joint_finish(SEXP tally, SEXP floor, SEXP counts) {
    const char* kernel = "tvk_joint_finish";
    const double floor_value = FloorOf(kernel, floor);
    const bool as_counts = FlagOf(kernel, counts, "'counts' is not TRUE or FALSE");
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 1));
    const TallyData data = ReadTally(kernel, tally, keep, 0);
    if (data.size == 0) kernels::Internal(kernel, "the tally holds no combination");
    SEXP holder = PROTECT(TableHolder(data.width));
    SEXP token = PROTECT(R_MakeUnwindCont());
    const TableTarget target{holder, nullptr, as_counts, floor_value};

    const Outcome outcome = Guarded([&] {
        jc::Tally rebuilt(data.width);
        if (!Rebuild(data, rebuilt)) return Outcome{Kind::kBug, 0, "the tally is damaged"};
        return WriteTable(rebuilt, target, token);
    });
    RaiseOutcome(kernel, outcome, token);
    SEXP out = FinishTable(holder);
    UNPROTECT(3);
    return out;
}

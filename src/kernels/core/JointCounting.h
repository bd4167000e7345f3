// R-free core of joint tables: counts of the combinations of the values of
// several columns, gathered block by block into a tally that merges exactly,
// then laid out as a dense table in ascending order of value.
//
// A column's values get slots in order of first appearance (1, 2, ...; 0 is
// a missing value); a tally holds each column's values and the count of every
// combination of slots met, so it is never larger than the rows it counted,
// and two tallies of any blocks merge into the tally of all their rows.
#ifndef TORVALEN_JOINTCOUNTING_H
#define TORVALEN_JOINTCOUNTING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "../../Normalising.h"

namespace JointCounting {

// The slot of a missing value: NaN in a column of doubles, kIntMissing in a
// column of 32-bit integers (R's NA_integer_).
constexpr std::uint32_t kMissing = 0;
constexpr std::int32_t kIntMissing = std::numeric_limits<std::int32_t>::min();

// The most cells a table may have (R's longest array extent product).
constexpr double kMaxCells = 2147483647.0;
// The most cells of a dense table made for R: 2^28 cells are 2 GiB of
// doubles; larger tables are listed sparsely.
constexpr double kMaxDenseCells = 268435456.0;

// One column of a block, read in place: 32-bit integers or doubles.
struct Column {
    const std::int32_t* ints = nullptr;
    const double* doubles = nullptr;
};

// The distinct values of one column, each with its slot. Values are held as
// doubles (integers convert exactly); -0 and 0 are one value, compared
// exactly otherwise. Whole numbers near the first ones are found through a
// window indexed by value, others by hashing.
class Values {
public:
    // The slot of v, given a new one if v is new; kMissing for NaN.
    std::uint32_t Slot(double v) {
        const std::uint32_t s = InWindow(v);
        return s != 0 || v != v ? s : Hashed(v);
    }

    // The slot of v, or kMissing when v is NaN or not held; adds nothing.
    std::uint32_t Find(double v) const;

    // The slots of rows [begin, begin + rows) of `column` into out.
    void SlotsOf(const Column& column, std::size_t begin, std::size_t rows, std::uint32_t* out);
    // The same for values already held, adding nothing (kMissing for one
    // that is not held): safe on several threads at once.
    void FindAll(const Column& column, std::size_t begin, std::size_t rows,
                 std::uint32_t* out) const;

    // The window as it stands, for reading slots in place (see Window); a
    // span of 0 when the column has none.
    struct Window {
        const std::uint32_t* slots;
        const double* values;
        double lo;
        double span;
        // The slot of v, 0 if the window does not hold it (NaN included).
        // Branch-free: v - lo clamped to [0, span] (NaN to 0), a maximum and
        // a minimum; a value outside reads the last position, which holds
        // none. v - lo may round (lo below 0, v a fraction): v must be the
        // value held at that position.
        std::uint32_t Of(double v) const {
            double w = v - lo;
            w = w >= 0.0 ? w : 0.0;
            w = w < span ? w : span;
            const auto at = static_cast<std::int32_t>(w);
            return values[at] == v ? slots[at] : 0;
        }
    };
    Window View() const { return Window{window_.data(), window_values_.data(), lo_, span_}; }

    std::size_t Size() const { return keys_.size(); }
    // The value of slot s (1 <= s <= Size()).
    double Value(std::uint32_t s) const { return keys_[s - 1]; }
    const std::vector<double>& All() const { return keys_; }

private:
    struct Entry {
        std::uint64_t bits;
        std::uint32_t slot;  // 0: empty
    };
    // The slot of v in the window, 0 if it is not there. Branch-free: a
    // value outside reads the window's last entry, which is always 0.
    std::uint32_t InWindow(double v) const {
        const double w = v - lo_;
        const bool inside = w >= 0 && w < span_;
        const auto at = inside ? static_cast<std::uint32_t>(w) : span_int_;
        // v - lo_ may round (lo_ below 0, v a fraction): v must be the value
        // held at that position.
        return window_values_[at] == v ? window_[at] : 0;
    }
    // A value the window does not hold: kMissing for NaN, else its slot by
    // hashing, given a new one if it is new.
    std::uint32_t Hashed(double v);
    // Fibonacci hashing: the top bits of the product depend on every bit of
    // the pattern, and whole numbers differ only in their high bits.
    std::size_t Home(std::uint64_t bits) const {
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    std::uint32_t Insert(double v, std::uint64_t bits);
    void Rehash(std::size_t size);
    void Widen(double v);

    std::vector<double> keys_;
    std::vector<Entry> hash_;
    int shift_ = 64;
    // The window: values lo_ .. lo_ + span - 1, whole numbers within 2^52,
    // with their slots and values (0 and NaN where no value is known), then
    // a position that holds none.
    std::vector<std::uint32_t> window_ = std::vector<std::uint32_t>(1, 0);
    std::vector<double> window_values_ =
        std::vector<double>(1, std::numeric_limits<double>::quiet_NaN());
    double lo_ = 0.0;
    std::int64_t lo_int_ = 0;
    double span_ = 0.0;
    std::uint32_t span_int_ = 0;
};

// Counts of combinations of slots, one slot per column (kMissing for a
// missing value), each combination held once.
class Tally {
public:
    explicit Tally(std::size_t width);

    std::size_t Width() const { return width_; }
    Values& Column(std::size_t j) { return columns_[j]; }
    const Values& Column(std::size_t j) const { return columns_[j]; }

    // Combinations held, each with its count.
    std::size_t Size() const { return counts_.size(); }
    const std::uint32_t* Slots(std::size_t i) const { return &slots_[i * width_]; }
    double Count(std::size_t i) const { return counts_[i]; }
    double LargestCount() const;

    // Adds `count` rows of the combination `slots` (Width() of them) and
    // returns its index; AddAt adds to the combination of that index.
    std::size_t Add(const std::uint32_t* slots, double count) {
        return Add(slots, count, Hash(slots));
    }
    // The same, with the combination's Hash().
    std::size_t Add(const std::uint32_t* slots, double count, std::uint64_t hash);
    // A combination's hash, and a hint to bring its place in the index into
    // the cache ahead of Add: rows looked up in a large tally otherwise each
    // wait on memory.
    std::uint64_t Hash(const std::uint32_t* slots) const;
    void Prefetch(std::uint64_t hash) const {
#if defined(__GNUC__)
        if (!index_.empty()) __builtin_prefetch(&index_[hash >> shift_]);
#else
        static_cast<void>(hash);
#endif
    }
    void AddAt(std::size_t i, double count) { counts_[i] += count; }
    // Room for `combinations` in all, so that adding them rehashes nothing.
    void Reserve(std::size_t combinations);
    // Drops every combination, keeping the values.
    void Clear();

    // Makes every whole number 1 .. levels a category of column j (a factor's
    // codes), whether a combination holds it or not: each gets a slot, and
    // Arrange and Cells count it. Set on the tally whose table is made, after
    // its rows are counted; tallies merged into it carry none.
    void SetLevels(std::size_t j, std::uint32_t levels);
    std::uint32_t Levels(std::size_t j) const { return levels_[j]; }

private:
    void Rehash(std::size_t size);

    std::size_t width_;
    std::vector<Values> columns_;
    std::vector<std::uint32_t> levels_;  // see SetLevels; 0: the values held only
    std::vector<std::uint32_t> slots_;   // Size() x width_, combination after combination
    std::vector<double> counts_;
    std::vector<std::uint32_t> index_;  // open addressing: combination + 1, 0 for empty
    int shift_ = 64;
};

// An allocator whose vectors leave new elements unwritten: a vector of a
// row's worth of keys is then first written, page by page, by the threads
// that fill it, not zeroed on one thread beforehand.
template <typename T>
struct Unwritten : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Unwritten<U>;
    };
    Unwritten() = default;
    template <typename U>
    Unwritten(const Unwritten<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Thrown when a count's `poll` asks it to stop (see CountTable, ListRows).
struct Stopped {};

// The cells of the table a tally would make if they are at most `limit`,
// else (fits false) how many the table of the rows counted has.
struct Counted {
    bool fits;
    double cells;
};

// Counts `rows` rows of the columns (tally.Width() of them) into `tally`,
// whose column j takes the values of columns[j]. Rows with a missing value
// are dropped unless `keep_missing`. Once the rows counted make a table of
// more than `limit` cells, combinations are no longer held (the tally is
// cleared), but every row is still read, to tell the table's size. With
// `weights` (finite and not negative), a combination's count is the sum of
// its rows' weights; a row of weight 0 still makes its combination occur.
// Each weight is that of `span` consecutive rows (1: a weight per row; a
// raster's columns: a weight per raster row), rows / span of them rounded up.
Counted CountRows(const Column* columns, std::size_t rows, bool keep_missing, double limit,
                  Tally& tally, const double* weights = nullptr, std::size_t span = 1);

// CountRows on up to `threads` threads: rows split into fixed chunks, each
// counted into a tally of its own, merged in chunk order, so that every
// thread count gives the same bits (weights summed chunk by chunk). Few rows,
// and tables whose first chunk already holds many combinations, are counted
// as CountRows counts them. `poll`, when given, runs on the calling thread
// between chunks; when it returns false, Stopped is thrown.
Counted CountTable(const Column* columns, std::size_t rows, bool keep_missing, double limit,
                   Tally& tally, const double* weights, int threads,
                   const std::function<bool()>& poll = nullptr);

// How one column's values become categories before they are merged: the
// values `from` map to `to` (NaN: a missing value), any other one to `other`.
class Recode {
public:
    Recode(const double* from, const double* to, std::size_t size, double other);
    // The category of v (NaN for a missing value).
    double Of(double v) const;

private:
    Values from_;
    std::vector<double> to_;
    double other_;
};

// Adds the combinations of `from` to `into`, column j's values passed
// through recodes[j] where that is not null. Combinations that come to hold
// a missing value are dropped unless `keep_missing`. A value enters `into`
// only with a combination that is kept.
void Merge(const Tally& from, const Recode* const* recodes, bool keep_missing, Tally& into);

// The table's categories: for each column, the slots of the values that some
// combination holds (and of its levels, see Tally::SetLevels), in ascending
// order of value, kMissing last when a combination holds a missing value.
struct Layout {
    std::vector<std::vector<std::uint32_t>> order;
    double cells;  // the product of the category counts
};

// With `every_missing`, each column has the missing category last, held or
// not (table()'s useNA = "always").
Layout Arrange(const Tally& tally, bool every_missing = false);

// Arrange(tally).cells, without ordering the values.
double Cells(const Tally& tally);

// The tally's cells in the layout's order (first column fastest), into out
// (layout.cells of them, at most kMaxCells): counts as integers (every count
// and `floor` must fit), counts as doubles, or probabilities. Counts below a
// positive floor are raised to it; probabilities are normalised as
// Normalising::NormaliseCells() does. FillProbabilities returns false if the sum is not
// positive.
void FillCounts(const Tally& tally, const Layout& layout, double floor, std::int32_t* out);
void FillCounts(const Tally& tally, const Layout& layout, double floor, double* out);
bool FillProbabilities(const Tally& tally, const Layout& layout, double floor, double* out);

// The combinations of a tally as the rows of a long table, in the order of
// their cells in the dense table (first column fastest): `order` holds the
// tally's indices, `position[j][s]` the 0-based position of column j's slot
// s among the layout's categories. Sorted column by column with a stable
// counting sort, without the dense table.
struct Listing {
    std::vector<std::size_t> order;
    std::vector<std::vector<std::uint32_t>> position;
};

Listing List(const Tally& tally, const Layout& layout);

// The dense table's values at the listed combinations, into out (one per
// combination, in listing order): counts raised to `floor` as FillCounts
// gives them, or the probabilities FillProbabilities gives (the cells not
// listed, layout.cells minus those listed, each hold the floor's share).
// FillListedProbabilities returns false if the sum is not positive.
void FillListedCounts(const Tally& tally, const Listing& listing, double floor, std::int32_t* out);
void FillListedCounts(const Tally& tally, const Listing& listing, double floor, double* out);
bool FillListedProbabilities(const Tally& tally, const Layout& layout, const Listing& listing,
                             double floor, double* out);

// The probabilities of a table of `cells` cells of which the m in `values`
// (their counts) are listed and the others empty, in place: each raised to
// `floor` when at or below it and divided by the sum, as NormaliseCells
// does, the cells not listed (each then the floor) taken together. Returns
// false, dividing nothing, when the sum is not positive.
bool NormaliseListed(double* values, std::size_t m, double cells, double floor);

// Combinations listed by sorting rows rather than by tallying them: each
// column's categories (ascending, NaN for the missing category last), and
// for each combination, in the order of its cell in the dense table, its
// key (its categories' positions, packed: see Position) and its count.
struct Sorted {
    std::vector<std::vector<double>> categories;
    std::vector<std::uint64_t, Unwritten<std::uint64_t>> keys;
    std::vector<int> shifts;
    std::vector<std::uint64_t> masks;
    std::vector<double, Unwritten<double>> counts;

    std::size_t Size() const { return counts.size(); }
    // The 0-based position of combination i's category of column j.
    std::uint64_t Position(std::size_t i, std::size_t j) const {
        return (keys[i] >> shifts[j]) & masks[j];
    }
    // Combination i's cell number in the dense table (first column fastest).
    std::uint64_t Cell(std::size_t i) const;
};

// Lists the combinations of `rows` rows of `width` columns as CountRows and
// List would (same categories, order and counts; `every_missing` as in
// Arrange), by sorting each counted row's key: no hash table, whose
// look-ups past the cache dominate when most rows are combinations of their
// own. Returns false, listing nothing, when the dense table would have at
// most `least` cells (a tally counts those faster) or when the keys would
// take more than 64 bits. With `levels` (null for none), column j has the
// categories 1 .. levels[j] whether rows hold them or not, as
// Tally::SetLevels gives them. Runs on up to `threads` threads, in chunks
// fixed by the rows: the same bits for every thread count (weights summed in
// the order of their rows). `poll`, when given, runs on the calling thread
// between chunks; when it returns false, Stopped is thrown.
bool ListRows(const Column* columns, std::size_t rows, std::size_t width, bool keep_missing,
              bool every_missing, const double* weights, double least, Sorted& out,
              const std::uint32_t* levels = nullptr, int threads = 1,
              const std::function<bool()>& poll = nullptr);

// Whether counts with `floor` are stored as integers: a whole floor within
// the int range and every count within it.
bool IntegerCounts(const Tally& tally, double floor);

}  // namespace JointCounting

#endif

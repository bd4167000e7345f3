// Normalised joint probability table of discrete variables. Pure C++17, no R.
//
// First what R reaches: detail::JointTable, which works on column pointers, so
// a caller reads its columns where they lie and chooses the memory the table
// is written to. Then the C++ interface and the tests' reference version,
// DiscMat2PFM over vectors. The workings follow.
#ifndef TORVALEN_PFMUTILS_H
#define TORVALEN_PFMUTILS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Normalising.h"

namespace pfmutils {

// ---- What R reaches -----------------------------------------------------

namespace detail {

struct Column;

// The joint table of d columns of n values each (n, d > 0), in phases: the
// constructor finds each column's categories and the table's layout, and
// Fill counts the rows into caller-provided memory and normalises them. Rows
// holding a NaN in any column are dropped; the columns are only read.
class JointTable {
public:
    JointTable(const double* const* columns, std::size_t n, std::size_t d);

    std::size_t Cells() const { return cells_; }
    const std::vector<int32_t>& Dims() const { return dims_; }

    // Writes the probabilities to out[0, Cells()).
    void Fill(double* out, double floor) const;

private:
    // dropped[k] tells whether row begin + k holds a NaN.
    void MarkDropped(std::size_t begin, std::size_t end, unsigned char* dropped) const;
    // Marks each code whose value occurs in a complete row. Without NaNs every
    // row is complete and the scan's marks stand. A NaN's spare code is only
    // reached from dropped rows, so it stays unmarked. Each column is done
    // once every value the scan saw has been met in a complete row (in most
    // data within the first blocks), and the pass once all are and a
    // complete row has been seen.
    void MarkPresent();
    // Category counts, their product and strides, then each code's offset:
    // categories are numbered in ascending order of value.
    void Layout();
    // The normalisation every joint table shares (Normalising.h); cells are
    // counts or the floor, so never negative.
    void Normalise(double* out, double floor) const;

    std::size_t n_;
    std::vector<Column> cols_;  // defined below
    std::vector<int32_t> dims_;
    bool any_nan_ = false;
    std::size_t cells_ = 0;
};

}  // namespace detail

// ---- The C++ interface and the tests' reference version ------------------

// probs: the joint probabilities, first variable varying fastest (the element
// order of a column-major array with extents dims). dims: category counts.
struct PFMResult {
    std::vector<double> probs;
    std::vector<int32_t> dims;
};

// Joint probability table of `variables` (all of one length n). Every distinct
// value of a variable is a category, in ascending order of value; rows holding
// a NaN in any variable are dropped. Each cell counts its rows, every cell at
// or below `floor` is raised to it, and the cells are divided by their sum.
// Throws std::invalid_argument for unusable input and std::runtime_error for
// internal consistency guards, all messages starting "DiscMat2PFM: ".
inline PFMResult DiscMat2PFM(const std::vector<std::vector<double>>& variables, double floor);

// ---- The workings ---------------------------------------------------------

namespace detail {

// Columns of whole numbers spanning at most this many values either side of
// their first one are coded by value minus minimum, with no hashing; wider or
// fractional ones are hashed. The scan marks the values it sees in a window
// of 2 * kDirectReach + 1 bytes.
constexpr int64_t kDirectReach = 4096;

// Hashed columns use open-addressing sets of bit patterns with a power-of-two
// size. Keys are never NaN, so a NaN pattern marks an empty slot, and once
// -0.0 is folded into +0.0, bit equality is exactly `==`.
constexpr uint64_t kEmptyKey = ~uint64_t{0};
constexpr int kMinSlotBits = 6;

// Offset of a code whose value occurs in no complete row. Only dropped rows
// look it up, and they add nothing to the cell they land on.
constexpr uint64_t kAbsent = 0;

// Rows are worked through in blocks: each column adds its offsets to a block
// of row indices in a loop of its own kind, and the block stays in L1.
constexpr std::size_t kBlockRows = 1024;

inline uint64_t CategoryKey(double x) {
    x += 0.0;  // -0.0 becomes +0.0, so both zeros are one category
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// v, or stand_in where v is NaN. A column's NaNs fall at random, and a
// ternary on v != v compiles to a branch that mispredicts on them; this mask
// is branch-free.
inline double NaNTo(double v, double stand_in) {
    uint64_t bits, other;
    std::memcpy(&bits, &v, sizeof bits);
    std::memcpy(&other, &stand_in, sizeof other);
    const uint64_t keep = uint64_t{0} - static_cast<uint64_t>(v == v);
    bits = (bits & keep) | (other & ~keep);
    double w;
    std::memcpy(&w, &bits, sizeof w);
    return w;
}

// Slot holding key, or the empty slot where its probe run ends. The top bits
// of a Fibonacci product depend on every bit of the key, which matters as
// whole numbers differ only in the high bits of their patterns.
inline std::size_t ProbeSlot(const uint64_t* keys, std::size_t mask, int shift, uint64_t key) {
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
    while (keys[slot] != kEmptyKey && keys[slot] != key) slot = (slot + 1) & mask;
    return slot;
}

// How the values of one column become offsets into the table.
struct Column {
    const double* x = nullptr;
    bool has_nan = false;
    bool direct = false;
    double min = 0.0;            // direct: the code of v is v - min
    std::vector<uint64_t> keys;  // hashed: the set; the slot is the code
    int shift = 0;               // hashed: 64 - log2(keys.size())
    // A code of no value, so never marked present and always kAbsent. NaNs
    // take it, which gives every row a code and spares the loops a branch on
    // NaN. Direct: one past the last value's code; hashed: the empty slot
    // where a probe for kEmptyKey ends.
    std::size_t spare = 0;
    // By code: first whether the value occurs in a complete row (0 or 1),
    // then its category's offset (category index times stride) or kAbsent.
    std::vector<uint64_t> offsets;

    // Calls f(k, code, nan) for the rows begin + k in [begin, end), where nan
    // tells whether the value is NaN (its code is then the spare).
    template <typename F>
    void ForEachCode(std::size_t begin, std::size_t end, F f) const {
        if (has_nan)
            ForEachCodeOf<true>(begin, end, f);
        else
            ForEachCodeOf<false>(begin, end, f);
    }

    // One loop per kind of column, with the column's fields in locals. NaN is
    // replaced before it is coded, so it never meets the conversion to an
    // integer or the hash.
    template <bool kMayBeNaN, typename F>
    void ForEachCodeOf(std::size_t begin, std::size_t end, F f) const {
        const double* const xs = x + begin;
        const std::size_t rows = end - begin;
        if (direct) {
            const double lo = min;
            const double spare_value = lo + static_cast<double>(spare);
            for (std::size_t k = 0; k < rows; ++k) {
                const double v = xs[k];
                const double w = kMayBeNaN ? NaNTo(v, spare_value) : v;
                f(k, static_cast<std::size_t>(w - lo), kMayBeNaN && v != v);
            }
            return;
        }
        const uint64_t* const set = keys.data();
        const std::size_t mask = keys.size() - 1;
        const int bits = shift;
        for (std::size_t k = 0; k < rows; ++k) {
            const double v = xs[k];
            const bool nan = kMayBeNaN && v != v;
            // All ones, kEmptyKey, for NaN.
            const uint64_t key = CategoryKey(v) | (uint64_t{0} - static_cast<uint64_t>(nan));
            f(k, ProbeSlot(set, mask, bits, key), nan);
        }
    }

    std::size_t CodeOf(double v) const {
        return direct ? static_cast<std::size_t>(v - min)
                      : ProbeSlot(keys.data(), keys.size() - 1, shift, CategoryKey(v));
    }
};

// The steps of ScanColumn, in the order it takes them.

// Position of the first value that is not NaN; n when there is none.
inline std::size_t FirstNonNaN(const double* x, std::size_t n) {
    std::size_t lead = 0;
    while (lead < n && x[lead] != x[lead]) ++lead;
    return lead;
}

// A column of NaNs only: direct, with just the spare code.
inline void CodeOnlyNaNs(Column& c) {
    c.direct = true;
    c.offsets.assign(1, 0);
}

// Whether v converts to int64_t and back unchanged. The magnitude bound keeps
// the conversions defined; it fails for NaN.
inline bool IsConvertibleWhole(double v) {
    return std::fabs(v) < 0x1p62 && static_cast<double>(static_cast<int64_t>(v)) == v;
}

// Marks in seen, the window of values anchor - kDirectReach .. anchor +
// kDirectReach, the values x[i], x[i + 1], ...; returns the position of the
// first one that is not a whole number in the window (a NaN is not, unless
// kNaNReadsFirst reads it as first), or n.
template <bool kNaNReadsFirst>
inline std::size_t MarkWindow(const double* x, std::size_t i, std::size_t n, double first,
                              int64_t anchor, unsigned char* seen) {
    for (; i < n; ++i) {
        const double v = kNaNReadsFirst ? NaNTo(x[i], first) : x[i];
        if (!(std::fabs(v) < 0x1p62)) break;
        const int64_t whole = static_cast<int64_t>(v);
        if (static_cast<double>(whole) != v) break;
        const uint64_t at = static_cast<uint64_t>(whole - anchor + kDirectReach);
        if (at > static_cast<uint64_t>(2 * kDirectReach)) break;
        seen[at] = 1;
    }
    return i;
}

// Direct codes from the marked window: codes start at the smallest value
// seen. The spare's value, min plus at most 2 * kDirectReach + 1, is a whole
// number well within exact doubles.
inline void CodeDirect(Column& c, const std::vector<unsigned char>& seen, int64_t anchor) {
    const auto low = std::find(seen.begin(), seen.end(), 1);
    const auto high = std::find(seen.rbegin(), seen.rend(), 1).base();
    c.direct = true;
    c.min = static_cast<double>(anchor + (low - seen.begin()) - kDirectReach);
    c.offsets.assign(low, high);
    c.spare = c.offsets.size();
    c.offsets.push_back(0);
}

// Codes c directly when every value from lead on is NaN or a whole number
// within kDirectReach of x[lead], and returns whether it did. The pass stops
// at the first value that rules it out.
inline bool TryCodeDirect(Column& c, const double* x, std::size_t n, std::size_t lead) {
    const double first = x[lead];
    if (!IsConvertibleWhole(first)) return false;
    const int64_t anchor = static_cast<int64_t>(first);
    std::vector<unsigned char> seen(2 * kDirectReach + 1, 0);
    std::size_t i = MarkWindow<false>(x, lead, n, first, anchor, seen.data());
    if (i < n && x[i] != x[i]) {
        c.has_nan = true;
        i = MarkWindow<true>(x, i, n, first, anchor, seen.data());
    }
    if (i != n) return false;
    CodeDirect(c, seen, anchor);
    return true;
}

// A hash set twice the size holding the same keys.
inline void DoubleKeys(Column& c) {
    std::vector<uint64_t> old(c.keys.size() * 2, kEmptyKey);
    old.swap(c.keys);
    --c.shift;
    for (uint64_t k : old)
        if (k != kEmptyKey) c.keys[ProbeSlot(c.keys.data(), c.keys.size() - 1, c.shift, k)] = k;
}

// Adds the values x[i], x[i + 1], ... to c's hash set, counting the new ones
// in distinct; returns the position of the first NaN (unless kNaNReadsFirst
// reads it as first), or n.
template <bool kNaNReadsFirst>
inline std::size_t InsertValues(Column& c, const double* x, std::size_t i, std::size_t n,
                                double first, std::size_t& distinct) {
    for (; i < n; ++i) {
        const double v = kNaNReadsFirst ? NaNTo(x[i], first) : x[i];
        if (v != v) break;
        const uint64_t key = CategoryKey(v);
        const std::size_t slot = ProbeSlot(c.keys.data(), c.keys.size() - 1, c.shift, key);
        if (c.keys[slot] != kEmptyKey) continue;
        c.keys[slot] = key;
        // Load factor at most one half keeps probe runs short.
        if (2 * ++distinct > c.keys.size()) DoubleKeys(c);
    }
    return i;
}

// Codes c by a hash set of every value from lead on, each marked present.
inline void CodeHashed(Column& c, const double* x, std::size_t n, std::size_t lead) {
    const double first = x[lead];
    c.keys.assign(std::size_t{1} << kMinSlotBits, kEmptyKey);
    c.shift = 64 - kMinSlotBits;
    std::size_t distinct = 0;
    const std::size_t stop = InsertValues<false>(c, x, lead, n, first, distinct);
    if (stop < n) {
        c.has_nan = true;
        InsertValues<true>(c, x, stop, n, first, distinct);
    }
    // No key is kEmptyKey, so its probe ends at an empty slot: at most half
    // the slots are full.
    c.spare = ProbeSlot(c.keys.data(), c.keys.size() - 1, c.shift, kEmptyKey);
    c.offsets.assign(c.keys.size(), 0);
    for (std::size_t s = 0; s < c.keys.size(); ++s) c.offsets[s] = c.keys[s] != kEmptyKey;
}

// Chooses how x is coded and marks the codes present, as if every row were
// complete: directly when every non-NaN value is a whole number within
// kDirectReach of the first, else by a hash set of all of them. Each pass
// runs a loop that stops at a NaN and, once it has met one, a loop that reads
// every NaN as the column's first value (already seen) rather than branch on
// it: columns without NaNs keep the plain loop.
inline void ScanColumn(Column& c, const double* x, std::size_t n) {
    c.x = x;
    const std::size_t lead = FirstNonNaN(x, n);
    c.has_nan = lead > 0;
    if (lead == n) {
        CodeOnlyNaNs(c);
        return;
    }
    if (TryCodeDirect(c, x, n, lead)) return;
    CodeHashed(c, x, n, lead);
}

inline JointTable::JointTable(const double* const* columns, std::size_t n, std::size_t d)
    : n_(n), cols_(d), dims_(d) {
    for (std::size_t v = 0; v < d; ++v) {
        ScanColumn(cols_[v], columns[v], n);
        any_nan_ = any_nan_ || cols_[v].has_nan;
    }
    MarkPresent();
    Layout();
}

inline void JointTable::Fill(double* out, double floor) const {
    std::fill(out, out + cells_, 0.0);
    uint64_t index[kBlockRows];
    unsigned char dropped[kBlockRows];
    for (std::size_t begin = 0; begin < n_; begin += kBlockRows) {
        const std::size_t end = std::min(n_, begin + kBlockRows);
        const std::size_t rows = end - begin;
        std::fill(index, index + rows, uint64_t{0});
        if (any_nan_) std::fill(dropped, dropped + rows, static_cast<unsigned char>(0));
        for (const Column& c : cols_) {
            const uint64_t* offsets = c.offsets.data();
            c.ForEachCode(begin, end,
                          [&index, &dropped, offsets](std::size_t k, std::size_t code, bool nan) {
                              index[k] += offsets[code];
                              dropped[k] |= static_cast<unsigned char>(nan);
                          });
        }
        if (!any_nan_) {
            for (std::size_t k = 0; k < rows; ++k) out[index[k]] += 1.0;
            continue;
        }
        // A dropped row still has a cell (its NaNs' spare codes add
        // kAbsent); adding +0.0 to a count leaves its bits alone.
        for (std::size_t k = 0; k < rows; ++k) out[index[k]] += static_cast<double>(dropped[k] ^ 1);
    }
    Normalise(out, floor);
}

inline void JointTable::MarkDropped(std::size_t begin, std::size_t end,
                                    unsigned char* dropped) const {
    const std::size_t rows = end - begin;
    std::fill(dropped, dropped + rows, static_cast<unsigned char>(0));
    for (const Column& c : cols_) {
        if (!c.has_nan) continue;
        const double* const xs = c.x + begin;
        for (std::size_t k = 0; k < rows; ++k)
            dropped[k] |= static_cast<unsigned char>(xs[k] != xs[k]);
    }
}

inline void JointTable::MarkPresent() {
    if (!any_nan_) return;
    std::vector<std::size_t> unmet(cols_.size());
    std::size_t unmet_total = 0;
    for (std::size_t v = 0; v < cols_.size(); ++v) {
        std::vector<uint64_t>& marks = cols_[v].offsets;
        unmet[v] = static_cast<std::size_t>(std::count(marks.begin(), marks.end(), 1));
        unmet_total += unmet[v];
        std::fill(marks.begin(), marks.end(), 0);
    }
    unsigned char dropped[kBlockRows];
    bool complete_row = false;
    for (std::size_t begin = 0; begin < n_ && (unmet_total != 0 || !complete_row);
         begin += kBlockRows) {
        const std::size_t end = std::min(n_, begin + kBlockRows);
        MarkDropped(begin, end, dropped);
        for (std::size_t v = 0; v < cols_.size(); ++v) {
            if (unmet[v] == 0) continue;
            uint64_t* marks = cols_[v].offsets.data();
            std::size_t met = 0;
            const auto mark = [&dropped, marks, &met](std::size_t k, std::size_t code, bool) {
                const uint64_t first_time = static_cast<uint64_t>(!dropped[k]) & (marks[code] ^ 1);
                marks[code] |= first_time;
                met += static_cast<std::size_t>(first_time);
            };
            cols_[v].ForEachCode(begin, end, mark);
            unmet[v] -= met;
            unmet_total -= met;
        }
        complete_row = complete_row ||
                       std::find(dropped, dropped + (end - begin), 0) != dropped + (end - begin);
    }
    if (!complete_row)
        throw std::invalid_argument("DiscMat2PFM: no valid rows after removing NaNs.");
}

inline void JointTable::Layout() {
    const std::size_t d = cols_.size();
    for (std::size_t v = 0; v < d; ++v) {
        const std::vector<uint64_t>& marks = cols_[v].offsets;
        const std::size_t count =
            static_cast<std::size_t>(std::count(marks.begin(), marks.end(), 1));
        // Counts are 32-bit signed (R's array extents); one that does not
        // fit is reported as a non-positive count.
        if (count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            throw std::runtime_error("DiscMat2PFM: variable has zero unique categories.");
        dims_[v] = static_cast<int32_t>(count);
    }

    // Product and strides in 64-bit unsigned arithmetic; an overflow is
    // caught before the multiplication that would wrap.
    std::vector<uint64_t> strides(d);
    uint64_t cells = 1;
    for (std::size_t v = 0; v < d; ++v) {
        strides[v] = cells;
        const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(dims_[v]));
        if (k != 0 && cells > std::numeric_limits<uint64_t>::max() / k)
            throw std::invalid_argument(
                "DiscMat2PFM: joint table is too large: the product of the category counts "
                "exceeds 64 bits.");
        cells *= k;
    }
    if (cells == 0) throw std::runtime_error("DiscMat2PFM: total joint state space size is zero.");
    // Only a 32-bit size_t can fall short of a 64-bit count.
    if (cells > std::numeric_limits<std::size_t>::max())
        throw std::length_error("DiscMat2PFM: joint table exceeds the address space.");
    // A table no vector of doubles could hold is reported with the length
    // error that vector's constructor throws (allocating nothing), also
    // to callers that write the table elsewhere.
    if (cells > std::vector<double>().max_size())
        static_cast<void>(std::vector<double>(static_cast<std::size_t>(cells)));
    cells_ = static_cast<std::size_t>(cells);

    for (std::size_t v = 0; v < d; ++v) {
        Column& c = cols_[v];
        if (c.direct) {
            // Codes ascend with the values.
            uint64_t offset = 0;
            for (uint64_t& o : c.offsets) {
                const bool present = o != 0;
                o = present ? offset : kAbsent;
                if (present) offset += strides[v];
            }
            continue;
        }
        std::vector<double> present;
        present.reserve(static_cast<std::size_t>(dims_[v]));
        for (std::size_t s = 0; s < c.keys.size(); ++s) {
            if (c.offsets[s] != 0) {
                double value;
                std::memcpy(&value, &c.keys[s], sizeof value);
                present.push_back(value);
            }
            c.offsets[s] = kAbsent;
        }
        std::sort(present.begin(), present.end());
        for (std::size_t j = 0; j < present.size(); ++j)
            c.offsets[c.CodeOf(present[j])] = j * strides[v];
    }
}

inline void JointTable::Normalise(double* out, double floor) const {
    if (!Normalising::NormaliseCells(out, cells_, floor))
        throw std::runtime_error("DiscMat2PFM: invalid histogram sum.");
}

}  // namespace detail

inline PFMResult DiscMat2PFM(const std::vector<std::vector<double>>& variables, double floor) {
    if (variables.empty())
        throw std::invalid_argument("DiscMat2PFM: input must contain at least one variable.");
    const std::size_t n = variables[0].size();
    if (n == 0)
        throw std::invalid_argument("DiscMat2PFM: each variable must contain at least one sample.");
    for (std::size_t v = 1; v < variables.size(); ++v)
        if (variables[v].size() != n)
            throw std::invalid_argument(
                "DiscMat2PFM: all variables must have the same number of samples.");

    std::vector<const double*> columns;
    columns.reserve(variables.size());
    for (const std::vector<double>& var : variables) columns.push_back(var.data());
    const detail::JointTable table(columns.data(), n, columns.size());
    std::vector<double> probs(table.Cells());
    table.Fill(probs.data(), floor);
    return PFMResult{std::move(probs), table.Dims()};
}

}  // namespace pfmutils

#endif

// R-free core of grouped and time-indexed lags: which row each row takes
// its value from. Rows carry dense group codes and, optionally, whole-number
// times; a plan places the rows once by group (then time) and serves every
// lag, by exact times or as of a time (the latest row at or before it).
#ifndef TORVALEN_ROWPLANS_H
#define TORVALEN_ROWPLANS_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace RowPlans {

// Dense codes for 64-bit keys: equal keys get equal codes, numbered 0, 1,
// ... in the order of their first appearance.
class Coder {
public:
    // Room for up to `expected` distinct keys before the table grows.
    explicit Coder(std::size_t expected);
    // Inline: coding a column calls it once per row.
    std::uint32_t Code(std::uint64_t key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = Home(key);
        while (slots_[at] != 0) {
            if (keys_[slots_[at] - 1] == key) return slots_[at] - 1;
            at = (at + 1) & mask;
        }
        const auto code = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back(key);
        slots_[at] = code + 1;
        // At most half full, so that probes stay short.
        if (2 * keys_.size() > slots_.size()) Grow();
        return code;
    }
    std::size_t Size() const { return keys_.size(); }

private:
    // The key's bits are mixed (xor-shift, multiply, xor-shift) before its
    // top bits pick the slot. A plain Fibonacci product clusters the
    // addresses of R's strings, which lie a multiple of a power of two apart:
    // 9e5 lookups of 1e4 strings probed a million extra slots.
    std::size_t Home(std::uint64_t key) const {
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key >> shift_);
    }
    void Grow();
    // Slots hold a code + 1 (0 for empty), and keys_ the key of each code:
    // 4 bytes a slot keep the table small enough to stay in cache.
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> keys_;
    int shift_;
};

// Two rows of one group at one time, smaller row first.
struct Repeat {
    bool found;
    std::size_t first;
    std::size_t second;
};

// No source row.
constexpr std::int32_t kNone = -1;

// The rows' times: doubles (whole numbers within +-2^53) or integers, or
// neither for rows that follow one another in row order. `fine`, when given,
// holds finer times (no NaN) that order the rows of one group at one time,
// as when times are calendar periods and `fine` the days within them.
struct Times {
    const double* doubles = nullptr;
    const int* integers = nullptr;
    const double* fine = nullptr;

    bool Given() const { return doubles != nullptr || integers != nullptr; }
    std::int64_t At(std::size_t i) const {
        return integers != nullptr ? integers[i] : static_cast<std::int64_t>(doubles[i]);
    }
    double Fine(std::size_t i) const { return fine != nullptr ? fine[i] : 0.0; }
};

// What rows of one group at one time mean: an error (FindRepeat() reports
// the first pair), or one of them serves that time, the first or the last
// by fine time and then by row.
enum class Ties { kError, kFirst, kLast };

// A lag takes the row at exactly the time sought.
constexpr std::int64_t kExact = -1;
// A lag takes the latest row at or before the time sought, however old.
constexpr std::int64_t kForever = INT64_MAX;

struct Options {
    Ties ties = Ties::kError;
    // kExact, or for as-of lags how far before the time sought the row may
    // lie (0 or more, kForever for no limit).
    std::int64_t within = kExact;
    // The largest distance (|lag|) the plan is asked for. Without times, rows
    // out of group order are then walked once per lag, each group's latest
    // rows held in a small ring, instead of being sorted by group: a plan
    // serves any lag either way.
    std::uint64_t reach = UINT64_MAX;
};

// Where the rows of each group lie, by row or by time, for any lag.
class Plan {
public:
    // Rows of `n` (below 2^31) in groups `group` (codes below `groups`, some
    // of which may have no row) at times `time`, ties and as-of lags as
    // `options` says (they matter only with times). The arrays must outlive
    // the plan.
    Plan(const std::uint32_t* group, std::size_t groups, Times time, std::size_t n,
         Options options = Options());

    // The repeated time whose first row is smallest, if any (none when ties
    // are allowed).
    Repeat FindRepeat() const;

    // For every row, the row lag `lag` takes its value from, counted from
    // `base` (`none` for none): without times, the row `lag` places earlier
    // in its group (later for a negative lag); with times (no repeat found),
    // the row of its group at its time minus `lag` or, for as-of lags, the
    // latest row at or before that time and no more than `within` before it
    // (of rows at one time, the one the ties pick). Row i's group code is
    // read before src[i] is written and no other row's code after, so src
    // may be the codes' own array, for the plan's last call.
    void SourceRows(std::int64_t lag, std::int32_t* src, std::int32_t base = 0,
                    std::int32_t none = kNone) const;

private:
    bool InOrder();
    bool Ring();
    void RingSourceRows(std::int64_t lag, std::int32_t* src, std::int32_t base,
                        std::int32_t none) const;
    bool Slot();
    void Sort();
    // Whether row a, met after row b at the same time, serves that time
    // instead of b.
    bool Prefer(std::size_t a, std::size_t b) const;

    const std::uint32_t* group_;
    std::size_t groups_;
    Times time_;
    std::size_t n_;
    Options options_;
    // Dense times: each group's span of times as slots, holding row + 1 (0
    // for a time without a row; for as-of lags, the latest row at or before
    // that time); group g's slots begin at offset_[g], for time low_[g].
    bool slotted_ = false;
    // From calloc(): fresh pages come zeroed from the system, so that large
    // slots are not written once to clear them and again to fill them.
    struct Free {
        void operator()(std::uint32_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint32_t[], Free> slots_;
    std::vector<std::size_t> offset_;
    std::vector<std::int64_t> low_;
    // Rows in order need no more than starts_ below.
    bool in_order_ = false;
    // Rows without times walked once per lag (see Options::reach).
    bool ringed_ = false;
    // Otherwise the rows sorted by group, then by time (ties by fine time,
    // then in row order):
    // group g's are rows_[starts_[g], starts_[g + 1]), at times_ (empty
    // without times).
    // Arrays every element of which is written before it is read: left
    // uninitialised, with no pass to zero them first.
    std::unique_ptr<std::uint32_t[]> rows_;
    std::vector<std::size_t> starts_;
    std::unique_ptr<std::int64_t[]> times_;
};

}  // namespace RowPlans

#endif

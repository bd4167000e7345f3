// R-free core of grouped and time-indexed lags: which row each row takes
// its value from. Rows carry dense group codes and, optionally, whole-number
// times; a plan sorts the rows once by group (then time) and serves every
// lag.
#ifndef TORVALEN_ROWPLANS_H
#define TORVALEN_ROWPLANS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RowPlans {

// Dense codes for 64-bit keys: equal keys get equal codes, numbered 0, 1,
// ... in the order of their first appearance.
class Coder {
public:
    // Room for up to `expected` distinct keys before the table grows.
    explicit Coder(std::size_t expected);
    std::uint32_t Code(std::uint64_t key);
    std::size_t Size() const { return keys_.size(); }

private:
    void Grow();
    std::vector<std::uint64_t> keys_;
    // Slots hold a code + 1; 0 is empty.
    std::vector<std::uint32_t> slots_;
    std::size_t mask_;
};

// The rows sorted by group, then (with times) by time, ties in row order.
// Rows [starts[g], starts[g + 1]) of `rows` are group g's; `times` holds
// their times in the same order (empty without times).
struct Order {
    std::vector<std::uint32_t> rows;
    std::vector<std::size_t> starts;
    std::vector<std::int64_t> times;
};

// Rows of `n` (below 2^31) in groups `group` (codes below `groups`),
// ordered within groups by `time` (whole numbers within +-2^53) or, when it
// is null, by row.
Order SortRows(const std::uint32_t* group, std::size_t groups, const double* time, std::size_t n);

// Two rows of one group at one time, smaller row first.
struct Repeat {
    bool found;
    std::size_t first;
    std::size_t second;
};

// The repeated time of `order` whose first row is smallest, if any.
Repeat FindRepeat(const Order& order);

// No source row.
constexpr std::int32_t kNone = -1;

// For every row, the row lag `lag` takes its value from (kNone for none):
// without times, the row `lag` places earlier in its group (later for a
// negative lag); with times (`order` holding no repeat), the row of its
// group at its time minus `lag`.
void SourceRows(const Order& order, std::int64_t lag, std::int32_t* src);

}  // namespace RowPlans

#endif

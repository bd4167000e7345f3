// Row plans by brute force, shared by the core tests and the fuzz harness:
// every row's source row and the first repeated time, found by scanning all
// rows.
#ifndef TORVALEN_ROW_PLAN_REFERENCE_H
#define TORVALEN_ROW_PLAN_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RowPlans.h"

// The row lag `lag` takes its value from for each row (-1 for none); `time`
// empty for row order. With `options`, as-of lags take the latest time at or
// before the one sought (within `within`), and ties pick among the rows of
// one time by `fine` (empty for none), then by row.
inline std::vector<std::int32_t> ReferenceSourceRows(const std::vector<std::uint32_t>& group,
                                                     const std::vector<double>& time,
                                                     std::int64_t lag,
                                                     RowPlans::Options options = {},
                                                     const std::vector<double>& fine = {}) {
    const std::size_t n = group.size();
    std::vector<std::int32_t> src(n, RowPlans::kNone);
    auto fine_at = [&fine](std::size_t j) { return fine.empty() ? 0.0 : fine[j]; };
    for (std::size_t i = 0; i < n; ++i) {
        // Without times, a row's time is its place among its group's rows.
        std::int64_t place = 0;
        for (std::size_t j = 0; j < i; ++j) place += group[j] == group[i];
        std::int64_t seen = 0;
        std::int64_t best_gap = -1;
        for (std::size_t j = 0; j < n; ++j) {
            if (group[j] != group[i]) continue;
            const std::int64_t t_j = time.empty() ? seen++ : static_cast<std::int64_t>(time[j]);
            const std::int64_t t_i = time.empty() ? place : static_cast<std::int64_t>(time[i]);
            // How far row j lies before the time sought, without computing
            // t_i - lag: no overflow for any lag.
            const std::int64_t gap = (t_i - t_j) - lag;
            const bool as_of = !time.empty() && options.within != RowPlans::kExact;
            if (gap < 0 || (gap > 0 && (!as_of || gap > options.within))) continue;
            bool take = src[i] == RowPlans::kNone || gap < best_gap;
            if (!take && gap == best_gap) {
                const auto k = static_cast<std::size_t>(src[i]);
                take = options.ties == RowPlans::Ties::kLast ? fine_at(j) >= fine_at(k)
                                                             : fine_at(j) < fine_at(k);
            }
            if (take) {
                src[i] = static_cast<std::int32_t>(j);
                best_gap = gap;
            }
        }
    }
    return src;
}

// The pair of rows of one group at one time that comes first (smaller row
// first, by its first row, then its second).
inline RowPlans::Repeat ReferenceRepeat(const std::vector<std::uint32_t>& group,
                                        const std::vector<double>& time) {
    for (std::size_t i = 0; i < group.size(); ++i)
        for (std::size_t j = i + 1; j < group.size(); ++j)
            if (group[i] == group[j] && time[i] == time[j]) return RowPlans::Repeat{true, i, j};
    return RowPlans::Repeat{false, 0, 0};
}

#endif

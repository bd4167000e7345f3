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
// empty for row order.
inline std::vector<std::int32_t> ReferenceSourceRows(const std::vector<std::uint32_t>& group,
                                                     const std::vector<double>& time,
                                                     std::int64_t lag) {
    const std::size_t n = group.size();
    std::vector<std::int32_t> src(n, RowPlans::kNone);
    for (std::size_t i = 0; i < n; ++i) {
        // Without times, a row's time is its place among its group's rows.
        std::int64_t place = 0;
        for (std::size_t j = 0; j < i; ++j) place += group[j] == group[i];
        std::int64_t seen = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (group[j] != group[i]) continue;
            const std::int64_t t_j = time.empty() ? seen++ : static_cast<std::int64_t>(time[j]);
            const std::int64_t t_i = time.empty() ? place : static_cast<std::int64_t>(time[i]);
            // Differences, not t_i - lag: no overflow for any lag.
            if (t_i - t_j == lag) src[i] = static_cast<std::int32_t>(j);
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

#include "RowPlans.h"

#include <algorithm>
#include <utility>

namespace RowPlans {

namespace {

// A 64-bit mix (splitmix64's finaliser): keys that differ in any bit spread
// over the table, pointers and small integers alike.
std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

Coder::Coder(std::size_t expected) {
    std::size_t size = 16;
    while (size < 2 * expected) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
}

std::uint32_t Coder::Code(std::uint64_t key) {
    std::size_t at = Mix(key) & mask_;
    while (slots_[at] != 0) {
        if (keys_[slots_[at] - 1] == key) return slots_[at] - 1;
        at = (at + 1) & mask_;
    }
    const auto code = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    slots_[at] = code + 1;
    // At most half full, so that probes stay short.
    if (2 * keys_.size() > slots_.size()) Grow();
    return code;
}

void Coder::Grow() {
    slots_.assign(2 * slots_.size(), 0);
    mask_ = slots_.size() - 1;
    for (std::size_t code = 0; code < keys_.size(); ++code) {
        std::size_t at = Mix(keys_[code]) & mask_;
        while (slots_[at] != 0) at = (at + 1) & mask_;
        slots_[at] = static_cast<std::uint32_t>(code + 1);
    }
}

Order SortRows(const std::uint32_t* group, std::size_t groups, const double* time, std::size_t n) {
    // A counting sort by group keeps row order within each group.
    Order order;
    order.starts.assign(groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++order.starts[group[i] + 1];
    for (std::size_t g = 0; g < groups; ++g) order.starts[g + 1] += order.starts[g];
    order.rows.resize(n);
    {
        std::vector<std::size_t> next(order.starts.begin(), order.starts.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            order.rows[next[group[i]]++] = static_cast<std::uint32_t>(i);
    }
    if (time == nullptr) return order;
    order.times.resize(n);
    for (std::size_t p = 0; p < n; ++p)
        order.times[p] = static_cast<std::int64_t>(time[order.rows[p]]);
    // Each group's times and rows are sorted together, as pairs side by side;
    // series often come in time order already, and those are left as they are.
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t s = order.starts[g];
        const std::size_t e = order.starts[g + 1];
        const auto first = order.times.begin() + static_cast<std::ptrdiff_t>(s);
        const auto last = order.times.begin() + static_cast<std::ptrdiff_t>(e);
        if (std::is_sorted(first, last)) continue;
        pairs.clear();
        for (std::size_t p = s; p < e; ++p) pairs.emplace_back(order.times[p], order.rows[p]);
        std::sort(pairs.begin(), pairs.end());
        for (std::size_t p = s; p < e; ++p) {
            order.times[p] = pairs[p - s].first;
            order.rows[p] = pairs[p - s].second;
        }
    }
    return order;
}

Repeat FindRepeat(const Order& order) {
    Repeat first{false, 0, 0};
    const std::size_t groups = order.starts.size() - 1;
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t p = order.starts[g] + 1; p < order.starts[g + 1]; ++p) {
            if (order.times[p - 1] != order.times[p]) continue;
            // Ties are in row order: the earlier row is the smaller.
            const std::uint32_t a = order.rows[p - 1];
            const std::uint32_t b = order.rows[p];
            if (!first.found || a < first.first || (a == first.first && b < first.second))
                first = Repeat{true, a, b};
        }
    }
    return first;
}

void SourceRows(const Order& order, std::int64_t lag, std::int32_t* src) {
    const std::size_t groups = order.starts.size() - 1;
    const std::vector<std::uint32_t>& rows = order.rows;
    const std::vector<std::int64_t>& times = order.times;
    // The distance as unsigned, so that the most negative lag negates safely.
    const std::uint64_t d = lag < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(lag)
                                    : static_cast<std::uint64_t>(lag);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t s = order.starts[g];
        const std::size_t e = order.starts[g + 1];
        if (times.empty() || lag == 0) {
            for (std::size_t p = s; p < e; ++p) {
                std::int32_t from = kNone;
                if (lag >= 0 && p - s >= d) from = static_cast<std::int32_t>(rows[p - d]);
                if (lag < 0 && e - 1 - p >= d) from = static_cast<std::int32_t>(rows[p + d]);
                src[rows[p]] = from;
            }
            continue;
        }
        // Times ascend within the group, and so does the time sought: the
        // position that may hold it only moves forward.
        std::size_t q = s;
        for (std::size_t p = s; p < e; ++p) {
            const std::int64_t want = times[p] - lag;
            while (q < e && times[q] < want) ++q;
            src[rows[p]] = q < e && times[q] == want ? static_cast<std::int32_t>(rows[q]) : kNone;
        }
    }
}

}  // namespace RowPlans

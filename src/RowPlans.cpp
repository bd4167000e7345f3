#include "RowPlans.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace RowPlans {

Coder::Coder(std::size_t expected) {
    std::size_t size = 16;
    shift_ = 60;
    while (size < 2 * expected) {
        size *= 2;
        --shift_;
    }
    slots_.assign(size, 0);
    keys_.reserve(expected);
}

void Coder::Grow() {
    slots_.assign(2 * slots_.size(), 0);
    --shift_;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t code = 0; code < keys_.size(); ++code) {
        std::size_t at = Home(keys_[code]);
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = static_cast<std::uint32_t>(code + 1);
    }
}

Plan::Plan(const std::uint32_t* group, std::size_t groups, Times time, std::size_t n)
    : group_(group), groups_(groups), time_(time), n_(n) {
    if (!InOrder() && (!time.Given() || !Slot())) Sort();
}

// Rows that come grouped already, in ascending times within each group (or
// without times), keep their own order: nothing is moved. Rows are counted
// by group while their order is checked, in one pass.
bool Plan::InOrder() {
    const bool timed = time_.Given();
    starts_.assign(groups_ + 1, 0);
    if (n_ > 0) ++starts_[group_[0] + 1];
    for (std::size_t i = 1; i < n_; ++i) {
        if (group_[i] < group_[i - 1] ||
            (timed && group_[i] == group_[i - 1] && time_.At(i) <= time_.At(i - 1))) {
            starts_.clear();
            return false;
        }
        ++starts_[group_[i] + 1];
    }
    for (std::size_t g = 0; g < groups_; ++g) starts_[g + 1] += starts_[g];
    in_order_ = true;
    return true;
}

// Places each row in the slot of its group and time, without sorting, when
// the groups' spans of times together are no wider than a few times the
// rows. False when they are wider or a time repeats (sorting then finds the
// first repeat).
bool Plan::Slot() {
    low_.assign(groups_, INT64_MAX);
    std::vector<std::int64_t> high(groups_, INT64_MIN);
    for (std::size_t i = 0; i < n_; ++i) {
        const auto t = time_.At(i);
        low_[group_[i]] = std::min(low_[group_[i]], t);
        high[group_[i]] = std::max(high[group_[i]], t);
    }
    // Spans are at most 2^54 + 1 (times lie within +-2^53): no overflow.
    const std::uint64_t limit = 4 * static_cast<std::uint64_t>(n_) + 64;
    offset_.assign(groups_ + 1, 0);
    std::uint64_t total = 0;
    for (std::size_t g = 0; g < groups_; ++g) {
        offset_[g] = static_cast<std::size_t>(total);
        if (low_[g] > high[g]) continue;
        const auto span = static_cast<std::uint64_t>(high[g] - low_[g]) + 1;
        if (span > limit - total) return false;
        total += span;
    }
    offset_[groups_] = static_cast<std::size_t>(total);
    slots_.assign(offset_[groups_], 0);
    for (std::size_t i = 0; i < n_; ++i) {
        const std::uint32_t g = group_[i];
        const std::size_t at = offset_[g] + static_cast<std::size_t>(time_.At(i) - low_[g]);
        if (slots_[at] != 0) return false;
        slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
    slotted_ = true;
    return true;
}

void Plan::Sort() {
    slots_ = {};
    // A counting sort by group keeps row order within each group.
    starts_.assign(groups_ + 1, 0);
    for (std::size_t i = 0; i < n_; ++i) ++starts_[group_[i] + 1];
    for (std::size_t g = 0; g < groups_; ++g) starts_[g + 1] += starts_[g];
    rows_.reset(new std::uint32_t[n_]);
    {
        std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
        for (std::size_t i = 0; i < n_; ++i)
            rows_[next[group_[i]]++] = static_cast<std::uint32_t>(i);
    }
    if (!time_.Given()) return;
    times_.reset(new std::int64_t[n_]);
    for (std::size_t p = 0; p < n_; ++p) times_[p] = time_.At(rows_[p]);
    // Each group's times and rows are sorted together, as pairs side by side;
    // series often come in time order already, and those are left as they are.
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs;
    for (std::size_t g = 0; g < groups_; ++g) {
        const std::size_t s = starts_[g];
        const std::size_t e = starts_[g + 1];
        const std::int64_t* first = times_.get() + s;
        const std::int64_t* last = times_.get() + e;
        if (std::is_sorted(first, last)) continue;
        pairs.clear();
        for (std::size_t p = s; p < e; ++p) pairs.emplace_back(times_[p], rows_[p]);
        std::sort(pairs.begin(), pairs.end());
        for (std::size_t p = s; p < e; ++p) {
            times_[p] = pairs[p - s].first;
            rows_[p] = pairs[p - s].second;
        }
    }
}

Repeat Plan::FindRepeat() const {
    Repeat first{false, 0, 0};
    // Slotted times, and times in order, do not repeat.
    if (slotted_ || in_order_ || !time_.Given()) return first;
    for (std::size_t g = 0; g < groups_; ++g) {
        for (std::size_t p = starts_[g] + 1; p < starts_[g + 1]; ++p) {
            if (times_[p - 1] != times_[p]) continue;
            // Ties are in row order: the earlier row is the smaller.
            const std::uint32_t a = rows_[p - 1];
            const std::uint32_t b = rows_[p];
            if (!first.found || a < first.first || (a == first.first && b < first.second))
                first = Repeat{true, a, b};
        }
    }
    return first;
}

namespace {

// Source rows group by group, for rows in the order `row(p)` gives, at times
// `time(p)` (ascending within each group, when `timed`).
template <typename Row, typename Time>
void WalkGroups(const std::vector<std::size_t>& starts, bool timed, std::int64_t lag, Row row,
                Time time, std::int32_t base, std::int32_t none, std::int32_t* src) {
    // The distance as unsigned, so that the most negative lag negates safely.
    const std::uint64_t d = lag < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(lag)
                                    : static_cast<std::uint64_t>(lag);
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const std::size_t s = starts[g];
        const std::size_t e = starts[g + 1];
        if (!timed || lag == 0) {
            for (std::size_t p = s; p < e; ++p) {
                std::int32_t from = none;
                if (lag >= 0 && p - s >= d) from = static_cast<std::int32_t>(row(p - d)) + base;
                if (lag < 0 && e - 1 - p >= d) from = static_cast<std::int32_t>(row(p + d)) + base;
                src[row(p)] = from;
            }
            continue;
        }
        // Times ascend within the group, and so does the time sought: the
        // position that may hold it only moves forward.
        std::size_t q = s;
        for (std::size_t p = s; p < e; ++p) {
            const std::int64_t want = time(p) - lag;
            while (q < e && time(q) < want) ++q;
            src[row(p)] =
                q < e && time(q) == want ? static_cast<std::int32_t>(row(q)) + base : none;
        }
    }
}

}  // namespace

void Plan::SourceRows(std::int64_t lag, std::int32_t* src, std::int32_t base,
                      std::int32_t none) const {
    if (slotted_) {
        // The slot of time t - lag in the row's own group, if its span holds it.
        for (std::size_t i = 0; i < n_; ++i) {
            const std::uint32_t g = group_[i];
            const std::int64_t want = time_.At(i) - lag - low_[g];
            const auto width = static_cast<std::int64_t>(offset_[g + 1] - offset_[g]);
            const std::uint32_t slot =
                want >= 0 && want < width ? slots_[offset_[g] + static_cast<std::size_t>(want)] : 0;
            src[i] = slot != 0 ? static_cast<std::int32_t>(slot - 1) + base : none;
        }
        return;
    }
    const bool timed = time_.Given();
    if (in_order_) {
        WalkGroups(
            starts_, timed, lag, [](std::size_t p) { return p; },
            [this](std::size_t p) { return time_.At(p); }, base, none, src);
    } else {
        WalkGroups(
            starts_, timed, lag, [this](std::size_t p) { return rows_[p]; },
            [this](std::size_t p) { return times_[p]; }, base, none, src);
    }
}

}  // namespace RowPlans

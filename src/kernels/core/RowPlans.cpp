#include "RowPlans.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>
#include <tuple>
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

Plan::Plan(const std::uint32_t* group, std::size_t groups, Times time, std::size_t n,
           Options options)
    : group_(group), groups_(groups), time_(time), n_(n), options_(options) {
    if (!InOrder() && !Ring() && (!time.Given() || !Slot())) Sort();
}

// Lags of a few rows need only each group's latest rows: a walk keeps them
// in a ring per group, with a table small next to the rows, where a sort
// scatters every row twice.
bool Plan::Ring() {
    constexpr std::uint64_t kLongestRing = 8;
    if (time_.Given() || options_.reach > kLongestRing || groups_ * options_.reach > n_ + 4096)
        return false;
    ringed_ = true;
    return true;
}

void Plan::RingSourceRows(std::int64_t lag, std::int32_t* src, std::int32_t base,
                          std::int32_t none) const {
    const std::uint64_t d = lag < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(lag)
                                    : static_cast<std::uint64_t>(lag);
    if (d == 0) {
        for (std::size_t i = 0; i < n_; ++i) src[i] = static_cast<std::int32_t>(i) + base;
        return;
    }
    // A lag takes the row d before in its group: rows are walked forward;
    // a lead the row d after: backward. Each row's group code is read before
    // its source row is written, and no other row's after (see SourceRows).
    const bool lead = lag < 0;
    const auto row_at = [&](std::size_t step) { return lead ? n_ - 1 - step : step; };
    if (d == 1) {
        // Each group's latest row + 1, 0 for none yet.
        std::vector<std::uint32_t> latest(groups_, 0);
        for (std::size_t step = 0; step < n_; ++step) {
            const std::size_t i = row_at(step);
            const std::uint32_t g = group_[i];
            const std::uint32_t from = latest[g];
            src[i] = from != 0 ? static_cast<std::int32_t>(from - 1) + base : none;
            latest[g] = static_cast<std::uint32_t>(i + 1);
        }
        return;
    }
    // Group g's last d rows, oldest at seen[g] % d once seen[g] >= d rows are
    // in (d is at most a few, and the rows below 2^31).
    const std::size_t width = static_cast<std::size_t>(d);
    std::vector<std::uint32_t> ring(groups_ * width);
    std::vector<std::uint32_t> seen(groups_, 0);
    for (std::size_t step = 0; step < n_; ++step) {
        const std::size_t i = row_at(step);
        const std::uint32_t g = group_[i];
        const std::uint32_t count = seen[g];
        std::uint32_t& slot = ring[g * width + count % width];
        src[i] = count >= d ? static_cast<std::int32_t>(slot) + base : none;
        slot = static_cast<std::uint32_t>(i);
        seen[g] = count + 1;
    }
}

bool Plan::Prefer(std::size_t a, std::size_t b) const {
    const double fa = time_.Fine(a);
    const double fb = time_.Fine(b);
    // Row a comes after row b: on equal fine times, it is the later one.
    return options_.ties == Ties::kLast ? fa >= fb : fa < fb;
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
// rows. False when they are wider or a time repeats without ties allowed
// (sorting then finds the first repeat). For as-of lags, each empty slot
// then takes the row of the slot before it in its group.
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
    slots_.reset(static_cast<std::uint32_t*>(
        std::calloc(std::max<std::size_t>(total, 1), sizeof(std::uint32_t))));
    if (!slots_) throw std::bad_alloc();
    for (std::size_t i = 0; i < n_; ++i) {
        const std::uint32_t g = group_[i];
        const std::size_t at = offset_[g] + static_cast<std::size_t>(time_.At(i) - low_[g]);
        if (slots_[at] != 0) {
            if (options_.ties == Ties::kError) return false;
            if (!Prefer(i, slots_[at] - 1)) continue;
        }
        slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
    // A group's first slot, its earliest time, always holds a row.
    if (options_.within != kExact) {
        for (std::size_t g = 0; g < groups_; ++g)
            for (std::size_t at = offset_[g] + 1; at < offset_[g + 1]; ++at)
                if (slots_[at] == 0) slots_[at] = slots_[at - 1];
    }
    slotted_ = true;
    return true;
}

void Plan::Sort() {
    slots_.reset();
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
    // Each group's times and rows are sorted together, side by side (rows of
    // one time by fine time, then by row); series often come in time order
    // already, and those are left as they are: rows are in row order within
    // each group, so equal times need sorting only by fine time.
    // Only ties that pick a row need it: repeats are reported in row order.
    const bool by_fine = time_.fine != nullptr && options_.ties != Ties::kError;
    std::vector<std::tuple<std::int64_t, double, std::uint32_t>> entries;
    for (std::size_t g = 0; g < groups_; ++g) {
        const std::size_t s = starts_[g];
        const std::size_t e = starts_[g + 1];
        const std::int64_t* first = times_.get() + s;
        const std::int64_t* last = times_.get() + e;
        if (std::is_sorted(first, last) && (!by_fine || std::adjacent_find(first, last) == last))
            continue;
        entries.clear();
        for (std::size_t p = s; p < e; ++p)
            entries.emplace_back(times_[p], by_fine ? time_.Fine(rows_[p]) : 0.0, rows_[p]);
        std::sort(entries.begin(), entries.end());
        for (std::size_t p = s; p < e; ++p) {
            times_[p] = std::get<0>(entries[p - s]);
            rows_[p] = std::get<2>(entries[p - s]);
        }
    }
}

Repeat Plan::FindRepeat() const {
    Repeat first{false, 0, 0};
    // Slotted times, and times in order, do not repeat; allowed ties are no
    // repeat.
    if (slotted_ || in_order_ || !time_.Given() || options_.ties != Ties::kError) return first;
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
// `time(p)` (ascending within each group, when `timed`; rows of one time in
// the order the ties pick from).
template <typename Row, typename Time>
void WalkGroups(const std::vector<std::size_t>& starts, bool timed, std::int64_t lag,
                Options options, Row row, Time time, std::int32_t base, std::int32_t none,
                std::int32_t* src) {
    // The distance as unsigned, so that the most negative lag negates safely.
    const std::uint64_t d = lag < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(lag)
                                    : static_cast<std::uint64_t>(lag);
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const std::size_t s = starts[g];
        const std::size_t e = starts[g + 1];
        // At lag 0 a row is its own source, unless ties let another row of
        // its time serve that time.
        if (!timed || (lag == 0 && options.ties == Ties::kError)) {
            for (std::size_t p = s; p < e; ++p) {
                std::int32_t from = none;
                if (lag >= 0 && p - s >= d) from = static_cast<std::int32_t>(row(p - d)) + base;
                if (lag < 0 && e - 1 - p >= d) from = static_cast<std::int32_t>(row(p + d)) + base;
                src[row(p)] = from;
            }
            continue;
        }
        // Times ascend within the group, and so does the time sought: the
        // end of the rows at or before it only moves forward. The rows at
        // the time found end just before that end; the first of them is
        // found once per time found, and times found ascend too.
        std::size_t end = s;
        std::size_t run = s;
        for (std::size_t p = s; p < e; ++p) {
            const std::int64_t want = time(p) - lag;
            while (end < e && time(end) <= want) ++end;
            std::int32_t from = none;
            // Times and the time sought lie within +-2^54: no overflow.
            if (end > s && (time(end - 1) == want ||
                            (options.within != kExact && want - time(end - 1) <= options.within))) {
                std::size_t pick = end - 1;
                if (options.ties == Ties::kFirst) {
                    if (run > pick || time(run) != time(pick)) {
                        run = pick;
                        while (run > s && time(run - 1) == time(pick)) --run;
                    }
                    pick = run;
                }
                from = static_cast<std::int32_t>(row(pick)) + base;
            }
            src[row(p)] = from;
        }
    }
}

}  // namespace

void Plan::SourceRows(std::int64_t lag, std::int32_t* src, std::int32_t base,
                      std::int32_t none) const {
    if (slotted_ && options_.within == kExact && options_.ties == Ties::kError) {
        // Every row holds a slot of its own, and takes the row of the slot
        // `lag` before it in its group's span: walking the slots reads them
        // one after another instead of one slot per row anywhere (and reads
        // no group code).
        for (std::size_t g = 0; g < groups_; ++g) {
            const std::size_t s = offset_[g];
            const auto width = static_cast<std::int64_t>(offset_[g + 1] - s);
            for (std::int64_t at = 0; at < width; ++at) {
                const std::uint32_t slot = slots_[s + static_cast<std::size_t>(at)];
                if (slot == 0) continue;
                // Spans are below 2^35 and lags within +-2^31: no overflow.
                const std::int64_t want = at - lag;
                const std::uint32_t from =
                    want >= 0 && want < width ? slots_[s + static_cast<std::size_t>(want)] : 0;
                src[slot - 1] = from != 0 ? static_cast<std::int32_t>(from - 1) + base : none;
            }
        }
        return;
    }
    if (slotted_) {
        // The slot of time t - lag in the row's own group, if its span holds
        // it; as of that time, a time past the span takes its last slot.
        const bool as_of = options_.within != kExact;
        for (std::size_t i = 0; i < n_; ++i) {
            const std::uint32_t g = group_[i];
            const std::int64_t sought = time_.At(i) - lag;
            std::int64_t want = sought - low_[g];
            const auto width = static_cast<std::int64_t>(offset_[g + 1] - offset_[g]);
            if (as_of && want >= width) want = width - 1;
            std::uint32_t slot =
                want >= 0 && want < width ? slots_[offset_[g] + static_cast<std::size_t>(want)] : 0;
            if (slot != 0 && as_of && sought - time_.At(slot - 1) > options_.within) slot = 0;
            src[i] = slot != 0 ? static_cast<std::int32_t>(slot - 1) + base : none;
        }
        return;
    }
    if (ringed_) return RingSourceRows(lag, src, base, none);
    const bool timed = time_.Given();
    if (in_order_) {
        WalkGroups(
            starts_, timed, lag, options_, [](std::size_t p) { return p; },
            [this](std::size_t p) { return time_.At(p); }, base, none, src);
    } else {
        WalkGroups(
            starts_, timed, lag, options_, [this](std::size_t p) { return rows_[p]; },
            [this](std::size_t p) { return times_[p]; }, base, none, src);
    }
}

}  // namespace RowPlans

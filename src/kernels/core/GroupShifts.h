// R-free core of grouped lags without times, by a few rows: each row takes
// the value a few rows earlier (a lag) or later (a lead) in its group, in
// row order. One walk over the rows writes every lag straight into its
// result, each group's latest values held in a small ring: no table of
// source rows is built, and the values are not gathered from all over the
// input afterwards. Rows need not come sorted by group.
#ifndef TORVALEN_GROUPSHIFTS_H
#define TORVALEN_GROUPSHIFTS_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "RowPlans.h"

namespace GroupShifts {

// The longest lag or lead a walk takes: a ring holds that many values of
// each group, moved along by one at every row of the group.
constexpr std::size_t kLongestRing = 8;

// Group slots read straight from keys that are small whole numbers: key v
// is slot v + 1, a missing key slot 0. Slot() is false for a key that does
// not fit (negative, not whole, or not below `cap`): the rows then need a
// Coder. Slots are not dense, and need not be: they only index the rings.
class IntSlots {
public:
    IntSlots(const int* keys, std::size_t cap) : keys_(keys), cap_(cap) {}
    bool Slot(std::size_t i, std::size_t& slot) const {
        const int k = keys_[i];
        // One unsigned comparison refuses negative keys too.
        if (static_cast<std::size_t>(static_cast<unsigned int>(k)) < cap_) {
            slot = static_cast<std::size_t>(k) + 1;
            return true;
        }
        // INT_MIN is a missing integer, a group of its own.
        slot = 0;
        return k == INT_MIN;
    }

private:
    const int* keys_;
    std::size_t cap_;
};

// As IntSlots for doubles: -0 is 0, and NA and every NaN are slot 0, as
// the row plans group them.
class DoubleSlots {
public:
    DoubleSlots(const double* keys, std::size_t cap)
        : keys_(keys), cap_(static_cast<double>(cap)) {}
    bool Slot(std::size_t i, std::size_t& slot) const {
        const double k = keys_[i];
        slot = 0;
        if (k >= 0 && k < cap_) {
            slot = static_cast<std::size_t>(k);
            if (static_cast<double>(slot) != k) return false;
            ++slot;
            return true;
        }
        return std::isnan(k);
    }

private:
    const double* keys_;
    double cap_;
};

// Group slots for any 64-bit keys, coded in order of first appearance.
// `fresh(i)` sees each row whose key is new and may refuse it (false).
template <typename KeyOf, typename Fresh>
class CodedSlots {
public:
    CodedSlots(KeyOf key_of, Fresh fresh) : coder_(1024), key_of_(key_of), fresh_(fresh) {}
    bool Slot(std::size_t i, std::size_t& slot) {
        const std::uint64_t key = key_of_(i);
        // Rows of a group often come together: a run of one key is coded once.
        if (!started_ || key != last_key_) {
            const std::size_t known = coder_.Size();
            last_code_ = coder_.Code(key);
            if (coder_.Size() != known && !fresh_(i)) return false;
            last_key_ = key;
            started_ = true;
        }
        slot = last_code_;
        return true;
    }

private:
    RowPlans::Coder coder_;
    KeyOf key_of_;
    Fresh fresh_;
    bool started_ = false;
    std::uint64_t last_key_ = 0;
    std::uint32_t last_code_ = 0;
};

// The cap on direct slots for `n` rows and rings of up to `width` values:
// the rings then hold a few values per row at most.
inline std::size_t DirectCap(std::size_t n, std::size_t width) {
    return (4 * n + 4096) / (width == 0 ? 1 : width);
}

// One walk of rows [0, n) of `x`, forward for lags and backward for leads:
// for each l < count, store(out[l], i, v) gives row i the value `dist[l]`
// rows (1 to Width) before it in the walk within its group, or `fill` if
// it has none. Slots come from `slots`; false as soon as it refuses a row,
// or gives more groups than the rings may hold (what was stored so far is
// then to be discarded). Throws std::bad_alloc
// when the rings cannot grow.
template <std::size_t Width, bool Backward, typename T, typename Slots, typename Store>
bool Walk(std::size_t n, const T* x, Slots& slots, const std::size_t* dist, const std::size_t* out,
          std::size_t count, T fill, Store& store) {
    // Group s's latest values, latest first: rings[s * Width + j] is the
    // value j + 1 rows back, `fill` until the group has that many.
    // The rings hold no more than a few values per row (as many groups as
    // DirectCap allows direct slots): more groups than that refuse the row,
    // which then takes a row plan.
    const std::size_t most = std::max<std::size_t>(1024, DirectCap(n, Width));
    std::size_t groups = 1024;
    std::vector<T> rings(Width * groups, fill);
    const auto ring_of = [&](std::size_t i) -> T* {
        std::size_t s = 0;
        if (!slots.Slot(i, s)) return nullptr;
        if (s >= groups) {
            if (s >= most) return nullptr;
            groups = std::min(most, std::max(s + 1, 2 * groups));
            rings.resize(groups * Width, fill);
        }
        return rings.data() + s * Width;
    };
    const auto push = [](T* ring, T v) {
        for (std::size_t j = Width - 1; j > 0; --j) ring[j] = ring[j - 1];
        ring[0] = v;
    };
    // The usual call, a single lag, with its result and ring place fixed.
    if (count == 1) {
        const std::size_t target = out[0];
        const std::size_t at = dist[0] - 1;
        for (std::size_t step = 0; step < n; ++step) {
            const std::size_t i = Backward ? n - 1 - step : step;
            T* ring = ring_of(i);
            if (ring == nullptr) return false;
            store(target, i, ring[at]);
            push(ring, x[i]);
        }
        return true;
    }
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t i = Backward ? n - 1 - step : step;
        T* ring = ring_of(i);
        if (ring == nullptr) return false;
        for (std::size_t l = 0; l < count; ++l) store(out[l], i, ring[dist[l] - 1]);
        push(ring, x[i]);
    }
    return true;
}

template <std::size_t Width, typename T, typename Slots, typename Store>
bool WalkWide(std::size_t n, const T* x, bool backward, Slots& slots, const std::size_t* dist,
              const std::size_t* out, std::size_t count, T fill, Store& store) {
    return backward ? Walk<Width, true>(n, x, slots, dist, out, count, fill, store)
                    : Walk<Width, false>(n, x, slots, dist, out, count, fill, store);
}

// Walk() with its ring as wide as the longest of `dist` (at most
// kLongestRing), so that the ring moves by no more than it must.
template <typename T, typename Slots, typename Store>
bool WalkRows(std::size_t n, const T* x, bool backward, Slots& slots, const std::size_t* dist,
              const std::size_t* out, std::size_t count, T fill, Store& store) {
    std::size_t width = 1;
    for (std::size_t l = 0; l < count; ++l) width = dist[l] > width ? dist[l] : width;
    switch (width) {
        case 1:
            return WalkWide<1>(n, x, backward, slots, dist, out, count, fill, store);
        case 2:
            return WalkWide<2>(n, x, backward, slots, dist, out, count, fill, store);
        case 3:
            return WalkWide<3>(n, x, backward, slots, dist, out, count, fill, store);
        case 4:
            return WalkWide<4>(n, x, backward, slots, dist, out, count, fill, store);
        default:
            return WalkWide<kLongestRing>(n, x, backward, slots, dist, out, count, fill, store);
    }
}

// Slots that refuse every row, for keys that have no direct slots.
struct NoSlots {
    bool Slot(std::size_t, std::size_t&) const { return false; }
};

// Lags `lags` (each within +-kLongestRing; 0 copies the row) of rows
// [0, n) of `x` in groups: store(l, i, v) sets row i of lag l's result.
// Lags walk forward and leads backward, each walk serving all of them at
// once. The slots of direct() are tried first; if they refuse a row, the
// walks are done again with those of coded(). False if those refuse a row
// too.
template <typename T, typename Direct, typename Coded, typename Store>
bool ShiftByGroup(std::size_t n, const T* x, const std::int64_t* lags, std::size_t n_lags, T fill,
                  Direct direct, Coded coded, Store store) {
    std::vector<std::size_t> dist[2];
    std::vector<std::size_t> out[2];
    for (std::size_t l = 0; l < n_lags; ++l) {
        if (lags[l] == 0) {
            for (std::size_t i = 0; i < n; ++i) store(l, i, x[i]);
            continue;
        }
        const bool lead = lags[l] < 0;
        // Lags lie within +-kLongestRing: the negation cannot overflow.
        dist[lead].push_back(static_cast<std::size_t>(lead ? -lags[l] : lags[l]));
        out[lead].push_back(l);
    }
    const auto walks = [&](auto make_slots) {
        for (int lead = 0; lead < 2; ++lead) {
            if (dist[lead].empty()) continue;
            auto slots = make_slots();
            if (!WalkRows(n, x, lead == 1, slots, dist[lead].data(), out[lead].data(),
                          dist[lead].size(), fill, store))
                return false;
        }
        return true;
    };
    return walks(direct) || walks(coded);
}

}  // namespace GroupShifts

#endif

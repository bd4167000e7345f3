// Grouped shifts by a few rows: every lag's values against the source rows
// a brute force finds, whichever slots serve the keys, and the fall back to
// coded slots when direct ones refuse a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "GroupShifts.h"
#include "row_plan_reference.h"

namespace {

constexpr double kFill = -1.5;

// Each lag's result, one vector per lag, for values `x` in groups whose
// slots `direct` and `coded` make.
template <typename Direct, typename Coded>
std::vector<std::vector<double>> Shifted(const std::vector<double>& x,
                                         const std::vector<std::int64_t>& lags, Direct direct,
                                         Coded coded, bool* done = nullptr) {
    std::vector<std::vector<double>> out(lags.size(), std::vector<double>(x.size(), 999.0));
    const bool ok = GroupShifts::ShiftByGroup(
        x.size(), x.data(), lags.data(), lags.size(), kFill, direct, coded,
        [&out](std::size_t l, std::size_t i, double v) { out[l][i] = v; });
    if (done != nullptr) *done = ok;
    return out;
}

// What lag `lag` gives rows in groups `codes` (dense codes of the keys).
std::vector<double> Expected(const std::vector<double>& x, const std::vector<std::uint32_t>& codes,
                             std::int64_t lag) {
    const std::vector<std::int32_t> src = ReferenceSourceRows(codes, {}, lag);
    std::vector<double> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        want[i] = src[i] == RowPlans::kNone ? kFill : x[static_cast<std::size_t>(src[i])];
    return want;
}

// Dense codes of keys compared by `same`.
template <typename Key, typename Same>
std::vector<std::uint32_t> Codes(const std::vector<Key>& keys, Same same) {
    std::vector<std::uint32_t> codes(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        codes[i] = static_cast<std::uint32_t>(i);
        for (std::size_t j = 0; j < i; ++j)
            if (same(keys[i], keys[j])) {
                codes[i] = codes[j];
                break;
            }
    }
    return codes;
}

auto IntCoded(const std::vector<int>& keys) {
    return [&keys] {
        return GroupShifts::CodedSlots(
            [&keys](std::size_t i) { return static_cast<std::uint64_t>(keys[i]); },
            [](std::size_t) { return true; });
    };
}

TEST(GroupShifts, RandomGroupsAgreeWithABruteForce) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = rng() % 50;
        const std::size_t groups = 1 + rng() % 7;
        // Keys: small ids, ids past the rings' first 1024 slots, missing ones
        // (INT_MIN) and, now and then, negative ones that direct slots refuse.
        const int spread = trial % 3 == 0 ? 3000 : 1;
        std::vector<int> keys(n);
        for (auto& k : keys) {
            k = static_cast<int>(rng() % groups) * spread;
            if (rng() % 10 == 0) k = INT_MIN;
            if (trial % 5 == 4 && rng() % 8 == 0) k = -7;
        }
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i) + 0.25;
        std::vector<std::int64_t> lags;
        for (std::size_t l = 0, count = 1 + rng() % 4; l < count; ++l)
            lags.push_back(static_cast<std::int64_t>(rng() % 17) - 8);
        std::size_t width = 1;
        for (const auto lag : lags) width = std::max<std::size_t>(width, std::llabs(lag));
        const std::size_t cap = GroupShifts::DirectCap(n, width);
        const auto codes = Codes(keys, [](int a, int b) { return a == b; });
        const auto direct = [&] { return GroupShifts::IntSlots(keys.data(), cap); };
        bool done = false;
        const auto got = Shifted(x, lags, direct, IntCoded(keys), &done);
        ASSERT_TRUE(done);
        const auto coded = Shifted(
            x, lags, [] { return GroupShifts::NoSlots(); }, IntCoded(keys));
        for (std::size_t l = 0; l < lags.size(); ++l) {
            const auto want = Expected(x, codes, lags[l]);
            EXPECT_EQ(got[l], want) << "trial " << trial << ", lag " << lags[l];
            EXPECT_EQ(coded[l], want) << "coded, trial " << trial << ", lag " << lags[l];
        }
    }
}

TEST(GroupShifts, DoubleKeysGroupByValue) {
    // -0 is 0; NA-like NaNs are one group; 2.5 and 1e300 are not direct
    // slots and send the walk to coded slots.
    const double nan = std::nan("");
    const std::vector<std::vector<double>> cases = {
        {0.0, 1.0, -0.0, 1.0, nan, 0.0, nan},
        {3.0, 2.5, 3.0, 2.5, 3.0},
        {1e300, 1.0, 1e300, 1.0},
        {-1.0, 4.0, -1.0, 4.0, -1.0},
    };
    for (const auto& keys : cases) {
        const std::size_t n = keys.size();
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = 10.0 * static_cast<double>(i);
        const std::vector<std::int64_t> lags = {1, -1, 2, 0};
        const auto codes = Codes(
            keys, [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); });
        const auto got = Shifted(
            x, lags,
            [&] { return GroupShifts::DoubleSlots(keys.data(), GroupShifts::DirectCap(n, 2)); },
            [&] {
                return GroupShifts::CodedSlots(
                    [&keys](std::size_t i) {
                        const double k = keys[i] == 0 ? 0.0 : keys[i];
                        std::uint64_t bits = 0x7FF8000000000000ULL;
                        if (!std::isnan(k)) std::memcpy(&bits, &k, sizeof bits);
                        return bits;
                    },
                    [](std::size_t) { return true; });
            });
        for (std::size_t l = 0; l < lags.size(); ++l)
            EXPECT_EQ(got[l], Expected(x, codes, lags[l]))
                << "lag " << lags[l] << ", first key " << keys[0];
    }
}

TEST(GroupShifts, RefusedKeysAndTooManyGroupsStopTheWalk) {
    // Coded slots that refuse a new key (as strings R must convert first
    // are refused) leave the call undone.
    const std::vector<int> keys = {1, 1, 2, 3};
    const std::vector<double> x = {1, 2, 3, 4};
    bool done = true;
    Shifted(
        x, {1}, [] { return GroupShifts::NoSlots(); },
        [&keys] {
            return GroupShifts::CodedSlots(
                [&keys](std::size_t i) { return static_cast<std::uint64_t>(keys[i]); },
                [](std::size_t i) { return i != 3; });
        },
        &done);
    EXPECT_FALSE(done);
    // A group per row: rings of one value hold them, rings of eight do not
    // (more than a few values per row), and the call is left undone.
    std::vector<int> distinct(2000);
    for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<int>(i);
    const std::vector<double> many(distinct.size(), 1.0);
    for (const std::int64_t lag : {1, -8}) {
        Shifted(
            many, {lag}, [] { return GroupShifts::NoSlots(); }, IntCoded(distinct), &done);
        EXPECT_EQ(done, lag == 1) << "lag " << lag;
    }
}

}  // namespace

// Lattice lags: cumulative neighbour sets, exact-order values and their means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "SpatialLagging.h"
#include "test_support.h"

using SpatialLagging::CppLaggedNeighbor4Lattice;
using SpatialLagging::CppLaggedVal4Lattice;
using SpatialLagging::FlatNeighbours;
using SpatialLagging::GenLatticeLagMulti;
using SpatialLagging::GenLatticeLagMultiSingle;
using SpatialLagging::GenLatticeLagUni;
using SpatialLagging::LatticeColumn;
using SpatialLagging::LatticeLagMeans;

namespace {

using Sets = std::vector<std::vector<int>>;
using Rows = std::vector<std::vector<double>>;

// NaN stands for a missing value and for a result with nothing to average. It never equals itself,
// so rows that may hold it go through the Same... helpers below and not through EXPECT_EQ.
const double NA = kQuietNaN;
// Serves both as an order far past the end of the walk and as a listed value that is no unit.
const int kMax = std::numeric_limits<int>::max();
const int kMin = std::numeric_limits<int>::min();

// Equal values, NaN matching NaN.
::testing::AssertionResult SameValues(const std::vector<double>& got,
                                      const std::vector<double>& want) {
    // Lengths are compared first, so the loop never reads past the end of `want`. The == takes 0.0
    // and -0.0 as equal; tests that must tell them apart compare bits.
    bool same = got.size() == want.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
        same = std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i];
    if (same) return ::testing::AssertionSuccess();
    auto show = [](const std::vector<double>& v) {
        std::string s = "[";
        for (double x : v) s += std::to_string(x) + " ";
        return s + "]";
    };
    return ::testing::AssertionFailure() << "got " << show(got) << " want " << show(want);
}

::testing::AssertionResult SameRows(const Rows& got, const Rows& want) {
    // The row count is settled before the loop, which indexes `want` by the positions of `got`.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " rows, want " << want.size();
    for (std::size_t r = 0; r < got.size(); ++r) {
        ::testing::AssertionResult row = SameValues(got[r], want[r]);
        if (!row) return row << " in row " << r;
    }
    return ::testing::AssertionSuccess();
}

// The list filled entry by entry, as the R routines fill it.
FlatNeighbours Flat(const Sets& nb, std::size_t limit) {
    // The constructor takes the total number of listed values, so they are counted before any is
    // added.
    std::size_t total = 0;
    for (const auto& e : nb) total += e.size();
    FlatNeighbours flat(nb.size(), limit, total);
    for (const auto& e : nb) {
        for (int v : e) flat.Add(v);
        // Called for an empty entry too. Skipping it would shift every later entry down by one
        // position.
        flat.EndEntry();
    }
    return flat;
}

// Chain 0-1-2-3.
const Sets kChain = {{1}, {0, 2}, {1, 3}, {2}};
// The value of unit j is 10 * (j + 1), so an expected list of values also shows which units it
// came from.
const std::vector<double> kChainValues = {10, 20, 30, 40};

// Pins the cumulative sets: the set of order k holds the unit itself and all units within k steps,
// in ascending order. Unit 0 grows from {0} through {0, 1} and {0, 1, 2} to {0, 1, 2, 3}.
TEST(LatticeNeighbours, ChainAtEveryOrder) {
    const Sets full = {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}};
    // A negative order gives no sets at all, not four empty ones.
    EXPECT_EQ(CppLaggedNeighbor4Lattice(kChain, -1), Sets{});
    EXPECT_EQ(CppLaggedNeighbor4Lattice(kChain, kMin), Sets{});
    EXPECT_EQ(CppLaggedNeighbor4Lattice(kChain, 0), (Sets{{0}, {1}, {2}, {3}}));
    EXPECT_EQ(CppLaggedNeighbor4Lattice(kChain, 1), (Sets{{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3}}));
    EXPECT_EQ(CppLaggedNeighbor4Lattice(kChain, 2),
              (Sets{{0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3}, {1, 2, 3}}));
    // The ends of the chain are 3 steps apart, so nothing is added after order 3. The order kMax
    // also shows that the walk does not count its way up to the requested order.
    for (int k : {3, 4, 7, kMax}) EXPECT_EQ(CppLaggedNeighbor4Lattice(kChain, k), full) << k;
}

// Each case gives a raw list, an order and the expected sets. Members come back sorted and without
// repeats, the unit itself is included even when its entry does not list it, and values that are
// no unit stay in the set as members.
TEST(LatticeNeighbours, UncleanLists) {
    struct Case {
        const char* what;
        Sets nb;
        int order;
        Sets want;
    };
    // In the carried -1 case, unit 1 starts from {0, 1} and picks up -1 from unit 0's entry at
    // order 2. Unit 2 goes {1, 2}, then {0, 1, 2}; that set is complete, so order 3 no longer adds
    // the -1.
    const std::vector<Case> cases = {
        {"empty list", {}, 0, {}},
        {"empty list, higher order", {}, 3, {}},
        {"order 0 ignores the entries", {{5, -1}, {}, {0}}, 0, {{0}, {1}, {2}}},
        {"directed", {{1}, {}}, 1, {{0, 1}, {1}}},
        {"directed, higher order", {{1}, {}}, 5, {{0, 1}, {1}}},
        {"self-references and repeats", {{0, 1, 1, 0}, {1, 1}}, 1, {{0, 1}, {1}}},
        {"empty entry is reached but leads nowhere", {{1}, {}, {1}}, 4, {{0, 1}, {1}, {1, 2}}},
        {"disconnected parts", {{1}, {0}, {3}, {2}}, 6, {{0, 1}, {0, 1}, {2, 3}, {2, 3}}},
        {"no-neighbours entry", {{-1}, {0}}, 1, {{-1, 0}, {0, 1}}},
        {"no-neighbours entry, carried but never followed",
         {{-1}, {0}, {1}},
         3,
         {{-1, 0}, {-1, 0, 1}, {0, 1, 2}}},
        {"out-of-range values kept", {{7, kMax, 1}, {}}, 2, {{0, 1, 7, kMax}, {1}}},
        // Three members for three units, one of them no unit: still expanded.
        {"complete-looking set with -1",
         {{-1, 1}, {0, 2}, {1}},
         1,
         {{-1, 0, 1}, {0, 1, 2}, {1, 2}}},
        {"complete-looking set with -1",
         {{-1, 1}, {0, 2}, {1}},
         2,
         {{-1, 0, 1, 2}, {0, 1, 2}, {0, 1, 2}}},
        // A complete set is never expanded: unit 0 does not pick up unit 1's 9.
        {"complete set is final", {{1}, {0, 9}}, 3, {{0, 1}, {0, 1, 9}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CppLaggedNeighbor4Lattice(c.nb, c.order), c.want) << c.what;
}

// Checks the value lists and the three mean functions against the same table, so that they must
// agree on what a lag of order k is.
TEST(LatticeValues, ChainAtEveryOrder) {
    // Row k holds the values exactly k steps away, in ascending order of unit. A unit with nobody
    // at that distance gets a single NA and not an empty list, as the two middle units do at order
    // 3.
    const Rows lists[] = {
        {{10}, {20}, {30}, {40}}, {{20}, {10, 30}, {20, 40}, {30}}, {{30}, {40}, {10}, {20}},
        {{40}, {NA}, {NA}, {10}}, {{NA}, {NA}, {NA}, {NA}},
    };
    // The means of the lists above. At order 1 unit 1 has (10 + 30) / 2 = 20 and unit 2 has (20 +
    // 40) / 2 = 30.
    const std::vector<double> means[] = {
        {10, 20, 30, 40}, {20, 20, 30, 30}, {30, 40, 10, 20}, {40, NA, NA, 10}, {NA, NA, NA, NA},
    };
    for (int k = 0; k <= 6; ++k) {
        // Row 4 is the all-missing row and stands for every order past the chain's length, so
        // orders 5 and 6 reuse it.
        const int row = std::min(k, 4);
        EXPECT_TRUE(SameRows(CppLaggedVal4Lattice(kChainValues, kChain, k), lists[row])) << k;
        EXPECT_TRUE(SameValues(GenLatticeLagUni(kChainValues, kChain, k), means[row])) << k;
        EXPECT_TRUE(SameRows(GenLatticeLagMultiSingle({kChainValues}, kChain, k), {means[row]}))
            << k;
        EXPECT_TRUE(SameRows(GenLatticeLagMulti({kChainValues}, kChain, {k}), {means[row]})) << k;
    }
    // These three functions return nothing for a negative order. GenLatticeLagMulti differs: it
    // keeps a row of NA for such a lag, as the test of one lag per variable shows.
    EXPECT_TRUE(CppLaggedVal4Lattice(kChainValues, kChain, -1).empty());
    EXPECT_TRUE(GenLatticeLagUni(kChainValues, kChain, -1).empty());
    EXPECT_TRUE(GenLatticeLagMultiSingle({kChainValues}, kChain, -1).empty());
}

TEST(LatticeValues, OutOfRangeMembersAndMissingValues) {
    // Unit 0 has no neighbours (an R 0 arrives as -1), unit 1 names a unit
    // that does not exist, unit 2 repeats a neighbour and names itself.
    const Sets nb = {{-1}, {0, 4}, {1, 1, 2, 3}, {2, 0}};
    const std::vector<double> v = {1, NA, 4, 8};
    // A member without a value still takes a place in the list as NA: unit 1 gets {1, NA} because
    // position 4 does not exist. For unit 2 the repeated 1 counts once and its reference to itself
    // drops out, leaving units 1 and 3, {NA, 8}.
    EXPECT_TRUE(SameRows(CppLaggedVal4Lattice(v, nb, 1), {{NA}, {1, NA}, {NA, 8}, {1, 4}}));
    // A -1 met on the way is a member of the shell in which it first appears. Unit 3 starts from
    // {0, 2, 3}; unit 0 then adds -1 and unit 2 adds 1, whose value is missing, hence {NA, NA}.
    EXPECT_TRUE(SameRows(CppLaggedVal4Lattice(v, nb, 2), {{NA}, {NA}, {1, NA}, {NA, NA}}));
    // Missing members count neither in the sum nor in the divisor: {1, NA} gives 1, and {1, 4}
    // gives 5 / 2 = 2.5.
    EXPECT_TRUE(SameValues(GenLatticeLagUni(v, nb, 1), {NA, 1, 8, 2.5}));
    EXPECT_TRUE(SameValues(GenLatticeLagUni(v, nb, 2), {NA, NA, 1, NA}));
    EXPECT_TRUE(SameValues(GenLatticeLagUni(v, nb, 0), {1, NA, 4, 8}));
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({v}, nb, {2}), {{NA, NA, 1, NA}}));

    // Infinite values count; all-missing neighbours give NaN.
    const Sets star = {{1, 2}, {0}, {0}};
    EXPECT_TRUE(SameValues(GenLatticeLagUni({NA, HUGE_VAL, 3}, star, 1), {HUGE_VAL, NA, NA}));
    // Here the NaN comes from adding infinities of opposite sign, not from a lack of values.
    EXPECT_TRUE(std::isnan(GenLatticeLagUni({0, HUGE_VAL, -HUGE_VAL}, star, 1)[0]));
    // Without values there is no result, even though the list has three entries. The next two
    // lines hold the reverse: without entries there is no result either, even at order 0.
    EXPECT_TRUE(GenLatticeLagUni({}, star, 1).empty());
    EXPECT_TRUE(GenLatticeLagUni({1, 2}, {}, 0).empty());
    EXPECT_TRUE(GenLatticeLagUni({1, 2}, {}, 1).empty());
}

TEST(LatticeLayers, OneLagPerVariable) {
    const std::vector<double> a = {1, 2, 3, 4}, b = {5, NA, 7, 8}, c = {9, 10, 11, NA},
                              d = {1, 1, 1, 1};
    // Each variable is paired with the lag at its own position: a and c use order 2, b is returned
    // as it is, and d has a negative lag. At order 2 unit 1 sees just unit 3, so c gives NA there.
    const Rows got = GenLatticeLagMulti({a, b, c, d}, kChain, {2, 0, 2, -1});
    EXPECT_TRUE(SameRows(got, {{3, 4, 1, 2}, {5, NA, 7, 8}, {11, NA, 9, 10}, {NA, NA, NA, NA}}));
    // With no usable lag at all, the result still keeps one full-length row per variable.
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({a, b}, kChain, {kMin, -3}),
                         {{NA, NA, NA, NA}, {NA, NA, NA, NA}}));

    // The number of lags must equal the number of variables. A mismatch either way gives an empty
    // result, not a partly filled one.
    EXPECT_TRUE(GenLatticeLagMulti({a, b, c}, kChain, {1, 1}).empty());
    EXPECT_TRUE(GenLatticeLagMulti({a}, kChain, {1, 1}).empty());
    EXPECT_TRUE(GenLatticeLagMulti({a}, kChain, {}).empty());
    EXPECT_TRUE(GenLatticeLagMulti({}, kChain, {}).empty());
    EXPECT_TRUE(GenLatticeLagMultiSingle({}, kChain, 1).empty());

    // A common lag of 0 copies the values bit for bit, signed zero included.
    const double negZero = -0.0;
    const Rows copied = GenLatticeLagMultiSingle({{negZero, NA, 2, 3}, a}, kChain, 0);
    // Compared by bits because SameRows, which uses ==, would also accept a positive zero.
    EXPECT_EQ(Bits(copied[0][0]), Bits(negZero));
    EXPECT_TRUE(SameRows(copied, {{0, NA, 2, 3}, a}));
    EXPECT_TRUE(SameRows(GenLatticeLagMultiSingle({a, b}, kChain, 1),
                         GenLatticeLagMulti({a, b}, kChain, {1, 1})));
}

TEST(LatticeLayers, BeyondTheDiameterAndHugeLags) {
    // A 300-unit chain: the walk ends long before the requested order.
    const int n = 300;
    // The two ends get one neighbour each and every other unit gets two. The greatest distance is
    // n - 1 = 299, between units 0 and 299.
    Sets chain(n);
    for (int i = 0; i < n; ++i) {
        if (i > 0) chain[i].push_back(i - 1);
        if (i + 1 < n) chain[i].push_back(i + 1);
    }
    const std::vector<double> v(n, 1.0);
    const std::vector<double> none(n, NA);
    // Without the early stop at a repeated order these would not end.
    EXPECT_TRUE(SameValues(GenLatticeLagUni(v, chain, n), none));
    EXPECT_TRUE(SameValues(GenLatticeLagUni(v, chain, kMax), none));
    // An endless lag beside one that can be met: the first must end early without cutting the
    // second short.
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({v, v}, chain, {kMax, n - 1}),
                         {none, GenLatticeLagUni(v, chain, n - 1)}));
    EXPECT_TRUE(SameRows(GenLatticeLagMultiSingle({v}, chain, kMax), {none}));
    // Order 299 is the last one with any member. From unit 0 it reaches unit 299, while from unit
    // 1 the farthest unit is 298 steps away, so nothing is left to average.
    EXPECT_EQ(GenLatticeLagUni(v, chain, n - 1)[0], 1.0);
    EXPECT_TRUE(std::isnan(GenLatticeLagUni(v, chain, n - 1)[1]));

    Sets full(60, std::vector<int>(60));
    for (auto& s : full)
        for (int i = 0; i < 60; ++i) s[i] = i;
    // The copied entry 59 still lists 60, which is no unit in the shortened chain and would stay
    // in the sets as an extra member. The next line replaces it, so that the complete set is
    // exactly 0 to 59.
    Sets small(chain.begin(), chain.begin() + 60);
    small[59] = {58};
    EXPECT_EQ(CppLaggedNeighbor4Lattice(small, kMax), full);
    // The cumulative sets are full, but no unit lies at exactly this order, so each list is the
    // single NA.
    EXPECT_TRUE(SameRows(CppLaggedVal4Lattice(std::vector<double>(60, 1.0), small, kMax),
                         Rows(60, std::vector<double>{NA})));
}

TEST(LatticeLayers, NeighbourListAndValuesOfDifferentLengths) {
    // Two entries for three units: unit 2 has no entry but is unit 0's
    // neighbour, so its value counts at unit 0.
    const Sets nb = {{1, 2}, {0}};
    const std::vector<double> v = {1, 2, 4};
    // Unit 0 averages (2 + 4) / 2 = 3 and unit 1 sees the value 1. Unit 2 has no entry and so no
    // neighbours of its own, but it still gets a place in the result.
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({v}, nb, {1}), {{3, 1, NA}}));
    // Unit 1's set {-1, 0, 1} holds no unit -1, so it is expanded and reaches
    // unit 2 at order 2.
    EXPECT_TRUE(
        SameRows(GenLatticeLagMulti({v, v}, {{1, 2}, {0, -1}}, {0, 2}), {{1, 2, 4}, {NA, 4, NA}}));
    EXPECT_TRUE(SameRows(GenLatticeLagMultiSingle({v}, nb, 1), {{3, 1, NA}}));
    // Without any entries, lag 0 still returns the values, since a unit is its own member at order
    // 0. From lag 1 on, everything is missing.
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({v}, {}, {0}), {v}));
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({v}, {}, {1}), {{NA, NA, NA}}));
    // The value functions follow the neighbour list: one result per entry.
    EXPECT_TRUE(SameValues(GenLatticeLagUni(v, nb, 1), {3, 1}));
    // The second entry has no value behind it, so its place is filled with NA.
    EXPECT_TRUE(SameValues(GenLatticeLagUni({1}, nb, 0), {1, NA}));
    EXPECT_TRUE(SameRows(CppLaggedVal4Lattice({1}, nb, 1), {{NA, NA}, {1}}));

    // Unit 0's set {0, 1} is complete for a two-entry list and is not
    // expanded again, so unit 2, listed by unit 1, never reaches it.
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({v}, {{1}, {0, 2}}, {2}), {{NA, NA, NA}}));
    // The 5 makes unit 0's set {0, 1, 5}. That is not the complete set {0, 1}, so it is expanded
    // again, and unit 1's entry brings in unit 2 with the value 4.
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({v}, {{1, 5}, {0, 2}}, {2}), {{4, NA, NA}}));
    // Unit 0's set {0, 1, 2} holds both units and position 2, which has no
    // entry; it is not complete and reaches position 3 next.
    EXPECT_TRUE(
        SameRows(GenLatticeLagMulti({{1, 2, 4, 8}}, {{1, 2}, {0, 3}}, {2}), {{8, 4, NA, NA}}));

    // A shorter variable is missing where it ends.
    EXPECT_TRUE(SameRows(GenLatticeLagMulti({v, {8}}, nb, {0, 1}), {{1, 2, 4}, {NA, 8, NA}}));
    // The result rows take the length of the first variable, so the plain copy at lag 0 is padded
    // with NA.
    EXPECT_TRUE(SameRows(GenLatticeLagMultiSingle({v, {8}}, nb, 0), {{1, 2, 4}, {8, NA, NA}}));
}

// Means computed straight from the cumulative sets of orders k and k - 1,
// for the units that have an entry; others have only themselves at order 0.
Rows MeansFromSets(const Rows& vecs, const Sets& nb, const std::vector<int>& lags) {
    // The first variable sets the number of results for all of them, so `vecs` must not be empty.
    const std::size_t n = vecs.front().size();
    Rows out(vecs.size(), std::vector<double>(n, NA));
    for (std::size_t v = 0; v < vecs.size(); ++v) {
        const int k = lags[v];
        // The row was filled with NA at the start, which is the expected result for a negative
        // lag.
        if (k < 0) continue;
        const Sets cur = CppLaggedNeighbor4Lattice(nb, k);
        // Order 0 has nothing below it. Empty sets make the difference below yield the unit
        // itself.
        const Sets below = k > 0 ? CppLaggedNeighbor4Lattice(nb, k - 1) : Sets(nb.size());
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<int> exact;
            if (i < cur.size()) {
                // std::set_difference needs both ranges in ascending order, which the neighbour
                // sets are. Its output is ascending too, and this fixes the order of addition that
                // the bit-for-bit comparisons rest on.
                std::set_difference(cur[i].begin(), cur[i].end(), below[i].begin(), below[i].end(),
                                    std::back_inserter(exact));
            } else if (k == 0) {
                exact = {static_cast<int>(i)};
            }
            double sum = 0.0;
            int count = 0;
            for (int j : exact) {
                // A member counts if its position lies inside both the first variable's length and
                // this variable's own. For a six-value variable beside a four-value first one,
                // positions 4 and 5 are left out.
                if (j < 0 || static_cast<std::size_t>(j) >= n ||
                    j >= static_cast<int>(vecs[v].size()))
                    continue;
                if (!std::isnan(vecs[v][j])) {
                    sum += vecs[v][j];
                    ++count;
                }
            }
            out[v][i] = count ? sum / count : NA;
        }
    }
    return out;
}

::testing::AssertionResult SameBits(const std::vector<double>& got,
                                    const std::vector<double>& want) {
    // Stricter than SameValues: 0.0 and -0.0 differ here, and a NaN matches only a NaN with the
    // same bits.
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "length " << got.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (Bits(got[i]) != Bits(want[i]))
            return ::testing::AssertionFailure()
                   << "unit " << i << ": " << got[i] << " vs " << want[i];
    return ::testing::AssertionSuccess();
}

// Pins the layout that the walks read. Members of position i lie in To() from First()[i] up to
// First()[i + 1]; Stray() marks entries that held a value outside the span, which is the larger of
// the entry count and the limit.
TEST(LatticeFlatList, EntriesStraysAndPositionsPastTheList) {
    struct Case {
        const char* what;
        Sets nb;
        std::size_t limit;
        std::vector<std::size_t> first;
        std::vector<int> to;
        std::vector<char> stray;
    };
    // In the first case the span is 4, so entry 0 keeps 1, drops -1 and 5 and is marked. The
    // repeated 0 of entry 2 is kept, and so is 3, which is a valid position without an entry. In
    // the second case the span is 3 although the limit is 1.
    const std::vector<Case> cases = {
        // 5 is no position among 4; position 3 has no entry.
        {"more values than entries",
         {{1, -1, 5}, {}, {0, 0, 3}},
         4,
         {0, 1, 1, 4, 4},
         {1, 0, 0, 3},
         {1, 0, 0, 0}},
        {"more entries than values", {{2}, {kMax}, {1, 3}}, 1, {0, 1, 1, 2}, {2, 1}, {0, 1, 1}},
        {"no entries", {}, 2, {0, 0, 0}, {}, {0, 0}},
    };
    for (const Case& c : cases) {
        const FlatNeighbours flat = Flat(c.nb, c.limit);
        const std::size_t span = c.stray.size();
        EXPECT_EQ(flat.Span(), span) << c.what;
        // There is one more offset than positions, so that the last position has an end as well.
        EXPECT_EQ(std::vector<std::size_t>(flat.First(), flat.First() + span + 1), c.first)
            << c.what;
        EXPECT_EQ(std::vector<int>(flat.To(), flat.To() + c.to.size()), c.to) << c.what;
        EXPECT_EQ(std::vector<char>(flat.Stray(), flat.Stray() + span), c.stray) << c.what;
    }
}

TEST(LatticeLayers, InPlaceKernelWritesEveryResult) {
    // The R results are not filled before the kernel runs, so every output
    // starts as a value no mean here can take.
    const double kUnwritten = -12345.5;
    const std::vector<double> a = {1, 2, 3, 4}, b = {5, NA, 7, 8};
    struct Case {
        const char* what;
        Sets nb;
        Rows vecs;
        std::vector<int> lags;
    };
    const std::vector<Case> cases = {
        {"chain, every kind of lag", kChain, {a, b, a, b}, {2, 0, -1, kMax}},
        {"list shorter than the values", {{1, 2}, {0}}, {a, b, a}, {0, 1, 2}},
        {"no list", {}, {a, b}, {0, 1}},
        {"variables shorter and longer than the first",
         kChain,
         {a, {1, 2}, {1, 2, 3, 4, 5, 6}},
         {1, 1, 2}},
        {"no lag that can be met", kChain, {a, b}, {-1, kMin}},
    };
    for (const Case& c : cases) {
        const std::size_t units = c.vecs.front().size();
        // Each output row gets its full size here, because the columns below keep pointers into it
        // and a later resize could leave them dangling.
        Rows out(c.vecs.size(), std::vector<double>(units, kUnwritten));
        std::vector<LatticeColumn> columns;
        // A column is the values, their number, the lag and the place to write the results.
        for (std::size_t v = 0; v < c.vecs.size(); ++v)
            columns.push_back({c.vecs[v].data(), c.vecs[v].size(), c.lags[v], out[v].data()});
        LatticeLagMeans(Flat(c.nb, units), units, columns);
        const Rows want = MeansFromSets(c.vecs, c.nb, c.lags);
        for (std::size_t v = 0; v < out.size(); ++v)
            EXPECT_TRUE(SameBits(out[v], want[v])) << c.what << " " << v;
    }

    // One result per entry, as the Uni routine asks, with fewer values than entries.
    const Sets nb = {{1, 2}, {0, 2}, {1}};
    const std::vector<double> one = {5};
    // Only entry 0 has a value, so the walk must find positions that are valid units but hold
    // nothing to average.
    for (int k = 0; k <= 3; ++k) {
        std::vector<double> got(nb.size(), kUnwritten);
        LatticeLagMeans(Flat(nb, one.size()), nb.size(), {{one.data(), one.size(), k, got.data()}});
        EXPECT_TRUE(SameBits(got, GenLatticeLagUni(one, nb, k))) << k;
    }
}

// Compares the fast functions with MeansFromSets on random lists. The seed is fixed, so a failing
// trial can be repeated from its number.
TEST(LatticeLayers, FastMeansMatchTheSetsBitForBit) {
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 12; ++trial) {
        const int units = 40 + trial * 5;
        // Lists shorter than, as long as, and longer than the values.
        const int entries = units + (trial % 3 == 0 ? -7 : trial % 3 == 1 ? 0 : 5);
        // Every other list holds no negative or huge values, so that many
        // units reach all others and the complete-set rule comes into play.
        const bool strays = trial % 2 == 0;
        // `past` starts right after the last entry. When the list is 7 shorter than the values,
        // its first 7 results are positions that have a value but no entry; the rest have neither.
        std::uniform_int_distribution<int> degree(0, 5), pick(0, entries - 1), odd(0, 19),
            past(entries, entries + 9);
        Sets nb(entries);
        for (auto& e : nb) {
            for (int d = degree(rng); d > 0; --d) {
                // One roll of 20 decides the kind: 0 gives -1 and 2 gives kMax where strays are
                // allowed, 1 gives a position past the list, and the rest pick an entry.
                const int r = odd(rng);
                e.push_back(r == 0 && strays   ? -1
                            : r == 1           ? past(rng)
                            : r == 2 && strays ? kMax
                                               : pick(rng));
            }
        }
        // Magnitudes far apart make the sum depend on the order of addition.
        std::uniform_real_distribution<double> unif(-1, 1);
        std::uniform_int_distribution<int> expo(-20, 20);
        Rows vecs(3, std::vector<double>(units));
        for (auto& v : vecs)
            for (double& x : v) x = odd(rng) < 4 ? NA : std::ldexp(unif(rng), expo(rng));
        // The last variable stops 3 values early, so its missing tail is covered in every trial.
        vecs[2].resize(units - 3);

        for (int k = 0; k <= 9; ++k) {
            const Rows want = MeansFromSets(vecs, nb, {k, k, k});
            const Rows single = GenLatticeLagMultiSingle(vecs, nb, k);
            // Two variables share order k while the middle one needs the next order, so a single
            // call has to serve neighbouring depths.
            const Rows multi = GenLatticeLagMulti(vecs, nb, {k, k + 1, k});
            const Rows wantMulti = MeansFromSets(vecs, nb, {k, k + 1, k});
            for (std::size_t v = 0; v < vecs.size(); ++v) {
                // Order 0 of the one-lag function is a plain copy, not a mean.
                if (k > 0) {
                    EXPECT_TRUE(SameBits(single[v], want[v])) << trial << " " << k << " " << v;
                }
                EXPECT_TRUE(SameBits(multi[v], wantMulti[v])) << trial << " " << k << " " << v;
            }
            // The Uni function has one result per entry and sees all values.
            const std::vector<double> uni = GenLatticeLagUni(vecs[0], nb, k);
            const std::vector<std::vector<double>> lists = CppLaggedVal4Lattice(vecs[0], nb, k);
            // Must hold before going on, because the loop below indexes both by the same position.
            ASSERT_EQ(uni.size(), lists.size());
            std::vector<double> fromLists(lists.size());
            for (std::size_t i = 0; i < lists.size(); ++i) {
                double sum = 0.0;
                int count = 0;
                // The lists also hold NA for members without a value. Skipping these gives the
                // same sum and divisor as leaving the members out.
                for (double x : lists[i]) {
                    if (std::isnan(x)) continue;
                    sum += x;
                    ++count;
                }
                fromLists[i] = count ? sum / count : NA;
            }
            EXPECT_TRUE(SameBits(uni, fromLists)) << trial << " " << k;
        }
    }
}

}  // namespace

namespace {

using SpatialLagging::LatticeCategories;
using SpatialLagging::LatticeDepths;
using SpatialLagging::LatticeDriver;
using SpatialLagging::LatticeOrders;
using SpatialLagging::LatticeRequest;
using SpatialLagging::LatticeTies;

// Steps from `from` to every unit by a plain breadth-first search (-1 where
// unreached). Values that are no unit are never followed.
std::vector<int> Steps(const Sets& nb, int from) {
    const int n = static_cast<int>(nb.size());
    std::vector<int> dist(nb.size(), -1);
    dist[from] = 0;
    std::vector<int> frontier = {from};
    // Each round handles one distance. It ends when a round finds no new unit, so cycles do no
    // harm.
    for (int d = 1; !frontier.empty(); ++d) {
        std::vector<int> next;
        for (int j : frontier)
            for (int v : nb[j])
                if (v >= 0 && v < n && dist[v] < 0) {
                    // Set on first discovery, which is the shortest distance, and it keeps a unit
                    // from entering the frontier twice.
                    dist[v] = d;
                    next.push_back(v);
                }
        frontier = next;
    }
    return dist;
}

// Members of the set of order k: exactly k steps, or 1 .. k (k = 0: itself).
std::vector<int> Members(const std::vector<int>& dist, int k, bool cumulative) {
    std::vector<int> m;
    for (int j = 0; j < static_cast<int>(dist.size()); ++j) {
        // Unlike the sets of CppLaggedNeighbor4Lattice, a cumulative set here leaves out the unit
        // itself for k > 0. With distances {0, 1, 2, 1} and k = 2 the exact set is {2} and the
        // cumulative one {1, 2, 3}.
        const bool in =
            k == 0 ? dist[j] == 0 : (cumulative ? dist[j] >= 1 && dist[j] <= k : dist[j] == k);
        if (in) m.push_back(j);
    }
    return m;
}

// A driver with a fixed script. Draws alternate between 0.0 and 0.999 and carry on across walks,
// while each progress report is recorded and answered with false once it reaches `stopAt_`.
class Scripted : public LatticeDriver {
public:
    explicit Scripted(std::size_t stopAt) : stopAt_(stopAt) {}
    double Uniform() override { return draws_++ % 2 == 0 ? 0.0 : 0.999; }
    bool Tick(std::size_t done) override {
        ticks.push_back(done);
        return done < stopAt_;
    }
    std::vector<std::size_t> ticks;

private:
    std::size_t stopAt_;
    int draws_ = 0;
};

}  // namespace

// Checks means, modes and member counts from one walk against Steps and Members, for exact and
// cumulative sets and for both tie rules that need no random draws.
TEST(LatticeOrders, SetsCountsAndModesMatchABruteForce) {
    std::mt19937 rng(11);
    const int n = 50;
    for (int trial = 0; trial < 20; ++trial) {
        Sets nb(n);
        for (auto& e : nb) {
            const int deg = static_cast<int>(rng() % 5);
            // Gives values from -1 to 50. Both ends are no unit among 50 and must not be followed
            // or counted.
            for (int j = 0; j < deg; ++j) e.push_back(static_cast<int>(rng() % (n + 2)) - 1);
        }
        std::vector<double> x(n);
        std::vector<int> codes(n);
        for (int i = 0; i < n; ++i) {
            x[i] = rng() % 7 == 0 ? NA : static_cast<double>(rng() % 100);
            codes[i] = static_cast<int>(rng() % 5);  // 0 and 4 are no category of three
        }
        const std::vector<int> lags = {0, 1, 2, 4};
        for (bool cumulative : {false, true}) {
            for (LatticeTies ties : {LatticeTies::kFirst, LatticeTies::kNone}) {
                LatticeRequest request;
                std::vector<std::vector<double>> means(lags.size(), std::vector<double>(n));
                std::vector<std::vector<int>> modes(lags.size(), std::vector<int>(n));
                for (std::size_t k = 0; k < lags.size(); ++k) {
                    request.means.push_back({x.data(), x.size(), lags[k], means[k].data()});
                    // The 3 is the number of categories and -9 the value written when there is no
                    // mode.
                    request.modes.push_back(
                        {codes.data(), codes.size(), 3, lags[k], -9, modes[k].data()});
                }
                // One block of n counts per lag, in the order of the lags: unit i at the k-th lag
                // is at k * n + i.
                std::vector<int> counts(lags.size() * n);
                request.cumulative = cumulative;
                request.ties = ties;
                request.counts = counts.data();
                ASSERT_TRUE(LatticeOrders(Flat(nb, n), n, request));
                for (int i = 0; i < n; ++i) {
                    const std::vector<int> dist = Steps(nb, i);
                    for (std::size_t k = 0; k < lags.size(); ++k) {
                        const std::vector<int> m = Members(dist, lags[k], cumulative);
                        double sum = 0;
                        int present = 0;
                        // Slot 0 stays at zero, so category c is counted at index c without a
                        // shift.
                        std::vector<int> tally(4, 0);
                        for (int j : m) {
                            // A NaN fails x[j] == x[j], so missing values enter neither the sum
                            // nor the count.
                            if (x[j] == x[j]) sum += x[j], ++present;
                            if (codes[j] >= 1 && codes[j] <= 3) ++tally[codes[j]];
                        }
                        const double want = present ? sum / present : NA;
                        EXPECT_TRUE(std::isnan(want) ? std::isnan(means[k][i])
                                                     : std::abs(means[k][i] - want) < 1e-9)
                            << trial << " unit " << i << " lag " << lags[k];
                        EXPECT_EQ(counts[k * n + i], static_cast<int>(m.size()));
                        const int best = *std::max_element(tally.begin(), tally.end());
                        const int tied =
                            static_cast<int>(std::count(tally.begin(), tally.end(), best));
                        // Finds the first slot with the highest count, so among tied categories
                        // the lowest wins, as kFirst asks. With no category present the result is
                        // -9.
                        int mode =
                            best == 0
                                ? -9
                                : static_cast<int>(std::find(tally.begin(), tally.end(), best) -
                                                   tally.begin());
                        // Under kNone a tie has no winner and is written like a unit without any
                        // category.
                        if (best > 0 && tied > 1 && ties == LatticeTies::kNone) mode = -9;
                        EXPECT_EQ(modes[k][i], mode)
                            << trial << " unit " << i << " lag " << lags[k];
                    }
                }
            }
        }
    }
}

TEST(LatticeOrders, RandomTiesDrawFromTheDriverAndStopsAreHonoured) {
    // Unit 0 sees categories 1, 2 and 3 once each: draws 0.0 and 0.999 pick
    // the lowest and the highest.
    const Sets star = {{1, 2, 3}, {}, {}, {}};
    const std::vector<int> codes = {1, 1, 2, 3};
    std::vector<int> out(4);
    LatticeRequest request;
    request.modes.push_back({codes.data(), codes.size(), 3, 1, 0, out.data()});
    request.ties = LatticeTies::kRandom;
    Scripted driver(100);
    request.driver = &driver;
    ASSERT_TRUE(LatticeOrders(Flat(star, 4), 4, request));
    // The other units have no neighbours and get the fallback 0.
    EXPECT_EQ(out, (std::vector<int>{1, 0, 0, 0}));
    ASSERT_TRUE(LatticeOrders(Flat(star, 4), 4, request));
    // The driver goes on from the first walk. Getting the high draw now shows that the first walk
    // used an odd number of draws; one for each of the four units would have led back to 0.0 and
    // category 1.
    EXPECT_EQ(out[0], 3);

    // A long chain walked to its end ticks between units and stops when told.
    const int n = 3000;
    Sets chain(n);
    // Each unit lists just the next one, so unit i has n - 1 - i steps to walk. The lag n is never
    // met, which makes every walk run to the end of the chain.
    for (int i = 0; i + 1 < n; ++i) chain[i] = {i + 1};
    std::vector<double> v(n, 1.0), mean(n, -1.0);
    LatticeRequest walk;
    walk.means.push_back({v.data(), v.size(), n, mean.data()});
    Scripted stopper(1);
    walk.driver = &stopper;
    EXPECT_FALSE(LatticeOrders(Flat(chain, n), n, walk));
    // The script refuses any report of 1 or more. A single tick therefore means that the first
    // report came after some work and that none followed the refusal.
    ASSERT_EQ(stopper.ticks.size(), 1u);
    EXPECT_LT(stopper.ticks[0], static_cast<std::size_t>(n));
}

TEST(LatticeOrders, LargeShellsOfALatticeSumInAscendingOrder) {
    // On a 40 x 40 rook lattice the shells of orders 12 and 20 hold dozens of
    // nearby units, which are put in order through a bitmap: the bits must
    // be those of the sum in ascending position.
    const int side = 40, n = side * side;
    Sets nb(n);
    for (int i = 0; i < n; ++i) {
        const int r = i / side, c = i % side;
        if (r > 0) nb[i].push_back(i - side);
        if (c > 0) nb[i].push_back(i - 1);
        if (c + 1 < side) nb[i].push_back(i + 1);
        if (r + 1 < side) nb[i].push_back(i + side);
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    std::vector<double> v(n);
    for (double& x : v) x = rng() % 9 == 0 ? NA : u(rng);
    for (int k : {12, 20}) {
        const Rows shells = CppLaggedVal4Lattice(v, nb, k);
        std::vector<double> want(n);
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            int count = 0;
            for (double x : shells[i])
                if (x == x) sum += x, ++count;
            want[i] = count ? sum / count : NA;
        }
        // SameValues compares with ==, so a sum added in another order and rounded differently
        // would fail.
        EXPECT_TRUE(SameValues(GenLatticeLagUni(v, nb, k), want)) << k;
    }
}

namespace {

// Draws from a seeded generator, counted, as R's generator would give them.
class Seeded : public LatticeDriver {
public:
    explicit Seeded(unsigned seed) : rng_(seed) {}
    double Uniform() override {
        ++draws;
        return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    }
    bool Tick(std::size_t) override { return true; }
    std::size_t draws = 0;

private:
    std::mt19937 rng_;
};

// Everything one threaded walk writes, compared by bits.
struct Outputs {
    // Kept as bit patterns, since comparing doubles with == would make any output holding NaN
    // differ from itself.
    std::vector<std::vector<std::uint64_t>> means;
    std::vector<std::vector<int>> modes;
    std::vector<int> counts;
    std::size_t draws = 0;
    bool operator==(const Outputs& o) const {
        return means == o.means && modes == o.modes && counts == o.counts && draws == o.draws;
    }
};

// Runs one walk with the given number of threads and returns all it wrote. The driver is created
// anew with the same seed, so differences between runs cannot come from the random numbers.
Outputs RunOn(int threads, const FlatNeighbours& nb, std::size_t units,
              const std::vector<double>& x, const std::vector<int>& codes, bool cumulative) {
    // Two mean columns share order 2 (read beside the walk together), one
    // is alone at order 5; categories at 1 and 3, ties drawn.
    const std::vector<int> meanLags = {0, 2, 2, 5, -1};
    const std::vector<int> modeLags = {1, 3};
    std::vector<std::vector<double>> means(meanLags.size(), std::vector<double>(units));
    std::vector<std::vector<int>> modes(modeLags.size(), std::vector<int>(units));
    LatticeRequest request;
    for (std::size_t k = 0; k < meanLags.size(); ++k)
        request.means.push_back({x.data(), x.size(), meanLags[k], means[k].data()});
    for (std::size_t k = 0; k < modeLags.size(); ++k)
        request.modes.push_back({codes.data(), codes.size(), 3, modeLags[k], -9, modes[k].data()});
    Outputs out;
    // The counts have one block per depth of the request, so this must follow the adding of the
    // mean and mode columns.
    out.counts.resize(LatticeDepths(request).size() * units);
    request.counts = out.counts.data();
    request.cumulative = cumulative;
    request.ties = LatticeTies::kRandom;
    Seeded driver(3);
    request.driver = &driver;
    request.threads = threads;
    EXPECT_TRUE(LatticeOrders(nb, units, request));
    for (const auto& m : means) {
        out.means.emplace_back();
        for (double v : m) out.means.back().push_back(Bits(v));
    }
    out.modes = modes;
    out.draws = driver.draws;
    return out;
}

}  // namespace

TEST(LatticeOrders, EveryThreadCountGivesTheSameBitsAndDraws) {
    std::mt19937 rng(29);
    for (int trial = 0; trial < 3; ++trial) {
        // Mostly nearby neighbours with some far ones, values that are no
        // unit, positions past the list and entries past the list's end.
        const int n = 6000 + 1000 * trial;
        // Three lengths differ on purpose: n - 40 entries, n - 25 values and n units. The last 25
        // units have neither an entry nor a value in `x`.
        const int entries = n - 40;
        Sets nb(entries);
        for (int i = 0; i < entries; ++i) {
            const int deg = static_cast<int>(rng() % 7);
            for (int j = 0; j < deg; ++j) {
                // A pick of 0 gives a far value from -3 to n + 5. Picks 1 to 19 give i + 1 to i +
                // 19, and picks 20 to 39 give i - 1 to i - 20. Near the ends these also run below
                // 0 or past the list.
                const int pick = static_cast<int>(rng() % 40);
                nb[i].push_back(pick == 0   ? static_cast<int>(rng() % (n + 9)) - 3
                                : pick < 20 ? i + pick
                                            : i - pick + 19);
            }
        }
        const std::size_t limit = static_cast<std::size_t>(n - 25);
        std::vector<double> x(limit);
        std::vector<int> codes(n);
        for (double& v : x) v = rng() % 9 == 0 ? NA : std::ldexp(static_cast<double>(rng()), -7);
        for (int& c : codes) c = static_cast<int>(rng() % 5);
        const FlatNeighbours flat = Flat(nb, limit);
        for (bool cumulative : {false, true}) {
            const Outputs one = RunOn(1, flat, n, x, codes, cumulative);
            // Makes sure that many ties were really drawn; without them, equal draw counts would
            // prove nothing.
            EXPECT_GT(one.draws, 100u);
            for (int threads : {2, 3, 7})
                EXPECT_TRUE(RunOn(threads, flat, n, x, codes, cumulative) == one)
                    << "trial " << trial << ", " << threads << " threads, cumulative "
                    << cumulative;
        }
    }
}

TEST(LatticeOrders, AThreadedWalkStopsWhenTold) {
    // A chain of 3000 walked to its end on three threads: the first report
    // stops it, with some units done and not all.
    const int n = 3000;
    Sets chain(n);
    for (int i = 0; i + 1 < n; ++i) chain[i] = {i + 1};
    std::vector<double> v(n, 1.0), mean(n, -1.0);
    LatticeRequest walk;
    walk.means.push_back({v.data(), v.size(), n, mean.data()});
    // The single-threaded version of this stop is checked above. Here the walk must also return
    // false after one refused report while several threads are at work.
    walk.threads = 3;
    Scripted stopper(1);
    walk.driver = &stopper;
    EXPECT_FALSE(LatticeOrders(Flat(chain, n), n, walk));
    ASSERT_EQ(stopper.ticks.size(), 1u);
    // A report of 0 would have been accepted and followed by another, so the one that stopped the
    // walk must be above 0.
    EXPECT_GT(stopper.ticks[0], 0u);
    EXPECT_LT(stopper.ticks[0], static_cast<std::size_t>(n));
}

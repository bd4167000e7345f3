// Row plans: group codes, and each row's source row by row order or by time
// (slotted or sorted), against hand-worked cases and a brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "RowPlans.h"
#include "row_plan_reference.h"

namespace {

// Source rows counted from 0, checked against the same counted from 1 with
// another mark for none.
std::vector<std::int32_t> Sources(const std::vector<std::uint32_t>& group, std::size_t groups,
                                  const std::vector<double>& time, std::int64_t lag) {
    // With no times the pointer stays unset, and the plan goes by row order.
    RowPlans::Times times;
    if (!time.empty()) times.doubles = time.data();
    const RowPlans::Plan plan(group.data(), groups, times, group.size());
    // No case has 12345 as a source, so a row that SourceRows leaves unwritten fails the
    // comparison with the expected rows.
    std::vector<std::int32_t> src(group.size(), 12345);
    plan.SourceRows(lag, src.data());
    std::vector<std::int32_t> from_one(group.size(), 12345);
    // The last two arguments are the number of the first row and the mark for none: source 3 comes
    // out as 4, and kNone as INT32_MIN.
    plan.SourceRows(lag, from_one.data(), 1, INT32_MIN);
    for (std::size_t i = 0; i < src.size(); ++i)
        EXPECT_EQ(from_one[i], src[i] == RowPlans::kNone ? INT32_MIN : src[i] + 1) << "row " << i;
    // Written over the plan's own group codes, as the kernel does.
    std::vector<std::uint32_t> codes(group);
    // This plan reads its groups from the memory that the next call overwrites, so it gets a copy
    // of the codes and serves one call only. A row's code must be used before its slot is written.
    const RowPlans::Plan shared(codes.data(), groups, times, codes.size());
    shared.SourceRows(lag, reinterpret_cast<std::int32_t*>(codes.data()));
    for (std::size_t i = 0; i < src.size(); ++i)
        EXPECT_EQ(static_cast<std::int32_t>(codes[i]), src[i]) << "over the codes, row " << i;
    return src;
}

// The keys are multiples of 2^32, so their low 32 bits are all zero and only the high half tells
// them apart.
TEST(Coder, EqualKeysShareACodeInOrderOfAppearance) {
    RowPlans::Coder coder(1);
    std::vector<std::uint32_t> got;
    // Enough keys to grow the table several times.
    for (std::uint64_t k = 0; k < 100; ++k) got.push_back(coder.Code(k * 0x100000000ULL));
    // Asking again must return the code given first, even though the table has grown since, and
    // must add nothing to the size.
    for (std::uint64_t k = 0; k < 100; ++k) EXPECT_EQ(coder.Code(k * 0x100000000ULL), k);
    // The key with all bits set is an ordinary new key: it gets the next code, 100, which makes
    // the size 101.
    EXPECT_EQ(coder.Code(~0ULL), 100u);
    EXPECT_EQ(coder.Size(), 101u);
}

// An empty `time` means lags count rows within the group; otherwise they are differences in time.
// A positive lag looks back, a negative one ahead, and -1 in `want` marks a row without a source.
struct PlanCase {
    const char* what;
    std::vector<std::uint32_t> group;
    std::size_t groups;
    std::vector<double> time;
    std::int64_t lag;
    std::vector<std::int32_t> want;
};

TEST(Plan, SourceRowsByRowOrderAndByTime) {
    const std::int64_t most = std::numeric_limits<std::int32_t>::max();
    // Doubles hold every integer exactly up to this magnitude.
    const double top = 9007199254740992.0;  // 2^53
    // Worked by hand for times 4, 1, 2, 5 and lag 1: the rows look for times 3, 0, 1 and 4. The
    // first two do not exist, time 1 is row 1 and time 4 is row 0, which gives -1, -1, 1, 0. In
    // the case of wide times, row 0 looks for 1e15 - 1 and must take row 3, since row 2 has that
    // time in another group.
    const PlanCase cases[] = {
        {"rows in order, one group", {0, 0, 0, 0}, 1, {}, 1, {-1, 0, 1, 2}},
        {"lead, interleaved groups", {0, 1, 0, 1, 0}, 2, {}, -1, {2, 3, 4, -1, -1}},
        {"lag as long as a group", {0, 1, 0, 1}, 2, {}, 2, {-1, -1, -1, -1}},
        {"most negative lead", {0, 0}, 1, {}, -most - 1, {-1, -1}},
        {"a group code without rows", {2, 0, 2}, 3, {}, 1, {-1, -1, 0}},
        {"lag 0 is the row itself", {1, 0}, 2, {5, 9}, 0, {0, 1}},
        {"times out of order, a gap", {0, 0, 0, 0}, 1, {4, 1, 2, 5}, 1, {-1, -1, 1, 0}},
        {"lead by time", {0, 0, 0, 0}, 1, {4, 1, 2, 5}, -2, {-1, -1, 0, -1}},
        {"times in other groups are not seen", {0, 1, 0}, 2, {1, 2, 3}, 1, {-1, -1, -1}},
        {"negative times", {0, 0, 0}, 1, {-3, -5, -4}, 1, {2, -1, 1}},
        {"wide times are sorted",
         {0, 0, 1, 0},
         2,
         {1e15, 3, 1e15 - 1, 1e15 - 1},
         1,
         {3, -1, -1, -1}},
        {"times at 2^53, any lag", {0, 0}, 1, {top, -top}, most, {-1, -1}},
        {"a lag as wide as the times", {0, 0}, 1, {-top, top}, -most, {-1, -1}},
    };
    for (const PlanCase& c : cases)
        EXPECT_EQ(Sources(c.group, c.groups, c.time, c.lag), c.want) << c.what;
}

// A repeat is two rows with the same group and the same time. Of several pairs, the one whose
// first row comes earliest is wanted: in the third case group 1 repeats at rows 1 and 3, but group
// 0's pair 0 and 4 starts sooner, although it ends later.
TEST(Plan, RepeatedTimesNameTheFirstPair) {
    struct RepeatCase {
        std::vector<std::uint32_t> group;
        std::vector<double> time;
        RowPlans::Repeat want;
    };
    const RepeatCase cases[] = {
        {{0, 0, 0}, {5, 1, 5}, {true, 0, 2}},
        {{0, 1, 1, 0}, {1, 1, 2, 1}, {true, 0, 3}},
        {{0, 1, 0, 1, 0}, {7, 7, 3, 7, 7}, {true, 0, 4}},
        // Wide times take the sorting path.
        {{0, 0, 0, 0}, {1e15, 2, 1e15, 2}, {true, 0, 2}},
        {{0, 1}, {3, 3}, {false, 0, 0}},
    };
    for (const RepeatCase& c : cases) {
        RowPlans::Times times;
        times.doubles = c.time.data();
        const RowPlans::Plan plan(c.group.data(), 2, times, c.group.size());
        const RowPlans::Repeat got = plan.FindRepeat();
        EXPECT_EQ(got.found, c.want.found);
        EXPECT_EQ(got.first, c.want.first);
        EXPECT_EQ(got.second, c.want.second);
        // Fine times, which order only ties that pick a row, leave the
        // first pair in row order.
        std::vector<double> backwards(c.time.size());
        // The fine times fall from row to row (0, -1, -2), so ordering by them would turn the pair
        // 0 and 2 around.
        for (std::size_t i = 0; i < backwards.size(); ++i) backwards[i] = -static_cast<double>(i);
        times.fine = backwards.data();
        const RowPlans::Plan with_fine(c.group.data(), 2, times, c.group.size());
        EXPECT_EQ(with_fine.FindRepeat().first, c.want.first);
        EXPECT_EQ(with_fine.FindRepeat().second, c.want.second);
    }
}

// The same times are given once through the integer pointer and once as doubles. For lag 2, time 0
// finds -2 in row 0 and time 9 finds 7 in row 1, while time 1 looks for -1 and finds nothing.
TEST(Plan, IntegerTimesAgreeWithDoubles) {
    const std::vector<std::uint32_t> group{0, 1, 0, 1, 0};
    const std::vector<int> time{-2, 7, 0, 9, 1};
    RowPlans::Times times;
    times.integers = time.data();
    const RowPlans::Plan plan(group.data(), 2, times, group.size());
    for (std::int64_t lag : {-2, -1, 1, 2}) {
        std::vector<std::int32_t> src(group.size());
        plan.SourceRows(lag, src.data());
        EXPECT_EQ(src, Sources(group, 2, {-2, 7, 0, 9, 1}, lag)) << "lag " << lag;
    }
}

// The trial number picks the shape of the panel: every third is spread wide, those with remainder
// 1 by 5 are already in order, and of the rest every fourth has no times and goes by row order.
// The fixed seed makes a failing trial repeatable.
TEST(Plan, RandomPanelsAgreeWithABruteForce) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = rng() % 30;
        const std::size_t groups = 1 + rng() % 4;
        // Dense times are slotted, spread ones sorted.
        const double spread = trial % 3 == 0 ? 1e12 : 1;
        std::vector<std::uint32_t> group(n);
        std::vector<double> time;
        for (auto& g : group) g = static_cast<std::uint32_t>(rng() % groups);
        // Rows grouped already, times ascending with gaps, keep their order.
        if (trial % 5 == 1) {
            std::sort(group.begin(), group.end());
            double t = -5;
            // Steps of 1 to 3 keep the times strictly rising over the whole panel, so no group
            // repeats one.
            for (std::size_t i = 0; i < n; ++i) time.push_back((t += 1 + rng() % 3) * spread);
        }
        if (trial % 4 != 0 && trial % 5 != 1) {
            // Times are drawn again until they are new within their group, since a repeated time
            // would leave the source row ambiguous. The 40 possible values outnumber the at most
            // 29 rows, so the drawing ends.
            std::vector<std::vector<int>> used(groups);
            for (std::size_t i = 0; i < n; ++i) {
                int t;
                // The cast comes before the subtraction because the generator's result is unsigned
                // and would wrap below zero.
                do t = static_cast<int>(rng() % 40) - 20;
                while (std::find(used[group[i]].begin(), used[group[i]].end(), t) !=
                       used[group[i]].end());
                used[group[i]].push_back(t);
                time.push_back(t * spread);
            }
        }
        // Drawn times run from -20 to 19, so lag 39 can join only the two extremes and -40 reaches
        // past them all.
        for (std::int64_t lag : {0, 1, -1, 3, -5, 39, -40}) {
            // Lags in time must be stretched along with the times or they would match nothing;
            // lags in rows stay as they are.
            const std::int64_t scaled =
                time.empty() ? lag : lag * static_cast<std::int64_t>(spread);
            EXPECT_EQ(Sources(group, groups, time, scaled),
                      ReferenceSourceRows(group, time, scaled))
                << "trial " << trial << ", lag " << scaled;
        }
    }
}

// Rows without times, out of group order, lagged by a few rows: walked in
// rings (any lag, within the plan's reach or not), with the codes
// overwritten as the kernel overwrites them, as a sort would give them.
TEST(Plan, RingsOfShortLagsAgreeWithABruteForce) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = rng() % 40;
        const std::size_t groups = 1 + rng() % 6;
        std::vector<std::uint32_t> group(n);
        for (auto& g : group) g = static_cast<std::uint32_t>(rng() % groups);
        RowPlans::Options options;
        // The reach runs from 1 to 8, so the lags below fall on both sides of it. Lag 9 is beyond
        // every reach, and 41 is longer than any group of at most 39 rows.
        options.reach = 1 + rng() % 8;
        const RowPlans::Plan plan(group.data(), groups, RowPlans::Times(), n, options);
        for (std::int64_t lag : {0, 1, -1, 2, -3, 8, -8, 9, 41}) {
            const std::vector<std::int32_t> want = ReferenceSourceRows(group, {}, lag);
            std::vector<std::int32_t> src(n, 12345);
            plan.SourceRows(lag, src.data());
            EXPECT_EQ(src, want) << "trial " << trial << ", lag " << lag;
            // The codes are copied and planned afresh for each lag, because the call replaces them
            // with source rows. The plan over `group` is left intact and serves all the lags.
            std::vector<std::uint32_t> codes(group);
            const RowPlans::Plan shared(codes.data(), groups, RowPlans::Times(), n, options);
            shared.SourceRows(lag, reinterpret_cast<std::int32_t*>(codes.data()), 1, INT32_MIN);
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_EQ(static_cast<std::int32_t>(codes[i]),
                          want[i] == RowPlans::kNone ? INT32_MIN : want[i] + 1)
                    << "over the codes, trial " << trial << ", lag " << lag << ", row " << i;
        }
    }
}

// Source rows of a plan with `options` and fine times, from 0 (-1 for none).
std::vector<std::int32_t> SourcesWith(const std::vector<std::uint32_t>& group, std::size_t groups,
                                      const std::vector<double>& time,
                                      const std::vector<double>& fine, RowPlans::Options options,
                                      std::int64_t lag) {
    RowPlans::Times times;
    times.doubles = time.data();
    if (!fine.empty()) times.fine = fine.data();
    const RowPlans::Plan plan(group.data(), groups, times, group.size(), options);
    // A plan that picks one row among ties must report no repeat. Under kError the check passes
    // whatever FindRepeat returns, so callers must bring times that are unique within each group.
    EXPECT_FALSE(plan.FindRepeat().found && options.ties != RowPlans::Ties::kError);
    std::vector<std::int32_t> src(group.size(), 12345);
    plan.SourceRows(lag, src.data());
    return src;
}

TEST(Plan, TiesPickTheFirstOrLastRowOfATimeByFineTime) {
    using RowPlans::Ties;
    // Months 0, 0, 1, 1 (and 0 again), days within them out of row order.
    const std::vector<std::uint32_t> group{0, 0, 0, 0, 0};
    const std::vector<double> month{0, 0, 1, 1, 0};
    // Month 0 holds rows 0, 1 and 4 with days 20, 3 and 9, so its last row is 0 and its first is
    // 1, unlike in row order. Rows 2 and 3 share a month, so a lag of one month gives both the
    // same source.
    const std::vector<double> day{20, 3, 40, 35, 9};
    for (double spread : {1.0, 1e12}) {
        std::vector<double> t(month);
        for (double& v : t) v *= spread;
        const auto lag = static_cast<std::int64_t>(spread);
        // The latest day of month 0 is row 0, the earliest row 1.
        EXPECT_EQ(SourcesWith(group, 1, t, day, {Ties::kLast, RowPlans::kExact}, lag),
                  (std::vector<std::int32_t>{-1, -1, 0, 0, -1}));
        EXPECT_EQ(SourcesWith(group, 1, t, day, {Ties::kFirst, RowPlans::kExact}, lag),
                  (std::vector<std::int32_t>{-1, -1, 1, 1, -1}));
        // Without fine times the later row is the last.
        EXPECT_EQ(SourcesWith(group, 1, t, {}, {Ties::kLast, RowPlans::kExact}, -lag),
                  (std::vector<std::int32_t>{3, 3, -1, -1, 3}));
        // With the sign turned, rows 0, 1 and 4 look ahead to month 1 and choose between rows 2
        // and 3. Those two look for month 2 and find nothing.
        EXPECT_EQ(SourcesWith(group, 1, t, {}, {Ties::kFirst, RowPlans::kExact}, -lag),
                  (std::vector<std::int32_t>{2, 2, -1, -1, 2}));
    }
}

TEST(Plan, AsOfLagsTakeTheLatestRowWithinReach) {
    using RowPlans::Ties;
    const std::vector<std::uint32_t> group{0, 0, 0, 1, 0};
    const std::vector<double> time{1, 4, 10, 2, 5};
    const std::int64_t forever = RowPlans::kForever;
    struct AsOfCase {
        std::int64_t within;
        std::int64_t lag;
        std::vector<std::int32_t> want;
    };
    // An as-of lag takes the latest row of the group at or before the target time, if it is no
    // more than `within` older. For within 2 and lag 1, row 2 looks for 9 and the nearest earlier
    // time is 5, which is 4 older and so too far. With a lead the answer can be the row itself: in
    // the last case row 2 looks for 13 and nothing is later than its own 10.
    const AsOfCase cases[] = {
        {0, 1, {-1, -1, -1, -1, 1}},      // exact, as without as-of
        {2, 1, {-1, 0, -1, -1, 1}},       // 4 - 1 = 3 finds 1, 2 before
        {forever, 1, {-1, 0, 4, -1, 1}},  // carried forward however old
        {forever, -20, {2, 2, 2, 3, 2}},  // past the last time: the last row
        {3, 0, {0, 1, 2, 3, 4}},          // lag 0 is the row itself
        {forever, -3, {1, 4, 2, 3, 4}},   // a lead as of 4, 7, 13, 5, 8
    };
    for (const AsOfCase& c : cases) {
        for (double spread : {1.0, 1e12}) {
            std::vector<double> t(time);
            for (double& v : t) v *= spread;
            // kForever is a marker and not a span, so it is passed on without scaling.
            const auto within =
                c.within == forever ? forever : c.within * static_cast<std::int64_t>(spread);
            EXPECT_EQ(SourcesWith(group, 2, t, {}, {Ties::kError, within},
                                  c.lag * static_cast<std::int64_t>(spread)),
                      c.want)
                << "within " << c.within << ", lag " << c.lag << ", spread " << spread;
        }
    }
}

TEST(Plan, TiesAndAsOfAgreeWithABruteForceOnRandomPanels) {
    using RowPlans::Ties;
    std::mt19937 rng(17);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = rng() % 30;
        const std::size_t groups = 1 + rng() % 4;
        // Dense times are slotted, spread ones sorted; grouped rows in
        // ascending times keep their order.
        const double spread = trial % 3 == 0 ? 1e12 : 1;
        std::vector<std::uint32_t> group(n);
        std::vector<double> time(n);
        std::vector<double> fine(n);
        for (auto& g : group) g = static_cast<std::uint32_t>(rng() % groups);
        for (std::size_t i = 0; i < n; ++i) {
            // Twelve possible times for up to 29 rows make repeats common within a group.
            time[i] = (static_cast<int>(rng() % 12) - 6) * spread;
            // With only four values, rows can tie on the fine time as well, which leaves the
            // choice to row order.
            fine[i] = static_cast<double>(rng() % 4);
        }
        if (trial % 5 == 1) {
            std::sort(group.begin(), group.end());
            // Groups and times are sorted separately, yet the times then rise over all the rows
            // and so within each group too.
            std::sort(time.begin(), time.end());
        }
        const Ties ties = trial % 2 == 0 ? Ties::kLast : Ties::kFirst;
        const std::vector<double> no_fine;
        const std::vector<double>& fines = trial % 7 == 0 ? no_fine : fine;
        const auto unit = static_cast<std::int64_t>(spread);
        // The limits cover exact matching, an as-of reach of zero, a short reach and an unlimited
        // one.
        for (std::int64_t within :
             {RowPlans::kExact, std::int64_t{0}, 2 * unit, RowPlans::kForever}) {
            const RowPlans::Options options{ties, within};
            for (std::int64_t lag : {0, 1, -1, 3, -5, 13}) {
                EXPECT_EQ(SourcesWith(group, groups, time, fines, options, lag * unit),
                          ReferenceSourceRows(group, time, lag * unit, options, fines))
                    << "trial " << trial << ", within " << within << ", lag " << lag;
            }
        }
        // As-of lags with ties refused: times made unique within each group.
        std::vector<double> unique_time(n);
        // The times lie 3 apart, so the lags below fall between them. Row 10 has time 10; lag 1
        // looks for 9, and if row 9 is in the same group its time 7 is 2 older, within the reach
        // of 4.
        for (std::size_t i = 0; i < n; ++i)
            unique_time[i] = (static_cast<double>(i) * 3 - 20) * spread;
        const RowPlans::Options as_of{Ties::kError, 4 * unit};
        for (std::int64_t lag : {1, -2, 7}) {
            EXPECT_EQ(SourcesWith(group, groups, unique_time, {}, as_of, lag * unit),
                      ReferenceSourceRows(group, unique_time, lag * unit, as_of))
                << "trial " << trial << ", unique times, lag " << lag;
        }
    }
}

}  // namespace

/*
 * Checks the joint probability table that DiscMat2PFM builds from columns of discrete samples:
 * category counts, cell order, flooring, normalisation, NaN handling and thrown errors. Small
 * inputs are compared with written-out tables. Larger or more varied ones go through
 * ExpectSameAsReference, which runs DiscMat2PFM and the slow, set-based Reference on the same
 * columns and demands equal dims and probs. Comparisons of probabilities are exact, with no
 * tolerance, so a change that only alters rounding can fail here. Error tests use MessageOf to
 * turn a thrown exception into text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pfmutils.h"
#include "test_support.h"

using pfmutils::DiscMat2PFM;
using pfmutils::PFMResult;
using Vars = std::vector<std::vector<double>>;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Two variables over six rows; row 3 holds a NaN, so the 9 beside it is no
// category. Categories (-1, 3) and (0, 7); cell counts (2, 1, 0, 2).
const Vars kExample = {{3, -1, 3, kQuietNaN, -1, 3}, {0, 0, 7, 9, 0, 7}};

// Straightforward reference: ordered sets for the categories, a count per
// row, then the same floor and normalisation passes.
PFMResult Reference(const Vars& vars, double floor) {
    const size_t n = vars[0].size();
    // Complete rows are picked before any category is collected. This keeps values that occur only
    // beside a NaN out of the sets, and keeps NaN itself out, which has no place in the ordering
    // std::set relies on.
    std::vector<size_t> rows;
    for (size_t i = 0; i < n; ++i) {
        bool ok = true;
        for (const auto& v : vars) ok = ok && !std::isnan(v[i]);
        if (ok) rows.push_back(i);
    }
    // The set's less-than ordering gives both the category numbers (position in ascending order)
    // and the merging of -0.0 with +0.0, since neither is less than the other.
    std::vector<std::set<double>> cats(vars.size());
    for (size_t v = 0; v < vars.size(); ++v)
        for (size_t r : rows) cats[v].insert(vars[v][r]);
    PFMResult out;
    size_t cells = 1;
    for (const auto& c : cats) {
        out.dims.push_back(static_cast<int32_t>(c.size()));
        cells *= c.size();
    }
    out.probs.assign(cells, 0.0);
    for (size_t r : rows) {
        // The first variable varies fastest. In kExample, row 2 is (3, 7): category 1 with stride
        // 1 plus category 1 with stride 2 gives cell 3.
        size_t index = 0, stride = 1;
        for (size_t v = 0; v < vars.size(); ++v) {
            index += static_cast<size_t>(std::distance(cats[v].begin(), cats[v].find(vars[v][r]))) *
                     stride;
            stride *= cats[v].size();
        }
        out.probs[index] += 1.0;
    }
    double sum = 0.0;
    for (double& c : out.probs) {
        // The comparison is false for a NaN floor, so such a floor leaves the counts alone, as a
        // negative one does. The sum is taken after raising, so the cells are divided by the
        // raised total: kExample with floor 0.5 has cells 2, 1, 0.5, 2 and sum 5.5.
        if (floor >= c) c = floor;
        sum += c;
    }
    for (double& c : out.probs) c /= sum;
    return out;
}

// The table equals the reference count bit for bit, without and with a floor.
void ExpectSameAsReference(const Vars& vars) {
    // Counts are whole numbers, so 0.5 raises just the empty cells. Sums of whole numbers and
    // halves of this size are exact in a double, which leaves the division as the one rounding
    // step and makes exact equality a fair demand.
    for (double floor : {0.0, 0.5}) {
        const PFMResult got = DiscMat2PFM(vars, floor);
        const PFMResult want = Reference(vars, floor);
        EXPECT_EQ(got.dims, want.dims);
        EXPECT_EQ(got.probs, want.probs);
    }
}

// Returns the text of the exception of type E that the call throws. Another standard exception, or
// none, yields a marker string instead, so a test that compares messages also checks the type and
// prints what really happened. The handler for E has to come first, because the std::exception one
// would catch it too.
template <typename E>
std::string MessageOf(const Vars& vars, double floor = 0.0) {
    try {
        DiscMat2PFM(vars, floor);
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception type: ") + e.what();
    }
    return "no exception";
}

}  // namespace

TEST(DiscMat2PFM, ExampleAtEachFloor) {
    struct Case {
        double floor;
        std::vector<double> probs;
    };
    // With counts (2, 1, 0, 2), floor 1.0 gives 2, 1, 1, 2 over 6, and 1.5 gives 2, 1.5, 1.5, 2
    // over 7. Floors of zero, below zero or NaN all give the plain counts over 5.
    const std::vector<Case> cases = {
        {0.0, {0.4, 0.2, 0.0, 0.4}},
        {-1.0, {0.4, 0.2, 0.0, 0.4}},
        {kQuietNaN, {0.4, 0.2, 0.0, 0.4}},
        {0.5, {0.36363636363636365, 0.18181818181818182, 0.09090909090909091, 0.36363636363636365}},
        {1.0, {1.0 / 3.0, 1.0 / 6.0, 1.0 / 6.0, 1.0 / 3.0}},
        {2.0, {0.25, 0.25, 0.25, 0.25}},
        {1.5, {2.0 / 7.0, 1.5 / 7.0, 1.5 / 7.0, 2.0 / 7.0}},  // a counted cell is raised too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.floor);
        const PFMResult r = DiscMat2PFM(kExample, c.floor);
        EXPECT_EQ(r.dims, (std::vector<int32_t>{2, 2}));
        EXPECT_EQ(r.probs, c.probs);
    }
}

TEST(DiscMat2PFM, InputErrorsInOrder) {
    struct Case {
        const char* what;
        Vars vars;
        std::string message;
    };
    // Several inputs break more than one rule, and the expected message fixes which check wins. An
    // empty first column is reported before the length mismatch, while an empty later column
    // counts as a mismatch. In the last case each column still has two usable values, but no row
    // is complete.
    const std::vector<Case> cases = {
        {"no variables", {}, "DiscMat2PFM: input must contain at least one variable."},
        {"first empty, second longer",
         {{}, {1, 2}},
         "DiscMat2PFM: each variable must contain at least one sample."},
        {"later one empty",
         {{1, 2}, {}},
         "DiscMat2PFM: all variables must have the same number of samples."},
        {"shape before NaN",
         {{kQuietNaN}, {1, 2}},
         "DiscMat2PFM: all variables must have the same number of samples."},
        {"every row has a NaN somewhere",
         {{kQuietNaN, 1, 2}, {1, RNa(), 3}, {1, 2, kQuietNaN}},
         "DiscMat2PFM: no valid rows after removing NaNs."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MessageOf<std::invalid_argument>(c.vars), c.message);
    }
}

TEST(DiscMat2PFM, CategoriesAreDistinctValuesByExactComparison) {
    struct Case {
        const char* what;
        std::vector<double> values;
        std::vector<double> probs;
    };
    const std::vector<Case> cases = {
        {"-0 and +0 are one category", {-0.0, 0.0, 1.0, -0.0}, {0.75, 0.25}},
        {"infinities sort at the ends", {kInf, 1.0, -kInf, 1.0, kInf}, {0.2, 0.4, 0.4}},
        {"no tolerance", {1.0000000001, 1.0, 1.0}, {2.0 / 3.0, 1.0 / 3.0}},
        {"order by value, not appearance", {5, 3, 5, 4, 5}, {0.2, 0.2, 0.6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PFMResult r = DiscMat2PFM({c.values}, 0.0);
        // With a single variable the table has one cell per category, so the number of expected
        // probabilities is also the expected dimension.
        EXPECT_EQ(r.dims, (std::vector<int32_t>{static_cast<int32_t>(c.probs.size())}));
        EXPECT_EQ(r.probs, c.probs);
    }
}

// A column with one category has index 0 in each row and multiplies the stride by 1. It adds a
// dimension of 1 but moves no cell, wherever it stands among the variables.
TEST(DiscMat2PFM, ConstantVariableLeavesLayoutAlone) {
    const std::vector<double> constant(6, 42.0);
    const PFMResult middle = DiscMat2PFM({kExample[0], constant, kExample[1]}, 0.0);
    EXPECT_EQ(middle.dims, (std::vector<int32_t>{2, 1, 2}));
    EXPECT_EQ(middle.probs, (std::vector<double>{0.4, 0.2, 0.0, 0.4}));
    const PFMResult first = DiscMat2PFM({constant, kExample[0], kExample[1]}, 0.0);
    EXPECT_EQ(first.dims, (std::vector<int32_t>{1, 2, 2}));
    EXPECT_EQ(first.probs, middle.probs);
}

TEST(DiscMat2PFM, NaNInAnyVariableDropsTheWholeRow) {
    // 7 and 8 occur only beside a NaN (R's NA or a plain NaN) and are no category.
    const PFMResult r = DiscMat2PFM({{1, 7, 2, 8}, {0, RNa(), 0, kQuietNaN}}, 0.0);
    EXPECT_EQ(r.dims, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(r.probs, (std::vector<double>{0.5, 0.5}));
}

// Each cell is raised to infinity and the sum is infinite too, so the division is infinity by
// infinity, which is NaN.
TEST(DiscMat2PFM, InfiniteFloorGivesNaN) {
    const PFMResult r = DiscMat2PFM(kExample, kInf);
    // Stops the test on a wrong size; an empty table would otherwise pass the loop below without
    // checking anything.
    ASSERT_EQ(r.probs.size(), 4u);
    for (double p : r.probs) EXPECT_TRUE(std::isnan(p));
}

TEST(DiscMat2PFM, InputIsUnchanged) {
    Vars vars = {{-0.0, 2, kQuietNaN}, {1, 1, 3}};
    const Vars copy = vars;
    DiscMat2PFM(vars, 1.0);
    ASSERT_EQ(vars.size(), copy.size());
    // Bytes are compared because == would miss a -0.0 turned into +0.0 and would report an
    // untouched NaN as different.
    for (size_t v = 0; v < vars.size(); ++v)
        EXPECT_EQ(std::memcmp(vars[v].data(), copy[v].data(), sizeof(double) * vars[v].size()), 0);
}

TEST(DiscMat2PFM, TooLargeTablesAreRejectedBeforeAllocation) {
    // 64 two-category variables: 2^64 cells, one past the 64-bit range.
    const Vars overflow(64, std::vector<double>{0.0, 1.0});
    const std::string msg = MessageOf<std::invalid_argument>(overflow);
    // Only the start of the message is compared, so its ending may change freely.
    EXPECT_EQ(msg.rfind("DiscMat2PFM: joint table is too large", 0), 0u) << msg;
    // 2^63 cells fit 64 bits but no vector of doubles.
    const Vars huge(63, std::vector<double>{0.0, 1.0});
    EXPECT_THROW(DiscMat2PFM(huge, 0.0), std::length_error);
}

TEST(DiscMat2PFM, MatchesReferenceOnRandomData) {
    // Many categories force the look-up tables to grow; zeros of both signs,
    // infinities and NaNs are mixed in.
    std::mt19937_64 rng(7);
    const size_t n = 20000;
    Vars vars(3, std::vector<double>(n));
    std::uniform_int_distribution<int> small(-4, 4), wide(0, 2999), pick(0, 99);
    // The columns hold halves, thousandths and multiples of a million. The table can reach 9 x
    // 3001 x 10 = 270,090 cells, far more than the 20,000 rows, so many cells stay empty and the
    // floor matters. Each special value lands in roughly one row in a hundred.
    for (size_t i = 0; i < n; ++i) {
        vars[0][i] = small(rng) * 0.5;
        vars[1][i] = wide(rng) * 1e-3 - 1.0;
        vars[2][i] = static_cast<double>(small(rng) * 1000000);
        const int p = pick(rng);
        if (p == 0) vars[0][i] = -0.0;
        if (p == 1) vars[1][i] = kInf;
        if (p == 2) vars[2][i] = -kInf;
        if (p == 3) vars[p % 3][i] = kQuietNaN;
    }
    ExpectSameAsReference(vars);
}

TEST(DiscMat2PFM, DirectAndHashedColumnsAgreeWithReference) {
    // Whole numbers within 4096 of a column's first value are coded by value;
    // anything else is hashed. Each column below is paired with a second one
    // whose NaN and 4 drop rows 1 and 3 and put a gap in the layout.
    const double k53 = 9007199254740992.0;  // 2^53
    struct Case {
        const char* what;
        std::vector<double> values;
    };
    // The values near 2^53 are all exactly representable; 2^53 + 1 is not, which is why the case
    // steps by 2 above that point. In the case with 2^62 and -2^62, the distance between the two
    // is 2^63, more than a signed 64-bit integer holds.
    const std::vector<Case> cases = {
        {"small whole numbers", {3, 1, 2, 3, 1, 1, 2}},
        {"negative whole numbers", {-3, -7, -3, -5, -7, -3, -5}},
        {"both zeros among whole numbers", {-0.0, 1, 0.0, -1, -0.0, 1, 0}},
        {"codes with gaps", {1, 40, 7, 40, 1, 7, 3000}},
        {"edges of the direct reach", {0, 4096, -4096, 0, 4096, -4096, 0}},
        {"one value past the reach", {0, 4097, 5, 0, 5, 4097, 0}},
        {"a far value beside small ones", {1, 2, 1e6, 2, 1, 1e6, 2}},
        {"huge whole numbers", {k53, k53 + 2, k53 + 2, k53 - 1, k53, k53 + 2, k53 - 1}},
        {"past the conversion bound", {0x1p62, -0x1p62, 1, 0x1p62, 1, -0x1p62, 1}},
        {"whole numbers and a fraction", {1, 2, 2.5, 1, 2, 2.5, 1}},
        {"infinities among whole numbers", {1, kInf, 2, -kInf, 1, kInf, 2}},
        {"NaNs among whole numbers", {1, kQuietNaN, 2, 1, RNa(), 2, 1}},
        {"leading NaNs, then whole numbers", {kQuietNaN, RNa(), 3, 1, kQuietNaN, 3, 1}},
        {"NaNs, then a fraction", {1, kQuietNaN, 2, 1, kQuietNaN, 0.5, 2}},
        {"leading NaN, then a value past the reach", {kQuietNaN, 1, kQuietNaN, 5000, 1, 2, 1}},
        {"NaNs among fractions", {0.5, kQuietNaN, 1.5, 0.5, RNa(), kQuietNaN, 1.5}},
    };
    // On its own this column drops row 1 alone. Row 3 is kept and its 4 is a category, so the
    // categories are 0, 1 and 4.
    const std::vector<double> other = {0, kQuietNaN, 0, 4, 1, 1, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The column is tried alone, then as the fastest-varying variable, then behind another
        // one, where its category index is scaled by a stride.
        for (const Vars& vars : {Vars{c.values}, Vars{c.values, other}, Vars{other, c.values}}) {
            ExpectSameAsReference(vars);
        }
    }
}

TEST(DiscMat2PFM, ValuesOnlyInDroppedRowsChangeNothing) {
    // The extra row, dropped for its NaN, takes each column out of direct
    // coding (a fraction, a value far from the rest); the table is the same.
    const Vars base = {{2, 1, 2, 3, 1}, {-1, -1, 0, 0, 5}};
    // The base has 3 x 3 cells, five with a count of 1 and four empty. Floor 0.25 brings the sum
    // to 6, so the cells are 1/6 or 0.25/6, and one extra category would change both dims and
    // probs.
    const PFMResult want = DiscMat2PFM(base, 0.25);
    for (double stray : {0.5, 1e6, -1e300, kInf}) {
        SCOPED_TRACE(stray);
        Vars first = base, second = base;
        first[0].push_back(stray);
        first[1].push_back(kQuietNaN);
        second[0].push_back(kQuietNaN);
        second[1].push_back(stray);
        // The stray value is tried in either column, with the NaN that drops its row in the other.
        for (const Vars& vars : {first, second}) {
            const PFMResult got = DiscMat2PFM(vars, 0.25);
            EXPECT_EQ(got.dims, want.dims);
            EXPECT_EQ(got.probs, want.probs);
        }
    }
}

TEST(DiscMat2PFM, FloorNearTheLargestDoubleDoesNotOverflowTheSum) {
    const double max = std::numeric_limits<double>::max();
    struct Case {
        double floor;
        std::vector<double> values;
        std::vector<double> probs;
    };
    // Expected values are written out because Reference adds the cells unscaled: two cells of
    // 1e308 would sum to infinity and each quotient would be 0. In the last case the expected
    // value repeats the order of the additions, so it rounds the same way.
    const std::vector<Case> cases = {
        {1e308, {1, 2, 2}, {0.5, 0.5}},
        {max, {1, 2, 3}, {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}},
        // The sum fits: the cells are divided by it unscaled.
        {1e307, {1, 2, 3}, std::vector<double>(3, 1e307 / (2e307 + 1e307))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.floor);
        EXPECT_EQ(DiscMat2PFM({c.values}, c.floor).probs, c.probs);
    }
}

TEST(DiscMat2PFM, NaNPatternsOverManyRowsMatchReference) {
    // Each kind of column holds NaNs in each layout, over several thousand
    // rows. Beside it, a NaN-free column has a value only in dropped rows (no
    // category) and another a value only in the last complete row (one).
    const size_t n = 5000;
    std::mt19937_64 rng(11);
    std::vector<bool> random_third(n);
    // Drawn once up front, so each kind of column meets the same random mask although the
    // generator is used again later.
    for (size_t i = 0; i < n; ++i) random_third[i] = rng() % 3 == 0;
    struct Kind {
        const char* what;
        std::function<double(uint64_t)> value;
    };
    const std::vector<Kind> kinds = {
        {"small whole numbers", [](uint64_t r) { return static_cast<double>(r % 26 + 1); }},
        {"fractions", [](uint64_t r) { return static_cast<double>(r % 7) * 0.5 + 0.25; }},
        {"wide whole numbers", [](uint64_t r) { return static_cast<double>(r % 5) * 1e6; }},
    };
    struct Layout {
        const char* what;
        std::function<bool(size_t)> nan;
    };
    const std::vector<Layout> layouts = {
        {"a random third", [&](size_t i) { return random_third[i]; }},
        {"every other row", [](size_t i) { return i % 2 == 1; }},
        {"a leading run", [](size_t i) { return i < 1500; }},
        {"a trailing run", [](size_t i) { return i >= n - 1500; }},
        {"a run in the middle", [](size_t i) { return i >= 2000 && i < 3100; }},
        {"all but the last row", [](size_t i) { return i + 1 < n; }},
    };
    for (const Kind& kind : kinds) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::string(kind.what) + " with NaNs in " + layout.what);
            Vars vars(3, std::vector<double>(n));
            size_t last_complete = 0, some_dropped = 0;
            // Both kinds of NaN are used, chosen by the parity of the row. The loop ends with the
            // last dropped and the last complete row on record; in the trailing-run layout these
            // are 4999 and 3499.
            for (size_t i = 0; i < n; ++i) {
                const bool nan = layout.nan(i);
                vars[0][i] = nan ? (i % 2 ? RNa() : kQuietNaN) : kind.value(rng());
                vars[1][i] = static_cast<double>(rng() % 4);
                vars[2][i] = static_cast<double>(rng() % 3);
                (nan ? some_dropped : last_complete) = i;
            }
            // These writes must follow the loop, which fills both columns and finds the two rows.
            // 1000 sits beside a NaN and must not become a category, while 7 must become one with
            // a count of 1, even as the last usable value.
            vars[1][some_dropped] = 1000.0;
            vars[2][last_complete] = 7.0;
            ExpectSameAsReference(vars);
        }
    }
}

// Joint counting: slots of values, rows counted (or their weights summed) in
// any block split against a count taken with ordered maps, recoding,
// merging, the size limit, the dense table, whose probabilities are those of
// the routine's table, and the listing of the combinations that occur.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "JointCounting.h"
#include "pfmutils.h"
#include "test_support.h"

using JointCounting::Column;
using JointCounting::Counted;
using JointCounting::kIntMissing;
using JointCounting::kMissing;
using JointCounting::Layout;
using JointCounting::Tally;
using JointCounting::Values;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
// Passed as the limit on cells: no finite product of category counts exceeds infinity, so a count
// given it has to report that it fits.
const double kUnlimited = kInf;

// A column of a test: integers or doubles, owned.
struct Data {
    std::vector<std::int32_t> ints;
    std::vector<double> doubles;
    bool is_int = false;

    std::size_t Rows() const { return is_int ? ints.size() : doubles.size(); }
    // The view points into this object's own vector and carries no length. The Data must therefore
    // outlive it, its vector must not grow meanwhile, and the caller passes the number of rows
    // that remain after `begin`.
    Column View(std::size_t begin = 0) const {
        Column c;
        if (is_int)
            c.ints = ints.data() + begin;
        else
            c.doubles = doubles.data() + begin;
        return c;
    }
    bool Missing(std::size_t i) const {
        // Any NaN is missing, whatever its payload, so RNa() and kQuietNaN fall into the same
        // category.
        return is_int ? ints[i] == kIntMissing : std::isnan(doubles[i]);
    }
    // Adding 0.0 turns -0 into +0 and leaves every other value alone. The reference then names its
    // zero category with the bits that ExpectSameTable asks for.
    double Value(std::size_t i) const { return is_int ? ints[i] : doubles[i] + 0.0; }
};

Data Doubles(std::vector<double> v) { return Data{{}, std::move(v), false}; }
// The braces follow the order of the fields, so the unused vector is given as an empty one. The
// flag must agree with the vector that is filled, since Rows, View, Missing and Value all choose
// by it.
Data Ints(std::vector<std::int32_t> v) { return Data{std::move(v), {}, true}; }

// The table as a plain count gives it: each column's categories (values of
// counted rows, ascending, then missing when a counted row holds one, as
// NaN) and the counts in column-major order.
struct Table {
    std::vector<std::vector<double>> categories;
    std::vector<double> counts;
};

// With `weights`, each row counts its weight.
Table Reference(const std::vector<Data>& data, bool keep_missing,
                const std::vector<double>* weights = nullptr) {
    const std::size_t width = data.size();
    const std::size_t rows = data[0].Rows();
    // The rows are chosen before any category is collected, so a value that stands only in dropped
    // rows never becomes a category.
    std::vector<std::size_t> counted;
    for (std::size_t i = 0; i < rows; ++i) {
        bool missing = false;
        for (const Data& d : data) missing = missing || d.Missing(i);
        if (keep_missing || !missing) counted.push_back(i);
    }
    Table t;
    // A set drops duplicates and iterates in ascending order, which gives the category order
    // directly. Missing values are kept apart in `has_missing`, because a NaN has no place in that
    // order.
    std::vector<std::set<double>> values(width);
    std::vector<bool> has_missing(width, false);
    for (std::size_t i : counted)
        for (std::size_t j = 0; j < width; ++j) {
            if (data[j].Missing(i))
                has_missing[j] = true;
            else
                values[j].insert(data[j].Value(i));
        }
    // If no row is counted, each column has no categories, the product becomes 0 and `counts`
    // stays empty. The tests use this to recognise an empty table.
    std::size_t cells = 1;
    for (std::size_t j = 0; j < width; ++j) {
        t.categories.emplace_back(values[j].begin(), values[j].end());
        // Missing always goes last, so its position below is simply the size of the list less one.
        if (has_missing[j]) t.categories.back().push_back(kQuietNaN);
        cells *= t.categories.back().size();
    }
    t.counts.assign(cells, 0.0);
    for (std::size_t i : counted) {
        // The first column varies fastest. With 3 categories in the first column and 2 in the
        // second, a row at positions 2 and 1 gets cell 2 + 1 * 3 = 5.
        std::size_t cell = 0;
        std::size_t stride = 1;
        for (std::size_t j = 0; j < width; ++j) {
            const std::vector<double>& c = t.categories[j];
            // The search ends before the trailing NaN, so it runs over ascending numbers alone.
            // The value was put in the set from this same row, so lower_bound lands exactly on it.
            const std::size_t at =
                data[j].Missing(i)
                    ? c.size() - 1
                    : static_cast<std::size_t>(std::lower_bound(c.begin(),
                                                                c.end() - (has_missing[j] ? 1 : 0),
                                                                data[j].Value(i)) -
                                               c.begin());
            cell += at * stride;
            stride *= c.size();
        }
        // The weight is looked up by the row's number in the data, not by its place among the
        // counted rows.
        t.counts[cell] += weights != nullptr ? (*weights)[i] : 1.0;
    }
    return t;
}

// The tally's table, by the core.
Table Finished(const Tally& tally) {
    // Arrange fixes the order of each column's slots, and the names and the counts below are both
    // read through that one layout, so they cannot disagree on which cell is which.
    const Layout layout = JointCounting::Arrange(tally);
    Table t;
    for (std::size_t j = 0; j < tally.Width(); ++j) {
        t.categories.emplace_back();
        // The layout holds slots, not values. The tally's column turns each back into its number,
        // except kMissing, which is written as NaN to match Reference.
        for (std::uint32_t s : layout.order[j])
            t.categories.back().push_back(s == kMissing ? kQuietNaN : tally.Column(j).Value(s));
    }
    EXPECT_EQ(JointCounting::Cells(tally), layout.cells);
    // No count or weight in these tests is negative, so a cell that FillCounts left unwritten
    // would keep its -1 and fail the comparison. A fill of 0 would hide it.
    t.counts.assign(static_cast<std::size_t>(layout.cells), -1.0);
    JointCounting::FillCounts(tally, layout, 0.0, t.counts.data());
    return t;
}

// An ASSERT here leaves only this helper, not the test that called it, so a caller goes on to its
// next case after a mismatch.
void ExpectSameTable(const Table& got, const Table& want) {
    ASSERT_EQ(got.categories.size(), want.categories.size());
    for (std::size_t j = 0; j < got.categories.size(); ++j) {
        ASSERT_EQ(got.categories[j].size(), want.categories[j].size()) << "column " << j;
        // Categories are compared by their bits because == would take -0 for 0. Two NaNs match
        // whatever their payloads.
        for (std::size_t p = 0; p < got.categories[j].size(); ++p)
            EXPECT_TRUE(Bits(got.categories[j][p]) == Bits(want.categories[j][p]) ||
                        (std::isnan(got.categories[j][p]) && std::isnan(want.categories[j][p])))
                << "column " << j << " category " << p;
    }
    // The counts must be equal exactly. That holds for whole numbers and for weights such as
    // eighths, whose sums do not round; weights that round need a tolerance or a fixed order of
    // addition instead.
    EXPECT_EQ(got.counts, want.counts);
}

// Counts `data` in blocks of `block` rows, each into a tally of its own
// merged into the first, or all into one tally when `block` is 0.
Tally CountInBlocks(const std::vector<Data>& data, bool keep_missing, std::size_t block,
                    const std::vector<double>* weights = nullptr) {
    const std::size_t rows = data[0].Rows();
    Tally all(data.size());
    // With the block as long as the data, the loop runs once. That single part still goes through
    // Merge, so even the undivided count exercises merging into an empty tally.
    if (block == 0) block = rows;
    for (std::size_t begin = 0; begin < rows; begin += block) {
        std::vector<Column> columns;
        // The views are made afresh for each block, because a Column knows only where its rows
        // start.
        for (const Data& d : data) columns.push_back(d.View(begin));
        Tally part(data.size());
        // The last block may be short: 1500 rows in blocks of 700 are counted as 700, 700 and 100.
        // The weights are moved on by the same `begin` as the columns, so each row keeps its own
        // weight.
        const Counted c = JointCounting::CountRows(
            columns.data(), std::min(block, rows - begin), keep_missing, kUnlimited, part,
            weights != nullptr ? weights->data() + begin : nullptr);
        EXPECT_TRUE(c.fits);
        // A null list of recodes merges the values as they are.
        JointCounting::Merge(part, nullptr, keep_missing, all);
    }
    return all;
}

// Random columns of several kinds over `rows` rows.
std::vector<Data> RandomData(std::mt19937& rng, std::size_t rows, std::size_t width,
                             double missing) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Data> out;
    for (std::size_t j = 0; j < width; ++j) {
        const int kind = static_cast<int>(u(rng) * 5);
        // Between 1 and 12 distinct values, so `k` stays at 11 or below and is a valid index into
        // the twelve values of the default case.
        const int distinct = 1 + static_cast<int>(u(rng) * 12);
        Data d;
        d.is_int = kind == 0;
        for (std::size_t i = 0; i < rows; ++i) {
            // `k` and `gap` are both drawn for every row, even when the gap hides `k`. The number
            // of draws then does not depend on the kind of column or on what was drawn.
            const int k = static_cast<int>(u(rng) * distinct);
            const bool gap = u(rng) < missing;
            switch (kind) {
                case 0:  // factor codes
                    d.ints.push_back(gap ? kIntMissing : k + 1);
                    break;
                case 1:  // whole numbers near each other, -0 among them
                    // Both zeros occur here: k = 0 gives -0.0 and k = 3 gives 3 - 3.0 = +0.0. They
                    // have to end up in one category. The gap is RNa() where the other double
                    // columns use kQuietNaN.
                    d.doubles.push_back(gap ? RNa() : (k == 0 ? -0.0 : k - 3.0));
                    break;
                case 2:  // whole numbers too far apart for one window
                    // The values run from -90000 in steps of 30000, so k = 3 gives 0 and k = 4
                    // gives 30000.
                    d.doubles.push_back(gap ? kQuietNaN : k * 30000.0 - 90000.0);
                    break;
                case 3:  // class midpoints
                    d.doubles.push_back(gap ? kQuietNaN : k + 0.5);
                    break;
                default:  // anything: fractions, infinities, huge values
                    // 4503599627370497 is 2^52 + 1, a whole number that a double still holds
                    // exactly. The list is in no order, so slots by first appearance differ from
                    // the ascending order of the categories.
                    d.doubles.push_back(gap ? kQuietNaN
                                            : std::vector<double>{-kInf, 1e300, 0.1, 1e-20, kInf,
                                                                  -2.5, 7.0, 4503599627370497.0,
                                                                  -1e-300, 3.0, 2.0, 1.0}[k]);
            }
        }
        out.push_back(d);
    }
    return out;
}

}  // namespace

// Slots are numbered from 1 as values first appear, and a value met again returns the slot it
// already has. The list holds 16 values of which 15 differ, so the last slot is 15.
TEST(Values, SlotsInOrderOfFirstAppearance) {
    Values v;
    // The last literal is 2^53 + 1, which no double can hold, so it is stored as 2^53. The test
    // only asks that this stored value keeps its slot.
    const std::vector<double> values = {
        5.0,  -0.0,  3.5,    0.0, 8000.0,  -9000.0, 1e300, -kInf,
        kInf, 1e-20, -1e-20, 4.0, 70000.0, -3.0,    0.125, 9007199254740993.0};
    std::vector<std::uint32_t> first;
    for (double x : values) first.push_back(v.Slot(x));
    // 0 repeats -0, which holds slot 2.
    const std::vector<std::uint32_t> want = {1, 2, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(first, want);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // By now every value has been seen, so Slot must find and not add. A slot handed out anew
        // here would differ from `want` and also spoil the size checked at the end.
        EXPECT_EQ(v.Slot(values[i]), want[i]) << values[i];
        EXPECT_EQ(v.Find(values[i]), want[i]) << values[i];
        EXPECT_EQ(v.Value(want[i]), values[i] + 0.0);
    }
    // The check of values above cannot see the sign of a zero, as -0.0 == 0.0. The bits show that
    // slot 2 was stored as +0 although -0 arrived first.
    EXPECT_EQ(Bits(v.Value(2)), Bits(0.0));
    EXPECT_EQ(v.Slot(kQuietNaN), kMissing);
    EXPECT_EQ(v.Slot(RNa()), kMissing);
    EXPECT_EQ(v.Find(2.0), kMissing);  // Find adds nothing
    // Still 15 after the NaNs and the failed Find: missing values take no place among the stored
    // values, and a look-up leaves the store as it was.
    EXPECT_EQ(v.Size(), 15u);
}

TEST(Values, WholeNumbersBesideAWindowKeepTheirOwnSlots) {
    // A window around 0 .. 3: a fraction v - lo of which rounds to a whole
    // number, and whole numbers far away, are other values.
    Values v;
    // These take slots 1, 2 and 3, which the checks below rely on.
    for (double x : {-3.0, 0.0, 3.0}) v.Slot(x);
    // Measured from a lower end of -3, 1e-20 lies at 1e-20 + 3, which rounds to exactly 3, the
    // offset of 0. Looking at the offset alone would return slot 2, so the value itself has to be
    // compared as well.
    EXPECT_EQ(v.Slot(1e-20), 4u);
    // The nearest double above -3 is a value of its own, however close it is to a whole number
    // that already has a slot.
    EXPECT_EQ(v.Slot(std::nextafter(-3.0, 0.0)), 5u);
    EXPECT_EQ(v.Slot(0.0), 2u);
    // Values that grow the window from either side, then one it cannot reach.
    std::uint32_t next = 6;
    // Each value is new, so the slots run from 6 to 11. That 201 comes after the far value 1e7
    // checks that the numbering goes on in the order of arrival whichever way a value is held.
    for (double x : {200.0, -100.0, 5000.0, -4000.0, 1e7, 201.0}) EXPECT_EQ(v.Slot(x), next++) << x;
    // Going from value to slot and back must survive the growth: slots given before the window
    // grew still have to name the same numbers.
    for (double x : {-3.0, 0.0, 3.0, 200.0, -100.0, 5000.0, -4000.0, 1e7, 201.0})
        EXPECT_EQ(v.Value(v.Slot(x)), x);
}

TEST(Values, IntegersAndDoublesShareKeys) {
    Values v;
    // The two extremes lie 4294967294 apart, more than a 32-bit signed integer can hold, so an
    // offset between them must be worked out in a wider type.
    const std::vector<std::int32_t> ints = {7, kIntMissing, -2147483647, 2147483647, 7, 0, 9000};
    std::vector<std::uint32_t> slots(ints.size());
    // The view points into a temporary Data, which lives until the end of this statement. The call
    // may therefore read it, but the view must not be kept.
    v.SlotsOf(Ints(ints).View(), 0, ints.size(), slots.data());
    EXPECT_EQ(slots, (std::vector<std::uint32_t>{1, kMissing, 2, 3, 1, 4, 5}));
    // The same values as doubles find the same slots, and integers read
    // again find theirs through the window.
    for (std::size_t i = 0; i < ints.size(); ++i)
        if (ints[i] != kIntMissing) {
            EXPECT_EQ(v.Slot(static_cast<double>(ints[i])), slots[i]);
        }
    std::vector<std::uint32_t> again(ints.size());
    v.SlotsOf(Ints(ints).View(), 0, ints.size(), again.data());
    EXPECT_EQ(again, slots);
}

// The same rows are counted by the core and by Reference, and the two tables must agree exactly.
// Each trial continues the one random stream, so adding or removing a draw changes all the trials
// after it.
TEST(CountRows, MatchesAPlainCountInEveryBlockSplit) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        // Past a chunk of 1024 rows, with up to 6 columns; many columns
        // leave the dense array for a look-up per row.
        const std::size_t rows = 1 + static_cast<std::size_t>(rng() % 3000);
        const std::size_t width = 1 + static_cast<std::size_t>(rng() % 6);
        // Every third trial has no missing values, so that keeping them and dropping them must
        // give the same table.
        const std::vector<Data> data = RandomData(rng, rows, width, trial % 3 == 0 ? 0.0 : 0.1);
        for (bool keep_missing : {false, true}) {
            const Table want = Reference(data, keep_missing);
            // A block of 0 counts all rows into one tally, 1 merges a tally for every single row,
            // and 700 gives several parts with an uneven last one. The table must not depend on
            // which is used.
            for (std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{700}}) {
                SCOPED_TRACE(block);
                const Tally tally = CountInBlocks(data, keep_missing, block);
                // Nothing was counted, as when every row holds a missing value and those are
                // dropped. The tally must then be empty, and there is no table to compare.
                if (want.counts.empty() || std::all_of(want.counts.begin(), want.counts.end(),
                                                       [](double c) { return c == 0; })) {
                    EXPECT_EQ(tally.Size(), 0u);
                    continue;
                }
                ExpectSameTable(Finished(tally), want);
            }
        }
    }
}

TEST(CountRows, WeightsAreSummedAndARowOfWeightZeroStillOccurs) {
    std::mt19937 rng(29);
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE(trial);
        const std::size_t rows = 1 + static_cast<std::size_t>(rng() % 3000);
        const std::size_t width = 1 + static_cast<std::size_t>(rng() % 6);
        const std::vector<Data> data = RandomData(rng, rows, width, 0.1);
        // Eighths (sums exact in any order), a third of them 0: categories
        // met only in rows of weight 0 are categories all the same.
        std::vector<double> weights(rows);
        // The weights run from 0 to 63 / 8 = 7.875. A sum of a few thousand eighths is exact in a
        // double, so the block splits may add them in different orders and still agree to the last
        // bit.
        for (double& w : weights) w = rng() % 3 == 0 ? 0.0 : static_cast<double>(rng() % 64) / 8;
        for (bool keep_missing : {false, true}) {
            const Table want = Reference(data, keep_missing, &weights);
            // Only a table without cells is passed over. One whose weights are all 0 still has
            // categories and cells and is compared; the test of all counts being 0, used for the
            // unweighted count, would skip it.
            if (want.counts.empty()) continue;
            for (std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{700}}) {
                SCOPED_TRACE(block);
                ExpectSameTable(Finished(CountInBlocks(data, keep_missing, block, &weights)), want);
            }
        }
    }
}

// A weight shared by `span` rows (a raster row's area) counts as that weight
// repeated for each of its rows: the same tally to the bit, sums included,
// whether the rows are read by offset from a run of whole numbers (the
// first rows 0 .. 9 in order), from their columns' windows, or by hashing
// (-1 and 10 past the run's ends, a fraction that no window holds), in
// chunks that groups straddle; unweighted, the plain count.
TEST(CountRows, AWeightForEachSpanOfRowsIsThatWeightRepeated) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // A span of 1 is the ordinary weight per row, and 1500 is longer than a chunk of 1024 rows, so
    // that one weight has to carry over from chunk to chunk.
    for (std::size_t span : {std::size_t{1}, std::size_t{3}, std::size_t{700}, std::size_t{1500}}) {
        SCOPED_TRACE(span);
        const std::size_t rows = 6000;
        std::vector<Data> data(3);
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t i = 0; i < rows; ++i) {
                const double v = u(rng) < 0.02 ? kQuietNaN : std::floor(u(rng) * 10);
                // Values beyond 0 .. 9 come only after row 3000. The count has settled on the
                // short run by then and must cope with leaving it part way.
                const double past = i > 3000 && u(rng) < 0.01 ? (u(rng) < 0.5 ? -1.0 : 10.0) : v;
                data[j].doubles.push_back(i < 10 ? static_cast<double>(i)
                                                 : (j == 2 && i == 4500 ? 2.5 : past));
            }
        // Rounded up, so the last group may be short: 6000 rows in spans of 700 need 9 weights,
        // the ninth shared by the last 400 rows.
        std::vector<double> shared((rows + span - 1) / span);
        // Sums of these weights do round, so equal results need the same additions in the same
        // order, not merely the same set of weights.
        for (double& w : shared) w = u(rng) * 1e4;
        std::vector<double> repeated(rows);
        for (std::size_t i = 0; i < rows; ++i) repeated[i] = shared[i / span];
        std::vector<Column> columns;
        for (const Data& d : data) columns.push_back(d.View(0));
        for (bool keep_missing : {false, true}) {
            Tally a(3);
            Tally b(3);
            JointCounting::CountRows(columns.data(), rows, keep_missing, kUnlimited, a,
                                     shared.data(), span);
            JointCounting::CountRows(columns.data(), rows, keep_missing, kUnlimited, b,
                                     repeated.data());
            ASSERT_EQ(a.Size(), b.Size());
            for (std::size_t i = 0; i < a.Size(); ++i) {
                // Combinations are compared by index, which requires both tallies to have met them
                // in the same order and to have given the values the same slots.
                EXPECT_TRUE(std::equal(a.Slots(i), a.Slots(i) + 3, b.Slots(i)));
                EXPECT_EQ(a.Count(i), b.Count(i));
            }
            Tally plain(3);
            JointCounting::CountRows(columns.data(), rows, keep_missing, kUnlimited, plain);
            ExpectSameTable(Finished(plain), Reference(data, keep_missing));
        }
    }
}

// The rows are (1, 5), (2, 6) and (missing, 6). Only the first column holds a missing value, so
// the ordinary layout has 3 * 2 cells, and asking for every missing category gives 3 * 3.
TEST(Arrange, EveryMissingGivesEachColumnTheMissingCategory) {
    const std::vector<Data> data = {Doubles({1, 2, kQuietNaN}), Ints({5, 6, 6})};
    const Tally tally = CountInBlocks(data, true, 0);
    const Layout some = JointCounting::Arrange(tally);
    const Layout every = JointCounting::Arrange(tally, true);
    EXPECT_EQ(some.cells, 6.0);
    EXPECT_EQ(every.cells, 9.0);
    EXPECT_EQ(every.order[1].back(), kMissing);
    std::vector<double> counts(9);
    JointCounting::FillCounts(tally, every, 0.0, counts.data());
    // With three positions to a column, the rows fall in cells 0, 1 + 1 * 3 = 4 and 2 + 1 * 3 = 5.
    // The second column's missing category fills the last three cells with zeros.
    EXPECT_EQ(counts, (std::vector<double>{1, 0, 0, 0, 1, 1, 0, 0, 0}));
}

TEST(Arrange, LevelsAreCategoriesThatNoRowHolds) {
    // Factor codes 1 .. 4 of which rows hold 3 and 1; code 2 only in a row
    // dropped for its missing value in the other column.
    const std::vector<Data> data = {Ints({3, 1, 3, 2}), Doubles({0.5, 0.5, 7, kQuietNaN})};
    std::vector<Column> columns;
    for (const Data& d : data) columns.push_back(d.View());
    Tally tally(2);
    JointCounting::CountRows(columns.data(), 4, false, kUnlimited, tally);
    EXPECT_EQ(JointCounting::Cells(tally), 4.0);
    // Levels add categories without adding rows: the first column goes from the 2 codes found in
    // counted rows to all 4, and the table from 2 * 2 to 4 * 2 cells.
    tally.SetLevels(0, 4);
    EXPECT_EQ(JointCounting::Cells(tally), 8.0);
    const Layout layout = JointCounting::Arrange(tally);
    ASSERT_EQ(layout.order[0].size(), 4u);
    // The levels stand in ascending order although code 3 was met before code 1, and codes 2 and 4
    // were in no counted row.
    for (std::uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(tally.Column(0).Value(layout.order[0][k]), k + 1.0);
    std::vector<double> counts(8);
    JointCounting::FillCounts(tally, layout, 0.0, counts.data());
    // Cells 0, 2 and 6 are (1, 0.5), (3, 0.5) and (3, 7), the last at 2 + 1 * 4. Every other cell
    // belongs to a combination that no counted row holds.
    EXPECT_EQ(counts, (std::vector<double>{1, 0, 1, 0, 0, 0, 1, 0}));
    // The floor reaches the levels' cells; a listing by sorting has the
    // same categories and cells.
    std::vector<double> p(8);
    ASSERT_TRUE(JointCounting::FillProbabilities(tally, layout, 1.0, p.data()));
    // A floor of 1 lifts the five empty cells to 1 beside the three counts of 1, so the sum is 8
    // and each cell gets an eighth.
    EXPECT_EQ(p[1], 1.0 / 8);
    // One entry for each column, where 0 means that the column has no levels and takes its
    // categories from the rows.
    const std::uint32_t levels[] = {4, 0};
    JointCounting::Sorted sorted;
    ASSERT_TRUE(
        JointCounting::ListRows(columns.data(), 4, 2, false, false, nullptr, -1.0, sorted, levels));
    EXPECT_EQ(sorted.categories[0], (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(sorted.categories[1], (std::vector<double>{0.5, 7}));
    ASSERT_EQ(sorted.Size(), 3u);
    // The cell numbers are those of the dense table with the levels in it. Without levels, (3, 7)
    // would stand in cell 3 of 4 instead of cell 6 of 8.
    EXPECT_EQ(sorted.Cell(0), 0u);
    EXPECT_EQ(sorted.Cell(1), 2u);
    EXPECT_EQ(sorted.Cell(2), 6u);
    EXPECT_EQ(std::vector<double>(sorted.counts.begin(), sorted.counts.end()),
              (std::vector<double>{1, 1, 1}));
}

TEST(List, CombinationsInTheDenseTablesOrderWithItsValues) {
    std::mt19937 rng(41);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const std::size_t rows = 1 + static_cast<std::size_t>(rng() % 2000);
        const std::vector<Data> data =
            RandomData(rng, rows, 1 + static_cast<std::size_t>(rng() % 4), 0.1);
        std::vector<double> weights(rows);
        for (double& w : weights) w = static_cast<double>(rng() % 5);
        const bool weighted = trial % 2 == 1;
        const Tally tally = CountInBlocks(data, true, 500, weighted ? &weights : nullptr);
        if (tally.Size() == 0) continue;
        const Layout layout = JointCounting::Arrange(tally, trial % 3 == 0);
        const JointCounting::Listing listing = JointCounting::List(tally, layout);
        // The listing has one entry for each combination in the tally, including those whose
        // weights sum to 0.
        ASSERT_EQ(listing.order.size(), tally.Size());
        // Each combination's cell in the dense table, strictly increasing.
        std::vector<std::size_t> cells;
        for (std::size_t i : listing.order) {
            std::size_t cell = 0;
            std::size_t stride = 1;
            for (std::size_t j = 0; j < tally.Width(); ++j) {
                const std::uint32_t p = listing.position[j][tally.Slots(i)[j]];
                // `position` is the inverse of `order`: one takes a slot to its place among the
                // column's categories, the other takes the place back to the slot. The missing
                // slot has to work in both.
                EXPECT_EQ(layout.order[j][p], tally.Slots(i)[j]);
                cell += p * stride;
                stride *= layout.order[j].size();
            }
            cells.push_back(cell);
        }
        EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end()));
        // Sorted without equal neighbours means strictly increasing, so no two combinations share
        // a cell.
        EXPECT_EQ(std::adjacent_find(cells.begin(), cells.end()), cells.end());
        const auto size = static_cast<std::size_t>(layout.cells);
        // A floor of 0 or below changes nothing, 0.5 and 3 lift small counts, and 1e308 makes the
        // sum of two or more cells overflow unless it is scaled first.
        for (double floor : {0.0, -1.0, 0.5, 3.0, 1e308}) {
            SCOPED_TRACE(floor);
            std::vector<double> dense(size);
            std::vector<double> listed(cells.size());
            JointCounting::FillCounts(tally, layout, floor, dense.data());
            JointCounting::FillListedCounts(tally, listing, floor, listed.data());
            for (std::size_t k = 0; k < cells.size(); ++k) EXPECT_EQ(listed[k], dense[cells[k]]);
            const bool dense_ok =
                JointCounting::FillProbabilities(tally, layout, floor, dense.data());
            // The listed form needs the layout because floored cells that are not listed still
            // count in the sum. With two listed counts of 1 in a table of 4 cells and a floor of
            // 1, each listed probability is 1/4, not 1/2.
            const bool listed_ok = JointCounting::FillListedProbabilities(tally, layout, listing,
                                                                          floor, listed.data());
            // Both forms must refuse the same cases, such as weights that sum to 0 without a
            // floor. After a refusal there are no probabilities to compare.
            ASSERT_EQ(dense_ok, listed_ok);
            if (!dense_ok) continue;
            // The two sums may be added up in different ways, so the probabilities are held to
            // rounding error and not to the bit.
            for (std::size_t k = 0; k < cells.size(); ++k)
                EXPECT_NEAR(listed[k], dense[cells[k]], 1e-15 * (1 + dense[cells[k]]));
        }
    }
    // Weights of 0 alone: no probabilities without a floor.
    const std::vector<Data> data = {Doubles({1, 2})};
    const std::vector<double> zeros = {0, 0};
    const Tally tally = CountInBlocks(data, false, 0, &zeros);
    const Layout layout = JointCounting::Arrange(tally);
    const JointCounting::Listing listing = JointCounting::List(tally, layout);
    std::vector<double> out(2);
    EXPECT_FALSE(JointCounting::FillListedProbabilities(tally, layout, listing, 0.0, out.data()));
    // Both cells are lifted from 0 to 1, which makes the sum 2 and each probability one half.
    ASSERT_TRUE(JointCounting::FillListedProbabilities(tally, layout, listing, 1.0, out.data()));
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.5}));
}

TEST(ListRows, SortingListsWhatTallyingLists) {
    std::mt19937 rng(53);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        const std::size_t rows = 1 + static_cast<std::size_t>(rng() % 2500);
        const std::size_t width = 1 + static_cast<std::size_t>(rng() % 5);
        const std::vector<Data> data = RandomData(rng, rows, width, trial % 4 == 0 ? 0.0 : 0.15);
        std::vector<double> weights(rows);
        // Weights from 0 to 2 in quarters, zeros included: a combination whose weights sum to 0
        // has to be listed all the same.
        for (double& w : weights) w = static_cast<double>(rng() % 9) / 4;
        const bool weighted = trial % 2 == 0;
        const bool keep_missing = trial % 3 != 0;
        // Asked for only where missing values are kept, since a dropped row can never fall in a
        // missing category.
        const bool every_missing = keep_missing && trial % 5 == 0;
        std::vector<Column> columns;
        for (const Data& d : data) columns.push_back(d.View());
        const double* w = weighted ? weights.data() : nullptr;
        JointCounting::Sorted sorted;
        // A least of -1 sorts tables of any size.
        ASSERT_TRUE(JointCounting::ListRows(columns.data(), rows, width, keep_missing,
                                            every_missing, w, -1.0, sorted));
        Tally tally(width);
        JointCounting::CountRows(columns.data(), rows, keep_missing, kUnlimited, tally, w);
        if (tally.Size() == 0) {
            EXPECT_EQ(sorted.Size(), 0u);
            continue;
        }
        const Layout layout = JointCounting::Arrange(tally, every_missing);
        const JointCounting::Listing listing = JointCounting::List(tally, layout);
        // The sorted listing names its categories by value and the tally's layout by slot, so the
        // slots are turned into values before the two are compared.
        for (std::size_t j = 0; j < width; ++j) {
            ASSERT_EQ(sorted.categories[j].size(), layout.order[j].size());
            for (std::size_t p = 0; p < layout.order[j].size(); ++p) {
                const std::uint32_t slot = layout.order[j][p];
                const double want = slot == kMissing ? kQuietNaN : tally.Column(j).Value(slot);
                EXPECT_TRUE(Bits(sorted.categories[j][p]) == Bits(want) ||
                            (std::isnan(want) && std::isnan(sorted.categories[j][p])));
            }
        }
        ASSERT_EQ(sorted.Size(), listing.order.size());
        for (std::size_t i = 0; i < listing.order.size(); ++i) {
            const std::size_t c = listing.order[i];
            // The cell is rebuilt from the tally's positions in 64 bits and must equal the number
            // the sort derived without any tally.
            std::uint64_t cell = 0;
            std::uint64_t stride = 1;
            for (std::size_t j = 0; j < width; ++j) {
                cell += listing.position[j][tally.Slots(c)[j]] * stride;
                stride *= layout.order[j].size();
            }
            EXPECT_EQ(sorted.Cell(i), cell);
            EXPECT_EQ(sorted.counts[i], tally.Count(c));  // quarters: exact in any order
        }
        // Listed values normalised in place: those of the dense table.
        std::vector<double> dense(static_cast<std::size_t>(layout.cells));
        // A copy, because NormaliseListed overwrites the values it is given.
        std::vector<double> listed(sorted.counts.begin(), sorted.counts.end());
        const double floor = trial % 3 == 0 ? 0.0 : 0.5;
        const bool dense_ok = JointCounting::FillProbabilities(tally, layout, floor, dense.data());
        // It sees only the listed values, so it is told the number of cells in the whole table to
        // account for the unlisted ones that a floor lifts.
        ASSERT_EQ(JointCounting::NormaliseListed(listed.data(), listed.size(), layout.cells, floor),
                  dense_ok);
        if (!dense_ok) continue;
        for (std::size_t i = 0; i < listed.size(); ++i)
            EXPECT_NEAR(listed[i], dense[sorted.Cell(i)], 1e-15 * (1 + listed[i]));
    }
    // Small tables are left to a tally; no counted row lists nothing.
    const std::vector<Data> few = {Doubles({1, 2, 2})};
    const Column column = few[0].View();
    JointCounting::Sorted sorted;
    // The table has two cells, for 1 and 2. A least of 2 declines and a least of 1 accepts, so
    // sorting is done only for a table with more cells than the least.
    EXPECT_FALSE(JointCounting::ListRows(&column, 3, 1, false, false, nullptr, 2.0, sorted));
    EXPECT_TRUE(JointCounting::ListRows(&column, 3, 1, false, false, nullptr, 1.0, sorted));
    EXPECT_EQ(std::vector<double>(sorted.counts.begin(), sorted.counts.end()),
              (std::vector<double>{1, 2}));
    const std::vector<Data> gaps = {Doubles({kQuietNaN, kQuietNaN})};
    const Column gap = gaps[0].View();
    // `sorted` still holds the two combinations of the call before, so an empty result has to
    // replace them and not merely leave them in place.
    EXPECT_TRUE(JointCounting::ListRows(&gap, 2, 1, false, false, nullptr, -1.0, sorted));
    EXPECT_EQ(sorted.Size(), 0u);
}

TEST(CountRows, ManyColumnsAndManyCombinations) {
    // 40 columns of 0/1 over few distinct rows, and two columns of distinct
    // values: neither fits a dense array.
    std::mt19937 rng(3);
    std::vector<Data> many(40, Ints({}));
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t pattern = rng() % 5;
        // Column j repeats bit j % 3 of the pattern. The patterns 0 to 4 give at most 5 different
        // rows, though the 40 columns of two values span 2^40 cells.
        for (std::size_t j = 0; j < many.size(); ++j)
            many[j].ints.push_back(static_cast<std::int32_t>((pattern >> (j % 3)) & 1));
    }
    Tally tally = CountInBlocks(many, false, 0);
    EXPECT_LE(tally.Size(), 5u);
    double total = 0;
    for (std::size_t i = 0; i < tally.Size(); ++i) total += tally.Count(i);
    EXPECT_EQ(total, 3000.0);
    // 2^40 is a power of two and exact as a double, so the product can be compared without a
    // tolerance. No table of that size is built; only the tally is looked at.
    EXPECT_EQ(JointCounting::Cells(tally), std::pow(2.0, 40));

    std::vector<Data> spread = {Doubles({}), Doubles({})};
    for (int i = 0; i < 5000; ++i) {
        spread[0].doubles.push_back(i * 0.25);
        // 7919 and 5000 have no common factor, so this runs through all 5000 values once in a
        // scattered order. Every row is a combination of its own.
        spread[1].doubles.push_back((i * 7919) % 5000 + 0.5);
    }
    // Each of the two tables compared here holds 5000 * 5000 = 25 million doubles, so raising the
    // number of rows raises the memory needed with its square.
    ExpectSameTable(Finished(CountInBlocks(spread, false, 0)), Reference(spread, false));
}

// A tally told values before its rows (a block seeded with the values so
// far, some never met, ints read by offset) counts as a new one, within a
// limit or past it.
TEST(CountRows, ATallyThatHoldsValuesAlreadyCountsAsANewOne) {
    std::mt19937 rng(5);
    std::vector<Data> data = {Doubles({}), Ints({})};
    for (int i = 0; i < 5000; ++i) {
        data[0].doubles.push_back(rng() % 50 == 0 ? kQuietNaN : static_cast<double>(rng() % 6));
        data[1].ints.push_back(rng() % 50 == 0 ? kIntMissing
                                               : static_cast<std::int32_t>(rng() % 7));
    }
    const std::vector<Column> columns = {data[0].View(), data[1].View()};
    for (double limit : {kUnlimited, 1000.0, 10.0}) {
        SCOPED_TRACE(limit);
        Tally seeded(2);
        // Both columns are told 0 .. 8, but the rows hold only 0 .. 5 and 0 .. 6. The surplus
        // values must neither become categories nor count towards the limit.
        for (double v = 0; v < 9; ++v) {
            seeded.Column(0).Slot(v);
            seeded.Column(1).Slot(v);
        }
        Tally fresh(2);
        const Counted a = JointCounting::CountRows(columns.data(), 5000, false, limit, seeded);
        const Counted b = JointCounting::CountRows(columns.data(), 5000, false, limit, fresh);
        // The rows make 6 * 7 = 42 cells, so the limit of 10 is passed and the other two are not.
        EXPECT_EQ(a.fits, limit > 42);
        EXPECT_EQ(a.fits, b.fits);
        // The size must agree even where the table does not fit, so the seeded values cannot swell
        // the figure reported.
        EXPECT_EQ(a.cells, b.cells);
        if (a.fits) ExpectSameTable(Finished(seeded), Reference(data, false));
    }
}

TEST(CountRows, PastTheLimitTellsTheExactSizeOfTheCountedRows) {
    // Three columns of 100 values: 10^6 cells. A value met only beside a
    // missing value is no category.
    std::vector<Data> data = {Doubles({}), Doubles({}), Ints({})};
    for (int i = 0; i < 100; ++i)
        for (int k = 0; k < 3; ++k) {
            data[0].doubles.push_back(i + 0.5);
            data[1].doubles.push_back((i * 37 + k) % 100 + 0.25);
            data[2].ints.push_back((i * 11 + k * 3) % 100);
        }
    // This row is dropped for the missing value in its second column. If its other two values were
    // categories, the size would be 101 * 100 * 101 = 1020100 instead of 10^6.
    data[0].doubles.push_back(-1.5);
    data[1].doubles.push_back(kQuietNaN);
    data[2].ints.push_back(1000);
    for (double limit : {1e5, 1e6}) {
        Tally tally(3);
        std::vector<Column> columns = {data[0].View(), data[1].View(), data[2].View()};
        const Counted c =
            JointCounting::CountRows(columns.data(), data[0].Rows(), false, limit, tally);
        // A table of exactly the limit still fits: 10^6 cells pass a limit of 1e6 and fail one of
        // 1e5.
        EXPECT_EQ(c.fits, limit >= 1e6);
        EXPECT_EQ(c.cells, 1e6);
        if (!c.fits) {
            // A count that does not fit leaves no combinations behind, so a partial tally cannot
            // be taken for a whole one.
            EXPECT_EQ(tally.Size(), 0u);
        }
    }
}

TEST(Merge, RecodedValuesShareCategoriesOrGoMissing) {
    // Codes 1 .. 5 of a category table: 1 and 3 share category 2, 4 is
    // labelled missing, 9 is listed twice (the first counts), anything else
    // (7) is missing; a logical layer: 0 is FALSE, anything else TRUE.
    const std::vector<double> codes = {1, 2, 3, 4, 9, 9};
    const std::vector<double> to = {2, 1, 2, kQuietNaN, 3, 1};
    // The last argument is what a code outside the table becomes, here missing.
    const JointCounting::Recode labels(codes.data(), to.data(), codes.size(), kQuietNaN);
    const std::vector<double> zero = {0};
    const std::vector<double> false_code = {1};
    // The only code listed is 0, which becomes 1; every other number becomes 2.
    const JointCounting::Recode logical(zero.data(), false_code.data(), 1, 2);
    const JointCounting::Recode* recodes[] = {&labels, &logical};

    const std::vector<Data> data = {Doubles({1, 3, 2, 4, 7, 9, 1, kQuietNaN, 2}),
                                    Doubles({0, 5, 1, 0, 0, 2, kQuietNaN, 0, 0})};
    Tally raw(2);
    const std::vector<Column> columns = {data[0].View(), data[1].View()};
    // Missing values are kept in the raw count because recoding can create new ones. Whether they
    // are dropped is decided in Merge, after the codes have been translated.
    JointCounting::CountRows(columns.data(), 9, true, kUnlimited, raw);
    for (bool keep_missing : {false, true}) {
        Tally into(2);
        JointCounting::Merge(raw, recodes, keep_missing, into);
        const Table got = Finished(into);
        const double nan = kQuietNaN;
        if (!keep_missing) {
            // Rows 1, 2, 3, 6 and 9: (2, F), (2, T), (1, T), (3, T), (1, F).
            ExpectSameTable(got, Table{{{1, 2, 3}, {1, 2}}, {1, 1, 0, 1, 1, 1}});
        } else {
            // Rows 4, 5 and 8 are missing in the first column and FALSE in the second, which gives
            // the 3. Row 7 shows that a NaN stays missing under `logical` and does not become 2
            // like other unlisted numbers.
            ExpectSameTable(
                got, Table{{{1, 2, 3, nan}, {1, 2, nan}}, {1, 1, 0, 3, 1, 1, 1, 0, 0, 1, 0, 0}});
        }
    }
}

TEST(Fill, StorageFloorsAndProbabilitiesOfTheRoutine) {
    std::mt19937 rng(11);
    const std::vector<Data> data = RandomData(rng, 2500, 3, 0.05);
    const Tally tally = CountInBlocks(data, false, 600);
    const Layout layout = JointCounting::Arrange(tally);
    const auto cells = static_cast<std::size_t>(layout.cells);
    // The routine's table of the same rows, as doubles.
    std::vector<std::vector<double>> vars;
    for (const Data& d : data) {
        vars.emplace_back();
        for (std::size_t i = 0; i < d.Rows(); ++i)
            vars.back().push_back(d.Missing(i) ? kQuietNaN : d.Value(i));
    }
    for (double floor : {0.0, -1.0, 0.5, 2.0, 1e308}) {
        SCOPED_TRACE(floor);
        std::vector<double> probs(cells);
        ASSERT_TRUE(JointCounting::FillProbabilities(tally, layout, floor, probs.data()));
        const pfmutils::PFMResult routine = pfmutils::DiscMat2PFM(vars, floor);
        ASSERT_EQ(probs.size(), routine.probs.size());
        // Equal to the bit, not merely close: the sum and the divisions must be done as the
        // routine does them.
        for (std::size_t c = 0; c < cells; ++c) EXPECT_EQ(Bits(probs[c]), Bits(routine.probs[c]));

        std::vector<double> counts(cells);
        JointCounting::FillCounts(tally, layout, floor, counts.data());
        // This tells whether every stored value, after the floor, can be held as a 32-bit integer.
        // The integer form is filled only when it says yes.
        const bool whole = JointCounting::IntegerCounts(tally, floor);
        std::vector<std::int32_t> ints(cells);
        if (whole) JointCounting::FillCounts(tally, layout, floor, ints.data());
        const Table plain = Finished(tally);
        for (std::size_t c = 0; c < cells; ++c) {
            const double want = floor > 0 ? std::max(plain.counts[c], floor) : plain.counts[c];
            EXPECT_EQ(counts[c], want);
            if (whole) {
                EXPECT_EQ(ints[c], want);
            }
        }
    }
    // A floor of 2 keeps the counts whole, 0.5 would put fractions in the table, and 3e9 is beyond
    // the largest 32-bit integer, 2147483647.
    EXPECT_TRUE(JointCounting::IntegerCounts(tally, 2.0));
    EXPECT_FALSE(JointCounting::IntegerCounts(tally, 0.5));
    EXPECT_FALSE(JointCounting::IntegerCounts(tally, 3e9));

    // A count past the int range is stored as a double.
    Tally big(1);
    const std::uint32_t one = big.Column(0).Slot(1.0);
    // Add takes one slot for each column, here just one. The second Add goes to the same
    // combination and brings the count from the largest int, 2147483647, to one above it.
    big.Add(&one, 2147483647.0);
    EXPECT_TRUE(JointCounting::IntegerCounts(big, 0.0));
    big.Add(&one, 1.0);
    EXPECT_FALSE(JointCounting::IntegerCounts(big, 0.0));
}

TEST(NormaliseCells, OverflowIsScaledAndANonPositiveSumRefused) {
    std::vector<double> cells = {1, 2, 0};
    // Every cell is lifted to 1e308, and three of them sum to 3e308, more than the largest double
    // of about 1.8e308. The thirds come out only if the cells are scaled before they are summed.
    ASSERT_TRUE(Normalising::NormaliseCells(cells.data(), cells.size(), 1e308));
    EXPECT_EQ(cells, (std::vector<double>{1.0 / 3, 1.0 / 3, 1.0 / 3}));
    cells = {0, 0};
    EXPECT_FALSE(Normalising::NormaliseCells(cells.data(), cells.size(), 0.0));
    // A refused normalisation leaves the cells as they were.
    EXPECT_EQ(cells, (std::vector<double>{0, 0}));
    cells = {3, 0};
    // Infinite cells divided by an infinite sum give NaN. The call still succeeds, since only a
    // sum that is not positive is refused.
    ASSERT_TRUE(Normalising::NormaliseCells(cells.data(), cells.size(), kInf));
    EXPECT_TRUE(std::isnan(cells[0]) && std::isnan(cells[1]));
}

namespace {

// A large random input for the threaded counts: RandomData's columns, then
// integers of `distinct` values, with weights that round when summed.
struct Large {
    std::vector<Data> data;
    // These point into the vectors held in `data`. Returning or moving a Large keeps those
    // buffers, but the columns of a copy would still point into the original.
    std::vector<Column> columns;
    std::vector<double> weights;
};

Large LargeData(std::uint32_t seed, std::size_t rows, std::size_t width, int distinct) {
    std::mt19937 rng(seed);
    Large l;
    l.data = RandomData(rng, rows, width, 0.05);
    Data wide;
    wide.is_int = true;
    // The cast comes before the subtraction because the remainder is unsigned. With 20 distinct
    // values the integers run from -7 to 12.
    for (std::size_t i = 0; i < rows; ++i)
        wide.ints.push_back(rng() % 97 == 0 ? kIntMissing
                                            : static_cast<std::int32_t>(rng() % distinct) - 7);
    l.data.push_back(wide);
    // The views are taken last, once no column will grow any more.
    for (const Data& d : l.data) l.columns.push_back(d.View());
    std::uniform_real_distribution<double> u(0.0, 3.0);
    for (std::size_t i = 0; i < rows; ++i) l.weights.push_back(u(rng));
    return l;
}

std::vector<std::uint64_t> BitsOf(const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (const double x : v) out.push_back(Bits(x));
    return out;
}

}  // namespace

TEST(CountTable, TheSameBitsOnEveryThreadCount) {
    // Rows past two chunks of a million, in tables whose first chunk holds
    // few combinations (counted on the threads) or many (counted in one go).
    const struct {
        std::size_t rows;
        std::size_t width;  // RandomData's columns besides the integers
        int distinct;
        bool keep_missing;
    } cases[] = {{3 * 1048576 + 12345, 2, 20, false},
                 {2 * 1048576 + 3, 2, 5, true},
                 {2 * 1048576 + 999, 0, 100000, false}};
    // The last case has no random columns, so the wide integers stand alone and the tally has a
    // width of 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        const Large l = LargeData(static_cast<std::uint32_t>(c.rows), c.rows, c.width, c.distinct);
        const std::size_t width = l.columns.size();
        Tally plain(width);
        JointCounting::CountRows(l.columns.data(), c.rows, c.keep_missing, kUnlimited, plain);
        const Table want = Finished(plain);
        std::vector<std::uint64_t> first_weighted;
        // 7 threads are more than any of these inputs has chunks, so some of them find no work.
        for (const int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(threads);
            Tally counted(width);
            ASSERT_TRUE(JointCounting::CountTable(l.columns.data(), c.rows, c.keep_missing,
                                                  kUnlimited, counted, nullptr, threads)
                            .fits);
            ExpectSameTable(Finished(counted), want);
            Tally weighted(width);
            JointCounting::CountTable(l.columns.data(), c.rows, c.keep_missing, kUnlimited,
                                      weighted, l.weights.data(), threads);
            const std::vector<std::uint64_t> bits = BitsOf(Finished(weighted).counts);
            // The count on one thread sets the bits that the others must repeat. As these weights
            // round, the sums may be grouped by chunk but never by thread.
            if (first_weighted.empty()) first_weighted = bits;
            EXPECT_EQ(bits, first_weighted);
        }
        // The weights' sums are those of one count, to rounding.
        Tally one(width);
        JointCounting::CountRows(l.columns.data(), c.rows, c.keep_missing, kUnlimited, one,
                                 l.weights.data());
        const std::vector<double> sums = Finished(one).counts;
        ASSERT_EQ(sums.size(), first_weighted.size());
        for (std::size_t i = 0; i < sums.size(); ++i) {
            double got;
            // Copying the bytes turns the stored bits back into the double they came from.
            std::memcpy(&got, &first_weighted[i], sizeof got);
            // One count adds the rows in a single run while the chunks are summed apart and then
            // joined, so the last digits may differ.
            EXPECT_NEAR(got, sums[i], 1e-9 * (1 + sums[i]));
        }
    }
}

TEST(CountTable, PastTheLimitAndWhenStoppedAsOneCount) {
    const std::size_t rows = 2 * 1048576 + 17;
    const Large l = LargeData(5, rows, 2, 3000);
    const std::size_t width = l.columns.size();
    // Every chunk within the limit, every row past it: the exact size.
    Tally plain(width);
    // The last column alone draws from 3000 integers, so a limit of 2000 cells is sure to be
    // passed. This single count gives the size that the threaded one has to report.
    const Counted want = JointCounting::CountRows(l.columns.data(), rows, false, 2000.0, plain);
    ASSERT_FALSE(want.fits);
    Tally threaded(width);
    const Counted got =
        JointCounting::CountTable(l.columns.data(), rows, false, 2000.0, threaded, nullptr, 3);
    EXPECT_FALSE(got.fits);
    EXPECT_EQ(got.cells, want.cells);
    // A poll that says stop stops the count.
    const Large few = LargeData(6, rows + 1048576, 1, 4);
    Tally stopped(few.columns.size());
    // The poll returns false to ask for a stop, which arrives as an exception and not as a result
    // that does not fit.
    EXPECT_THROW(JointCounting::CountTable(few.columns.data(), rows + 1048576, false, kUnlimited,
                                           stopped, nullptr, 2, [] { return false; }),
                 JointCounting::Stopped);
}

TEST(ListRows, TheSameBitsOnEveryThreadCountAndTheTallysCombinations) {
    const std::size_t rows = 1048576 + 777;
    for (const bool keep_missing : {false, true}) {
        SCOPED_TRACE(keep_missing);
        const Large l = LargeData(keep_missing ? 8 : 9, rows, 2, 40000);
        const std::size_t width = l.columns.size();
        JointCounting::Sorted first;
        JointCounting::Sorted first_weighted;
        for (const int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(threads);
            JointCounting::Sorted sorted;
            ASSERT_TRUE(JointCounting::ListRows(l.columns.data(), rows, width, keep_missing, false,
                                                nullptr, -1.0, sorted, nullptr, threads));
            JointCounting::Sorted weighted;
            ASSERT_TRUE(JointCounting::ListRows(l.columns.data(), rows, width, keep_missing, false,
                                                l.weights.data(), -1.0, weighted, nullptr,
                                                threads));
            // The run on one thread comes first in the list and is kept as the standard for the
            // others.
            if (threads == 1) {
                first = sorted;
                first_weighted = weighted;
                continue;
            }
            EXPECT_EQ(sorted.keys, first.keys);
            EXPECT_EQ(sorted.counts, first.counts);
            // Weights change the sums but not which combinations occur, so the weighted keys must
            // equal the unweighted ones.
            EXPECT_EQ(weighted.keys, first.keys);
            EXPECT_EQ(BitsOf({weighted.counts.begin(), weighted.counts.end()}),
                      BitsOf({first_weighted.counts.begin(), first_weighted.counts.end()}));
        }
        // The combinations a tally counts, in its listing's order.
        Tally tally(width);
        JointCounting::CountRows(l.columns.data(), rows, keep_missing, kUnlimited, tally);
        const Layout layout = JointCounting::Arrange(tally);
        const JointCounting::Listing listing = JointCounting::List(tally, layout);
        ASSERT_EQ(first.Size(), listing.order.size());
        for (std::size_t i = 0; i < first.Size(); ++i) {
            const std::uint32_t* slots = tally.Slots(listing.order[i]);
            // Positions are compared column by column, so no dense table has to be built for 40000
            // integers crossed with two more columns.
            for (std::size_t j = 0; j < width; ++j)
                ASSERT_EQ(first.Position(i, j), listing.position[j][slots[j]]);
            ASSERT_EQ(first.counts[i], tally.Count(listing.order[i]));
        }
    }
}

// Joint counting: rows counted (or their weights summed) in blocks of any
// size and merged, with or without missing values kept, give the table a
// count with ordered maps gives; past a limit the size told is that of the
// counted rows; recoding before merging equals recoding the rows first; the
// listing of the combinations follows the dense table's cells.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "JointCounting.h"
#include "fuzz_input.h"

namespace {

using JointCounting::Column;
using JointCounting::kIntMissing;
using JointCounting::kMissing;

// A row's key in a column: missing first, then values by <, -0 as 0.
struct Key {
    bool missing;
    double value;
    // By this test a value sorts before a missing key, so {false, 7} < {true, 0} holds and the
    // reverse does not. Two missing keys are equivalent, and -0 and 0 share one map entry, since
    // neither is below the other.
    bool operator<(const Key& o) const {
        if (missing != o.missing) return o.missing;
        return !missing && value < o.value;
    }
    // Comparing two maps with == reaches this operator through the rows. The value field of a
    // missing key is ignored, so whatever number it carries cannot make two missing keys differ.
    bool operator==(const Key& o) const {
        return missing == o.missing && (missing || value == o.value);
    }
};

using Row = std::vector<Key>;

// The combinations a tally holds, by value, with their counts; its layout
// checked on the way: categories ascend, the missing one last, each held by
// a combination, and a small table's dense cells match the combinations.
std::map<Row, double> CellsOf(const JointCounting::Tally& tally) {
    const std::size_t width = tally.Width();
    // kMissing is a marker, not the slot of a value, so it is tested before Value is asked for a
    // number.
    auto key = [&tally](std::size_t j, std::uint32_t s) {
        return s == kMissing ? Key{true, 0} : Key{false, tally.Column(j).Value(s)};
    };
    std::map<Row, double> out;
    std::vector<std::set<std::uint32_t>> held(width);
    for (std::size_t i = 0; i < tally.Size(); ++i) {
        Row row;
        for (std::size_t j = 0; j < width; ++j) {
            row.push_back(key(j, tally.Slots(i)[j]));
            held[j].insert(tally.Slots(i)[j]);
        }
        // Rows are compared here by value, not by slot, so one value coded under two slots (0 and
        // -0, say) would show up as a repeated combination.
        FUZZ_CHECK(out.count(row) == 0);
        out[row] = tally.Count(i);
    }
    const JointCounting::Layout layout = JointCounting::Arrange(tally);
    FUZZ_CHECK(layout.cells == JointCounting::Cells(tally));
    // Listed: each combination once, their cells ascending.
    const JointCounting::Listing listing = JointCounting::List(tally, layout);
    FUZZ_CHECK(listing.order.size() == tally.Size());
    // Cells are numbered from 0, so -1 lets the first combination pass the strict comparison below
    // even when it sits in cell 0.
    double previous = -1;
    for (const std::size_t i : listing.order) {
        // The cell number has the first column running fastest: with 3 and 2 categories, positions
        // 2 and 1 give 2 + 1 * 3 = 5. A double holds it exactly, since 60 rows and 4 columns bound
        // the table at 60^4 = 12,960,000 cells.
        double cell = 0;
        double stride = 1;
        for (std::size_t j = 0; j < width; ++j) {
            const std::uint32_t p = listing.position[j][tally.Slots(i)[j]];
            FUZZ_CHECK(p < layout.order[j].size() && layout.order[j][p] == tally.Slots(i)[j]);
            cell += p * stride;
            stride *= static_cast<double>(layout.order[j].size());
        }
        FUZZ_CHECK(cell > previous);
        previous = cell;
    }
    for (std::size_t j = 0; j < width; ++j) {
        const std::vector<std::uint32_t>& order = layout.order[j];
        // Equality in both directions: a category that no combination holds fails as surely as one
        // left out. A tally given levels through SetLevels may hold such categories, which is why
        // this function is not used on one.
        FUZZ_CHECK(std::set<std::uint32_t>(order.begin(), order.end()) == held[j]);
        // Writing p + 1 < size, rather than p < size - 1, keeps an empty order from wrapping
        // round. With the check on order[p], kMissing can stand in the last place alone.
        for (std::size_t p = 0; p + 1 < order.size(); ++p) {
            FUZZ_CHECK(order[p] != kMissing);
            if (order[p + 1] != kMissing)
                FUZZ_CHECK(tally.Column(j).Value(order[p]) < tally.Column(j).Value(order[p + 1]));
        }
    }
    // The dense check allocates the whole table, so larger ones stop here with the listing already
    // checked.
    if (layout.cells > 4096) return out;
    std::vector<double> counts(static_cast<std::size_t>(layout.cells), 0.0);
    JointCounting::FillCounts(tally, layout, 0.0, counts.data());
    double total = 0;
    for (std::size_t c = 0; c < counts.size(); ++c) {
        // A zero cell is either a combination no row has or one whose weights sum to 0. The two
        // look alike here, so both are passed over, and neither changes the total.
        if (counts[c] == 0) continue;
        total += counts[c];
        Row row;
        // Undoes the cell numbering by remainder and division: with 3 and 2 categories, cell 5
        // gives 5 % 3 = 2, then 5 / 3 = 1 and 1 % 2 = 1.
        std::size_t rest = c;
        for (std::size_t j = 0; j < width; ++j) {
            const std::vector<std::uint32_t>& order = layout.order[j];
            row.push_back(key(j, order[rest % order.size()]));
            rest /= order.size();
        }
        FUZZ_CHECK(out.count(row) == 1 && out[row] == counts[c]);
    }
    // The loop above goes from table to combinations; this covers the other direction. A
    // combination with a positive count whose cell was left at 0 makes the total come out below
    // zero. Comparing with 0 exactly works because counts are sums of quarters.
    for (const auto& cell : out) total -= cell.second;
    FUZZ_CHECK(total == 0);
    return out;
}

}  // namespace

// Builds the expected table in `want` straight from the rows, then holds several routes against
// it: blocks merged, rows sorted, a limited count and a recoded merge. The levels and
// shared-weight steps compare two results of the library with each other instead. The draws from
// `in` happen in a fixed order, so moving one changes what a saved input means.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int width = in.Int(1, 4);
    const int rows = in.Int(1, 60);
    // The range goes past the 60 rows at most, so a single block holding everything is also tried.
    const int block = in.Int(1, 70);
    const bool keep_missing = in.Byte() % 2 == 1;
    // Weights in quarters (sums exact in any order), 0 among them.
    const bool weighted = in.Byte() % 2 == 1;
    // Without weights a row counts 1, so the expected sums below need no separate case.
    std::vector<double> weights(rows, 1.0);
    if (weighted)
        for (double& w : weights) w = in.Int(0, 12) / 4.0;
    // Integer columns, and double columns scaled past a window's reach.
    std::vector<bool> ints(width);
    std::vector<double> scale(width);
    for (int j = 0; j < width; ++j) {
        // One byte settles both choices: remainder 0 gives an integer column, 1 a plain double
        // column and 2 a double column scaled by 5000.
        const uint8_t b = in.Byte();
        ints[j] = b % 3 == 0;
        scale[j] = b % 3 == 2 ? 5000.0 : 1.0;
    }
    std::vector<std::vector<double>> doubles(width, std::vector<double>(rows));
    std::vector<std::vector<std::int32_t>> integers(width, std::vector<std::int32_t>(rows));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < width; ++j) {
            const double v = in.Value() * scale[j];
            doubles[j][i] = v;
            // Converting a double outside the int32 range is undefined, so values of 2e9 or more
            // in size, infinities included, are replaced by a byte moved to -128 .. 127. NaN is
            // tested first, because it would fail the size test and become a number. Other values
            // are cut toward zero, 1.5 to 1.
            integers[j][i] = std::isnan(v)        ? kIntMissing
                             : std::fabs(v) < 2e9 ? static_cast<std::int32_t>(v)
                                                  : static_cast<std::int32_t>(in.Byte()) - 128;
        }
    // Sets one of the two pointers, moved on so that row 0 of the column is row `begin` of the
    // data. The column borrows the vectors' storage, which must not be resized while it is in use.
    auto column = [&](int j, int begin) {
        Column c;
        if (ints[j])
            c.ints = integers[j].data() + begin;
        else
            c.doubles = doubles[j].data() + begin;
        return c;
    };
    // The expected key is taken from the same array that column() hands over. Adding 0.0 turns -0
    // into 0, so the sets and maps store one form of zero.
    auto key = [&](int j, int i) {
        if (ints[j])
            return integers[j][i] == kIntMissing ? Key{true, 0}
                                                 : Key{false, double(integers[j][i])};
        const double v = doubles[j][i];
        return std::isnan(v) ? Key{true, 0} : Key{false, v + 0.0};
    };

    std::map<Row, double> want;
    std::vector<std::set<double>> present(width);
    std::vector<bool> missing_present(width, false);
    for (int i = 0; i < rows; ++i) {
        Row row;
        bool missing = false;
        for (int j = 0; j < width; ++j) {
            row.push_back(key(j, i));
            missing = missing || row.back().missing;
        }
        // Dropped rows leave before their values are recorded: with rows (1, NaN) and (2, 3) and
        // missing values not kept, the first column has the single category 2.
        if (missing && !keep_missing) continue;
        // The += creates the entry even for a weight of 0, so a combination with no weight still
        // counts towards the expected size.
        want[row] += weights[i];
        for (int j = 0; j < width; ++j) {
            if (row[j].missing)
                missing_present[j] = true;
            else
                present[j].insert(row[j].value);
        }
    }
    // If no row is kept, every factor is 0 and so is the size, which then fits any limit drawn
    // below.
    double cells = 1.0;
    for (int j = 0; j < width; ++j)
        cells *= static_cast<double>(present[j].size() + (missing_present[j] ? 1 : 0));

    // Blocks counted apart and merged, against one tally of all rows.
    JointCounting::Tally merged(width);
    // With 10 rows and blocks of 4 the starts are 0, 4 and 8, and the last block has the 2 rows
    // left. The weights are offset by the same start as the columns.
    for (int begin = 0; begin < rows; begin += block) {
        std::vector<Column> columns;
        for (int j = 0; j < width; ++j) columns.push_back(column(j, begin));
        JointCounting::Tally part(width);
        const JointCounting::Counted c = JointCounting::CountRows(
            columns.data(), static_cast<std::size_t>(std::min(block, rows - begin)), keep_missing,
            std::numeric_limits<double>::infinity(), part, weighted ? &weights[begin] : nullptr);
        FUZZ_CHECK(c.fits);
        JointCounting::Merge(part, nullptr, keep_missing, merged);
    }
    FUZZ_CHECK(merged.Size() == want.size());
    if (!want.empty()) FUZZ_CHECK(CellsOf(merged) == want);

    // A weight shared by `span` rows counts as that weight repeated.
    if (weighted) {
        const auto span = static_cast<std::size_t>(in.Int(1, 5));
        std::vector<double> shared;
        std::vector<double> repeated(static_cast<std::size_t>(rows));
        for (std::size_t i = 0; i < repeated.size(); ++i) {
            // Row i takes shared[i / span]: 5 rows with a span of 2 keep the weights of rows 0, 2
            // and 4, repeated as w0, w0, w2, w2, w4.
            if (i % span == 0) shared.push_back(weights[i]);
            repeated[i] = shared.back();
        }
        std::vector<Column> all;
        for (int j = 0; j < width; ++j) all.push_back(column(j, 0));
        JointCounting::Tally a(width);
        JointCounting::Tally b(width);
        JointCounting::CountRows(all.data(), static_cast<std::size_t>(rows), keep_missing,
                                 std::numeric_limits<double>::infinity(), a, shared.data(), span);
        JointCounting::CountRows(all.data(), static_cast<std::size_t>(rows), keep_missing,
                                 std::numeric_limits<double>::infinity(), b, repeated.data());
        FUZZ_CHECK(a.Size() == b.Size());
        // Slots are compared as they stand, without going through values, so both counts must also
        // number categories and combinations in the same order.
        for (std::size_t i = 0; i < a.Size(); ++i)
            FUZZ_CHECK(std::equal(a.Slots(i), a.Slots(i) + width, b.Slots(i)) &&
                       a.Count(i) == b.Count(i));
    }

    // Sorting the rows lists the same combinations, categories and counts.
    {
        std::vector<Column> all;
        for (int j = 0; j < width; ++j) all.push_back(column(j, 0));
        JointCounting::Sorted sorted;
        FUZZ_CHECK(JointCounting::ListRows(all.data(), static_cast<std::size_t>(rows),
                                           static_cast<std::size_t>(width), keep_missing, false,
                                           weighted ? weights.data() : nullptr, -1.0, sorted));
        FUZZ_CHECK(sorted.Size() == want.size());
        std::map<Row, double> listed;
        for (std::size_t i = 0; i < sorted.Size(); ++i) {
            // Strictly rising cells rule out duplicates as well as disorder, so no entry of
            // `listed` is overwritten.
            FUZZ_CHECK(i == 0 || sorted.Cell(i - 1) < sorted.Cell(i));
            Row row;
            std::uint64_t rest = sorted.Cell(i);
            for (int j = 0; j < width; ++j) {
                const std::vector<double>& c = sorted.categories[j];
                const double v = c[rest % c.size()];
                rest /= c.size();
                row.push_back(std::isnan(v) ? Key{true, 0} : Key{false, v});
            }
            listed[row] = sorted.counts[i];
        }
        FUZZ_CHECK(listed == want);
    }

    // Levels (whole numbers 1 .. k, categories whether rows hold them or not)
    // give a tally and a listing by sorting the same categories.
    {
        std::vector<Column> all;
        for (int j = 0; j < width; ++j) all.push_back(column(j, 0));
        std::vector<std::uint32_t> levels(static_cast<std::size_t>(width));
        for (std::uint32_t& k : levels) k = static_cast<std::uint32_t>(in.Int(0, 5));
        JointCounting::Tally tally(static_cast<std::size_t>(width));
        JointCounting::CountRows(all.data(), static_cast<std::size_t>(rows), keep_missing,
                                 std::numeric_limits<double>::infinity(), tally,
                                 weighted ? weights.data() : nullptr);
        // Levels are set once the rows are counted and before Arrange, whose layout has to include
        // them.
        for (int j = 0; j < width; ++j)
            tally.SetLevels(static_cast<std::size_t>(j), levels[static_cast<std::size_t>(j)]);
        const JointCounting::Layout layout = JointCounting::Arrange(tally);
        FUZZ_CHECK(layout.cells == JointCounting::Cells(tally));
        JointCounting::Sorted sorted;
        FUZZ_CHECK(JointCounting::ListRows(
            all.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(width),
            keep_missing, false, weighted ? weights.data() : nullptr, -1.0, sorted, levels.data()));
        for (int j = 0; j < width; ++j) {
            const std::vector<std::uint32_t>& order = layout.order[static_cast<std::size_t>(j)];
            const std::vector<double>& c = sorted.categories[static_cast<std::size_t>(j)];
            FUZZ_CHECK(order.size() == c.size());
            // Counts the categories that are whole numbers from 1 to k. With k = 3 and rows
            // holding 2, 2.5 and 7, the categories are 1, 2, 2.5, 3 and 7, and the count is 3.
            // With k = 0 it must stay 0.
            std::size_t whole = 0;
            for (std::size_t p = 0; p < order.size(); ++p) {
                const bool missing = order[p] == kMissing;
                const double v =
                    missing ? 0.0 : tally.Column(static_cast<std::size_t>(j)).Value(order[p]);
                FUZZ_CHECK(missing ? std::isnan(c[p]) : c[p] == v);
                whole += !missing && v >= 1 && v <= levels[static_cast<std::size_t>(j)] &&
                         v == std::trunc(v);
            }
            FUZZ_CHECK(whole == levels[static_cast<std::size_t>(j)]);
        }
    }

    // A limit below the table's size: not held, and the size told exactly.
    std::vector<Column> all;
    for (int j = 0; j < width; ++j) all.push_back(column(j, 0));
    JointCounting::Tally limited(width);
    const double limit = in.Int(0, 8);
    const JointCounting::Counted c =
        JointCounting::CountRows(all.data(), static_cast<std::size_t>(rows), keep_missing, limit,
                                 limited, weighted ? weights.data() : nullptr);
    // A table exactly as large as the limit fits: 6 cells pass a limit of 6 and fail one of 5.
    FUZZ_CHECK(c.fits == !(cells > limit));
    if (!c.fits) FUZZ_CHECK(c.cells == cells && limited.Size() == 0);
    if (c.fits && !want.empty()) FUZZ_CHECK(CellsOf(limited) == want);

    // Recoding the first column (values to categories, others missing).
    if (!want.empty()) {
        std::vector<double> from, to;
        // The set yields distinct values in ascending order. Targets are drawn from 1 .. 3 or NaN,
        // so different values often fall into one category and their combinations have to be added
        // up.
        for (double v : present[0]) {
            from.push_back(v);
            to.push_back(in.Byte() % 4 == 0 ? std::nan("") : static_cast<double>(in.Int(1, 3)));
        }
        const double other = in.Byte() % 2 ? std::nan("") : 9.0;
        const JointCounting::Recode recode(from.data(), to.data(), from.size(), other);
        // A null entry stands for a column left as it is; the expected rows below change in column
        // 0 alone.
        std::vector<const JointCounting::Recode*> recodes(width, nullptr);
        recodes[0] = &recode;
        JointCounting::Tally recoded(width);
        JointCounting::Merge(merged, recodes.data(), keep_missing, recoded);
        std::map<Row, double> expect;
        for (const auto& [row, count] : want) {
            Row r = row;
            if (!r[0].missing) {
                const auto at = std::find(from.begin(), from.end(), r[0].value);
                const double category = at == from.end() ? other : to[at - from.begin()];
                r[0] = std::isnan(category) ? Key{true, 0} : Key{false, category};
            }
            bool missing = false;
            for (const Key& k : r) missing = missing || k.missing;
            // Recoding can make a row missing that was not before, so the rule on missing values
            // is applied again after it.
            if (missing && !keep_missing) continue;
            // Rows that become equal add up: if 1 and 2 both turn into 3, with counts 2 and 1.5
            // and the other columns alike, one combination with 3.5 remains.
            expect[r] += count;
        }
        FUZZ_CHECK(recoded.Size() == expect.size());
        // Every value may have been recoded to missing and dropped, which leaves nothing to lay
        // out.
        if (!expect.empty()) FUZZ_CHECK(CellsOf(recoded) == expect);
    }
    return 0;
}

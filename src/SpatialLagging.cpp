#include "SpatialLagging.h"

#include "kernels/core/CpuFeatures.h"
#include "kernels/core/Parallel.h"

#if defined(TORVALEN_AVX2_DISPATCH)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace SpatialLagging {

// ---- Grid lags ----------------------------------------------------------

namespace {

// Sizes, indices and ring positions are 64-bit: 8L and r + L overflow 32 bits
// for large lags.
using GridIndex = std::int64_t;

struct GridShape {
    GridIndex rows;
    GridIndex cols;
};

// The cells whose means are written: rows [row, row + rows) and columns
// [col, col + cols) of the grid, row by row.
struct Window {
    GridIndex row;
    GridIndex rows;
    GridIndex col;
    GridIndex cols;
};

Window WholeGrid(GridShape g) { return {0, g.rows, 0, g.cols}; }

GridShape GridShapeOf(const Grid& grid) {
    return {static_cast<GridIndex>(grid.size()), static_cast<GridIndex>(grid.front().size())};
}

std::size_t GridCells(GridShape g) {
    return static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
}

bool UnusableGrid(const Grid& grid, int lagNum) {
    return grid.empty() || grid.front().empty() || lagNum < 0;
}

// Position of offset (dr, dc) on the lag-L ring (L > 0; lag 0 has the one
// position 0). Positions run row by row over the (2L+1) x (2L+1) square,
// from its top-left corner; rows strictly inside it hold only their two end
// cells. For L = 2 (x is the cell itself):
//
//     0  1  2  3  4
//     5  .  .  .  6
//     7  .  x  .  8
//     9  .  .  . 10
//    11 12 13 14 15
//
// The top side takes positions 0 .. 2L, each inner row two, and the bottom
// side the last 2L + 1, ending at 8L - 1.
GridIndex RingPosition(GridIndex dr, GridIndex dc, GridIndex L) {
    if (dr == -L) return dc + L;
    const GridIndex innerStart = 2 * L + 1;
    if (dr < L) return innerStart + 2 * (dr + L - 1) + (dc == L ? 1 : 0);
    const GridIndex bottomStart = innerStart + 2 * (2 * L - 1);  // 6L - 1
    return bottomStart + dc + L;
}

// How a grid's rows, as the ring walk reads them, lie: as the grid's rows
// (kRows), or as its columns (kColumns: an R matrix read where it lies). The
// walk reads "row" r of what it is given, "column" c of that row; with
// kColumns those are the grid's column r and row c, and the ring is walked
// in the grid's own row-major order, so every cell's sum takes its values in
// the same order either way.
enum class Lines { kRows, kColumns };

// Ring position `position` of the cells (r, cell) .. (r, cell + count - 1)
// holds row `row`'s values at columns col .. col + count - 1.
struct RingRun {
    GridIndex position;
    GridIndex row;
    GridIndex col;
    GridIndex cell;
    GridIndex count;
};

// Walks the in-grid part of the lag-L rings of the cells (r, cBeg) ..
// (r, cEnd - 1) and calls visit(RingRun) for each run of them. Runs come in
// increasing position, so every cell receives its values in ring order.
// rowLength(rr) is the number of values row rr holds (at most C). Loop bounds
// are clipped beforehand, so no outside position is ever formed and the work
// stays proportional to the values found plus O(C) per row.
template <Lines kLines = Lines::kRows, typename RowLength, typename Visit>
void ForEachRingRun(GridShape g, GridIndex L, GridIndex r, GridIndex cBeg, GridIndex cEnd,
                    RowLength&& rowLength, Visit&& visit) {
    if (cBeg >= cEnd) return;
    // Offset column dc of row rr, clipped to the cells whose source lies in the row.
    auto run = [&](GridIndex position, GridIndex rr, GridIndex len, GridIndex dc) {
        const GridIndex lo = std::max(cBeg, -dc);
        const GridIndex hi = std::min(cEnd, len - dc);
        if (lo < hi) visit(RingRun{position, rr, lo + dc, lo, hi - lo});
    };
    if (L == 0) {
        run(0, r, rowLength(r), 0);
        return;
    }
    if constexpr (kLines == Lines::kColumns) {
        // Rows of the walk are the grid's columns: the grid's row offset dr is
        // the offset within a row of the walk, its column offset dc the offset
        // between rows of the walk. The grid's ring order takes dr outer.
        auto side = [&](GridIndex dr) {
            const GridIndex dcLo = std::max(-L, -r);
            const GridIndex dcHi = std::min(L, g.rows - 1 - r);
            for (GridIndex dc = dcLo; dc <= dcHi; ++dc)
                run(RingPosition(dr, dc, L), r + dc, rowLength(r + dc), dr);
        };
        // An offset of L within a row reaches a cell only when L < C.
        if (L <= cEnd - 1) side(-L);
        const GridIndex drLo = std::max(1 - L, -(cEnd - 1));
        const GridIndex drHi = std::min(L - 1, g.cols - 1 - cBeg);
        const bool before = r - L >= 0;
        const bool after = r + L < g.rows;
        if (before || after) {
            for (GridIndex dr = drLo; dr <= drHi; ++dr) {
                if (before) run(RingPosition(dr, -L, L), r - L, rowLength(r - L), dr);
                if (after) run(RingPosition(dr, L, L), r + L, rowLength(r + L), dr);
            }
        }
        if (L <= g.cols - 1 - cBeg) side(L);
        return;
    }
    // Top or bottom side of the square: every dc in [-L, L].
    auto side = [&](GridIndex dr) {
        const GridIndex rr = r + dr;
        const GridIndex len = rowLength(rr);
        const GridIndex dcLo = std::max(-L, -(cEnd - 1));
        const GridIndex dcHi = std::min(L, len - 1 - cBeg);
        for (GridIndex dc = dcLo; dc <= dcHi; ++dc) run(RingPosition(dr, dc, L), rr, len, dc);
    };
    if (r - L >= 0) side(-L);
    // Rows strictly inside the square hold two ring cells, at dc = -L and +L,
    // which lie outside the grid for every cell once L >= C.
    if (L < g.cols) {
        const GridIndex drLo = std::max(1 - L, -r);
        const GridIndex drHi = std::min(L - 1, g.rows - 1 - r);
        for (GridIndex dr = drLo; dr <= drHi; ++dr) {
            const GridIndex len = rowLength(r + dr);
            run(RingPosition(dr, -L, L), r + dr, len, -L);
            run(RingPosition(dr, L, L), r + dr, len, L);
        }
    }
    if (r + L < g.rows) side(L);
}

// Where a grid's rows are kept: row rr starts at Start(rr) and holds
// Length(rr) of the grid's C values. A Grid keeps one vector per row, which
// may be shorter than C (the rest count as missing) or longer (the rest are
// ignored); a GridBlock keeps C values per row, back to back.
class VectorStorage {
public:
    VectorStorage(const Grid& grid, GridIndex cols) : grid_(grid), cols_(cols) {}
    const double* Start(GridIndex rr) const { return grid_[static_cast<std::size_t>(rr)].data(); }
    GridIndex Length(GridIndex rr) const {
        return std::min(static_cast<GridIndex>(grid_[static_cast<std::size_t>(rr)].size()), cols_);
    }

private:
    const Grid& grid_;
    GridIndex cols_;
};

class BlockStorage {
public:
    explicit BlockStorage(const GridBlock& grid)
        : values_(grid.values), cols_(static_cast<GridIndex>(grid.cols)) {}
    const double* Start(GridIndex rr) const { return values_ + rr * cols_; }
    GridIndex Length(GridIndex) const { return cols_; }

private:
    const double* values_;
    GridIndex cols_;
};

// A grid held column by column, read as `lines` rows of `length` values each
// (its columns), with `pad` rows from the other end added before and after:
// row rr is column (rr - pad) mod lines, so a wrapped grid is read as a
// padded copy of it would be, without the copy.
class ColumnStorage {
public:
    ColumnStorage(const double* values, GridIndex lines, GridIndex length, GridIndex pad)
        : values_(values), lines_(lines), length_(length), pad_(pad) {}
    const double* Start(GridIndex rr) const {
        GridIndex line = (rr - pad_) % lines_;
        if (line < 0) line += lines_;
        return values_ + line * length_;
    }
    GridIndex Length(GridIndex) const { return length_; }

private:
    const double* values_;
    GridIndex lines_;
    GridIndex length_;
    GridIndex pad_;
};

// The ring sums read rows through one of two row sources, C values per row.
// A grid whose rows all hold C values, none missing, is read in place
// (CompleteRows) and its ring cells are counted by geometry; any other grid
// is read through cleaned copies that also tell which values are present
// (CleanedRows).
template <typename Storage>
bool IsComplete(const Storage& storage, GridShape g) {
    for (GridIndex rr = 0; rr < g.rows; ++rr) {
        if (storage.Length(rr) < g.cols) return false;
        const double* v = storage.Start(rr);
        if (std::any_of(v, v + g.cols, [](double x) { return x != x; })) return false;
    }
    return true;
}

template <typename Storage>
class CompleteRows {
public:
    static constexpr bool kCountsPresent = false;

    explicit CompleteRows(const Storage& storage) : storage_(storage) {}

    void LoadThrough(GridIndex) {}
    const double* Values(GridIndex rr) const { return storage_.Start(rr); }

private:
    const Storage& storage_;
};

// A missing value (a NaN, or a position a short row lacks) becomes 0.0 with a
// presence flag of 0, so the sums need no test per value. Adding 0.0 leaves a
// sum's bits unchanged (a sum started at +0.0 is never -0.0), so this is the
// same as skipping the value. The copies live in a window of the 2L + 1 rows
// that one row's rings reach (all rows if there are fewer; at least one, as a
// usable grid has rows), and every row is copied once.
template <typename Storage>
class CleanedRows {
public:
    static constexpr bool kCountsPresent = true;

    // Rows above `first` - L are never read, so never copied.
    CleanedRows(const Storage& storage, GridShape g, GridIndex L, GridIndex first)
        : storage_(storage),
          cols_(g.cols),
          window_(std::max<GridIndex>(1, std::min(2 * L + 1, g.rows))),
          loaded_(std::max<GridIndex>(0, first - L)),
          values_(static_cast<std::size_t>(window_ * cols_)),
          present_(static_cast<std::size_t>(window_ * cols_)) {}

    // Makes the rows up to `last` readable; calls come with rising `last`.
    void LoadThrough(GridIndex last) {
        for (; loaded_ <= last; ++loaded_) {
            const double* row = storage_.Start(loaded_);
            double* v = values_.data() + Slot(loaded_);
            int* p = present_.data() + Slot(loaded_);
            const GridIndex len = storage_.Length(loaded_);
            for (GridIndex c = 0; c < len; ++c) {
                const double x = row[c];
                p[c] = x == x;
                v[c] = p[c] ? x : 0.0;
            }
            std::fill(v + len, v + cols_, 0.0);
            std::fill(p + len, p + cols_, 0);
        }
    }

    const double* Values(GridIndex rr) const { return values_.data() + Slot(rr); }
    const int* Present(GridIndex rr) const { return present_.data() + Slot(rr); }

private:
    // Start of row rr's copy: the window reuses the slot of the row 2L + 1 back.
    GridIndex Slot(GridIndex rr) const { return (rr % window_) * cols_; }

    const Storage& storage_;
    GridIndex cols_;
    GridIndex window_;
    GridIndex loaded_;
    std::vector<double> values_;
    std::vector<int> present_;
};

// Cells of the lag-L square around (r, c) that lie in the grid, minus those
// of the square just inside it: the ring positions inside the grid.
GridIndex RingCellsInGrid(GridShape g, GridIndex L, GridIndex r, GridIndex c) {
    auto span = [](GridIndex x, GridIndex d, GridIndex n) {
        return d < 0 ? 0 : std::min(n - 1, x + d) - std::max<GridIndex>(0, x - d) + 1;
    };
    if (L == 0) return 1;
    return span(r, L, g.rows) * span(c, L, g.cols) -
           span(r, L - 1, g.rows) * span(c, L - 1, g.cols);
}

// Cells whose whole square lies within the grid's columns are summed a block
// at a time, the block's sums held in registers over the full ring; the rest
// add each ring run to the row's running sums. Each cell's sum is one chain
// of additions in ring order, so a block's cells are the independent chains
// that keep the adder busy: four of them, or sixteen in four lanes of four
// with AVX2.
constexpr GridIndex kRingBlock = 4;

struct BlockRun {
    const double* values;  // the run's values for the first block cell
    const int* present;    // null when the rows count no presence
};

// From cell `c` on (counted from the block cells' first), the sums of whole
// blocks of cells that lie before `cells`, each over every run in order, and
// with kCounts their counts of values present; returns the cell reached.
template <bool kCounts>
GridIndex SumRingBlocksLoop(const std::vector<BlockRun>& runs, GridIndex c, GridIndex cells,
                            double* sums, int* counts) {
    for (; c + kRingBlock <= cells; c += kRingBlock) {
        double s[kRingBlock] = {};
        int k[kRingBlock] = {};
        for (const BlockRun& run : runs) {
            const double* v = run.values + c;
            for (GridIndex b = 0; b < kRingBlock; ++b) s[b] += v[b];
            if constexpr (kCounts) {
                const int* p = run.present + c;
                for (GridIndex b = 0; b < kRingBlock; ++b) k[b] += p[b];
            }
        }
        std::copy(s, s + kRingBlock, sums + c);
        if constexpr (kCounts) std::copy(k, k + kRingBlock, counts + c);
    }
    return c;
}

#if defined(TORVALEN_AVX2_DISPATCH)
// The same in blocks of sixteen cells; lane by lane the same additions in
// the same order, so the same bits.
template <bool kCounts>
__attribute__((target("avx2"))) GridIndex SumRingBlocksAvx2(const std::vector<BlockRun>& runs,
                                                            GridIndex c, GridIndex cells,
                                                            double* sums, int* counts) {
    for (; c + 16 <= cells; c += 16) {
        __m256d s0 = _mm256_setzero_pd();
        __m256d s1 = _mm256_setzero_pd();
        __m256d s2 = _mm256_setzero_pd();
        __m256d s3 = _mm256_setzero_pd();
        __m256i k0 = _mm256_setzero_si256();
        __m256i k1 = _mm256_setzero_si256();
        for (const BlockRun& run : runs) {
            const double* v = run.values + c;
            s0 = _mm256_add_pd(s0, _mm256_loadu_pd(v));
            s1 = _mm256_add_pd(s1, _mm256_loadu_pd(v + 4));
            s2 = _mm256_add_pd(s2, _mm256_loadu_pd(v + 8));
            s3 = _mm256_add_pd(s3, _mm256_loadu_pd(v + 12));
            if constexpr (kCounts) {
                const auto* p = reinterpret_cast<const __m256i*>(run.present + c);
                k0 = _mm256_add_epi32(k0, _mm256_loadu_si256(p));
                k1 = _mm256_add_epi32(k1, _mm256_loadu_si256(p + 1));
            }
        }
        _mm256_storeu_pd(sums + c, s0);
        _mm256_storeu_pd(sums + c + 4, s1);
        _mm256_storeu_pd(sums + c + 8, s2);
        _mm256_storeu_pd(sums + c + 12, s3);
        if constexpr (kCounts) {
            auto* k = reinterpret_cast<__m256i*>(counts + c);
            _mm256_storeu_si256(k, k0);
            _mm256_storeu_si256(k + 1, k1);
        }
    }
    return c;
}
#endif

// The block sums of cells 0 .. cells - 1, as far as whole blocks go; returns
// the cell reached.
template <bool kCounts>
GridIndex SumRingBlocks(const std::vector<BlockRun>& runs, GridIndex cells, double* sums,
                        int* counts) {
    GridIndex c = 0;
#if defined(TORVALEN_AVX2_DISPATCH)
    if (CpuFeatures::HasAvx2()) c = SumRingBlocksAvx2<kCounts>(runs, c, cells, sums, counts);
#endif
    return SumRingBlocksLoop<kCounts>(runs, c, cells, sums, counts);
}

// Ring sums of the cells of row r, each added up in ring order, and for
// cleaned rows the number of values present on each ring.
template <Lines kLines, typename Rows>
void RingSumsOfRow(const Rows& rows, GridShape g, GridIndex L, GridIndex r,
                   std::vector<BlockRun>& runs, double* sums, int* counts) {
    const auto fullRow = [&g](GridIndex) { return g.cols; };
    const auto addRuns = [&](GridIndex cBeg, GridIndex cEnd) {
        ForEachRingRun<kLines>(g, L, r, cBeg, cEnd, fullRow, [&](const RingRun& run) {
            const double* v = rows.Values(run.row) + run.col;
            for (GridIndex i = 0; i < run.count; ++i) sums[run.cell + i] += v[i];
            if constexpr (Rows::kCountsPresent) {
                const int* p = rows.Present(run.row) + run.col;
                for (GridIndex i = 0; i < run.count; ++i) counts[run.cell + i] += p[i];
            }
        });
    };
    const GridIndex innerBeg = std::min(L, g.cols);
    const GridIndex innerEnd = std::max(innerBeg, g.cols - L);
    GridIndex blocksEnd = innerBeg;
    addRuns(0, innerBeg);
    if (innerEnd - innerBeg >= kRingBlock) {
        // Every cell in [innerBeg, innerEnd) has the same runs, shifted.
        runs.clear();
        ForEachRingRun<kLines>(g, L, r, innerBeg, innerEnd, fullRow, [&](const RingRun& run) {
            BlockRun block{rows.Values(run.row) + run.col, nullptr};
            if constexpr (Rows::kCountsPresent) block.present = rows.Present(run.row) + run.col;
            runs.push_back(block);
        });
        blocksEnd += SumRingBlocks<Rows::kCountsPresent>(runs, innerEnd - innerBeg, sums + innerBeg,
                                                         counts + innerBeg);
    }
    addRuns(blocksEnd, g.cols);
}

// Writes the mean of the ring of every cell in `w` into out, NaN where the
// ring holds no value.
template <Lines kLines, typename Rows>
void RingMeans(Rows& rows, GridShape g, GridIndex L, Window w, double* out) {
    std::vector<double> sums(static_cast<std::size_t>(g.cols));
    std::vector<int> counts(static_cast<std::size_t>(g.cols));
    std::vector<BlockRun> runs;
    for (GridIndex r = w.row; r < w.row + w.rows; ++r) {
        rows.LoadThrough(std::min(r + L, g.rows - 1));
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        RingSumsOfRow<kLines>(rows, g, L, r, runs, sums.data(), counts.data());
        double* row = out + (r - w.row) * w.cols - w.col;
        for (GridIndex c = w.col; c < w.col + w.cols; ++c) {
            const GridIndex count = Rows::kCountsPresent ? counts[static_cast<std::size_t>(c)]
                                                         : RingCellsInGrid(g, L, r, c);
            row[c] = count > 0 ? sums[static_cast<std::size_t>(c)] / static_cast<double>(count)
                               : std::numeric_limits<double>::quiet_NaN();
        }
    }
}

// The ring mean of every cell in `w`, written into out (w.rows * w.cols
// values); `complete` tells that the grid holds no missing value (see
// IsComplete).
template <Lines kLines = Lines::kRows, typename Storage>
void LagMeans(const Storage& storage, GridShape g, GridIndex L, Window w, double* out,
              bool complete) {
    if (L >= std::max(g.rows, g.cols)) {  // every ring lies wholly outside
        std::fill_n(out, static_cast<std::size_t>(w.rows * w.cols),
                    std::numeric_limits<double>::quiet_NaN());
        return;
    }
    if (complete) {
        CompleteRows<Storage> rows(storage);
        RingMeans<kLines>(rows, g, L, w, out);
    } else {
        CleanedRows<Storage> rows(storage, g, L, w.row);
        RingMeans<kLines>(rows, g, L, w, out);
    }
}

}  // namespace

std::vector<std::vector<double>> CppLaggedVal4Grid(const Grid& grid, int lagNum) {
    if (UnusableGrid(grid, lagNum)) return {};
    const GridShape g = GridShapeOf(grid);
    const GridIndex L = lagNum;
    const std::size_t ringSize = L == 0 ? 1 : static_cast<std::size_t>(8 * L);
    std::vector<std::vector<double>> out(
        GridCells(g), std::vector<double>(ringSize, std::numeric_limits<double>::quiet_NaN()));
    const VectorStorage storage(grid, g.cols);
    const auto rowLength = [&storage](GridIndex rr) { return storage.Length(rr); };
    for (GridIndex r = 0; r < g.rows; ++r) {
        std::vector<double>* cells = out.data() + r * g.cols;
        ForEachRingRun(g, L, r, 0, g.cols, rowLength, [&](const RingRun& run) {
            const double* v = storage.Start(run.row) + run.col;
            for (GridIndex i = 0; i < run.count; ++i)
                cells[run.cell + i][static_cast<std::size_t>(run.position)] = v[i];
        });
    }
    return out;
}

std::vector<double> GenGridLagUni(const Grid& grid, int lagNum) {
    if (UnusableGrid(grid, lagNum)) return {};
    const GridShape g = GridShapeOf(grid);
    std::vector<double> out(GridCells(g));
    const VectorStorage storage(grid, g.cols);
    LagMeans(storage, g, lagNum, WholeGrid(g), out.data(), IsComplete(storage, g));
    return out;
}

void GridLagMeans(const GridBlock& grid, int lagNum, double* out) {
    GridLagMeans(grid, lagNum, {0, grid.rows, 0, grid.cols}, out);
}

void GridLagMeans(const GridBlock& grid, int lagNum, const GridWindow& cells, double* out) {
    const GridShape g{static_cast<GridIndex>(grid.rows), static_cast<GridIndex>(grid.cols)};
    const Window w{static_cast<GridIndex>(cells.row), static_cast<GridIndex>(cells.rows),
                   static_cast<GridIndex>(cells.col), static_cast<GridIndex>(cells.cols)};
    const BlockStorage storage(grid);
    LagMeans(storage, g, lagNum, w, out, IsComplete(storage, g));
}

void GridColumnLagMeans(const GridColumns& grid, const int* lagNums, std::size_t count,
                        double* out) {
    const GridIndex rows = static_cast<GridIndex>(grid.rows);
    const GridIndex cols = static_cast<GridIndex>(grid.cols);
    const std::size_t cells = grid.rows * grid.cols;
    const bool complete =
        std::none_of(grid.values, grid.values + cells, [](double x) { return x != x; });
    for (std::size_t k = 0; k < count; ++k) {
        GridIndex L = lagNums[k];
        // From L >= rows on a wrapped ring meets only its two vertical sides,
        // on every row, and L + cols meets the columns L does: the lag is
        // taken down below rows + cols, which bounds the columns added.
        if (grid.wrap && L >= rows) L = rows + (L - rows) % cols;
        const GridIndex pad = grid.wrap ? L : 0;
        // Read as rows, the columns with the padding, of `rows` values each.
        const GridShape g{cols + 2 * pad, rows};
        LagMeans<Lines::kColumns>(ColumnStorage(grid.values, cols, rows, pad), g, L,
                                  {pad, cols, 0, rows}, out + k * cells, complete);
    }
}

std::vector<std::vector<double>> GenGridLagMultiSingle(const std::vector<Grid>& layers,
                                                       int lagNum) {
    if (lagNum < 0 || layers.empty()) return {};
    std::vector<std::vector<double>> out;
    out.reserve(layers.size());
    for (const Grid& layer : layers) out.push_back(GenGridLagUni(layer, lagNum));
    return out;
}

std::vector<std::vector<double>> GenGridLagMulti(const std::vector<Grid>& layers,
                                                 const std::vector<int>& lagNums) {
    if (layers.empty() || lagNums.size() != layers.size()) return {};
    std::vector<std::vector<double>> out;
    out.reserve(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i)
        out.push_back(GenGridLagUni(layers[i], lagNums[i]));
    return out;
}

// ---- Lattice lags -------------------------------------------------------

// Helpers in a namespace of their own, apart from the grid helpers above.
namespace {
namespace lattice {

using NeighbourList = std::vector<std::vector<int>>;

// Stands for "nothing first reached at this order" in an exact-order set.
constexpr int kNoNeighbour = std::numeric_limits<int>::min();

double NaN() { return std::numeric_limits<double>::quiet_NaN(); }

// Mean of the column's non-NaN values at the ascending positions [pos, end),
// summed in that order from +0.0 so that every way of finding the positions
// gives the same bits. Positions past the column's end count as missing.
double MeanAt(const LatticeColumn& column, const int* pos, const int* end) {
    double sum = 0.0;
    int count = 0;
    for (; pos != end; ++pos) {
        const int idx = *pos;
        if (idx < 0 || static_cast<std::size_t>(idx) >= column.length) continue;
        const double x = column.values[idx];
        if (x == x) {
            sum += x;
            ++count;
        }
    }
    return count > 0 ? sum / count : NaN();
}

// One order of cumulative sets from the one below. A set that is exactly the
// units 0 .. n-1 cannot grow and is copied; a set holding any other value is
// expanded, since such values say nothing about which units are still
// missing.
NeighbourList NextOrder(const NeighbourList& nb, const NeighbourList& cur) {
    const int n = static_cast<int>(nb.size());
    NeighbourList next(cur.size());
    for (std::size_t i = 0; i < cur.size(); ++i) {
        const std::vector<int>& p = cur[i];
        if (static_cast<int>(p.size()) == n && p.front() == 0 && p.back() == n - 1) {
            next[i] = p;
            continue;
        }
        std::vector<int> s = p;
        for (int j : p)
            if (j >= 0 && j < n) s.insert(s.end(), nb[j].begin(), nb[j].end());
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
        next[i] = std::move(s);
    }
    return next;
}

// Cumulative sets of orders lagNum - 1 and lagNum (lagNum >= 0; order -1 is
// empty). Built upward from order 0 and stopped at the first order that
// repeats the one below, after which every order is the same.
std::pair<NeighbourList, NeighbourList> CumulativeOrders(const NeighbourList& nb, int lagNum) {
    NeighbourList prev;
    NeighbourList cur(nb.size());
    for (std::size_t i = 0; i < nb.size(); ++i) cur[i] = {static_cast<int>(i)};
    for (int order = 0; order < lagNum;) {
        ++order;
        NeighbourList next = NextOrder(nb, cur);
        if (next == cur) return {std::move(cur), std::move(next)};
        prev = std::move(cur);
        cur = std::move(next);
    }
    return {std::move(prev), std::move(cur)};
}

// Puts a[0 .. n) in ascending order by insertion, as long as that takes
// fewer than `budget` moves; false (a partly sorted) when it would take more.
bool InsertionSorted(int* a, std::size_t n, std::size_t budget) {
    for (std::size_t i = 1; i < n; ++i) {
        const int x = a[i];
        std::size_t j = i;
        for (; j > 0 && a[j - 1] > x; --j) {
            a[j] = a[j - 1];
            if (--budget == 0) {
                a[j - 1] = x;
                return false;
            }
        }
        a[j] = x;
    }
    return true;
}

// What one thread's walks reuse: a stamp per position (the walk that last
// reached it; walks are numbered from 1 so that any walk may follow any
// other) and the queue, allocated once however many units the thread walks.
// The stamps come zeroed from calloc, which leaves the pages a thread's
// walks never reach untouched: threads that take chunks all over a large
// list share its first touch rather than each paying for all of it.
struct WalkScratch {
    struct Free {
        void operator()(std::uint32_t* p) const { std::free(p); }
    };
    explicit WalkScratch(std::size_t span)
        : stamp(static_cast<std::uint32_t*>(
              std::calloc(std::max<std::size_t>(span, 1), sizeof(std::uint32_t)))),
          queue(new int[span]) {
        if (!stamp) throw std::bad_alloc();
    }
    std::unique_ptr<std::uint32_t[], Free> stamp;
    std::unique_ptr<int[]> queue;
    std::uint32_t walks = 0;
};

// For every unit in [begin, stop) (at most the list's entries), walks
// outward breadth-first up to depth `deepest` and tells `visitor`:
// Start(unit), then Level(depth, begin, end, sorted) with the positions first reached
// at each depth 1, 2, ... in the order reached, then Finish() once the walk
// ends, at `deepest` or earlier when nothing lies further out; `sorted` says
// whether a depth's positions came in ascending order. While Folds(values,
// length) is true, the walk reads the last depth as it expands it, in the
// order given to Level(): it sums the non-NaN values[position] itself when
// Folds() gave values, else calls Fold(position) for each; then
// Folded(sum, present). The walk
// reproduces the cumulative sets: positions past the list are collected but
// lead nowhere, values that are no position only mark the set as holding
// something other than units, and a walk whose set is exactly all n units
// stops, as that set is never expanded again. Memory is the scratch, not the
// cumulative sets. What a unit's walk tells depends on that unit alone.
// Returns the number of positions reached, the units included.
template <typename Visitor>
std::size_t Walk(const FlatNeighbours& nb, int begin, int stop, int deepest, Visitor& visitor,
                 WalkScratch& scratch) {
    const int n = static_cast<int>(nb.Entries());
    const std::size_t span = nb.Span();
    // Raw pointers keep the hot loop free of reloads through the vectors.
    int* const reached = scratch.queue.get();  // positions in the order reached, depth by depth
    std::uint32_t* const seen = scratch.stamp.get();
    const int* const targets = nb.To();
    const std::size_t* const first = nb.First();
    const char* const stray = nb.Stray();
    std::size_t work = 0;
    for (int i = begin; i < std::min(stop, n); ++i) {
        const std::uint32_t walk = ++scratch.walks;
        seen[i] = walk;
        reached[0] = i;
        std::size_t queued = 1;
        std::size_t level = 0;  // where the positions of the last depth begin
        bool foreign = false;   // the set holds a value that is no unit
        bool ordered = true;    // every depth so far is in ascending order
        visitor.Start(i);
        for (int depth = 1; depth <= deepest; ++depth) {
            // Nothing new at the last depth: nothing lies further out either.
            const bool exhausted = level == queued;
            // Every reached position is a distinct unit unless `foreign`, so
            // this is the set of all n units, which never grows again.
            const bool complete = queued == static_cast<std::size_t>(n) && !foreign;
            if (exhausted || complete) break;

            const std::size_t end = queued;
            // The visitor may read the last depth as the walk expands it; a
            // single column of values is summed here, in registers. Adding
            // 0.0 for a missing value leaves the sum's bits as skipping it
            // would (a sum started at +0.0 is never -0.0).
            const double* foldValues = nullptr;
            std::size_t foldLength = 0;
            const bool fold = visitor.Folds(foldValues, foldLength);
            double foldSum = 0.0;
            std::size_t foldPresent = 0;
            for (; level < end; ++level) {
                const int j = reached[level];
                if (fold) {
                    if (foldValues == nullptr) {
                        visitor.Fold(j);
                    } else if (static_cast<std::size_t>(j) < foldLength) {
                        const double x = foldValues[j];
                        const bool present = x == x;
                        foldSum += present ? x : 0.0;
                        foldPresent += present ? 1 : 0;
                    }
                }
                if (stray[j]) foreign = true;
                const int* const stop = targets + first[j + 1];
                for (const int* e = targets + first[j]; e != stop; ++e) {
                    const int v = *e;
                    if (seen[v] == walk) continue;
                    seen[v] = walk;
                    reached[queued++] = v;
                }
            }
            if (fold) visitor.Folded(foldSum, foldPresent);
            // Positions past the list are no units either (none exist when
            // the list covers every position).
            if (span > static_cast<std::size_t>(n))
                for (std::size_t q = end; q < queued; ++q)
                    if (reached[q] >= n) foreign = true;
            // A depth found from one in ascending order, on a list numbered
            // as lattices usually are (neighbours near in number), comes out
            // nearly in order: a few moves sort it, which spares the means a
            // sort and the next depth's reads a jump. A depth far from order
            // ends the attempt for the rest of this walk.
            const std::size_t found = queued - end;
            if (ordered) ordered = InsertionSorted(reached + end, found, 4 * found + 16);
            visitor.Level(depth, reached + end, reached + queued, ordered);
        }
        visitor.Finish();
        work += queued;
    }
    return work;
}

// A visitor that only lets the walk run, to see how far walks reach.
struct Reach {
    void Start(int) {}
    void Level(int, const int*, const int*, bool) {}
    bool Folds(const double*&, std::size_t&) const { return false; }
    void Fold(int) {}
    void Folded(double, std::size_t) {}
    void Finish() {}
};

// Counts of the categories met, reset by the list of those touched.
struct Tally {
    std::vector<int> count;
    std::vector<int> touched;

    explicit Tally(int levels) : count(static_cast<std::size_t>(levels) + 1, 0) {}
    void Add(int code) {
        if (count[static_cast<std::size_t>(code)]++ == 0) touched.push_back(code);
    }
    void Clear() {
        for (int code : touched) count[static_cast<std::size_t>(code)] = 0;
        touched.clear();
    }
};

// Random ties met in a chunk of units, in the order met, waiting for their
// draws: each one's result and number of tied codes, and the codes, ascending,
// one tie after another.
struct TieDraws {
    struct Tie {
        int* out;
        std::size_t tied;
    };
    std::vector<Tie> ties;
    std::vector<int> codes;

    void Draw(LatticeDriver& driver) const {
        std::size_t at = 0;
        for (const Tie& tie : ties) {
            const double u = driver.Uniform() * static_cast<double>(tie.tied);
            const std::size_t k = std::min(tie.tied - 1, static_cast<std::size_t>(u >= 0 ? u : 0));
            *tie.out = codes[at + k];
            at += tie.tied;
        }
    }
};

// What one walk per unit computes for a LatticeRequest: the sets of every
// requested depth, exact or cumulative, read by the columns of that depth.
class OrderWork {
public:
    OrderWork(const FlatNeighbours& nb, std::size_t units, const LatticeRequest& request,
              const std::vector<int>& depths)
        : request_(request),
          depths_(depths),
          units_(units),
          limit_(static_cast<int>(nb.Limit())),
          allUnits_(nb.Limit() >= nb.Span()),
          meansAt_(depths.size()),
          modesAt_(depths.size()),
          sums_(request.means.size(), 0.0),
          present_(request.means.size(), 0),
          foldSums_(request.means.size(), 0.0),
          foldPresent_(request.means.size(), 0) {
        for (std::size_t c = 0; c < request.means.size(); ++c)
            if (request.means[c].lag >= 0) meansAt_[DepthIndex(request.means[c].lag)].push_back(c);
        tallies_.reserve(request.modes.size());
        for (std::size_t c = 0; c < request.modes.size(); ++c) {
            const LatticeCategories& m = request.modes[c];
            tallies_.emplace_back(m.lag >= 0 ? m.levels : 0);
            if (m.lag >= 0) modesAt_[DepthIndex(m.lag)].push_back(c);
        }
    }

    // Random ties from now on wait in `drawn` (null: settled at once).
    void DrawInto(TieDraws* drawn) { drawn_ = drawn; }

    void Start(int unit) {
        unit_ = unit;
        d_ = 0;
        if (request_.cumulative) {
            std::fill(sums_.begin(), sums_.end(), 0.0);
            std::fill(present_.begin(), present_.end(), 0);
            for (Tally& t : tallies_) t.Clear();
            members_ = 0;
        }
        if (depths_.front() == 0) {
            const int* self = &unit_;
            Exact(self, self + 1, true, false);
        }
    }

    void Level(int depth, const int* begin, const int* end, bool sorted) {
        if (request_.cumulative) Accumulate(begin, end);
        if (d_ < depths_.size() && depth == depths_[d_]) {
            if (request_.cumulative)
                Cumulative();
            else
                Exact(begin, end, sorted, depth < depths_.back());
        }
    }

    // A depth in ascending order whose means wait for the walk to expand it:
    // the sums then run beside the walk's own reads, in the same order. The
    // walk sums a single column itself.
    bool Folds(const double*& values, std::size_t& length) const {
        if (!pending_) return false;
        const std::vector<std::size_t>& means = meansAt_[pendingD_];
        values = means.size() == 1 ? request_.means[means.front()].values : nullptr;
        length = means.size() == 1 ? request_.means[means.front()].length : 0;
        return true;
    }

    void Fold(int pos) {
        for (std::size_t c : meansAt_[pendingD_]) {
            const LatticeColumn& col = request_.means[c];
            if (static_cast<std::size_t>(pos) >= col.length) continue;
            const double x = col.values[pos];
            if (x == x) {
                foldSums_[c] += x;
                ++foldPresent_[c];
            }
        }
    }

    void Folded(double sum, std::size_t present) {
        const std::vector<std::size_t>& means = meansAt_[pendingD_];
        if (means.size() == 1) {
            foldSums_[means.front()] = sum;
            foldPresent_[means.front()] = present;
        }
        for (std::size_t c : means) {
            const LatticeColumn& col = request_.means[c];
            col.out[unit_] =
                foldPresent_[c] > 0 ? foldSums_[c] / static_cast<double>(foldPresent_[c]) : NaN();
        }
        pending_ = false;
    }

    // The depths the walk did not reach add nothing to their sets.
    void Finish() {
        if (pending_) {
            for (std::size_t c : meansAt_[pendingD_]) {
                const LatticeColumn& col = request_.means[c];
                col.out[unit_] = MeanAt(col, pendingBegin_, pendingEnd_);
            }
            pending_ = false;
        }
        while (d_ < depths_.size()) {
            if (request_.cumulative)
                Cumulative();
            else
                Exact(nullptr, nullptr, true, false);
        }
    }

private:
    std::size_t DepthIndex(int lag) const {
        return static_cast<std::size_t>(std::lower_bound(depths_.begin(), depths_.end(), lag) -
                                        depths_.begin());
    }

    bool IsUnit(int pos) const { return pos < limit_; }

    int CountUnits(const int* begin, const int* end) const {
        int count = 0;
        for (const int* p = begin; p != end; ++p) count += IsUnit(*p) ? 1 : 0;
        return count;
    }

    void Tell(const int* begin, const int* end) {
        if (request_.counts != nullptr) Tell(CountUnits(begin, end));
    }

    void Tell(int count) {
        if (request_.counts != nullptr)
            request_.counts[d_ * units_ + static_cast<std::size_t>(unit_)] = count;
    }

    // Categories of column `c` at positions [begin, end) into its tally.
    void TallyAt(std::size_t c, const int* begin, const int* end) {
        const LatticeCategories& m = request_.modes[c];
        Tally& t = tallies_[c];
        for (const int* p = begin; p != end; ++p) {
            const int pos = *p;
            if (pos < 0 || static_cast<std::size_t>(pos) >= m.length) continue;
            const int code = m.codes[pos];
            if (code >= 1 && code <= m.levels) t.Add(code);
        }
    }

    // The set [begin, end) of depth depths_[d_], read by its columns; its
    // means wait for Fold() when it is in order and the walk goes deeper.
    void Exact(const int* begin, const int* end, bool sorted, bool deeper) {
        Tell(begin, end);
        const std::vector<std::size_t>& means = meansAt_[d_];
        if (!means.empty() && sorted && allUnits_ && deeper) {
            pending_ = true;
            pendingD_ = d_;
            pendingBegin_ = begin;
            pendingEnd_ = end;
            for (std::size_t c : means) {
                foldSums_[c] = 0.0;
                foldPresent_[c] = 0;
            }
        } else if (!means.empty()) {
            // Sums run in ascending position.
            const int* pos = begin;
            const int* stop = end;
            if (!sorted || !allUnits_) {
                shell_.clear();
                for (const int* p = begin; p != end; ++p)
                    if (IsUnit(*p)) shell_.push_back(*p);
                if (!sorted) std::sort(shell_.begin(), shell_.end());
                pos = shell_.data();
                stop = pos + shell_.size();
            }
            for (std::size_t c : means) {
                const LatticeColumn& col = request_.means[c];
                col.out[unit_] = MeanAt(col, pos, stop);
            }
        }
        for (std::size_t c : modesAt_[d_]) {
            TallyAt(c, begin, end);
            Write(c);
            tallies_[c].Clear();
        }
        ++d_;
    }

    void Accumulate(const int* begin, const int* end) {
        members_ += CountUnits(begin, end);
        for (std::size_t c = 0; c < sums_.size(); ++c) {
            const LatticeColumn& col = request_.means[c];
            double sum = sums_[c];
            std::size_t present = present_[c];
            for (const int* p = begin; p != end; ++p) {
                const int pos = *p;
                if (!IsUnit(pos) || static_cast<std::size_t>(pos) >= col.length) continue;
                const double x = col.values[pos];
                if (x == x) {
                    sum += x;
                    ++present;
                }
            }
            sums_[c] = sum;
            present_[c] = present;
        }
        for (std::size_t c = 0; c < tallies_.size(); ++c) TallyAt(c, begin, end);
    }

    // The running set of depth depths_[d_] (>= 1), read by its columns.
    void Cumulative() {
        Tell(members_);
        for (std::size_t c : meansAt_[d_]) {
            const LatticeColumn& col = request_.means[c];
            col.out[unit_] = present_[c] > 0 ? sums_[c] / static_cast<double>(present_[c]) : NaN();
        }
        for (std::size_t c : modesAt_[d_]) Write(c);
        ++d_;
    }

    // Column c's most common category in its tally, ties settled as asked.
    void Write(std::size_t c) {
        const LatticeCategories& m = request_.modes[c];
        const Tally& t = tallies_[c];
        int best = 0;
        int tied = 0;
        int lowest = 0;
        for (int code : t.touched) {
            const int n = t.count[static_cast<std::size_t>(code)];
            if (n > best) {
                best = n;
                tied = 1;
                lowest = code;
            } else if (n == best) {
                ++tied;
                lowest = std::min(lowest, code);
            }
        }
        int pick = best > 0 ? lowest : m.none;
        if (tied > 1 && request_.ties == LatticeTies::kNone) pick = m.none;
        if (tied > 1 && drawn_ != nullptr) {
            // Drawn later, on the caller's thread, in the order of the units.
            const std::size_t at = drawn_->codes.size();
            for (int code : t.touched)
                if (t.count[static_cast<std::size_t>(code)] == best) drawn_->codes.push_back(code);
            std::sort(drawn_->codes.begin() + static_cast<std::ptrdiff_t>(at), drawn_->codes.end());
            drawn_->ties.push_back({m.out + unit_, static_cast<std::size_t>(tied)});
            return;
        }
        m.out[unit_] = pick;
    }

    const LatticeRequest& request_;
    const std::vector<int>& depths_;
    std::size_t units_;
    int limit_;
    bool allUnits_;                                  // every position is a unit: none to leave out
    std::vector<std::vector<std::size_t>> meansAt_;  // mean columns by depth index
    std::vector<std::vector<std::size_t>> modesAt_;  // categorical columns by depth index
    std::vector<double> sums_;                       // cumulative sets: running sums
    std::vector<std::size_t> present_;               // and how many values they hold
    std::vector<double> foldSums_;                   // exact means read beside the walk
    std::vector<std::size_t> foldPresent_;           // and how many values they hold
    bool pending_ = false;                           // a depth's means wait for Fold()
    std::size_t pendingD_ = 0;
    const int* pendingBegin_ = nullptr;
    const int* pendingEnd_ = nullptr;
    std::vector<Tally> tallies_;
    std::vector<int> shell_;
    TieDraws* drawn_ = nullptr;  // where random ties wait for their draws
    int unit_ = 0;
    int members_ = 0;
    std::size_t d_ = 0;
};

// What one thread needs to walk units: its scratch and its own OrderWork.
struct Walker {
    Walker(const FlatNeighbours& nb, std::size_t units, const LatticeRequest& request,
           const std::vector<int>& depths)
        : scratch(nb.Span()), work(nb, units, request, depths) {}
    WalkScratch scratch;
    OrderWork work;
};

// Walkers for the chunks of a walk: a chunk takes a free one, or makes one
// when every one is in use, and gives it back when done, so there are no
// more than threads walking at once.
class Walkers {
public:
    Walkers(const FlatNeighbours& nb, std::size_t units, const LatticeRequest& request,
            const std::vector<int>& depths)
        : nb_(nb), units_(units), request_(request), depths_(depths) {}

    std::unique_ptr<Walker> Take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Walker> walker = std::move(free_.back());
                free_.pop_back();
                return walker;
            }
        }
        return std::make_unique<Walker>(nb_, units_, request_, depths_);
    }

    void Give(std::unique_ptr<Walker> walker) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(walker));
    }

private:
    const FlatNeighbours& nb_;
    std::size_t units_;
    const LatticeRequest& request_;
    const std::vector<int>& depths_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Walker>> free_;
};

// Chunks hold about this much work, counted as the positions walks reach
// times one plus the mean number of neighbours read at each: a few hundred
// microseconds, so that Ctrl-C is seen soon and threads share the work
// evenly.
constexpr std::size_t kChunkWork = std::size_t{1} << 15;
// Less work than this in all stays on the caller's thread.
constexpr std::size_t kThreadedWork = std::size_t{1} << 18;
// Units walked first, spread over the list, to measure a walk's reach.
constexpr std::size_t kReachSamples = 16;

// The work of one unit's walk, from the walks of a few units spread evenly
// over the list: it depends on the list and the depth alone, so the chunks
// do too.
std::size_t UnitWork(const FlatNeighbours& nb, std::size_t walked, int deepest,
                     WalkScratch& scratch) {
    const std::size_t samples = std::min(walked, kReachSamples);
    if (samples == 0) return 1;
    Reach reach;
    std::size_t reached = 0;
    for (std::size_t s = 0; s < samples; ++s) {
        const int unit = static_cast<int>(s * walked / samples);
        reached += Walk(nb, unit, unit + 1, deepest, reach, scratch);
    }
    const std::size_t edges = nb.First()[nb.Entries()];
    const std::size_t degree = nb.Entries() > 0 ? edges / nb.Entries() : 0;
    return std::max<std::size_t>(1, reached / samples * (1 + degree));
}

// The list as the kernel reads it, for `limit` values.
FlatNeighbours Flatten(const NeighbourList& nb, std::size_t limit) {
    std::size_t total = 0;
    for (const std::vector<int>& entry : nb) total += entry.size();
    FlatNeighbours flat(nb.size(), limit, total);
    for (const std::vector<int>& entry : nb) {
        for (int v : entry) flat.Add(v);
        flat.EndEntry();
    }
    return flat;
}

}  // namespace lattice
}  // namespace

std::vector<std::vector<int>> CppLaggedNeighbor4Lattice(const std::vector<std::vector<int>>& nb,
                                                        int lagNum) {
    if (lagNum < 0) return {};
    return lattice::CumulativeOrders(nb, lagNum).second;
}

std::vector<std::vector<double>> CppLaggedVal4Lattice(const std::vector<double>& vec,
                                                      const std::vector<std::vector<int>>& nb,
                                                      int lagNum) {
    if (lagNum < 0) return {};
    const auto orders = lattice::CumulativeOrders(nb, lagNum);
    const lattice::NeighbourList& cur = orders.second;
    std::vector<std::vector<double>> out(cur.size());
    std::vector<int> exact;
    for (std::size_t i = 0; i < cur.size(); ++i) {
        if (lagNum == 0) {
            exact = cur[i];
        } else {
            const std::vector<int>& below = orders.first[i];
            exact.clear();
            std::set_difference(cur[i].begin(), cur[i].end(), below.begin(), below.end(),
                                std::back_inserter(exact));
            if (exact.empty()) exact.push_back(lattice::kNoNeighbour);
        }
        std::vector<double>& vals = out[i];
        vals.reserve(exact.size());
        for (int j : exact) {
            const bool inside = j >= 0 && static_cast<std::size_t>(j) < vec.size();
            vals.push_back(inside ? vec[static_cast<std::size_t>(j)] : lattice::NaN());
        }
    }
    return out;
}

std::vector<double> GenLatticeLagUni(const std::vector<double>& vec,
                                     const std::vector<std::vector<int>>& nb, int lagNum) {
    if (vec.empty() || lagNum < 0) return {};
    std::vector<double> out(nb.size());
    LatticeLagMeans(lattice::Flatten(nb, vec.size()), nb.size(),
                    {{vec.data(), vec.size(), lagNum, out.data()}});
    return out;
}

std::vector<std::vector<double>> GenLatticeLagMultiSingle(
    const std::vector<std::vector<double>>& vecs, const std::vector<std::vector<int>>& nb,
    int lagNum) {
    if (vecs.empty() || lagNum < 0) return {};
    if (lagNum > 0) return GenLatticeLagMulti(vecs, nb, std::vector<int>(vecs.size(), lagNum));
    const std::size_t n = vecs.front().size();
    std::vector<std::vector<double>> out(vecs.size(), std::vector<double>(n, lattice::NaN()));
    for (std::size_t v = 0; v < vecs.size(); ++v)
        std::copy_n(vecs[v].begin(), std::min(n, vecs[v].size()), out[v].begin());
    return out;
}

std::vector<std::vector<double>> GenLatticeLagMulti(const std::vector<std::vector<double>>& vecs,
                                                    const std::vector<std::vector<int>>& nb,
                                                    const std::vector<int>& lagNums) {
    if (vecs.empty() || lagNums.empty() || vecs.size() != lagNums.size()) return {};
    const std::size_t n = vecs.front().size();
    std::vector<std::vector<double>> out(vecs.size(), std::vector<double>(n));
    std::vector<LatticeColumn> columns;
    columns.reserve(vecs.size());
    for (std::size_t v = 0; v < vecs.size(); ++v)
        columns.push_back({vecs[v].data(), vecs[v].size(), lagNums[v], out[v].data()});
    LatticeLagMeans(lattice::Flatten(nb, n), n, columns);
    return out;
}

FlatNeighbours::FlatNeighbours(std::size_t entries, std::size_t limit, std::size_t expected)
    : entries_(entries),
      limit_(limit),
      span_(std::max(entries, limit)),
      first_(span_ + 1, 0),
      stray_(span_, 0) {
    to_.reserve(expected);
}

void FlatNeighbours::EndEntry() {
    first_[++filled_] = to_.size();
    // Positions past the list have empty entries.
    if (filled_ == entries_)
        std::fill(first_.begin() + static_cast<std::ptrdiff_t>(filled_) + 1, first_.end(),
                  to_.size());
}

void LatticeLagMeans(const FlatNeighbours& nb, std::size_t units,
                     const std::vector<LatticeColumn>& columns) {
    LatticeRequest request;
    request.means = columns;
    LatticeOrders(nb, units, request);
}

std::vector<int> LatticeDepths(const LatticeRequest& request) {
    std::vector<int> depths;
    for (const LatticeColumn& c : request.means)
        if (c.lag >= 0) depths.push_back(c.lag);
    for (const LatticeCategories& c : request.modes)
        if (c.lag >= 0) depths.push_back(c.lag);
    std::sort(depths.begin(), depths.end());
    depths.erase(std::unique(depths.begin(), depths.end()), depths.end());
    return depths;
}

bool LatticeOrders(const FlatNeighbours& nb, std::size_t units, const LatticeRequest& request) {
    for (const LatticeColumn& c : request.means)
        if (c.lag < 0) std::fill_n(c.out, units, lattice::NaN());
    for (const LatticeCategories& c : request.modes)
        if (c.lag < 0) std::fill_n(c.out, units, c.none);
    const std::vector<int> depths = LatticeDepths(request);
    if (depths.empty()) return true;

    // Units past the end of the neighbour list have no neighbours: their own
    // value at order 0, nothing beyond.
    const std::size_t walked = std::min(units, nb.Entries());
    const int deepest = depths.back();
    lattice::Walkers walkers(nb, units, request, depths);
    std::unique_ptr<lattice::Walker> sampler = walkers.Take();
    const std::size_t unitWork = lattice::UnitWork(nb, walked, deepest, sampler->scratch);
    walkers.Give(std::move(sampler));
    const std::size_t chunk = std::max<std::size_t>(1, lattice::kChunkWork / unitWork);
    const bool big = walked > 0 && unitWork >= (lattice::kThreadedWork + walked - 1) / walked;
    const int threads = big ? request.threads : 1;

    LatticeDriver* const driver = request.driver;
    const bool drawn = request.ties == LatticeTies::kRandom && driver != nullptr;
    std::vector<lattice::TieDraws> draws(drawn ? parallel::ChunkCount(units, chunk) : 0);
    std::atomic<std::size_t> done{0};
    auto body = [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::unique_ptr<lattice::Walker> walker = walkers.Take();
        lattice::OrderWork& work = walker->work;
        work.DrawInto(drawn ? &draws[c] : nullptr);
        const std::size_t stop = std::min(end, walked);
        if (begin < stop)
            lattice::Walk(nb, static_cast<int>(begin), static_cast<int>(stop), deepest, work,
                          walker->scratch);
        for (std::size_t unit = std::max(begin, walked); unit < end; ++unit) {
            work.Start(static_cast<int>(unit));
            work.Finish();
        }
        walkers.Give(std::move(walker));
        done.fetch_add(end - begin, std::memory_order_relaxed);
    };
    auto poll = [&] {
        const std::size_t units_done = done.load(std::memory_order_relaxed);
        return driver == nullptr || units_done == 0 || driver->Tick(units_done);
    };
    if (!parallel::ForChunks(units, chunk, threads, body, poll)) return false;
    for (const lattice::TieDraws& d : draws) d.Draw(*driver);
    return true;
}

}  // namespace SpatialLagging

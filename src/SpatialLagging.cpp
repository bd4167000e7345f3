#include "SpatialLagging.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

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

GridShape GridShapeOf(const Grid& grid) {
    return {static_cast<GridIndex>(grid.size()), static_cast<GridIndex>(grid.front().size())};
}

std::size_t GridCells(GridShape g) {
    return static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
}

bool UnusableGrid(const Grid& grid, int lagNum) {
    return grid.empty() || grid.front().empty() || lagNum < 0;
}

// Walks the in-grid part of the lag-L rings of the cells (r, cBeg) ..
// (r, cEnd - 1) and calls visit(m, rr, col, c0, n): ring position m of cells
// (r, c0) .. (r, c0 + n - 1) holds row rr's values at columns col .. col + n - 1.
// Runs come in increasing m, so every cell receives its values in ring order.
// rowLength(rr) is the number of values row rr holds (at most C). Loop bounds
// are clipped beforehand, so no outside position is ever formed and the work
// stays proportional to the values found plus O(C) per row. Lag 0 is the one
// position (0, 0).
template <typename RowLength, typename Visit>
void ForEachRingRun(GridShape g, GridIndex L, GridIndex r, GridIndex cBeg, GridIndex cEnd,
                    RowLength&& rowLength, Visit&& visit) {
    if (cBeg >= cEnd) return;
    auto run = [&](GridIndex rr, GridIndex len, GridIndex dc, GridIndex m) {
        const GridIndex lo = std::max(cBeg, -dc);
        const GridIndex hi = std::min(cEnd, len - dc);
        if (lo < hi) visit(m, rr, lo + dc, lo, hi - lo);
    };
    // Top or bottom side of the square: every dc in [-L, L], at position base + dc + L.
    auto side = [&](GridIndex rr, GridIndex base) {
        const GridIndex len = rowLength(rr);
        const GridIndex dcLo = std::max(-L, -(cEnd - 1));
        const GridIndex dcHi = std::min(L, len - 1 - cBeg);
        for (GridIndex dc = dcLo; dc <= dcHi; ++dc) run(rr, len, dc, base + dc + L);
    };
    if (r - L >= 0) side(r - L, 0);
    // Rows strictly inside the square hold two ring cells, at dc = -L and +L,
    // which lie outside the grid for every cell once L >= C.
    if (L < g.cols) {
        const GridIndex drLo = std::max(1 - L, -r);
        const GridIndex drHi = std::min(L - 1, g.rows - 1 - r);
        for (GridIndex dr = drLo; dr <= drHi; ++dr) {
            const GridIndex m = 2 * L + 1 + 2 * (dr + L - 1);
            const GridIndex len = rowLength(r + dr);
            run(r + dr, len, -L, m);
            run(r + dr, len, L, m + 1);
        }
    }
    if (L > 0 && r + L < g.rows) side(r + L, 6 * L - 1);
}

// The rows as the ring sums read them, C values each. A grid whose rows all
// hold C values, none missing, is read in place, and its ring cells are
// counted by geometry. Any other grid is read through a window of cleaned
// copies of its rows: a missing value (a NaN, or a position a short row
// lacks) becomes 0.0 with a presence flag of 0, so the sums need no test per
// value. Adding 0.0 leaves a sum's bits unchanged (a sum started at +0.0 is
// never -0.0), so this is the same as skipping the value. The window holds
// the 2L + 1 rows that one row's rings reach (all rows if there are fewer),
// and every row is copied once.
class RingRows {
public:
    RingRows(const Grid& grid, GridShape g, GridIndex L) : grid_(grid), cols_(g.cols) {
        complete_ = std::all_of(grid.begin(), grid.end(), [&g](const std::vector<double>& row) {
            return static_cast<GridIndex>(row.size()) >= g.cols &&
                   std::none_of(row.begin(), row.begin() + g.cols, [](double x) { return x != x; });
        });
        if (!complete_) {
            window_ = std::min(2 * L + 1, g.rows);
            values_.resize(static_cast<std::size_t>(window_ * cols_));
            present_.resize(static_cast<std::size_t>(window_ * cols_));
        }
    }

    bool Complete() const { return complete_; }

    // Makes the rows up to `last` readable; calls come with rising `last`.
    void LoadThrough(GridIndex last) {
        if (complete_) return;
        for (; loaded_ <= last; ++loaded_) {
            const std::vector<double>& row = grid_[static_cast<std::size_t>(loaded_)];
            double* v = values_.data() + Slot(loaded_);
            int* p = present_.data() + Slot(loaded_);
            const GridIndex len = std::min(static_cast<GridIndex>(row.size()), cols_);
            for (GridIndex c = 0; c < len; ++c) {
                const double x = row[static_cast<std::size_t>(c)];
                p[c] = x == x;
                v[c] = p[c] ? x : 0.0;
            }
            std::fill(v + len, v + cols_, 0.0);
            std::fill(p + len, p + cols_, 0);
        }
    }

    const double* Values(GridIndex rr) const {
        return complete_ ? grid_[static_cast<std::size_t>(rr)].data() : values_.data() + Slot(rr);
    }
    const int* Present(GridIndex rr) const { return present_.data() + Slot(rr); }

private:
    // Start of row rr's copy: the window reuses the slot of the row 2L + 1 back.
    GridIndex Slot(GridIndex rr) const { return (rr % window_) * cols_; }

    const Grid& grid_;
    GridIndex cols_;
    bool complete_;
    GridIndex window_ = 0;
    GridIndex loaded_ = 0;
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
// add each ring run to the row's running sums.
constexpr GridIndex kRingBlock = 4;

struct BlockRun {
    const double* values;  // the run's values for the first block cell
    const int* present;
};

// Ring sums of the cells of row r, each added up in ring order, and with
// kCountPresent the number of values present on each ring.
template <bool kCountPresent>
void RingSumsOfRow(const RingRows& rows, GridShape g, GridIndex L, GridIndex r,
                   std::vector<BlockRun>& runs, double* sums, int* counts) {
    const auto fullRow = [&g](GridIndex) { return g.cols; };
    const auto addRuns = [&](GridIndex cBeg, GridIndex cEnd) {
        ForEachRingRun(g, L, r, cBeg, cEnd, fullRow,
                       [&](GridIndex, GridIndex rr, GridIndex col, GridIndex c0, GridIndex n) {
                           const double* v = rows.Values(rr) + col;
                           for (GridIndex i = 0; i < n; ++i) sums[c0 + i] += v[i];
                           if constexpr (kCountPresent) {
                               const int* p = rows.Present(rr) + col;
                               for (GridIndex i = 0; i < n; ++i) counts[c0 + i] += p[i];
                           }
                       });
    };
    const GridIndex innerBeg = std::min(L, g.cols);
    const GridIndex innerEnd = std::max(innerBeg, g.cols - L);
    const GridIndex blocksEnd = innerBeg + (innerEnd - innerBeg) / kRingBlock * kRingBlock;
    addRuns(0, innerBeg);
    if (innerBeg < blocksEnd) {
        runs.clear();
        ForEachRingRun(g, L, r, innerBeg, blocksEnd, fullRow,
                       [&](GridIndex, GridIndex rr, GridIndex col, GridIndex, GridIndex) {
                           runs.push_back({rows.Values(rr) + col,
                                           kCountPresent ? rows.Present(rr) + col : nullptr});
                       });
        for (GridIndex c = innerBeg; c < blocksEnd; c += kRingBlock) {
            const GridIndex step = c - innerBeg;
            double s[kRingBlock] = {};
            int k[kRingBlock] = {};
            for (const BlockRun& run : runs) {
                const double* v = run.values + step;
                for (GridIndex b = 0; b < kRingBlock; ++b) s[b] += v[b];
                if constexpr (kCountPresent) {
                    const int* p = run.present + step;
                    for (GridIndex b = 0; b < kRingBlock; ++b) k[b] += p[b];
                }
            }
            std::copy(s, s + kRingBlock, sums + c);
            std::copy(k, k + kRingBlock, counts + c);
        }
    }
    addRuns(blocksEnd, g.cols);
}

// Writes the mean of every cell's ring into out, which holds NaN for the
// cells whose ring has no value.
template <bool kCountPresent>
void RingMeans(RingRows& rows, GridShape g, GridIndex L, double* out) {
    std::vector<double> sums(static_cast<std::size_t>(g.cols));
    std::vector<int> counts(static_cast<std::size_t>(g.cols));
    std::vector<BlockRun> runs;
    for (GridIndex r = 0; r < g.rows; ++r) {
        rows.LoadThrough(std::min(r + L, g.rows - 1));
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        RingSumsOfRow<kCountPresent>(rows, g, L, r, runs, sums.data(), counts.data());
        double* row = out + r * g.cols;
        for (GridIndex c = 0; c < g.cols; ++c) {
            const GridIndex count =
                kCountPresent ? counts[static_cast<std::size_t>(c)] : RingCellsInGrid(g, L, r, c);
            if (count > 0) row[c] = sums[static_cast<std::size_t>(c)] / static_cast<double>(count);
        }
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
    const auto rowLength = [&grid, &g](GridIndex rr) {
        return std::min(static_cast<GridIndex>(grid[static_cast<std::size_t>(rr)].size()), g.cols);
    };
    for (GridIndex r = 0; r < g.rows; ++r) {
        std::vector<double>* cells = out.data() + r * g.cols;
        ForEachRingRun(g, L, r, 0, g.cols, rowLength,
                       [&](GridIndex m, GridIndex rr, GridIndex col, GridIndex c0, GridIndex n) {
                           const double* v = grid[static_cast<std::size_t>(rr)].data() + col;
                           for (GridIndex i = 0; i < n; ++i)
                               cells[c0 + i][static_cast<std::size_t>(m)] = v[i];
                       });
    }
    return out;
}

std::vector<double> GenGridLagUni(const Grid& grid, int lagNum) {
    if (UnusableGrid(grid, lagNum)) return {};
    const GridShape g = GridShapeOf(grid);
    const GridIndex L = lagNum;
    std::vector<double> out(GridCells(g), std::numeric_limits<double>::quiet_NaN());
    if (L >= std::max(g.rows, g.cols)) return out;  // every ring lies wholly outside
    RingRows rows(grid, g, L);
    if (rows.Complete())
        RingMeans<false>(rows, g, L, out.data());
    else
        RingMeans<true>(rows, g, L, out.data());
    return out;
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

}  // namespace SpatialLagging

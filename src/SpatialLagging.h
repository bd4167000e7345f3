// R-free cores of the spatial lags: square rings on regular grids and
// exact-order or cumulative neighbours on irregular lattices.
//
// First what R reaches: GridLagMeans, GridColumnLagMeans, LatticeLagMeans and
// LatticeOrders, kernels that read values where the caller holds them (an R
// matrix or vector) and write their means, categories and counts where it
// says. Then the C++ interface and the tests' reference versions: the same
// lags over standard containers.
#ifndef TORVALEN_SPATIALLAGGING_H
#define TORVALEN_SPATIALLAGGING_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace SpatialLagging {

// ---- Grid lags (R reaches these) ---------------------------------------
//
// The lag-L ring of a cell is the set of cells at Chebyshev distance exactly
// L, listed in the row-major order of the (2L+1) x (2L+1) square around it
// (8L positions; lag 0 is the cell itself). Per-cell results list cells row
// by row.

// A grid held row by row in one block: row r is values[r * cols] ..
// values[r * cols + cols - 1].
struct GridBlock {
    const double* values;
    std::size_t rows;
    std::size_t cols;
};

// For every cell of the grid (rows and cols > 0, lagNum >= 0), the mean of the
// non-NaN values on its ring, summed in ring order, or NaN where the ring
// holds no value, written into out cell by cell, row by row. GenGridLagUni
// gives the same bits.
void GridLagMeans(const GridBlock& grid, int lagNum, double* out);

// A window of a grid: rows [row, row + rows) and columns [col, col + cols).
struct GridWindow {
    std::size_t row;
    std::size_t rows;
    std::size_t col;
    std::size_t cols;
};

// The means GridLagMeans gives for the cells in `cells` (inside the grid),
// written into out row by row (cells.rows * cells.cols values). A block read
// with the rows and columns that its cells' rings reach gives, for its own
// cells, the bits of the whole grid's lag.
void GridLagMeans(const GridBlock& grid, int lagNum, const GridWindow& cells, double* out);

// A grid held column by column, as R holds a matrix: column c is
// values[c * rows] .. values[c * rows + rows - 1]. With `wrap` the first and
// last columns are neighbours: a ring position's column is taken modulo
// cols, every position counted (a ring wider than the grid meets some cells
// more than once).
struct GridColumns {
    const double* values;
    std::size_t rows;
    std::size_t cols;
    bool wrap;
};

// For every cell (rows and cols > 0) at each of the `count` lags (>= 0),
// the bits GridLagMeans gives for the same grid held row by row, written
// column by column, lag k's at out + k * rows * cols. With `wrap`, the bits
// of the grid held row by row with `pad` >= the lag columns from its other
// end added on either side, for its own cells; a lag of at least `rows` meets
// the same cells in the same order as the lag below rows + cols it is taken
// down to. The grid is read where it lies (the ring walked down the columns,
// adding its cells in the order of the row-major walk), and searched for
// missing values once, whatever the number of lags.
void GridColumnLagMeans(const GridColumns& grid, const int* lagNums, std::size_t count,
                        double* out);

// ---- Lattice lags (R reaches these) -------------------------------------
//
// A neighbour list has one entry per unit; entry i holds the 0-based indices
// of unit i's neighbours and is read as given: directed, possibly empty, with
// repeats, self-references or values that are no unit index. Such values are
// carried as set members but never followed. GenLatticeLagUni,
// GenLatticeLagMultiSingle and GenLatticeLagMulti below share this kernel.

// A neighbour list in one block: an offset per entry and one array of the
// values that are positions, in place of a vector per entry, so a list of
// millions of short entries costs a few bytes per neighbour. Positions run
// below Span() = max(entries, limit), limit being the number of values the
// list is used with; any other value only flags its entry, and positions past
// the list have empty entries. Filled entry by entry: Add the values of entry
// 0, EndEntry, and so on for every entry, before the kernel reads it.
class FlatNeighbours {
public:
    // `expected` is the number of values Add will see, reserved up front so
    // the block is never regrown.
    FlatNeighbours(std::size_t entries, std::size_t limit, std::size_t expected);

    void Add(int value) {
        if (value >= 0 && static_cast<std::size_t>(value) < span_)
            to_.push_back(value);
        else
            stray_[filled_] = 1;
    }
    void EndEntry();

    std::size_t Entries() const { return entries_; }
    std::size_t Limit() const { return limit_; }
    std::size_t Span() const { return span_; }
    // Position j's neighbours are To()[First()[j]] .. To()[First()[j + 1] - 1].
    const std::size_t* First() const { return first_.data(); }
    const int* To() const { return to_.data(); }
    // Non-zero for an entry holding a value that is no position.
    const char* Stray() const { return stray_.data(); }

private:
    std::size_t entries_;
    std::size_t limit_;
    std::size_t span_;
    std::size_t filled_ = 0;
    std::vector<std::size_t> first_;
    std::vector<int> to_;
    std::vector<char> stray_;
};

// One variable for LatticeLagMeans and LatticeOrders: means of its values.
struct LatticeColumn {
    const double* values;  // positions from `length` on count as missing
    std::size_t length;
    int lag;      // negative: every mean is NaN
    double* out;  // receives one mean per unit
};

// For units 0 .. units - 1 (units <= nb.Span()), every column's mean of the
// non-NaN values first reached at exactly its lag, counting only positions
// below nb.Limit(); NaN when there are none. A unit without an entry has no
// neighbours. Writes every one of the `units` results of every column.
void LatticeLagMeans(const FlatNeighbours& nb, std::size_t units,
                     const std::vector<LatticeColumn>& columns);

// One categorical variable for LatticeOrders: its most common category.
struct LatticeCategories {
    const int* codes;  // 1 .. levels; any other code, and positions from `length` on, are missing
    std::size_t length;
    int levels;
    int lag;   // negative: every result is `none`
    int none;  // written where there is no category to give
    int* out;  // receives one code per unit
};

// How a tie between the most common categories is settled: the lowest code,
// one drawn with Uniform(), or none.
enum class LatticeTies { kFirst, kRandom, kNone };

// What the caller lends a walk: random numbers and a say in whether it goes on.
class LatticeDriver {
public:
    virtual ~LatticeDriver() = default;
    // A number drawn uniformly from [0, 1). Called on the caller's thread
    // only, after the walk, once per tie in ascending unit order.
    virtual double Uniform() = 0;
    // Called on the caller's thread only, between the chunks of units it
    // walks (a chunk is a few hundred microseconds of work), with the number
    // of units done so far (> 0); false stops the walk.
    virtual bool Tick(std::size_t done) = 0;
};

// Everything one walk per unit computes.
struct LatticeRequest {
    std::vector<LatticeColumn> means;
    std::vector<LatticeCategories> modes;
    // False: the set of order k is the units first reached in exactly k
    // steps. True: every unit reached in 1 .. k steps, the unit itself
    // excluded (order 0 is the unit itself either way).
    bool cumulative = false;
    LatticeTies ties = LatticeTies::kFirst;
    // When set, receives the number of units (positions below nb.Limit())
    // in each set: one column of `units` counts per order of
    // LatticeDepths(), column after column.
    int* counts = nullptr;
    // Without one, random ties take the lowest code and nothing stops the walk.
    LatticeDriver* driver = nullptr;
    // The most threads the walk may use; every count gives the same bits and
    // the same draws. A small walk stays on the caller's thread.
    int threads = 1;
};

// The distinct orders >= 0 of a request's variables, ascending.
std::vector<int> LatticeDepths(const LatticeRequest& request);

// For units 0 .. units - 1 (units <= nb.Span()), over each unit's set of its
// variable's order: each mean column's mean of the non-NaN values (summed in
// ascending position for exact orders, in the order reached for cumulative
// ones; NaN for none), each categorical column's most common category
// (`none` where no member has one), and the counts. Members at positions
// from nb.Limit() on are neither counted nor read. False when the driver
// stopped the walk, leaving the outputs partly written.
bool LatticeOrders(const FlatNeighbours& nb, std::size_t units, const LatticeRequest& request);

// ---- The C++ interface and the tests' reference versions -----------------
//
// The lags over standard containers, for other compiled callers and the
// core tests; R calls none of them.

// Grids. A grid is a vector of rows; its column count C is the length of the
// first row. Positions a shorter row lacks count as missing values, and
// values a longer row holds beyond C are ignored. A negative lag, a grid
// without rows or with an empty first row gives an empty result.

using Grid = std::vector<std::vector<double>>;

// For every cell, the values on its ring in ring order; positions outside the
// grid hold NaN.
std::vector<std::vector<double>> CppLaggedVal4Grid(const Grid& grid, int lagNum);

// For every cell, the mean of the non-NaN values on its ring, summed in ring
// order; NaN where the ring holds no value.
std::vector<double> GenGridLagUni(const Grid& grid, int lagNum);

// One lag layer per grid, all with the same lag.
std::vector<std::vector<double>> GenGridLagMultiSingle(const std::vector<Grid>& layers, int lagNum);

// One lag layer per grid with lagNums[i] for layer i: empty when the counts
// differ; an empty layer where the lag is negative.
std::vector<std::vector<double>> GenGridLagMulti(const std::vector<Grid>& layers,
                                                 const std::vector<int>& lagNums);

// Lattices, with neighbour lists as described above.

// Cumulative neighbour sets of order lagNum: for every unit the ascending set
// of what is reached in at most lagNum steps, the unit itself included. A set
// that is exactly all units is final; one holding any other value is still
// expanded, as such a value stands for no unit. Empty for a negative order or
// an empty list.
std::vector<std::vector<int>> CppLaggedNeighbor4Lattice(const std::vector<std::vector<int>>& nb,
                                                        int lagNum);

// For every neighbour-list entry, the values at the members first reached at
// exactly order lagNum, ascending; NaN for a member outside vec and the single
// value [NaN] when nothing is first reached at that order.
std::vector<std::vector<double>> CppLaggedVal4Lattice(const std::vector<double>& vec,
                                                      const std::vector<std::vector<int>>& nb,
                                                      int lagNum);

// Mean of the non-NaN values first reached at exactly order lagNum, one per
// neighbour-list entry (NaN when there are none). Empty for empty values or
// a negative order.
std::vector<double> GenLatticeLagUni(const std::vector<double>& vec,
                                     const std::vector<std::vector<int>>& nb, int lagNum);

// The lagged means of every variable at one common order, variable-major
// (one row of n values per variable, n the length of the first variable).
// Order 0 copies the values unchanged. Empty for no variables or a negative
// order.
std::vector<std::vector<double>> GenLatticeLagMultiSingle(
    const std::vector<std::vector<double>>& vecs, const std::vector<std::vector<int>>& nb,
    int lagNum);

// As GenLatticeLagMultiSingle with one order per variable; a negative order
// gives that variable a row of NaN. Empty for no variables, no orders or a
// count mismatch. In both Multi functions a unit without a neighbour-list
// entry has no neighbours, and positions missing from a variable shorter than
// the first count as missing values.
std::vector<std::vector<double>> GenLatticeLagMulti(const std::vector<std::vector<double>>& vecs,
                                                    const std::vector<std::vector<int>>& nb,
                                                    const std::vector<int>& lagNums);

}  // namespace SpatialLagging

#endif

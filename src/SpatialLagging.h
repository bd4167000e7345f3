// R-free cores of the spatial lags: square rings on regular grids and
// exact-order neighbours on irregular lattices.
#ifndef TORVALEN_SPATIALLAGGING_H
#define TORVALEN_SPATIALLAGGING_H

#include <cstdint>
#include <vector>

namespace SpatialLagging {

// ---- Grid lags ----------------------------------------------------------
//
// A grid is a vector of rows; its column count C is the length of the first
// row. Positions a shorter row lacks count as missing values, and values a
// longer row holds beyond C are ignored. The lag-L ring of a cell is the set
// of cells at Chebyshev distance exactly L, listed in the row-major order of
// the (2L+1) x (2L+1) square around it (8L positions; lag 0 is the cell
// itself). Per-cell results list cells row by row. A negative lag, a grid
// without rows or with an empty first row gives an empty result.

using Grid = std::vector<std::vector<double>>;

// For every cell, the values on its ring in ring order; positions outside the
// grid hold NaN.
std::vector<std::vector<double>> CppLaggedVal4Grid(const Grid& grid, int lagNum);

// For every cell, the mean of the non-NaN values on its ring, summed in ring
// order; NaN where the ring holds no value.
std::vector<double> GenGridLagUni(const Grid& grid, int lagNum);

// One lag layer per grid, all with the same lag.
std::vector<std::vector<double>> GenGridLagMultiSingle(const std::vector<Grid>& layers,
                                                       int lagNum);

// One lag layer per grid with lagNums[i] for layer i: empty when the counts
// differ; an empty layer where the lag is negative.
std::vector<std::vector<double>> GenGridLagMulti(const std::vector<Grid>& layers,
                                                 const std::vector<int>& lagNums);

// ---- Lattice lags -------------------------------------------------------
//
// A neighbour list has one entry per unit; entry i holds the 0-based indices
// of unit i's neighbours and is read as given: directed, possibly empty, with
// repeats, self-references or values that are no unit index. Such values are
// carried as set members but never followed.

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
std::vector<std::vector<double>> GenLatticeLagMultiSingle(const std::vector<std::vector<double>>& vecs,
                                                          const std::vector<std::vector<int>>& nb,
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

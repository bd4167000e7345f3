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

}  // namespace SpatialLagging

#endif

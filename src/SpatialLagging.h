// R-free cores of the spatial lags: square rings on regular grids and
// exact-order neighbours on irregular lattices.
#ifndef TORVALEN_SPATIALLAGGING_H
#define TORVALEN_SPATIALLAGGING_H

#include <cstdint>
#include <vector>

namespace SpatialLagging {

// ---- Grid lags ----------------------------------------------------------

// ---- Lattice lags -------------------------------------------------------

}  // namespace SpatialLagging

#endif

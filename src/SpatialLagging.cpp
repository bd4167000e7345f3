#include "SpatialLagging.h"

namespace SpatialLagging {

// ---- Grid lags ----------------------------------------------------------

// ---- Lattice lags -------------------------------------------------------

}  // namespace SpatialLagging

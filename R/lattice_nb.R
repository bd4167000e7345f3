#' Neighbours of polygons that touch
#'
#' Contiguity of the polygons of an `sf` data frame or geometry column: two
#' polygons are queen neighbours when they share a vertex, and rook
#' neighbours when they share an edge (two consecutive vertices, in either
#' direction). Coordinates are compared exactly, as `spdep::poly2nb(snap = 0)`
#' compares them, so polygons whose common boundaries were digitised once
#' (grids, administrative areas) find each other; a boundary digitised twice
#' with different vertices is not seen. Holes and the parts of multipolygons
#' count as boundaries like any other ring.
#'
#' The list is found by sorting the vertices (and, for rook, the edges) once,
#' in compiled code: the cost grows a little faster than the number of
#' vertices, and no pair of polygons is ever compared. Build it once and keep
#' it for repeated calls of [lattice_lag()].
#'
#' @param x An `sf` data frame or an `sfc` geometry column of non-empty
#'   polygons and multipolygons.
#' @param type `"queen"` (shared vertices) or `"rook"` (shared edges).
#' @param ... Not used: any argument given here is refused with an error
#'   naming it.
#' @return An spdep `nb` object: a list with one integer vector per feature
#'   holding its neighbours' numbers in ascending order, or `0L` for none,
#'   with attributes `region.id` (the row names of `x`), `call`, `type` and
#'   `sym` (`TRUE`: contiguity is mutual). On valid polygons it equals
#'   `spdep::poly2nb(x, queen = type == "queen", snap = 0)` but for `call`.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for an `x` that is not polygons (or holds an empty one or a coordinate that
#' is not finite) and for bad arguments, `torvalen_error_missing_package` when
#' sf is not installed.
#' @seealso [lattice_lag()], which uses it for an `sf` data frame given
#'   without a neighbour list.
#' @examples
#' if (requireNamespace("sf", quietly = TRUE)) {
#'   nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#'   nb <- lattice_nb(nc)
#'   nb[1:3]
#'   rook <- lattice_nb(nc, "rook")
#'   sum(lengths(rook)) <= sum(lengths(nb))
#'   head(lattice_lag(nc$SID79, nb, 1:2))
#' }
#' @export
lattice_nb <- function(x, type = "queen", ...) {
  call <- sys.call()
  call[[1L]] <- as.name("lattice_nb")
  check_dots(call, ...)
  if (!is.character(type) || length(type) != 1L || !type %in% c("queen", "rook")) {
    abort("bad_input", "'type' must be \"queen\" or \"rook\".", call, arg = "type")
  }
  if (!inherits(x, c("sf", "sfc"))) {
    abort("bad_input", "'x' must be an sf data frame or geometry column of polygons.", call)
  }
  need_package("sf", "Finding the neighbours of polygons", call)
  geometry <- polygon_geometry(x, call, "lattice_nb() needs", no_polygons = function(type) {
    abort("bad_input", sprintf(paste(
      "'x' holds no polygons (feature 1 is a %s): lattice_nb() finds polygons that touch.",
      "For points, build a list such as spdep::knn2nb(spdep::knearneigh(x, k = 4))."
    ), type), call)
  })
  nb <- run_kernel(tvk_lattice_nb, geometry, identical(type, "rook"), call = call)
  region_id <- if (inherits(x, "sf")) row.names(x) else as.character(seq_along(geometry))
  structure(nb, class = "nb", region.id = region_id, call = call, type = type, sym = TRUE)
}

# The geometry column of `x` (sf or sfc) if it holds polygons and
# multipolygons only; refused otherwise. `needs` says who needs them ("...
# need(s)"), `instead` what else the user may give, and `no_polygons` the
# error for geometries none of which is a polygon. The kernel refuses empty
# ones, which it finds as it reads the rings.
polygon_geometry <- function(x, call, needs, instead = "", no_polygons) {
  geometry <- sf::st_geometry(x)
  if (length(geometry) == 0L) abort("bad_input", "'x' must not be empty.", call)
  # A column of one type says so in its class; only a mixed one is read
  # geometry by geometry.
  if (!inherits(geometry, c("sfc_POLYGON", "sfc_MULTIPOLYGON"))) {
    types <- as.character(sf::st_geometry_type(geometry, by_geometry = TRUE))
    polygon <- types %in% c("POLYGON", "MULTIPOLYGON")
    if (!any(polygon)) no_polygons(types[[1]])
    if (!all(polygon)) {
      abort("bad_input", sprintf("Feature %d of 'x' is a %s among polygons: %s polygons only%s.",
                                 which(!polygon)[[1]], types[!polygon][[1]], needs, instead), call)
    }
  }
  geometry
}

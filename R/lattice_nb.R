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
#' in compiled code, on [torvalen_threads()] threads for many vertices (the
#' same list for every number): the cost grows a little faster than the
#' number of vertices, and no pair of polygons is ever compared. Build it once and keep
#' it for repeated calls of [lattice_lag()].
#'
#' @param x An `sf` data frame or an `sfc` geometry column of non-empty
#'   polygons and multipolygons.
#' @param type `"queen"` (shared vertices) or `"rook"` (shared edges).
#' @param ... Not used: any argument given here is refused with an error
#'   naming it (spdep's `queen = FALSE` is `type = "rook"` here).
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
#'   print(nb[1:3])
#'   rook <- lattice_nb(nc, "rook")                 # spdep's queen = FALSE
#'   print(c(queen = sum(lengths(nb)), rook = sum(lengths(rook))))
#'   print(head(lattice_lag(nc$SID79, nb, 1:2)))
#' }
#' @export
lattice_nb <- function(x, type = "queen", ...) {
  call <- sys.call()
  call[[1L]] <- as.name("lattice_nb")
  check_dots(call, ..., hints = c(queen = "use type = \"rook\" for queen = FALSE (type = \"queen\" is the default)"))
  rook <- check_choice(type, c("queen", "rook"), "type", call) == 2L
  if (!inherits(x, c("sf", "sfc"))) {
    abort("bad_input", "'x' must be an sf data frame or geometry column of polygons.", call)
  }
  need_package("sf", "Finding the neighbours of polygons", call)
  classing_memory({
    geometry <- polygon_geometry(x, call, "lattice_nb() needs", no_polygons = function(type) {
      abort("bad_input", sprintf(paste(
        "'x' holds no polygons (feature 1 is a %s): lattice_nb() finds polygons that touch.",
        "For points, build a list such as spdep::knn2nb(spdep::knearneigh(x, k = 4))."
      ), type), call)
    })
    nb <- kernel_lattice_nb(geometry, rook = rook, call = call)
    region_id <- if (inherits(x, "sf")) row.names(x) else as.character(seq_along(geometry))
    structure(nb, class = "nb", region.id = region_id, call = call, type = type, sym = TRUE)
  }, call)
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

# Neighbour lists as lattice_lag() takes them ----------------------------

# What the package has said once per session.
state <- new.env(parent = emptyenv())

# Queen contiguity of the polygons of an sf data frame (lattice_nb()), said
# once per session with the advice to keep the list. Only non-empty polygons
# touch one another, so other geometries are refused here with what to give
# instead.
queen_neighbours <- function(x, call) {
  geometry <- polygon_geometry(x, call, "the neighbours found by default need", " (or give 'nb')",
                               no_polygons = function(type) {
    abort("bad_nb", sprintf(paste(
      "'nb' is needed: 'x' holds no polygons (feature 1 is a %s), and the neighbours found by default",
      "are polygons that touch. Give a neighbour list, for points such as",
      "spdep::knn2nb(spdep::knearneigh(x, k = 4))."
    ), type), call)
  })
  if (is.null(state$told_queen)) {
    message("lattice_lag: 'nb' not given, so neighbours are queen contiguity from lattice_nb(x), ",
            "found anew on every such call: keep 'nb <- lattice_nb(x)' and give it to repeated calls ",
            "(shown once per session).")
    state$told_queen <- TRUE
  }
  kernel_lattice_nb(geometry, rook = FALSE, call = call)
}

# The neighbours of an spdep listw whose lag-1 values are neighbour means:
# row-standardised binary weights, as spdep::nb2listw(nb, style = "W") makes.
# Under any other weights spdep::lag.listw() gives weighted sums, which
# unweighted means would silently replace. Whatever the style, spdep marks
# lw$weights with mode "general" and a glist (nb2listw(glist = ),
# mat2listw()) or mode "distance" (nb2listwdist()); its mark "W" says only
# that rows were standardised. A listw built by hand has no marks, and
# weights changed later keep them, so the weights must also be 1 over each
# unit's neighbour count.
listw_neighbours <- function(lw, call) {
  weights <- lw$weights
  mode <- attr(weights, "mode")
  what <- if (!identical(lw$style, "W")) {
    sprintf("style \"%s\"", paste(lw$style, collapse = " "))
  } else if (identical(mode, "general") || !is.null(attr(weights, "glist"))) {
    "general weights (a glist)"
  } else if (!is.null(mode) && !identical(mode, "binary")) {
    sprintf("weights of mode \"%s\"", paste(mode, collapse = " "))
  } else {
    unit_weights_fault(weights, lw$neighbours)
  }
  if (is.null(what)) return(lw$neighbours)
  abort("bad_nb", sprintf(paste(
    "'nb' is a listw with %s: torvalen takes unweighted means over neighbours of an exact order, which",
    "only row-standardised binary weights (spdep::nb2listw(nb, style = \"W\")) match. Give 'lw$neighbours'",
    "to use just the neighbours, or spdep::lag.listw() for weighted sums."
  ), what), call)
}

# NULL when every unit's weights are 1 over its number of neighbours (an
# island has none), else what is wrong with them, naming the first unit at
# fault. Read flattened, in one pass.
unit_weights_fault <- function(weights, neighbours) {
  all_w <- unlist(weights, use.names = FALSE)
  if (!is.list(weights) || length(weights) != length(neighbours) || !(is.null(all_w) || is.numeric(all_w))) {
    return("weights that are not one vector of numbers per unit")
  }
  counts <- lengths(weights)
  ok <- abs(all_w * rep.int(counts, counts) - 1) <= 1e-8
  bad_units <- c(rep.int(seq_along(weights), counts)[!ok %in% TRUE],
                 which(counts != lengths(neighbours) & counts != 0L))
  if (length(bad_units) == 0L) return(NULL)
  sprintf("weights other than 1 over the neighbour count (unit %d)", min(bad_units))
}

# Checks what is cheap to check of a neighbour list in R, its form and its
# length against the number of units, and returns it ready for the kernel
# (an spdep listw gives its neighbours). The kernel checks the elements while
# it flattens them, in the one read of the list a call makes.
# Nothing is remembered between calls: data.table's `:=` and set(),
# setattr() and collapse::setv() change a list without R copying it, so only
# reading it tells whether it still passes, and a list held here would stay
# in memory after its owner dropped it.
check_nb <- function(nb, n_units, call) {
  if (inherits(nb, "listw")) nb <- listw_neighbours(nb, call)
  if (!is.list(nb) || is.data.frame(nb)) {
    abort("bad_nb", "'nb' must be a list with one element of neighbour numbers per unit.", call)
  }
  if (length(nb) && inherits(nb[[1L]], c("nb", "listw"))) {
    abort("bad_nb", paste(
      "'nb' is a list of neighbour lists, one per order (as spdep::nblag() gives): give the first-order",
      "list with the order as 'lag' (lattice_lag(x, nb, lag = 2) walks to order 2 itself), or one order's",
      "list, such as nblag(nb, 2)[[2]], whose neighbours are then one step away."
    ), call)
  }
  if (length(nb) != n_units) {
    abort("bad_nb", sprintf("'nb' must have one element per unit: it has %s, 'x' has %s units.",
                            format(length(nb)), format(n_units)), call)
  }
  # A pairlist is a list to is.list(); the kernel reads a vector list.
  if (is.pairlist(nb)) as.list(nb) else nb
}

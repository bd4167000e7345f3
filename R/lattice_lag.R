#' Lattice lags over a neighbour list
#'
#' For each areal unit, the mean of the non-missing values over the units
#' first reached in exactly `lag` steps along the neighbour list (reachable in
#' `lag` steps, not in fewer). Neighbour lists are read as directed: element
#' `i` says who unit `i`'s neighbours are. A unit with no unit at that order,
#' or none with a value, gets `NaN` (which `is.na()` reports as missing).
#' Lag 0 returns the values themselves, with `NA` turned into `NaN`.
#'
#' At lag 1 this is the neighbour mean, `spdep::lag.listw()` with binary
#' row-standardised weights (`spdep::nb2listw(nb, style = "W")`). One
#' variable with several lags gives one column per lag (`lag1`, `lag2`, ...),
#' all from one walk per unit.
#'
#' @param x A numeric vector (one variable, one value per unit), a matrix or
#'   data frame with one row per unit and one column per variable (a
#'   `data.table` or tibble stays one), or an `sf` data frame, whose numeric
#'   columns (or those in `cols`) are lagged while its geometry and other
#'   columns are kept.
#' @param nb The neighbours: a list with one element per unit holding the
#'   1-based numbers of that unit's neighbours (`0` or an empty vector for
#'   none), such as an spdep `nb` object, or a binary row-standardised spdep
#'   `listw` (`spdep::nb2listw(nb, style = "W")`), whose neighbours are used.
#'   A `listw` of another style or with weights of its own (general weights
#'   from a `glist` or `spdep::mat2listw()`, distance weights from
#'   `spdep::nb2listwdist()`, whatever their style) is refused: its
#'   `spdep::lag.listw()` is a weighted sum, not a mean; give `lw$neighbours`
#'   for the unweighted means over its neighbours. For an `sf` `x` of non-empty
#'   polygons it may be left out: queen contiguity from `spdep::poly2nb(x)` is
#'   used, which a message says once per session. Points need a list, such as
#'   `spdep::knn2nb(spdep::knearneigh(x, k = 4))`. The list is checked on every
#'   call, so one changed in place (by data.table's `:=`, say) is checked
#'   again.
#' @param lag Whole numbers `>= 0`: one lag for every variable, one per
#'   variable, or several for a single variable.
#' @param ... Not used: any argument given here is refused with an error
#'   naming it, so that a misspelt one is not dropped.
#' @param cols For a data frame or `sf`, the names of the columns to lag; the
#'   others (an ID such as North Carolina's `CNTY_ID`, say) come back
#'   unchanged, whatever their type. By default every column of a data frame,
#'   and every numeric column of an `sf`. One column with several lags becomes
#'   one column per lag in its place (`SID79_lag1`, `SID79_lag2`, ...).
#' @return An object of the same shape as `x`, holding doubles (columns not
#'   lagged keep theirs), with names kept; for one variable with several lags a matrix (or data frame) with
#'   one column per lag. A `data.table`'s key and indices are kept only as far
#'   as their columns are returned untouched (an `sf`'s geometry and other
#'   columns that are not lagged), as data.table's `:=` would leave them.
#' @section Islands and `zero.policy`:
#' There is no `zero.policy` argument: an island (a unit without neighbours)
#' and a unit with no unit at the order asked for get `NaN` at that lag, with
#' no warning (where `spdep::lag.listw(zero.policy = TRUE)` gives 0), as do
#' units whose neighbours at that order all lack a value.
#' `is.na()` finds them.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for `x` and for an argument that is not taken, `torvalen_error_bad_nb` for `nb`, `torvalen_error_bad_lag` for
#' `lag`.
#' @examples
#' chain <- list(2, c(1, 3), c(2, 4), 3)
#' lattice_lag(c(10, 20, 30, 40), chain, 1)
#' lattice_lag(c(10, 20, 30, 40), chain, 1:3)     # columns lag1, lag2, lag3
#' lattice_lag(cbind(a = 1:4, b = c(4, 3, 2, 1)), chain, c(1, 2))
#' if (requireNamespace("spdep", quietly = TRUE) &&
#'     requireNamespace("spData", quietly = TRUE)) {
#'   nb <- spdep::read.gal(system.file("weights/columbus.gal", package = "spData"))
#'   e <- new.env()
#'   utils::data("columbus", package = "spData", envir = e)
#'   print(round(head(lattice_lag(e$columbus$CRIME, nb, 2)), 2))   # lag 2
#'   # a listw works too: its neighbours are used
#'   lw <- spdep::nb2listw(nb)
#'   print(round(head(lattice_lag(e$columbus[c("CRIME", "HOVAL")], lw, 1)), 2))
#' }
#' if (requireNamespace("sf", quietly = TRUE) && requireNamespace("spdep", quietly = TRUE)) {
#'   nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#'   nc_lag <- lattice_lag(nc["SID79"], lag = 1)  # queen contiguity by default
#'   print(head(nc_lag))
#' }
#' @export
lattice_lag <- function(x, nb, lag = 1L, ...) UseMethod("lattice_lag")

#' @rdname lattice_lag
#' @export
lattice_lag.default <- function(x, nb, lag = 1L, ...) {
  call <- verb_call("lattice_lag")
  check_dots(call, ..., elsewhere = frame_only)
  if (!is_plain_number(x)) abort("bad_input", "'x' must be a numeric vector, matrix or data frame.", call)
  if (length(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
  if (missing(nb)) abort("bad_nb", "'nb' is missing: give a neighbour list.", call)
  nb <- check_nb(nb, length(x), call)
  lags <- check_lags(lag, 1L, "variable", call, embed = TRUE)
  if (length(lags) > 1L) return(lattice_lag_embed(x, nb, lags, NULL, names(x), call))
  out <- run_kernel(tvk_lattice_lag, x, nb, lags, call = call)
  if (!is.null(names(x))) names(out) <- names(x)
  out
}

#' @rdname lattice_lag
#' @export
lattice_lag.matrix <- function(x, nb, lag = 1L, ...) {
  call <- verb_call("lattice_lag")
  check_dots(call, ..., elsewhere = frame_only)
  check_dims(x, "x", call)
  if (!is_plain_number(x)) abort("bad_input", "'x' must hold numeric, integer or logical values.", call)
  if (length(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
  if (missing(nb)) abort("bad_nb", "'nb' is missing: give a neighbour list.", call)
  nb <- check_nb(nb, nrow(x), call)
  if (ncol(x) == 1L && length(lag) > 1L) {
    lags <- check_lags(lag, 1L, call = call, embed = TRUE)
    return(lattice_lag_embed(x, nb, lags, colnames(x), rownames(x), call))
  }
  lags <- rep_len(check_lags(lag, ncol(x), "column", call), ncol(x))
  out <- run_kernel(tvk_lattice_lag, x, nb, lags, call = call)
  dimnames(out) <- dimnames(x)
  out
}

#' @rdname lattice_lag
#' @export
lattice_lag.data.frame <- function(x, nb, lag = 1L, ..., cols = NULL) {
  call <- verb_call("lattice_lag")
  check_dots(call, ...)
  if (ncol(x) == 0L || nrow(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
  lagged <- if (is.null(cols)) seq_along(x) else chosen_columns(x, cols, call)
  check_number_columns(x, "x", call, lagged, if (is.null(cols)) " Name the columns to lag in 'cols'." else "")
  if (missing(nb)) abort("bad_nb", "'nb' is missing: give a neighbour list.", call)
  nb <- check_nb(nb, nrow(x), call)
  lattice_lag_frame(x, lagged, nb, lag, "column", call)
}

#' @rdname lattice_lag
#' @export
lattice_lag.sf <- function(x, nb = NULL, lag = 1L, ..., cols = NULL) {
  call <- verb_call("lattice_lag")
  check_dots(call, ...)
  need_package("sf", "Lagging an sf data frame", call)
  if (nrow(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
  geometry <- attr(x, "sf_column")
  if (is.null(cols)) {
    lagged <- which(vapply(x, is_plain_number, logical(1)) & names(x) != geometry)
    if (length(lagged) == 0L) abort("bad_input", "'x' has no numeric column to lag.", call)
  } else {
    lagged <- chosen_columns(x, cols, call)
    if (geometry %in% names(x)[lagged]) {
      abort("bad_input", sprintf("Column '%s' is the geometry of 'x': it cannot be lagged.", geometry),
            call, arg = "cols")
    }
    check_number_columns(x, "x", call, lagged)
  }
  if (is.null(nb)) nb <- queen_neighbours(x, call)
  nb <- check_nb(nb, nrow(x), call)
  lattice_lag_frame(x, lagged, nb, lag, if (is.null(cols)) "numeric column" else "column", call)
}

# Positions of the columns `cols` names, at least one.
chosen_columns <- function(x, cols, call) {
  lagged <- match(frame_columns(x, cols, "cols", call), names(x))
  if (length(lagged) == 0L) abort("bad_input", "'cols' names no column to lag.", call, arg = "cols")
  lagged
}

# The columns at positions `lagged` of data frame `x` lagged, the others
# returned as they are. One lagged column with several lags becomes one
# column per lag in its place ("v_lag1", "v_lag2", ...).
lattice_lag_frame <- function(x, lagged, nb, lag, what, call) {
  out <- result_columns(x, lagged)
  kept <- names(x)[-lagged]
  if (length(lagged) == 1L && length(lag) > 1L) {
    lags <- check_lags(lag, 1L, call = call, embed = TRUE)
    m <- lattice_lag_embed(.subset2(x, lagged), nb, lags, names(x)[[lagged]], NULL, call)
    out <- c(out[seq_len(lagged - 1L)], matrix_columns(m), out[-seq_len(lagged)])
    names(out)[lagged - 1L + seq_along(lags)] <- colnames(m)
    return(with_sf_columns(frame_like(unname(out), x, names(out), kept), x))
  }
  lags <- rep_len(check_lags(lag, length(lagged), what, call), length(lagged))
  values <- frame_matrix(.subset(x, lagged), nrow(x))
  m <- run_kernel(tvk_lattice_lag, values, nb, lags, call = call)
  for (k in seq_along(lagged)) out[[lagged[[k]]]] <- m[, k]
  frame_like(unname(out), x, kept = kept)
}

# An sf data frame keeps one attribute-geometry relationship per column other
# than its geometry: columns new by name get none (NA).
with_sf_columns <- function(out, x) {
  agr <- attr(x, "agr")
  if (!inherits(x, "sf") || is.null(agr)) return(out)
  columns <- setdiff(names(out), attr(x, "sf_column"))
  attr(out, "agr") <- structure(agr[columns], names = columns)
  out
}

# Arguments only data frames take, for check_dots().
frame_only <- c(cols = "data frames and sf data frames")

# One variable at several lags: one kernel call, so a single walk per unit
# serves every lag.
lattice_lag_embed <- function(x, nb, lags, name, rows, call) {
  out <- run_kernel(tvk_lattice_lag, x, nb, lags, call = call)
  dimnames(out) <- list(rows, lag_names(lags, name))
  out
}

state <- new.env(parent = emptyenv())

# Queen contiguity of the polygons of an sf data frame, said once per session.
# Only non-empty polygons touch one another, so other geometries are refused
# here with what to give instead.
queen_neighbours <- function(x, call) {
  need_package("spdep", "Finding the neighbours of an sf data frame", call)
  geometry <- sf::st_geometry(x)
  types <- as.character(sf::st_geometry_type(geometry))
  polygon <- types %in% c("POLYGON", "MULTIPOLYGON")
  if (!any(polygon)) {
    abort("bad_nb", sprintf(paste(
      "'nb' is needed: 'x' holds no polygons (feature 1 is a %s), and the neighbours found by default",
      "are polygons that touch. Give a neighbour list, for points such as",
      "spdep::knn2nb(spdep::knearneigh(x, k = 4))."
    ), types[[1]]), call)
  }
  if (!all(polygon)) {
    abort("bad_input", sprintf(paste(
      "Feature %d of 'x' is a %s among polygons: the neighbours found by default need polygons only",
      "(or give 'nb')."
    ), which(!polygon)[[1]], types[!polygon][[1]]), call)
  }
  empty <- sf::st_is_empty(geometry)
  if (any(empty)) {
    abort("bad_input", sprintf(paste(
      "Feature %d of 'x' has an empty geometry: the neighbours found by default need every polygon",
      "(or give 'nb')."
    ), which(empty)[[1]]), call)
  }
  if (is.null(state$told_queen)) {
    message("lattice_lag: 'nb' not given, so neighbours are queen contiguity from spdep::poly2nb(x) ",
            "(shown once per session).")
    state$told_queen <- TRUE
  }
  spdep::poly2nb(x)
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
  if (length(nb) != n_units) {
    abort("bad_nb", sprintf("'nb' must have one element per unit: it has %s, 'x' has %s units.",
                            format(length(nb)), format(n_units)), call)
  }
  # A pairlist is a list to is.list(); the kernel reads a vector list.
  if (is.pairlist(nb)) as.list(nb) else nb
}

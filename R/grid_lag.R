#' Ring lags of regular grids
#'
#' For each cell, the mean of the non-missing values on the square ring of
#' cells at Chebyshev distance exactly `lag` around it (the cells `(r', c')`
#' with `max(|r' - r|, |c' - c|) = lag`). Ring positions outside the grid and
#' missing values are left out of the mean; a cell whose ring holds no value
#' gets `NaN` (which `is.na()` reports as missing). Lag 0 returns the grid's
#' own values, with `NA` turned into `NaN`.
#'
#' Lags up to 23 are summed cell by cell in ring order, bit-identical to
#' terra's `focal()` with a ring of weights and `fun = "mean", na.rm = TRUE`.
#' Larger lags come from running sums along rows and columns, whose cost
#' hardly grows with the lag: within 1e-12 relative of the exact mean (where
#' the ring's values do not cancel out), though not focal's bits. Either way a
#' cell's result does not depend on the number of threads
#' ([torvalen_threads()], which share the rows), on how a raster is split
#' into blocks, or on whether the grid is a matrix or a raster.
#'
#' Several lags lag every grid by each: a matrix gives a 3-d array with a
#' layer per lag (`lag1`, `lag2`, ...); each layer of an array or a
#' `SpatRaster` gives a layer per lag in its place, named `<layer>_lag<k>`,
#' all lags of the first layer, then all lags of the second, and so on
#' (layers without names are called `V1`, `V2`, ...); each matrix of a list
#' gives its own 3-d array. A layer lagged once keeps its name.
#'
#' Different lags for different layers are asked for by name: a named
#' vector (`lag = c(elev = 1, slope = 3)`) or a named list
#' (`lag = list(elev = 1:2)`) lags the layers it names (an array's third
#' dimnames, a list's names, a raster's layer names) by their own lags, and
#' the others at lag 0: `grid_lag(x, setNames(lags, names(x)))` gives each
#' layer its own lag (`dimnames(x)[[3]]` for an array).
#'
#' @param x One grid as a numeric matrix (row 1 on top); several grids as a
#'   3-d array (rows x columns x layers) or a list of matrices whose shapes may
#'   differ; a terra `SpatRaster`, whose layers are lagged in terra's own
#'   cell order; or a `stars` object (see below). Categorical raster layers
#'   are refused.
#' @param lag Whole numbers `>= 0`: every grid or layer is lagged by each.
#'   A named vector or list gives the layers it names their own lags.
#' @param ... Not used: any argument given here is refused with an error
#'   naming it, so that a misspelt one is not dropped (`filename`,
#'   `overwrite` and `wopt` are taken with a `SpatRaster` or a `stars`
#'   object only).
#' @return An object of the same kind and shape as `x`, holding doubles, with
#'   dimnames, list names or the raster's geometry and layer names kept.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for `x` and for an argument that is not taken, `torvalen_error_bad_lag`
#' for `lag`.
#' @examples
#' g <- matrix(1:9, 3, byrow = TRUE)
#' grid_lag(g, 1)
#' v <- grid_lag(volcano, 5)
#' range(v)
#' dim(grid_lag(volcano, 1:3))                    # one layer per lag
#' str(grid_lag(list(a = volcano, b = t(volcano)), c(a = 1, b = 2)))
#'
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   r <- terra::rast(volcano, extent = terra::ext(0, 610, 0, 870))
#'   print(grid_lag(r, c(1, 5)))                  # a SpatRaster, one layer per lag
#'
#'   # written to a file, 4-byte floats compressed
#'   out <- tempfile(fileext = ".tif")
#'   ring <- grid_lag(r, 3, filename = out,
#'                    wopt = list(datatype = "FLT4S", gdal = "COMPRESS=DEFLATE"))
#'   print(terra::sources(ring) == out)
#'
#'   # a global lon/lat raster wraps at the date line unless told otherwise
#'   globe <- terra::rast(nrows = 18, ncols = 36, vals = rep(1:36, 18))
#'   print(terra::values(grid_lag(globe, 1))[1:3])  # the first column sees the last
#'   print(terra::values(grid_lag(globe, 1, wrap = FALSE))[1:3])
#'   unlink(out)
#' }
#'
#' # Two future workers lag the rows in chunks; the result is the same.
#' if (requireNamespace("terra", quietly = TRUE) &&
#'     requireNamespace("future", quietly = TRUE)) {
#'   r <- terra::rast(volcano)
#'   old <- future::plan(future::multisession, workers = 2)
#'   par5 <- grid_lag(r, 5)
#'   future::plan(old)
#'   all.equal(terra::values(par5), terra::values(grid_lag(r, 5)))
#' }
#' @export
grid_lag <- function(x, lag = 1L, ...) UseMethod("grid_lag")

grid_kinds <- "a numeric matrix, a 3-d numeric array, a list of numeric matrices, a SpatRaster or a stars object"

# Arguments of the SpatRaster and stars methods, named when given with another kind of 'x'.
raster_args <- c(filename = "a SpatRaster or a stars object", overwrite = "a SpatRaster or a stars object",
                 wopt = "a SpatRaster or a stars object")

#' @rdname grid_lag
#' @export
grid_lag.default <- function(x, lag = 1L, ...) {
  call <- verb_call("grid_lag")
  check_dots(call, ..., elsewhere = raster_args, hints = grid_hints)
  abort("bad_input", sprintf("'x' must be %s.", grid_kinds), call)
}

#' @rdname grid_lag
#' @export
grid_lag.matrix <- function(x, lag = 1L, ..., wrap = FALSE) {
  call <- verb_call("grid_lag")
  check_dots(call, ..., elsewhere = raster_args, hints = grid_hints)
  check_grid(x, "x", call)
  check_flag(wrap, "wrap", call)
  if (!is.null(names(lag)) || is.list(lag)) {
    abort("bad_lag", "'x' is a single grid: 'lag' must be whole numbers >= 0 without names.", call)
  }
  classing_memory(lag_one_grid(x, check_lags(lag, 1L, "layer", call, embed = TRUE, size = length(x)), wrap, call),
                  call)
}

# Matrix `x` lagged by `lags`: a matrix for one lag, a 3-d array with a
# layer per lag for several, all from one kernel call over the cells where
# they lie.
lag_one_grid <- function(x, lags, wrap, call) {
  out <- kernel_grid_lag(as_doubles(x), nrow(x), ncol(x), lags, wrap = wrap, call = call)
  dimnames(out) <- if (length(lags) == 1L) dimnames(x) else list(rownames(x), colnames(x), lag_names(lags))
  out
}

# The cells of a matrix or array as doubles: the object itself when it holds
# doubles (the kernel reads it in place), else one converted copy of its
# values (the kernel is given the shape).
as_doubles <- function(x) if (is.double(x)) x else as.double(x)

#' @rdname grid_lag
#' @export
grid_lag.array <- function(x, lag = 1L, ..., wrap = FALSE) {
  call <- verb_call("grid_lag")
  check_dots(call, ..., elsewhere = raster_args, hints = grid_hints)
  check_dims(x, "x", call)
  if (length(dim(x)) != 3L) abort("bad_input", sprintf("'x' must be %s.", grid_kinds), call)
  check_grid(x, "x", call)
  check_flag(wrap, "wrap", call)
  d <- dim(x)
  classing_memory({
    sets <- lags_per_variable(lag, dimnames(x)[[3]], d[[3]], "layer", call, size = d[[1]] * d[[2]])
    # Every layer read where it lies, once for each of its lags.
    out <- kernel_grid_lag(as_doubles(x), d[[1]], d[[2]], unlist(sets), rep.int(seq_along(sets), lengths(sets)),
                           wrap = wrap, call = call)
    # One layer gives a matrix from the kernel; an array keeps its three dimensions.
    dim(out) <- c(d[[1]], d[[2]], sum(lengths(sets)))
    dimnames(out) <- if (reshaped(sets)) {
      list(rownames(x), colnames(x), layer_names(dimnames(x)[[3]], sets))
    } else {
      dimnames(x)
    }
    out
  }, call)
}

#' @rdname grid_lag
#' @export
grid_lag.list <- function(x, lag = 1L, ..., wrap = FALSE) {
  call <- verb_call("grid_lag")
  check_dots(call, ..., elsewhere = raster_args, hints = grid_hints)
  check_flag(wrap, "wrap", call)
  if (length(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
  for (i in seq_along(x)) {
    arg <- sprintf("x[[%d]]", i)
    if (length(dim(x[[i]])) != 2L) abort("bad_input", sprintf("'%s' must be a numeric matrix.", arg), call)
    check_grid(x[[i]], arg, call)
  }
  classing_memory({
    # Sized by the smallest grid, so that no call that fits is refused.
    sets <- lags_per_variable(lag, names(x), length(x), "layer", call, size = min(lengths(x)))
    out <- x
    for (i in seq_along(x)) out[[i]] <- lag_one_grid(x[[i]], sets[[i]], wrap, call)
    out
  }, call)
}

# The result's layer names for layers `vars` lagged by `sets`; layers
# without names are called V1, V2, ... in the names of their lags.
layer_names <- function(vars, sets) {
  if (is.null(vars) && !reshaped(sets)) return(NULL)
  if (is.null(vars)) vars <- if (length(sets) == 1L) "" else paste0("V", seq_along(sets))
  lagged_names(vars, sets, lag_names)
}

# Lags as wrapped rings meet them, for grids held row by row (a raster's
# blocks, which cannot tell; the kernel takes a matrix's lags down itself).
# From `lag >= rows` on only the two vertical sides of a ring fall on the
# grid, over all rows, so lags L and L + cols meet the same cells in the same
# order: lags are taken down below rows + cols, which bounds the columns to
# add.
wrapped_lags <- function(lags, rows, cols) {
  as.integer(ifelse(lags < rows, lags, rows + (lags - rows) %% cols))
}

check_grid <- function(g, arg, call) {
  check_dims(g, arg, call)
  if (!is_plain_number(g)) {
    abort("bad_input", sprintf("'%s' must be %s.", arg,
                               if (arg == "x") grid_kinds else "a numeric matrix"), call)
  }
  if (length(g) == 0L) abort("bad_input", sprintf("'%s' must not be empty.", arg), call)
}

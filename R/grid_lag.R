#' Ring lags of regular grids
#'
#' For each cell, the mean of the non-missing values on the square ring of
#' cells at Chebyshev distance exactly `lag` around it (the cells `(r', c')`
#' with `max(|r' - r|, |c' - c|) = lag`). Ring positions outside the grid and
#' missing values are left out of the mean; a cell whose ring holds no value
#' gets `NaN` (which `is.na()` reports as missing). Lag 0 returns the grid's
#' own values, with `NA` turned into `NaN`.
#'
#' @param x One grid as a numeric matrix (row 1 on top); several grids as a
#'   3-d array (rows x columns x layers) or a list of matrices whose shapes may
#'   differ; or a terra `SpatRaster`, whose layers are lagged in terra's own
#'   cell order.
#' @param lag Whole numbers `>= 0`: one lag for every layer, or one per layer.
#' @return An object of the same kind and shape as `x`, holding doubles, with
#'   dimnames, list names or the raster's geometry and layer names kept.
#' @examples
#' g <- matrix(1:9, 3, byrow = TRUE)
#' grid_lag(g, 1)
#' v <- grid_lag(volcano, 5)
#' range(v)
#' str(grid_lag(list(a = volcano, b = t(volcano)), c(1, 2)))
#' @export
grid_lag <- function(x, lag = 1L) {
  if (inherits(x, "SpatRaster")) return(grid_lag_raster(x, lag))
  if (is.list(x) && !is.object(x)) {
    lags <- check_lags(lag, length(x), what = "layer")
    if (length(x) == 0L) stop("'x' must not be empty.", call. = FALSE)
    lags <- rep_len(lags, length(x))
    out <- x
    for (i in seq_along(x)) {
      check_grid(x[[i]], sprintf("x[[%d]]", i), 2L)
      out[[i]] <- grid_lag_matrix(x[[i]], lags[[i]])
    }
    return(out)
  }
  check_grid(x, "x", c(2L, 3L))
  if (length(dim(x)) == 2L) {
    lags <- check_lags(lag, 1L, what = "layer")
    return(grid_lag_matrix(x, lags))
  }
  d <- dim(x)
  lags <- rep_len(check_lags(lag, d[[3]], what = "layer"), d[[3]])
  # Each layer unfolded row by row into one column, as the routine expects.
  cols <- aperm(x, c(2L, 1L, 3L))
  dim(cols) <- c(d[[1]] * d[[2]], d[[3]])
  out <- routine("RcppGenGridLagMulti", cols, lags, d[[1]])
  dim(out) <- d[c(2L, 1L, 3L)]
  out <- aperm(out, c(2L, 1L, 3L))
  dimnames(out) <- dimnames(x)
  out
}

grid_lag_matrix <- function(m, lag) {
  out <- matrix(routine("RcppGenGridLagUni", m, lag), nrow(m), ncol(m), byrow = TRUE)
  dimnames(out) <- dimnames(m)
  out
}

grid_lag_raster <- function(x, lag) {
  if (!requireNamespace("terra", quietly = TRUE)) {
    stop("Lagging a SpatRaster needs the terra package.", call. = FALSE)
  }
  n_layers <- terra::nlyr(x)
  lags <- rep_len(check_lags(lag, n_layers, what = "layer"), n_layers)
  if (terra::ncell(x) == 0L || n_layers == 0L) stop("'x' must not be empty.", call. = FALSE)
  if (!all(terra::hasValues(x))) stop("'x' has no cell values.", call. = FALSE)
  # terra's values are already one row-major column per layer.
  values <- terra::values(x, mat = TRUE)
  out <- routine("RcppGenGridLagMulti", values, lags, terra::nrow(x))
  terra::setValues(x, out)
}

check_grid <- function(g, arg, ndims) {
  if (!(is.double(g) || is.integer(g) || is.logical(g)) || is.object(g) ||
      !(length(dim(g)) %in% ndims)) {
    stop(sprintf("'%s' must be a numeric matrix%s.", arg,
                 if (3L %in% ndims) ", a 3-d numeric array, a list of numeric matrices or a SpatRaster" else ""),
         call. = FALSE)
  }
  if (length(g) == 0L) stop(sprintf("'%s' must not be empty.", arg), call. = FALSE)
}

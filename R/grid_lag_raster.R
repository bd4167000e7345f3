#' @rdname grid_lag
#' @export
grid_lag.SpatRaster <- function(x, lag = 1L, ...) {
  call <- verb_call("grid_lag")
  need_package("terra", "Lagging a SpatRaster", call)
  n_layers <- terra::nlyr(x)
  if (terra::ncell(x) == 0 || n_layers == 0L) abort("bad_input", "'x' must not be empty.", call)
  categorical <- terra::is.factor(x)
  if (any(categorical)) {
    abort("bad_input", sprintf("Layer '%s' of 'x' is categorical: means of category codes mean nothing.",
                               names(x)[categorical][[1]]), call)
  }
  if (!all(terra::hasValues(x))) abort("bad_input", "'x' has no cell values.", call)
  lags <- check_lags(lag, n_layers, "layer", call, embed = n_layers == 1L)
  # terra's values are already one row-major column per layer.
  values <- terra::values(x, mat = TRUE)
  if (n_layers == 1L && length(lags) > 1L) {
    values <- rep.int(as.vector(values), length(lags))
    dim(values) <- c(terra::ncell(x), length(lags))
    out <- run_routine(`_torvalen_RcppGenGridLagMulti`, values, lags, terra::nrow(x), call = call)
    res <- terra::rast(x, nlyrs = length(lags))
    names(res) <- paste0(names(x), "_lag", lags)
    return(terra::setValues(res, out))
  }
  lags <- rep_len(lags, n_layers)
  out <- run_routine(`_torvalen_RcppGenGridLagMulti`, values, lags, terra::nrow(x), call = call)
  terra::setValues(x, out)
}

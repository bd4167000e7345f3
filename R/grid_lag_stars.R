#' @section stars objects:
#' A `stars` object whose first two dimensions are its x and y (as
#' `stars::read_stars()` gives them) is lagged attribute by attribute, each
#' 2-d slice of an attribute (a band, a time) a layer: every layer is lagged
#' by each lag, and an attribute lagged several times gives one attribute per
#' lag (`<name>_lag<k>`) in its place; named lags (`c(elev = 1, slope = 2)`)
#' give the attributes they name their own lags, and the others lag 0. Held
#' in memory, its arrays
#' are read where they lie and the result is a `stars` object with the same
#' dimensions, attribute names, units and CRS. A `stars_proxy` is streamed
#' from its source file block by block, as a file-backed `SpatRaster` is; the
#' result is written to `filename` (a temporary file of doubles when none is
#' given) and returned as a `stars_proxy` on it. An in-memory object with a `filename`
#' is written the same way. A global lon/lat grid wraps at the date line
#' unless `wrap = FALSE`. Factor attributes are refused.
#' @rdname grid_lag
#' @export
grid_lag.stars <- function(x, lag = 1L, ..., filename = "", # nolint: object_name_linter. A method for stars.
                           overwrite = FALSE, wopt = list(), wrap = NULL) {
  call <- verb_call("grid_lag")
  check_dots(call, ..., hints = grid_hints)
  need_package("stars", "Lagging a stars object", call)
  if (length(x) == 0L) abort("bad_input", "'x' must have at least one attribute.", call)
  d <- dim(x)
  xy <- attr(stars::st_dimensions(x), "raster")$dimensions
  if (length(d) < 2L || !identical(names(d)[1:2], xy)) {
    abort("bad_input", sprintf(paste("'x' must have its x and y dimensions first, not %s;",
                                     "aperm() puts them there."), paste(names(d), collapse = ", ")), call)
  }
  if (is.null(wrap)) wrap <- global_lonlat(x)
  check_flag(wrap, "wrap", call)
  if (inherits(x, "stars_proxy") || !identical(filename, "")) {
    return(lag_stars_on_file(x, lag, filename, overwrite, wopt, wrap, call))
  }
  if (!identical(wopt, list()) || !identical(overwrite, FALSE)) {
    abort("bad_input", "'wopt' and 'overwrite' are for a result written to a file: give 'filename' too.", call,
          if (identical(overwrite, FALSE)) "wopt" else "overwrite")
  }
  layers <- prod(d[-(1:2)])
  sets <- lags_per_variable(lag, names(x), length(x), "layer", call)
  out <- list()
  for (i in seq_along(x)) {
    name <- names(x)[[i]]
    a <- x[[i]]
    if (is.factor(a) || !(is.numeric(a) || is.logical(a))) {
      abort("bad_input", sprintf("Attribute '%s' of 'x' must hold numbers, not %s.", name, class(a)[[1]]), call)
    }
    v <- if (is.double(a)) a else as.double(a)
    # Every layer of the attribute at each of its lags: an attribute per lag.
    for (k in sets[[i]]) {
      lagged <- lag_array(v, d[[2]], d[[1]], k, layers, wrap, call)
      attributes(lagged) <- attributes(a)
      out[[if (length(sets[[i]]) == 1L) name else lag_names(k, name)]] <- lagged
    }
  }
  stars::st_as_stars(out, dimensions = stars::st_dimensions(x))
}

# Every layer of `v` (rows x cols each, x varying fastest, as a raster holds
# its rows) lagged by `lag` with the grid kernel.
lag_array <- function(v, rows, cols, lag, layers, wrap, call) {
  lags <- rep_len(lag, layers)
  if (wrap) lags <- wrapped_lags(lags, rows, cols)
  kernel_grid_lag(v, rows, cols, lags, seq_len(layers), wrap, by_row = TRUE, call = call)
}

# TRUE for a lon/lat grid that spans the globe's 360 degrees of longitude.
global_lonlat <- function(x) {
  if (!isTRUE(sf::st_is_longlat(x))) return(FALSE)
  box <- sf::st_bbox(x)
  isTRUE(all.equal(unname(box[["xmax"]] - box[["xmin"]]), 360))
}

# A stars proxy, or an object to be written: lagged block by block from the
# SpatRaster terra opens on the same cells, written to `filename` (a
# temporary file for "") and returned as a proxy on it.
lag_stars_on_file <- function(x, lag, filename, overwrite, wopt, wrap, call) {
  need_package("terra", "Lagging a stars object into a file", call)
  if (!is.null(names(lag)) || is.list(lag)) {
    abort("bad_lag", "Named lags are for a stars object held in memory: read it with stars::st_as_stars() first.",
          call)
  }
  if (inherits(x, "stars_proxy") && length(attr(x, "call_list"))) {
    abort("bad_input", paste("'x' is a stars proxy with operations still to apply;",
                             "stars::st_as_stars() applies them first."), call)
  }
  r <- terra_step(terra::rast(x), call, kind = "bad_input", arg = "x")
  if (any(dim(r)[c(2, 1)] != dim(x)[1:2]) || terra::nlyr(r) != prod(dim(x)[-(1:2)]) * length(x)) {
    abort("bad_input", "'x' is a stars proxy on part of its file: stars::st_as_stars() reads that part first.", call)
  }
  if (identical(filename, "")) {
    # A file the user did not ask for keeps the result's doubles as they are.
    filename <- tempfile("grid_lag", tmpdir = terra::terraOptions(print = FALSE)$tempdir, fileext = ".tif")
    if (is.list(wopt) && is.null(wopt$datatype)) wopt$datatype <- "FLT8S"
  }
  out <- lag_spatraster(r, lag, filename, overwrite, wopt, wrap, call)
  stars::read_stars(terra::sources(out)[[1]], proxy = TRUE)
}

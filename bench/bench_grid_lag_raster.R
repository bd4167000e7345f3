# Ring lags of in-memory SpatRasters, 1000 x 1000 and 4000 x 4000 at L = 1,
# 5 and 20, against terra's focal with a ring window (1 on
# the border of the (2L+1)^2 square, NA inside, averaging the values
# present), both returning a SpatRaster. BENCH_THREADS=n runs torvalen on n
# threads for these rows (terra's focal runs on one thread either way); the
# number in use is restored at the end.
suppressPackageStartupMessages(library(terra))
threads_asked <- Sys.getenv("BENCH_THREADS")
threads_before <- if (nzchar(threads_asked)) torvalen_threads(as.integer(threads_asked))
# Rows at the default number keep their names (the README's table reads them).
threads_note <- if (nzchar(threads_asked)) sprintf(", %s thread(s)", threads_asked) else ""
set.seed(1)
small <- terra::rast(matrix(rnorm(1e6), 1000L, 1000L))
large <- terra::rast(matrix(rnorm(16e6), 4000L, 4000L))

ring_window <- function(L) {
  w <- matrix(1, 2 * L + 1, 2 * L + 1)
  if (L > 0) w[2:(2 * L), 2:(2 * L)] <- NA
  w
}

# Against focal, and on the large grid against the matrix route over the
# same values (what the engine's blocks cost over one call on one matrix).
versus_focal_raster <- function(L, goal, r = small) {
  w <- ring_window(L)
  ours <- function() grid_lag(r, L)
  focal <- function() terra::focal(r, w, fun = "mean", na.rm = TRUE)
  same <- all.equal(terra::values(ours()), terra::values(focal()), check.attributes = FALSE)
  if (!isTRUE(same)) stop("raster lag ", L, ": differs from terra::focal: ", same)
  peers <- list("terra::focal" = focal, "terra::focal, 1 thread" = on_one_thread("terra", focal))
  goals <- c("terra::focal" = goal)
  if (terra::ncell(r) > 1e6) {
    m <- terra::as.matrix(r, wide = TRUE)
    peers[["grid_lag(matrix) of its values"]] <- function() grid_lag(m, L)
    goals[["grid_lag(matrix) of its values"]] <- 1.2
  }
  compare(sprintf("raster lag %d, %d x %d in memory%s", L, terra::ncol(r), terra::nrow(r), threads_note), ours,
          peers, goals, times = if (terra::ncell(r) > 1e6) 5 else 11)
}

versus_focal_raster(1L, 0.5)
versus_focal_raster(5L, 0.25)
versus_focal_raster(20L, 0.06)
versus_focal_raster(1L, 0.5, large)
versus_focal_raster(5L, 0.2, large)
versus_focal_raster(20L, 0.06, large)

# A stars object in memory, its array lagged where it lies, against the
# SpatRaster of the same cells.
if (requireNamespace("stars", quietly = TRUE)) {
  projected <- large
  terra::crs(projected) <- "EPSG:3857"
  st <- stars::st_as_stars(projected)
  compare("stars lag 5, 4000 x 4000 in memory", function() grid_lag(st, 5L),
          list("grid_lag(SpatRaster)" = function() grid_lag(projected, 5L)), c("grid_lag(SpatRaster)" = 1.2),
          times = 5)
}

# A global lon/lat raster wraps at the date line; the same values on a plain
# grid do not. Wrapping should cost little over the plain lag.
globe <- terra::rast(nrows = 1000, ncols = 2000, xmin = -180, xmax = 180, ymin = -90, ymax = 90,
                     crs = "EPSG:4326", vals = rnorm(2e6))
flat <- terra::rast(terra::as.matrix(globe, wide = TRUE))
compare("raster lag 5, global 2000 x 1000, wrapped", function() grid_lag(globe, 5L),
        list("the same grid unwrapped" = function() grid_lag(flat, 5L)),
        c("the same grid unwrapped" = 1.15), times = 11)

if (!is.null(threads_before)) torvalen_threads(threads_before)

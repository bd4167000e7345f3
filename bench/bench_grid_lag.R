# Ring lags on a 1000 x 1000 grid at L = 1, 5 and 20 against terra's focal
# with a ring window: 1 on the border of the (2L+1)^2 square, NA inside,
# averaging the values present. Then what a matrix costs over the kernel's
# own work: one 8000 x 8000 grid (time and peak memory) and one grid at
# twenty lags.
suppressPackageStartupMessages(library(terra))
set.seed(1)
n <- 1000L

ring_window <- function(L) {
  w <- matrix(1, 2 * L + 1, 2 * L + 1)
  if (L > 0) w[2:(2 * L), 2:(2 * L)] <- NA
  w
}

versus_focal <- function(case, m, L, goal = NA_real_) {
  r <- terra::rast(m)
  w <- ring_window(L)
  ours <- function() grid_lag(m, L)
  focal <- function() terra::focal(r, w, fun = "mean", na.rm = TRUE)
  same <- all.equal(ours(), terra::as.matrix(focal(), wide = TRUE))
  if (!isTRUE(same)) stop(case, ": differs from terra::focal: ", same)
  compare(case, ours, list("terra::focal" = focal, "terra::focal, 1 thread" = on_one_thread("terra", focal)),
          c("terra::focal" = goal))
}

m <- matrix(rnorm(n * n), n, n)
versus_focal("grid lag 1, 1000 x 1000", m, 1L, 0.5)
versus_focal("grid lag 5, 1000 x 1000", m, 5L, 0.25)
versus_focal("grid lag 20, 1000 x 1000", m, 20L, 0.25)

# Missing values take the path that counts the values present on each ring.
m[sample(length(m), length(m) %/% 10)] <- NA
versus_focal("grid lag 5, 1000 x 1000, 10% NA", m, 5L)

# A matrix is read where R holds it and its means written once, in R's
# layout: the call against the ring kernel alone on a grid already laid out
# for it (the grid routine reading the same cells unfolded row by row, in
# place, into a result of the same size).
big <- matrix(rnorm(8000^2), 8000L)
unfolded <- matrix(as.vector(t(big)), ncol = 1L)
kernel_alone <- function() .Call("_torvalen_RcppGenGridLagMulti", unfolded, 1L, 8000L, PACKAGE = "torvalen")
stopifnot(identical(as.vector(t(grid_lag(big, 1))), as.vector(kernel_alone())))
compare("grid_lag(matrix), lag 1, 8000 x 8000", function() grid_lag(big, 1),
        list("its ring kernel alone" = kernel_alone), c("its ring kernel alone" = 1.3), times = 5)
rm(big, unfolded)

# The peak memory the same call adds above its input, in a fresh R process
# (Linux: /proc), against its result's 512 MB: no copy of the grid, only a
# row's sums and counts beside the result (about 100 KB here), hence 1%.
if (file.exists("/proc/self/status")) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(torvalen))",
               sprintf("source('%s')", normalizePath(file.path("bench", "proc_memory.R"))),
               "big <- matrix(rnorm(8000^2), 8000L)", "before <- reset_peak_mb()", "r <- grid_lag(big, 1)",
               "cat(status_mb('VmHWM') - before)"), script)
  added <- as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE))
  unlink(script)
  record("grid_lag(matrix), lag 1, 8000 x 8000: MB added at the peak", "its result", added, 8000^2 * 8 / 2^20, 1.01)
}

# Twenty lags of one grid in one call, into one result, against twenty calls.
mid <- matrix(rnorm(2000^2), 2000L)
layers <- grid_lag(mid, 1:20)
stopifnot(all(vapply(1:20, function(l) identical(layers[, , l], grid_lag(mid, l)), logical(1))))
rm(layers)
compare("grid_lag(matrix, 1:20), 2000 x 2000", function() grid_lag(mid, 1:20),
        list("twenty calls, one per lag" = function() lapply(1:20, function(l) grid_lag(mid, l))),
        c("twenty calls, one per lag" = 1), times = 5)

# Large grids on the kernels' threads. A 4000 x 4000 matrix against focal at
# terra's default threads and on one (lag 20 on the default threads only:
# focal takes many seconds there). Lags from 24 on are summed from running
# sums, at about the same cost at every lag: lag 100 against lag 1 on a 2000 x
# 2000 grid. Two threads against one, where the result's fresh pages do not
# bound the time (the 8000 x 8000 row above is bound by them).
threads <- torvalen_threads()
on_threads <- function(k, f) {
  function() {
    old <- torvalen_threads(k)
    on.exit(torvalen_threads(old))
    f()
  }
}
terra_on_one <- function(f) {
  function() {
    old <- terra::terraOptions(print = FALSE)$threads
    terra::terraOptions(threads = 1)
    on.exit(terra::terraOptions(threads = old))
    f()
  }
}
huge <- matrix(rnorm(4000^2), 4000L)
huge_r <- terra::rast(huge)
for (L in c(1L, 5L, 20L)) {
  focal_huge <- function() terra::focal(huge_r, ring_window(L), fun = "mean", na.rm = TRUE)
  stopifnot(isTRUE(all.equal(grid_lag(huge, L), terra::as.matrix(focal_huge(), wide = TRUE))))
  peers <- list("terra::focal" = focal_huge)
  if (L < 20L) peers[["terra::focal, 1 thread"]] <- terra_on_one(focal_huge)
  compare(sprintf("grid_lag(matrix), lag %d, 4000 x 4000", L), function() grid_lag(huge, L), peers,
          c("terra::focal" = 0.3), times = 3)
}
compare("grid_lag(matrix), lag 1, 4000 x 4000, 2 threads", on_threads(2L, function() grid_lag(huge, 1L)),
        list("the same on 1 thread" = on_threads(1L, function() grid_lag(huge, 1L))),
        c("the same on 1 thread" = 1 / 1.6))
rm(huge, huge_r)

compare("grid_lag(matrix), lag 100, 2000 x 2000", function() grid_lag(mid, 100L),
        list("itself at lag 1" = function() grid_lag(mid, 1L)), c("itself at lag 1" = 1.5))
for (L in c(20L, 100L)) {
  compare(sprintf("grid_lag(matrix), lag %d, 2000 x 2000, 2 threads", L), on_threads(2L, function() grid_lag(mid, L)),
          list("the same on 1 thread" = on_threads(1L, function() grid_lag(mid, L))),
          c("the same on 1 thread" = 1 / 1.6))
}
torvalen_threads(threads)

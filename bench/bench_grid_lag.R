# Ring lags on a 1000 x 1000 grid at L = 1, 5 and 20 against terra's focal
# with a ring window: 1 on the border of the (2L+1)^2 square, NA inside,
# averaging the values present.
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
  ours <- function() .Call("_torvalen_RcppGenGridLagUni", m, L, PACKAGE = "torvalen")
  focal <- function() terra::focal(r, w, fun = "mean", na.rm = TRUE)
  # Both compute the same means; ours lists the cells row by row.
  same <- all.equal(matrix(ours(), n, n, byrow = TRUE), terra::as.matrix(focal(), wide = TRUE))
  if (!isTRUE(same)) stop(case, ": differs from terra::focal: ", same)
  compare(case, ours, list("terra::focal" = focal), c("terra::focal" = goal))
}

m <- matrix(rnorm(n * n), n, n)
versus_focal("grid lag 1, 1000 x 1000", m, 1L, 0.5)
versus_focal("grid lag 5, 1000 x 1000", m, 5L, 0.25)
versus_focal("grid lag 20, 1000 x 1000", m, 20L, 0.25)

# Missing values take the path that counts the values present on each ring.
m[sample(length(m), length(m) %/% 10)] <- NA
versus_focal("grid lag 5, 1000 x 1000, 10% NA", m, 5L)

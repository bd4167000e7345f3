# Ring lags on a 1000 x 1000 grid at L = 1, 5 and 20 against terra's focal
# with a ring window: 1 on the border of the (2L+1)^2 square, NA inside,
# averaging the values present.
suppressPackageStartupMessages(library(terra))
set.seed(1)
n <- 1000L
m <- matrix(rnorm(n * n), n, n)
r <- terra::rast(m)

ring_window <- function(L) {
  w <- matrix(1, 2 * L + 1, 2 * L + 1)
  if (L > 0) w[2:(2 * L), 2:(2 * L)] <- NA
  w
}

goals <- c("1" = 0.5, "5" = 0.25, "20" = 0.25)
for (L in c(1L, 5L, 20L)) {
  w <- ring_window(L)
  ours <- function() .Call("_torvalen_RcppGenGridLagUni", m, L, PACKAGE = "torvalen")
  focal <- function() terra::focal(r, w, fun = "mean", na.rm = TRUE)
  # Both compute the same means; ours lists the cells row by row.
  same <- all.equal(matrix(ours(), n, n, byrow = TRUE), terra::as.matrix(focal(), wide = TRUE))
  if (!isTRUE(same)) stop("grid lag ", L, " differs from terra::focal: ", same)
  compare(sprintf("grid lag %d, 1000 x 1000", L), ours, list("terra::focal" = focal),
          c("terra::focal" = goals[[as.character(L)]]))
}

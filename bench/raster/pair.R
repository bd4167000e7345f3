# Two calls on the same stack timed in one process, the runs alternating so
# that other load on the machine falls on both alike: the median of the
# ratios of their seconds. Usage: Rscript bench/raster/pair.R INPUT CASE [REPS]
# CASE "area": joint_prob(x, w = "area") against joint_prob(x), the stack
# seen as a lon/lat grid (its file kept, its geometry set in the session),
# whose cell areas vary by row. CASE "mutual": mutual_info() of the first two
# layers against joint_prob() of the two.
args <- commandArgs(trailingOnly = TRUE)
input <- args[[1]]
case <- args[[2]]
reps <- if (length(args) > 2L) as.integer(args[[3]]) else 3L
suppressPackageStartupMessages({
  library(terra)
  library(torvalen)
})
r <- terra::rast(input)
if (case == "area") {
  terra::crs(r) <- "EPSG:4326"
  terra::ext(r) <- c(-180, 180, -60, 60)
  ours <- function() joint_prob(r, w = "area")
  peer <- function() joint_prob(r)
} else {
  ours <- function() mutual_info(r[[1]], r[[2]])
  peer <- function() joint_prob(r[[1:2]])
}
timed <- function(f) {
  start <- Sys.time()
  f()
  as.double(Sys.time() - start, units = "secs")
}
# One run of each first: the first call of a session pays for loading code.
invisible(ours())
invisible(peer())
runs <- matrix(NA_real_, reps, 3L)
for (k in seq_len(reps)) {
  a <- timed(ours)
  b <- timed(peer)
  runs[k, ] <- c(a, b, a / b)
  cat(sprintf("run %d: %s %.2f s, peer %.2f s, ratio %.3f\n", k, case, a, b, a / b))
}
m <- apply(runs, 2L, stats::median)
cat(sprintf("median: ours %.2f s, peer %.2f s, ratio %.3f\n", m[[1]], m[[2]], m[[3]]))

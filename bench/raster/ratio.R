# joint_prob() on a stack against reading it once, block by block with
# terra::readValues() in the blocks joint_prob reads, in one process: the runs
# alternate, so that other load on the machine falls on both alike. Prints
# each run's seconds and then the medians (of the ratios, not a ratio of
# medians).
# Usage: Rscript bench/raster/ratio.R INPUT [REPS]
args <- commandArgs(trailingOnly = TRUE)
input <- args[[1]]
reps <- if (length(args) > 1L) as.integer(args[[2]]) else 3L
suppressPackageStartupMessages({
  library(terra)
  library(torvalen)
})
r <- terra::rast(input)
height <- torvalen:::joint_block_rows(r)
starts <- seq.int(1L, terra::nrow(r), by = height)
read_once <- function() {
  terra::readStart(r)
  on.exit(terra::readStop(r))
  for (s in starts) terra::readValues(r, s, min(height, terra::nrow(r) - s + 1L))
}
timed <- function(f) {
  start <- Sys.time()
  f()
  as.double(Sys.time() - start, units = "secs")
}
runs <- matrix(NA_real_, reps, 3L, dimnames = list(NULL, c("read", "joint", "ratio")))
for (k in seq_len(reps)) {
  read <- timed(read_once)
  joint <- timed(function() joint_prob(r))
  runs[k, ] <- c(read, joint, joint / read)
  cat(sprintf("run %d: read %.2f s, joint_prob %.2f s, ratio %.3f\n", k, read, joint, joint / read))
}
m <- apply(runs, 2L, stats::median)
cat(sprintf("median: read %.2f s, joint_prob %.2f s, ratio %.3f\n", m[["read"]], m[["joint"]], m[["ratio"]]))

# joint_prob() on a stack against reading it once, block by block with
# terra::readValues() in the blocks joint_prob reads, in one process: the runs
# alternate, so that other load on the machine falls on both alike. Prints
# each run's seconds and then the median of the ratios.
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
ratios <- numeric(reps)
for (k in seq_len(reps)) {
  read <- timed(read_once)
  joint <- timed(function() joint_prob(r))
  ratios[[k]] <- joint / read
  cat(sprintf("run %d: read %.2f s, joint_prob %.2f s, ratio %.3f\n", k, read, joint, ratios[[k]]))
}
cat(sprintf("ratio %.3f\n", stats::median(ratios)))

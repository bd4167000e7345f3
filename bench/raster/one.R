# One timed run of one side of the file benchmark, in a process of its own so
# that its peak memory can be measured. Prints the seconds the call took.
# Usage: Rscript bench/raster/one.R SIDE LAG INPUT OUTPUT [REPS]
# SIDE: grid_lag, grid_lag_multisession, focal (terra's focal with a ring
# window) or copy (terra's writeRaster of the input): every side writes
# doubles. For a stack (LAG is then ignored): joint_prob,
# joint_prob_multisession or crosstab (terra::crosstab). A multisession side
# may name its workers after a colon (grid_lag_multisession:7; 2 by
# default). With REPS the call runs that many times in the process, one
# after another, and the median is printed.
args <- commandArgs(trailingOnly = TRUE)
side <- sub(":.*", "", args[[1]])
workers <- if (grepl(":", args[[1]])) as.integer(sub(".*:", "", args[[1]])) else 2L
L <- as.integer(args[[2]])
input <- args[[3]]
output <- args[[4]]
reps <- if (length(args) > 4L) as.integer(args[[5]]) else 1L
suppressPackageStartupMessages({
  library(terra)
  library(torvalen)
})
r <- terra::rast(input)
wopt <- list(datatype = "FLT8S")
ring_window <- function(L) {
  w <- matrix(1, 2 * L + 1, 2 * L + 1)
  if (L > 0) w[2:(2 * L), 2:(2 * L)] <- NA
  w
}
if (side %in% c("grid_lag_multisession", "joint_prob_multisession")) {
  future::plan(future::multisession, workers = workers)
  # Workers started, with the packages loaded, before the clock starts.
  up <- lapply(seq_len(workers), function(k) future::future(seed = NULL, {
    loadNamespace("terra")
    loadNamespace("torvalen")
    Sys.getpid()
  }))
  invisible(lapply(up, future::value))
}
run <- function() switch(side,
  grid_lag = , grid_lag_multisession = grid_lag(r, L, filename = output, overwrite = TRUE, wopt = wopt),
  focal = terra::focal(r, ring_window(L), fun = "mean", na.rm = TRUE, filename = output,
                       overwrite = TRUE, wopt = wopt),
  copy = terra::writeRaster(r, output, overwrite = TRUE, wopt = wopt),
  joint_prob = , joint_prob_multisession = joint_prob(r),
  crosstab = terra::crosstab(r),
  stop("unknown side ", side)
)
seconds <- vapply(seq_len(reps), function(k) {
  start <- Sys.time()
  run()
  as.double(Sys.time() - start, units = "secs")
}, 0)
cat(sprintf("seconds %.3f\n", stats::median(seconds)))

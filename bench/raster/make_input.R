# Writes a test raster of float32 cells: a smooth surface (long waves and a
# ridge), noise, and 2% missing cells scattered at random. Written in blocks of
# rows so that even a 20000 x 20000 raster needs little memory.
# Usage: Rscript bench/raster/make_input.R ROWS COLS FILE
args <- commandArgs(trailingOnly = TRUE)
rows <- as.integer(args[[1]])
cols <- as.integer(args[[2]])
path <- args[[3]]
suppressPackageStartupMessages(library(terra))
r <- terra::rast(nrows = rows, ncols = cols, xmin = 0, xmax = cols, ymin = 0, ymax = rows,
                 crs = "EPSG:3857", names = "height")
b <- terra::writeStart(r, path, overwrite = TRUE, datatype = "FLT4S", n = 2)
x <- seq_len(cols)
for (k in seq_len(b$n)) {
  set.seed(k)
  y <- b$row[[k]] + seq_len(b$nrows[[k]]) - 1L
  smooth <- outer(y, x, function(i, j) 50 * sin(i / 700) * cos(j / 900) + 20 * exp(-((i - j) / 2000)^2))
  v <- t(smooth) + stats::rnorm(length(smooth), sd = 2)   # row by row, as terra writes
  v[stats::runif(length(v)) < 0.02] <- NA
  terra::writeValues(r, as.vector(v), b$row[[k]], b$nrows[[k]])
}
invisible(terra::writeStop(r))

# Writes a stack of three categorical-like layers of unsigned bytes (INT1U),
# ten classes each, with 1% missing cells, in blocks of rows so that even a
# 20000 x 20000 stack needs little memory. Classes come in patches (class of
# a smooth surface) with noise, as land cover or soil classes do.
# Usage: Rscript bench/raster/make_stack.R ROWS COLS FILE
args <- commandArgs(trailingOnly = TRUE)
rows <- as.integer(args[[1]])
cols <- as.integer(args[[2]])
path <- args[[3]]
suppressPackageStartupMessages(library(terra))
r <- terra::rast(nrows = rows, ncols = cols, nlyrs = 3, xmin = 0, xmax = cols, ymin = 0, ymax = rows,
                 crs = "EPSG:3857", names = c("cover", "soil", "climate"))
b <- terra::writeStart(r, path, overwrite = TRUE, datatype = "INT1U", n = 6)
x <- seq_len(cols)
for (k in seq_len(b$n)) {
  set.seed(k)
  y <- b$row[[k]] + seq_len(b$nrows[[k]]) - 1L
  layer <- function(a, c) {
    s <- outer(y, x, function(i, j) sin(i / a) + cos(j / c))   # in -2 .. 2
    v <- as.vector(t(floor((s + 2) * 2.4999)))                  # classes 0 .. 9, row by row
    noise <- stats::runif(length(v)) < 0.05
    v[noise] <- sample.int(10L, sum(noise), TRUE) - 1L
    v[stats::runif(length(v)) < 0.01] <- NA
    v
  }
  terra::writeValues(r, c(layer(300, 500), layer(700, 200), layer(1500, 1100)), b$row[[k]], b$nrows[[k]])
}
invisible(terra::writeStop(r))

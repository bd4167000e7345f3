# The R wrappers of torvalen_kernels' routines: one small function per kernel,
# with named arguments, through run_kernel().

# Grids

# Ring means of `x`, `layers` grids of `rows` x `cols` doubles one after
# another. Result layer k is layer `from[k]` (1-based) lagged by `lags[k]`
# (whole numbers >= 0). Held column by column (an R matrix or array), the
# result is a matrix, or a rows x cols x layers array for several lags, and
# `wrap` makes the first and last columns neighbours. Held row by row
# (`by_row`, a raster's rows), `rows` are a slab's and `block` = (first row of
# the block in the slab, 0-based, its rows) says which rows' means are
# returned, layer after layer; with `wrap` the lags must already be taken down
# by wrapped_lags() for the whole grid. With `into` (from kernel_grid_result())
# and a third `block` entry, the block's first row in the whole grid, the
# means are written there and NULL is returned.
kernel_grid_lag <- function(x, rows, cols, lags, from = rep.int(1L, length(lags)), wrap = FALSE, by_row = FALSE,
                            block = c(0L, rows), into = NULL, call = NULL) {
  layers <- length(x) %/% (as.double(rows) * cols)
  shape <- as.integer(c(rows, cols, layers, by_row, wrap))
  run_kernel(tvk_grid_lag, x, shape, as.integer(lags), as.integer(from) - 1L, as.integer(block), into, call = call)
}

# A double vector of `length` NaNs for kernel_grid_lag()'s `into`.
kernel_grid_result <- function(length, call = NULL) {
  run_kernel(tvk_grid_result, as.double(length), call = call)
}

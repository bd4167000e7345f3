# The one door to torvalen_kernels: every call of one of its routines is made
# here, by a wrapper per kernel with named arguments, so a verb's code says
# what a kernel receives without counting positions. The arguments reach
# the kernel as they are: the verbs have checked what they mean, and the
# kernel checks what its core needs (its complaints about its own input
# come back as internal errors). `call` is the verb's call, forced only for
# an error; `arg` names the argument at fault when a kernel's errors concern
# another than their kind's (see kind_arg in conditions.R).

# The kernels registered in src/kernels/init.cpp, bound in the namespace by
# useDynLib (a test checks that they are the registered ones).
kernel_names <- c(
  "tvk_entropy", "tvk_gather", "tvk_grid_lag", "tvk_grid_result", "tvk_group_shift", "tvk_joint_finish",
  "tvk_joint_merge", "tvk_joint_table", "tvk_joint_tally", "tvk_lattice_lag", "tvk_lattice_nb", "tvk_periods",
  "tvk_row_plan", "tvk_shift", "tvk_shift_matrix", "tvk_string_codes", "tvk_threads"
)
utils::globalVariables(kernel_names)
# Each .Call below is given its kernel's registered address: R CMD check
# takes a symbol of the kernels' library, which is not named after the
# package, for another package's.

# A kernel's error raised again for the verb. Its own errors come classed by
# kind and gain the verb's call (and, for their kind, the argument at
# fault); R's failure to allocate a result is out of memory, whatever
# language R speaks. Any other R error (R's time limit, met as a kernel
# checks for Ctrl-C, or an error of a progress function) passes on as R
# raised it.
kernel_failed <- function(e, call, arg = NULL) {
  if (inherits(e, "torvalen_error")) {
    kind <- sub("^torvalen_error_", "", class(e)[[1]])
    # An error of the package's R code, met as the kernel's arguments are
    # forced, already names its argument.
    if (!is.null(e$arg)) {
      arg <- e$arg
    } else if (is.null(arg) || kind %in% c("internal", "memory")) {
      arg <- kind_arg[[kind]]
    }
    stop(structure(class = class(e), list(message = conditionMessage(e), call = call, arg = arg)))
  }
  raise_if_allocation(e, call)
}

# Each wrapper below calls its kernel in a calling handler (not tryCatch(),
# so that the result is held nowhere else and attributes set on it
# afterwards do not copy it), its errors raised by kernel_failed().

# Time series ------------------------------------------------------------

# `x` (any atomic vector) read as columns of `rows` (a double), each shifted
# by `lags` (integers: one for every column, or one per column; negative
# for leads). With `from` (integers, the source column of each lag, from 1)
# result column j is column from[j] shifted by lags[j], in a plain vector;
# without, the result has x's shape and attributes. `fill` is NULL (the
# type's missing value) or one value of x's type.
kernel_shift <- function(x, rows, lags, fill = NULL, from = NULL, call) {
  withCallingHandlers(.Call(tvk_shift$address, x, rows, lags, fill, from),
                      error = function(e) kernel_failed(e, call))
}

# A double matrix shifted by `lag` unchecked, names made for several lags
# (a ts of several series, given its time and class `ts_class`, unless that
# is NULL), or without `ts_class` a vector without dim or class lagged once;
# NULL when anything about `x` or `lag` is left for R to check or name (see
# src/kernels/shift.cpp).
kernel_shift_matrix <- function(x, lag, ts_class = NULL, call) {
  withCallingHandlers(.Call(tvk_shift_matrix$address, x, lag, ts_class), error = function(e) kernel_failed(e, call))
}

# `x` (any atomic vector) gathered by `src`, a list of integer vectors of
# source rows (NA, or a row outside `x`, is a hole given `fill`): the
# results one after another in one vector of x's type.
kernel_gather <- function(x, src, fill = NULL, call) {
  withCallingHandlers(.Call(tvk_gather$address, x, src, fill), error = function(e) kernel_failed(e, call))
}

# `x` (a vector of a type with a missing value) lagged by each of `lags`
# within the groups of one vector `by`, rows in row order: a list of one
# vector per lag, attributes kept, holes given `fill`. NULL when the kernel
# leaves the call to a row plan (lags beyond 8 rows, more than 2^31 - 1
# rows, strings of `by` to be made UTF-8 first, or nearly a group per row
# for lags of several rows).
kernel_group_shift <- function(x, by, lags, fill = NULL, call) {
  withCallingHandlers(.Call(tvk_group_shift$address, x, by, lags, fill), error = function(e) kernel_failed(e, call))
}

# Each of `lags`' source rows (a list of integer vectors) within groups `by`
# (a list of vectors, or NULL) at times `time` (whole numbers, or NULL):
# `fine` the times ties are settled by (or NULL), `ties` 0 (an error), 1
# (first) or 2 (last), `within` the reach of as-of lags (a double, or NULL).
# NULL when `by` holds strings that are not UTF-8, to be converted first.
kernel_row_plan <- function(by, time, lags, fine = NULL, ties = 0L, within = NULL, call) {
  withCallingHandlers(.Call(tvk_row_plan$address, by, time, lags, fine, ties, within),
                      error = function(e) kernel_failed(e, call, "time"))
}

# Days since 1970 (doubles) as the numbers of their calendar periods of
# `unit`, a position of calendar_units counted from 0.
kernel_periods <- function(days, unit, call) {
  withCallingHandlers(.Call(tvk_periods$address, days, unit), error = function(e) kernel_failed(e, call, "time"))
}

# Grids ------------------------------------------------------------------

# Ring means of `x`, `layers` grids of `rows` x `cols` doubles one after
# another. Result layer k is layer `from[k]` (from 1) lagged by `lags[k]`
# (integers >= 0). Held column by column (an R matrix or array), the result
# is a matrix, or a rows x cols x layers array for several lags, and `wrap`
# makes the first and last columns neighbours. Held row by row (`by_row`, a
# raster's rows), `rows` are a slab's and `block` = (first row of the block in
# the slab, 0-based, its rows) says which rows' means are returned, layer
# after layer; with `wrap` the lags must already be taken down by
# wrapped_lags() for the whole grid. With `into` (from kernel_grid_result())
# and a third `block` entry, the block's first row in the whole grid, the
# means are written there and NULL is returned.
kernel_grid_lag <- function(x, rows, cols, lags, from = rep.int(1L, length(lags)), wrap = FALSE, by_row = FALSE,
                            block = c(0L, rows), into = NULL, call) {
  shape <- as.integer(c(rows, cols, length(x) %/% (as.double(rows) * cols), by_row, wrap))
  withCallingHandlers(.Call(tvk_grid_lag$address,
                            x, shape, as.integer(lags), as.integer(from) - 1L, as.integer(block), into),
                      error = function(e) kernel_failed(e, call))
}

# A double vector of `length` NaNs for kernel_grid_lag()'s `into`.
kernel_grid_result <- function(length, call) {
  withCallingHandlers(.Call(tvk_grid_result$address, as.double(length)), error = function(e) kernel_failed(e, call))
}

# Lattices ---------------------------------------------------------------

# The lattice lags of `x` (numbers or category codes: a vector, a matrix, or
# a list of columns) over neighbour list `nb` at `lags` (integers, one per
# column, or several for one column): `cumulative` and `counts` TRUE or
# FALSE, `ties` 0 (first), 1 (random) or 2 (NA), `levels` 0 for numbers or
# the number of categories (one for a vector or matrix, one per column of a
# list), `progress` NULL or a function called with the units done. A Ctrl-C
# during the walk is the interrupt it is, and R's time limit or an error of
# `progress` the error it is.
kernel_lattice_lag <- function(x, nb, lags, cumulative = FALSE, counts = FALSE, ties = 0L, levels = 0L,
                               progress = NULL, call) {
  withCallingHandlers(.Call(tvk_lattice_lag$address, x, nb, lags, cumulative, counts, ties, levels, progress),
                      error = function(e) kernel_failed(e, call))
}

# The contiguity neighbours (an nb list) of polygons `geometry` (a list of
# sf polygons and multipolygons): queen, or rook when `rook` is TRUE.
kernel_lattice_nb <- function(geometry, rook, call) {
  withCallingHandlers(.Call(tvk_lattice_nb$address, geometry, rook), error = function(e) kernel_failed(e, call))
}

# Joint tables -----------------------------------------------------------

# The joint table of columns `x` (a list, or one vector read as `width`
# columns) with its categories as attribute "categories": `weights` NULL
# or one per row, `floor` added to every cell, `counts` TRUE for counts,
# `use_na` 0, 1 or 2 (see src/kernels/joint.cpp), `sparse` TRUE for a
# listing of the combinations that occur, `levels` NULL or for each column
# the number of factor levels that are all its categories (0: those met).
kernel_joint_table <- function(x, width = NULL, weights = NULL, floor = 0, counts = FALSE, use_na = 0L,
                               sparse = FALSE, levels = NULL, call) {
  withCallingHandlers(.Call(tvk_joint_table$address, x, width, weights, floor, counts, use_na, sparse, levels),
                      error = function(e) kernel_failed(e, call))
}

# A block of `width` columns `x` counted into `tally` (NULL to start one):
# `weights` NULL or one per `span` rows, `recode` NULL or one element per
# column, NULL or list(values, codes, other) (see layer_categories()); the
# new tally is returned.
kernel_joint_tally <- function(x, width, weights = NULL, span = 1L, tally = NULL, recode = NULL, use_na = 0L,
                               sparse = FALSE, call) {
  withCallingHandlers(.Call(tvk_joint_tally$address, x, width, weights, span, tally, recode, use_na, sparse),
                      error = function(e) kernel_failed(e, call))
}

# The strings `x` as codes of their categories in sorted order:
# list(codes, values), as match(x, sort(unique(x))) and sort(unique(x)) give
# them; NULL when a string is marked as bytes.
kernel_string_codes <- function(x, call) {
  withCallingHandlers(.Call(tvk_string_codes$address, x), error = function(e) kernel_failed(e, call))
}

# The entropy (in nats) of listed counts `x` floored at `floor`, and their
# total plus `extra`: c(entropy, total), the entropy NA when the total is not
# positive (see src/kernels/joint.cpp).
kernel_entropy <- function(x, floor, extra, call) {
  withCallingHandlers(.Call(tvk_entropy$address, x, floor, extra), error = function(e) kernel_failed(e, call))
}

# Tally `other` merged into `tally`, returned as a new tally.
kernel_joint_merge <- function(tally, other, sparse = FALSE, call) {
  withCallingHandlers(.Call(tvk_joint_merge$address, tally, other, sparse),
                      error = function(e) kernel_failed(e, call))
}

# The table (or sparse listing) of `tally`, as kernel_joint_table() gives
# one; `weighted` TRUE when its counts are sums of weights, `levels` as
# kernel_joint_table() takes them.
kernel_joint_finish <- function(tally, weighted = FALSE, floor = 0, counts = FALSE, use_na = 0L, sparse = FALSE,
                                levels = NULL, call) {
  withCallingHandlers(.Call(tvk_joint_finish$address, tally, weighted, floor, counts, use_na, sparse, levels),
                      error = function(e) kernel_failed(e, call))
}

# Threads ------------------------------------------------------------------

# The kernels' thread count before this call, set to `n` (an integer) unless
# `n` is NULL, and the logical cores this process may run on (1 where the
# kernels were built without OpenMP).
kernel_threads <- function(n = NULL) {
  .Call(tvk_threads$address, n)
}

#' torvalen: fast lags for time series, grids and lattices, and joint probability tables
#'
#' @description
#' Four verbs, each taking the objects you already have and returning the
#' same kind, with names kept:
#'
#' * [ts_lag()] shifts series by rows or, with `time`, by time: lags and
#'   leads, within groups (`by`), for vectors, data frames, matrices and `ts`.
#' * [grid_lag()] gives each cell the mean over the square ring of cells at
#'   Chebyshev distance `lag`, for matrices, arrays and terra rasters (streamed
#'   in blocks to files, with future workers, wrapping global rasters).
#' * [lattice_lag()] gives each areal unit the mean (or, for categories, the
#'   most common value) over the units first reached in exactly `lag`
#'   neighbour steps, or within `lag` steps, for spdep `nb`/`listw` lists and
#'   sf polygons, whose contiguity [lattice_nb()] finds.
#' * [joint_prob()] returns the normalised joint probability table (or the
#'   counts) of discrete variables, from data frames, vectors or raster stacks.
#'
#' A lagged series' rows without a source row hold its type's missing value
#' (`NA`); a mean over no cell or unit is `NaN`. `is.na()` reports both.
#'
#' @section Compiled code:
#' The package installs two libraries. `torvalen` holds seven registered
#' routines over double matrices (time-series shifts, grid and lattice
#' means, the joint table), a fixed interface for compiled callers.
#' `torvalen_kernels` holds the verbs' own compiled work beside it, such as
#' the typed shift behind [ts_lag()], which moves values of every atomic type
#' in one allocation of the result. Both link the same C++ cores, and every
#' result is an ordinary R vector that R's collector counts. The kernels run
#' on [torvalen_threads()] threads, with the same results for every number;
#' the routines run on the caller's thread.
#'
#' @section Articles:
#' * `vignette("torvalen", package = "torvalen")`: the four verbs in one page.
#' * `vignette("panels", package = "torvalen")`: time series and panels.
#' * `vignette("rasters", package = "torvalen")`: rasters on disk.
#' * `vignette("lattices", package = "torvalen")`: lattices of areal units.
#' * `vignette("joint-tables", package = "torvalen")`: joint tables for
#'   entropy and mutual information.
#' * `vignette("databases", package = "torvalen")`: lags and joint tables of
#'   database tables (dbplyr), computed by the engine.
#'
#' `vignette(package = "torvalen")` lists them, and `demo(torvalen)` runs the
#' verbs on R's own data.
#'
#' @section Errors:
#' Every error a verb raises is a condition of class `torvalen_error` with a
#' kind, the verb's call, and the name of the argument at fault as field `arg`
#' (`NULL` when no one argument is). The kinds: `torvalen_error_bad_input`
#' (`x` or another argument), `torvalen_error_bad_lag`, `torvalen_error_bad_nb`,
#' `torvalen_error_too_large` (a result or table too large to hold),
#' `torvalen_error_memory` (memory ran out, whatever language R speaks),
#' `torvalen_error_missing_package`, `torvalen_error_io` (reading or writing a
#' file failed, a full disk included), `torvalen_error_workers` (a future
#' worker could not start or was lost) and `torvalen_error_internal` (a check
#' that should never fail did: please report it). A Ctrl-C is always an
#' interrupt, never an error.
#'
#' @examples
#' head(ts_lag(EuStockMarkets, 1), 3)                 # each index a trading day later
#' round(grid_lag(volcano, 2)[1:3, 1:5], 1)           # ring means at distance 2
#' chain <- list(2, c(1, 3), c(2, 4), 3)              # four units in a row
#' lattice_lag(c(10, 20, 30, 40), chain, 1:2)         # neighbours of order 1 and 2
#' joint_prob(mtcars[c("cyl", "am")])                 # cylinders x transmission
#'
#' @useDynLib torvalen, .registration = TRUE
#' @useDynLib torvalen_kernels, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# The registered routines are bound in the namespace by useDynLib (the
# kernels' are listed in R/kernels.R).
utils::globalVariables(c(
  "_torvalen_RcppDiscMat2PFM", "_torvalen_RcppGenLatticeLagUni", "_torvalen_RcppGenLatticeLagMulti",
  "_torvalen_RcppGenTSLagMultiSingle", "_torvalen_RcppGenTSLagMulti"
))

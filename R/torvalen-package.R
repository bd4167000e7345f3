#' torvalen: fast lags for time series, grids and lattices, and joint probability tables
#'
#' The compiled routines behind the package are registered when it is loaded;
#' Rcpp is imported so that it is loaded before any routine runs.
#'
#' Every error a verb raises is a condition of class `torvalen_error` with a
#' kind, the verb's call, and the name of the argument at fault as field `arg`
#' (`NULL` when no one argument is). The kinds: `torvalen_error_bad_input`
#' (`x` or another argument), `torvalen_error_bad_lag`, `torvalen_error_bad_nb`,
#' `torvalen_error_too_large` (a result or table too large to allocate),
#' `torvalen_error_missing_package`, `torvalen_error_io` (reading or writing a
#' file failed, a full disk included), `torvalen_error_workers` (a future
#' worker could not start or was lost) and `torvalen_error_internal` (a check
#' that should never fail did: please report it). A Ctrl-C is always an
#' interrupt, never an error.
#'
#' @section Compiled routines:
#' The verbs check their arguments, then call seven routines registered with
#' R, which can also be called with `.Call()`: `_torvalen_RcppDiscMat2PFM`,
#' `_torvalen_RcppGenLatticeLagUni`, `_torvalen_RcppGenLatticeLagMulti`,
#' `_torvalen_RcppGenGridLagUni`, `_torvalen_RcppGenGridLagMulti`,
#' `_torvalen_RcppGenTSLagMultiSingle` and `_torvalen_RcppGenTSLagMulti`.
#' They take raw shapes and check far less than the verbs. Lags arrive as R
#' integers, so fractions are truncated towards zero and `NA` is the most
#' negative integer. A negative or `NA` lag is an error for the time-series
#' routines and for `RcppGenGridLagMulti`, gives an empty vector from
#' `RcppGenGridLagUni` and `RcppGenLatticeLagUni`, and a column of `NaN` from
#' `RcppGenLatticeLagMulti`. A floor of `NA` raises no cell. Neighbour numbers
#' that name no unit are left out of the means. A matrix whose `dim` does not
#' match its length is refused before it is read.
#'
#' @keywords internal
#' @useDynLib torvalen, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# The registered routines are bound in the namespace by useDynLib.
utils::globalVariables(c(
  "_torvalen_RcppDiscMat2PFM", "_torvalen_RcppGenLatticeLagUni", "_torvalen_RcppGenLatticeLagMulti",
  "_torvalen_RcppGenGridLagUni", "_torvalen_RcppGenGridLagMulti",
  "_torvalen_RcppGenTSLagMultiSingle", "_torvalen_RcppGenTSLagMulti"
))

#' torvalen: fast lags for time series, grids and lattices, and joint probability tables
#'
#' The compiled routines behind the package are registered when it is loaded;
#' Rcpp is imported so that it is loaded before any routine runs.
#'
#' Every error a verb raises is a condition of class `torvalen_error` with a
#' kind (`torvalen_error_bad_input`, `torvalen_error_bad_lag`,
#' `torvalen_error_bad_nb`, `torvalen_error_too_large`,
#' `torvalen_error_missing_package`) and the verb's call.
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

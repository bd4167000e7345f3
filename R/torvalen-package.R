#' torvalen: fast lags for time series, grids and lattices, and joint probability tables
#'
#' The compiled routines behind the package are registered when it is loaded;
#' Rcpp is imported so that it is loaded before any routine runs.
#'
#' @keywords internal
#' @useDynLib torvalen, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

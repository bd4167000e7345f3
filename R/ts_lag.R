#' Lag time series
#'
#' Shifts each series down by its lag: row `t` of the result holds row
#' `t - lag` of the input, and the first `lag` rows, which have no earlier
#' value, hold `NaN` (which `is.na()` reports as missing).
#'
#' Values are moved as they are: `NA` stays `NA`, `-0` stays `-0`. A lag of
#' 0 returns the series unchanged; a lag at least as long as the series gives
#' a column of `NaN`.
#'
#' @param x A numeric, integer or logical vector, a matrix, a data frame of
#'   such columns, or a time series (`ts`, `mts`). Each column is one series,
#'   earliest row first.
#' @param lag Whole numbers `>= 0`: one lag for every series, or one per column.
#' @return An object of the same kind and shape as `x` holding doubles: names,
#'   dimnames, row names and a time series' time attributes are kept.
#' @examples
#' ts_lag(c(a = 1, b = 2, c = 3))
#' head(ts_lag(EuStockMarkets, 1))
#' head(ts_lag(EuStockMarkets, c(0, 1, 2, 5)))
#' ts_lag(data.frame(x = 1:4, y = c(2.5, NA, 1, 0)), lag = c(1, 2))
#' @export
ts_lag <- function(x, lag = 1L) {
  if (is.data.frame(x)) {
    return(columns_like(ts_lag_matrix(as_number_matrix(x), lag), x))
  }
  if (!is_plain_number(unclass(x)) || (is.object(x) && !stats::is.ts(x))) {
    stop("'x' must be a numeric, integer or logical vector, matrix, data frame or time series.",
         call. = FALSE)
  }
  if (length(x) == 0L) stop("'x' must not be empty.", call. = FALSE)
  m <- if (is.matrix(x)) x else matrix(x)
  out <- ts_lag_matrix(m, lag)
  # Keep every attribute of x (names, dimnames, tsp, class) on the new values.
  attributes(out) <- attributes(x)
  out
}

ts_lag_matrix <- function(m, lag) {
  lags <- check_lags(lag, ncol(m))
  if (length(lags) == 1L) {
    routine("RcppGenTSLagMultiSingle", m, lags)
  } else {
    routine("RcppGenTSLagMulti", m, lags)
  }
}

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
#' One series with several lags gives a lag embedding: one column per lag,
#' named `lag0`, `lag1`, ... (or `x_lag1` after the series' column name), as
#' [stats::embed()] does but with the rows kept in place.
#'
#' @param x A numeric, integer or logical vector, a matrix, an array (each
#'   column of each layer is one series), a data frame of such columns (a
#'   `data.table` or tibble stays one), or a time series (`ts`, `mts`). Each
#'   column is one series, earliest row first.
#' @param lag Whole numbers `>= 0`: one lag for every series, one per series,
#'   or several for a single series.
#' @param ... Passed to methods.
#' @return An object of the same kind and shape as `x` holding doubles: names,
#'   dimnames, row names and a time series' time attributes are kept. For one
#'   series with several lags, a matrix (a data frame for a data frame, an
#'   `mts` for a `ts`) with one column per lag. A `data.table` comes back
#'   without its key and indices, since every column has changed.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for `x`, `torvalen_error_bad_lag` for `lag`.
#' @examples
#' ts_lag(c(a = 1, b = 2, c = 3))
#' ts_lag(1:6, 0:2)                               # an embedding matrix
#' head(ts_lag(EuStockMarkets, c(0, 1, 2, 5)))
#' ts_lag(data.frame(x = 1:4, y = c(2.5, NA, 1, 0)), lag = c(1, 2))
#' ts_lag(data.frame(price = c(3, 5, 4, 6)), 0:2)  # price_lag0, price_lag1, ...
#' if (requireNamespace("data.table", quietly = TRUE)) {
#'   dt <- data.table::data.table(x = 1:4, y = 4:1)
#'   ts_lag(dt, 1)[, z := x + y][]
#' }
#' if (requireNamespace("tibble", quietly = TRUE)) {
#'   ts_lag(tibble::tibble(price = c(3, 5, 4)), 1)   # still a tibble
#' }
#' @export
ts_lag <- function(x, lag = 1L, ...) UseMethod("ts_lag")

#' @rdname ts_lag
#' @export
ts_lag.default <- function(x, lag = 1L, ...) {
  call <- verb_call("ts_lag")
  check_series(x, call)
  lags <- check_lags(lag, 1L, call = call, embed = TRUE)
  if (length(lags) > 1L) return(ts_lag_embed(x, lags, NULL, names(x), call))
  out <- ts_lag_column(x, length(x), lags, call)
  attributes(out) <- attributes(x)
  out
}

#' @rdname ts_lag
#' @export
ts_lag.matrix <- function(x, lag = 1L, ...) {
  call <- verb_call("ts_lag")
  check_series(x, call)
  if (ncol(x) == 1L && length(lag) > 1L) {
    lags <- check_lags(lag, 1L, call = call, embed = TRUE)
    return(ts_lag_embed(x, lags, colnames(x), rownames(x), call))
  }
  out <- ts_lag_columns(x, check_lags(lag, ncol(x), "column", call), call)
  attributes(out) <- attributes(x)
  out
}

#' @rdname ts_lag
#' @export
ts_lag.array <- function(x, lag = 1L, ...) {
  call <- verb_call("ts_lag")
  check_series(x, call)
  # Each column of each layer is a series of its own.
  d <- dim(x)
  m <- x
  attributes(m) <- list(dim = c(d[[1]], length(x) %/% d[[1]]))
  out <- ts_lag_columns(m, check_lags(lag, ncol(m), "series", call), call)
  attributes(out) <- attributes(x)
  out
}

#' @rdname ts_lag
#' @export
ts_lag.ts <- function(x, lag = 1L, ...) {
  call <- verb_call("ts_lag")
  # The values are read where they are: unclass() would copy them.
  check_series(x, call, classed = TRUE)
  if ((is.null(dim(x)) || ncol(x) == 1L) && length(lag) > 1L) {
    lags <- check_lags(lag, 1L, call = call, embed = TRUE)
    out <- ts_lag_embed(x, lags, colnames(x), NULL, call)
    attr(out, "tsp") <- attr(x, "tsp")
    class(out) <- c("mts", "ts", "matrix", "array")
    return(out)
  }
  out <- if (is.null(dim(x))) {
    ts_lag_column(x, length(x), check_lags(lag, 1L, "column", call), call)
  } else {
    ts_lag_columns(x, check_lags(lag, ncol(x), "column", call), call)
  }
  attributes(out) <- attributes(x)
  out
}

#' @rdname ts_lag
#' @export
ts_lag.data.frame <- function(x, lag = 1L, ...) {
  call <- verb_call("ts_lag")
  check_number_columns(x, "x", call)
  n <- nrow(x)
  if (length(x) == 1L && length(lag) > 1L) {
    lags <- check_lags(lag, 1L, call = call, embed = TRUE)
    col <- .subset2(x, 1L)
    cols <- lapply(lags, function(l) ts_lag_column(col, n, l, call))
    return(frame_like(cols, x, lag_names(lags, names(x))))
  }
  lags <- rep_len(check_lags(lag, length(x), "column", call), length(x))
  # Column by column: each result column is made once, by the routine.
  cols <- lapply(seq_along(x), function(j) ts_lag_column(.subset2(x, j), n, lags[[j]], call))
  frame_like(cols, x)
}

# Plain (or, for a time series, classed), non-empty numbers whose dim, if
# any, is sound.
check_series <- function(x, call, classed = FALSE) {
  check_dims(x, "x", call)
  if (!(is.double(x) || is.integer(x) || is.logical(x)) || (!classed && is.object(x))) {
    abort("bad_input", "'x' must be a numeric, integer or logical vector, matrix, data frame or time series.", call)
  }
  if (length(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
}

# One series lagged several times: a matrix with one column per lag, made by
# one routine call on the series repeated.
ts_lag_embed <- function(x, lags, name, rows, call) {
  m <- repeat_column(as.vector(x), length(lags))
  out <- ts_lag_columns(m, lags, call)
  dimnames(out) <- list(rows, lag_names(lags, name))
  out
}

# One series at one lag, as a plain double vector.
ts_lag_column <- function(col, n, lag, call) {
  m <- col
  attributes(m) <- list(dim = c(n, 1L))
  out <- run_routine(`_torvalen_RcppGenTSLagMultiSingle`, m, lag, call = call)
  dim(out) <- NULL
  out
}

ts_lag_columns <- function(m, lags, call) {
  if (length(lags) == 1L) {
    run_routine(`_torvalen_RcppGenTSLagMultiSingle`, m, lags, call = call)
  } else {
    run_routine(`_torvalen_RcppGenTSLagMulti`, m, lags, call = call)
  }
}

#' Lag time series
#'
#' Shifts each series by its lag: row `t` of the result holds row `t - lag`
#' of the input. Negative lags are leads: lag `-1` holds the next row. Rows
#' with no source row hold `fill`, by default the missing value of the
#' column's type: `NaN` for plain doubles (which `is.na()` reports as
#' missing), `NA` for every other type.
#'
#' Values are moved as they are: `NA` stays `NA`, `-0` stays `-0`. A lag of
#' 0 returns the series unchanged; a lag at least as long as the series gives
#' a series of `fill`.
#'
#' One series with several lags gives a lag embedding: one column per lag,
#' named `lead1`, `lag0`, `lag1`, ... (or `x_lead1`, `x_lag1` after the
#' series' column name), as [stats::embed()] does but with the rows kept in
#' place. Leads and lags may be mixed, as in `ts_lag(x, -1:2)`.
#'
#' @section Groups and times:
#' For vectors and data frames, `by` splits the rows into groups, each
#' lagged on its own: a row's lag never reaches into another group. The rows
#' of a group need not be adjacent, and the result's rows stay in the
#' input's order. Without `time`, a lag follows the row order within each
#' group.
#'
#' With `time`, lag `k` of a row at time `t` is the value at time `t - k` in
#' the same group, wherever that row is; a time that does not exist gives
#' `fill`, so gaps in a series are honoured. Two rows of one group at the
#' same time, and missing times, are errors.
#'
#' @section Types:
#' Vectors and data frame columns of any atomic type except raw are shifted
#' with their type, class, levels and other attributes kept: integers stay
#' integers, and `Date`, `POSIXct`, factor, character and logical values keep
#' their class. One classed vector with several lags gives a data frame with
#' a column per lag. Matrices, arrays and time series hold numbers and come
#' back as doubles.
#'
#' @param x A vector of any atomic type except raw; a numeric, integer or
#'   logical matrix, or an array of them (each column of each layer is one
#'   series); a data frame (a `data.table` or tibble stays one); or a time
#'   series (`ts`, `mts`). Each column is one series, earliest row first.
#' @param lag Whole numbers, negative for leads: one lag for every series,
#'   one per series, or several for a single series.
#' @param ... Not used: an argument this method does not take is an error.
#' @param by Groups: a vector with one value per row, or a list of such
#'   vectors (rows with equal values in all of them form a group). For a data
#'   frame, a character vector names its grouping columns instead; give an
#'   outside character vector as `list(g)`.
#' @param time The time of each row: whole numbers or a `Date` (days),
#'   without `NA`, unique within each group. For a data frame, a single
#'   string names its time column.
#' @param fill One value for rows without a source row, converted to each
#'   column's type; it must fit that type (a whole number for an integer
#'   column, a level for a factor). `NULL`, the default, is the type's missing
#'   value.
#' @param cols For a data frame, the names of the columns to lag; the others
#'   come back unchanged. By default every column but the `by` and `time`
#'   columns.
#' @return An object of the same kind and shape as `x`: names, dimnames, row
#'   names and a time series' time attributes are kept. Vectors and data
#'   frame columns keep their type; matrices, arrays and time series hold
#'   doubles. For one series with several lags, a matrix (a data frame for a
#'   data frame or a classed vector, an `mts` for a `ts`) with one column per
#'   lag. A data frame's `by` and `time` columns, and those not in `cols`,
#'   come back unchanged; a `data.table` keeps its key and indices only on
#'   such columns.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_lag`
#' for `lag`, `torvalen_error_bad_input` for `x` and every other argument
#' (field `arg` of the condition names it), including an argument the method
#' does not take.
#' @examples
#' ts_lag(c(a = 1, b = 2, c = 3))
#' ts_lag(1:6, -1:2)                              # an embedding matrix
#' ts_lag(c(3L, 5L, 4L), 1, fill = 0L)            # still integers
#' head(ts_lag(EuStockMarkets, c(0, 1, 2, 5)))
#'
#' # Two firms, rows interleaved, one year missing for firm "b".
#' panel <- data.frame(firm = c("a", "b", "a", "b", "a"),
#'                     year = c(2001, 2001, 2002, 2003, 2003),
#'                     sales = c(10, 20, 11, 23, 12))
#' ts_lag(panel, 1, by = "firm", time = "year")
#'
#' ts_lag(data.frame(day = as.Date("2024-01-01") + 0:2, tag = c("x", "y", "z")), -1)
#' ts_lag(data.frame(price = c(3, 5, 4, 6)), 0:2)  # price_lag0, price_lag1, ...
#' if (requireNamespace("data.table", quietly = TRUE)) {
#'   dt <- data.table::data.table(x = 1:4, y = 4:1)
#'   ts_lag(dt, 1)[, z := x + y][]
#' }
#' @export
ts_lag <- function(x, lag = 1L, ...) UseMethod("ts_lag")

#' @rdname ts_lag
#' @export
ts_lag.default <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = c(cols = "a data frame"))
  check_vector(x, call)
  n <- length(x)
  lags <- check_ts_lags(lag, 1L, call = call, embed = TRUE)
  plan <- row_plan(n, check_by(by, n, call), check_time(time, n, call), max(abs(lags)), call)
  fill <- fill_for(fill, x, "'x'", call)
  if (length(lags) == 1L) return(shift_vector(x, lags, plan, fill, call))
  if (!is.object(x)) return(embed_vector(x, lags, plan, fill, NULL, names(x), call))
  # A matrix cannot hold classed values: one data frame column per lag.
  names(x) <- NULL
  cols <- lapply(lags, function(k) shift_vector(x, k, plan, fill, call))
  structure(cols, names = ts_lag_names(lags), row.names = .set_row_names(n), class = "data.frame")
}

#' @rdname ts_lag
#' @export
ts_lag.matrix <- function(x, lag = 1L, ..., fill = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only)
  check_series(x, call)
  fill <- fill_for(fill, NaN, "the values", call)
  if (ncol(x) == 1L && length(lag) > 1L) {
    lags <- check_ts_lags(lag, 1L, call = call, embed = TRUE)
    return(embed_vector(as.double(x), lags, list(n = nrow(x)), fill, colnames(x), rownames(x), call))
  }
  out <- shift_columns(x, check_ts_lags(lag, ncol(x), "column", call), fill, call)
  with_attributes(out, attributes(x))
}

#' @rdname ts_lag
#' @export
ts_lag.array <- function(x, lag = 1L, ..., fill = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only)
  check_series(x, call)
  fill <- fill_for(fill, NaN, "the values", call)
  # Each column of each layer is a series of its own.
  d <- dim(x)
  m <- with_attributes(x, list(dim = c(d[[1]], length(x) %/% d[[1]])))
  out <- shift_columns(m, check_ts_lags(lag, ncol(m), "series", call), fill, call)
  with_attributes(out, attributes(x))
}

#' @rdname ts_lag
#' @export
ts_lag.ts <- function(x, lag = 1L, ..., fill = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only)
  # The values are read where they are: unclass() would copy them.
  check_series(x, call, classed = TRUE)
  fill <- fill_for(fill, NaN, "the values", call)
  n <- NROW(x)
  if ((is.null(dim(x)) || ncol(x) == 1L) && length(lag) > 1L) {
    lags <- check_ts_lags(lag, 1L, call = call, embed = TRUE)
    out <- embed_vector(as.double(x), lags, list(n = n), fill, colnames(x), NULL, call)
    mts <- list(tsp = attr(x, "tsp"), class = c("mts", "ts", "matrix", "array"))
    return(with_attributes(out, c(attributes(out), mts)))
  }
  m <- with_attributes(x, list(dim = c(n, length(x) %/% n)))
  out <- shift_columns(m, check_ts_lags(lag, ncol(m), "column", call), fill, call)
  with_attributes(out, attributes(x))
}

#' @rdname ts_lag
#' @export
ts_lag.data.frame <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL, cols = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ...)
  n <- nrow(x)
  if (length(x) == 0L || n == 0L) abort("bad_input", "'x' must not be empty.", call)
  by_cols <- if (is.character(by)) frame_columns(x, by, "by", call)
  time_col <- if (is.character(time)) frame_columns(x, time, "time", call, one = TRUE)
  by <- check_by(if (length(by_cols)) unclass(x)[by_cols] else by, n, call)
  time <- check_time(if (length(time_col)) .subset2(x, time_col) else time, n, call)
  fixed <- c(by_cols, time_col)
  lagged <- if (is.null(cols)) setdiff(names(x), fixed) else frame_columns(x, cols, "cols", call)
  if (any(lagged %in% fixed)) {
    abort("bad_input", sprintf("Column '%s' is a 'by' or 'time' column: it cannot also be lagged.",
                               lagged[lagged %in% fixed][[1]]), call, arg = "cols")
  }
  if (length(lagged) == 0L) abort("bad_input", "'x' has no column left to lag.", call, arg = "cols")
  for (name in lagged) check_column(.subset2(x, name), name, call)
  embed <- length(lagged) == 1L && length(lag) > 1L
  lags <- if (embed) {
    check_ts_lags(lag, 1L, call = call, embed = TRUE)
  } else {
    rep_len(check_ts_lags(lag, length(lagged), "lagged column", call), length(lagged))
  }
  plan <- row_plan(n, by, time, max(abs(lags)), call)
  fills <- lapply(lagged, function(name) fill_for(fill, .subset2(x, name), sprintf("column '%s'", name), call))
  out <- result_columns(x, match(lagged, names(x)))
  kept <- setdiff(names(x), lagged)
  if (embed) {
    col <- .subset2(x, lagged)
    shifted <- lapply(lags, function(k) shift_vector(col, k, plan, fills[[1]], call))
    names(shifted) <- ts_lag_names(lags, lagged)
    at <- match(lagged, names(x))
    out <- c(out[seq_len(at - 1L)], shifted, out[-seq_len(at)])
    return(frame_like(unname(out), x, names(out), kept))
  }
  for (i in seq_along(lagged)) {
    out[[lagged[[i]]]] <- shift_vector(.subset2(x, lagged[[i]]), lags[[i]], plan, fills[[i]], call)
  }
  frame_like(unname(out), x, kept = kept)
}

# Arguments only vectors and data frames take, for check_dots().
grouped_only <- c(by = "vectors and data frames", time = "vectors and data frames", cols = "data frames")

# Plain (or, for a time series, classed), non-empty numbers whose dim, if
# any, is sound.
check_series <- function(x, call, classed = FALSE) {
  check_dims(x, "x", call)
  if (!(is.double(x) || is.integer(x) || is.logical(x)) || (!classed && is.object(x))) {
    abort("bad_input", "'x' must be a numeric, integer or logical matrix, array or time series.", call)
  }
  if (length(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
}

# Types whose values a shift moves and whose missing value fills the holes
# (raw has no missing value).
lag_types <- c("logical", "integer", "double", "complex", "character")

check_vector <- function(x, call) {
  check_dims(x, "x", call)
  if (!is.atomic(x) || !typeof(x) %in% lag_types || !is.null(dim(x))) {
    abort("bad_input", "'x' must be an atomic vector (not raw), a matrix, a data frame or a time series.", call)
  }
  if (length(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
}

check_column <- function(col, name, call) {
  if (!is.null(dim(col))) {
    abort("bad_input", sprintf("Column '%s' of 'x' is a matrix: give each of its columns as a column of its own.",
                               name), call)
  }
  if (!is.atomic(col) || !typeof(col) %in% lag_types) {
    abort("bad_input", sprintf("Column '%s' of 'x' is not an atomic vector (raw columns have no missing value).",
                               name), call)
  }
}

# Whole lags without NA (negative ones are leads), of length 1 or `n` (any
# length when `embed` is TRUE), as integers within +-.Machine$integer.max
# (any longer lag gives the same result).
check_ts_lags <- function(lag, n, what = "column", call = NULL, embed = FALSE) {
  if (!(is.numeric(lag) || is.logical(lag)) || is.object(lag) || length(lag) == 0L ||
        anyNA(lag) || any(lag != trunc(lag))) {
    abort("bad_lag", "'lag' must be whole numbers without NA (negative for leads).", call)
  }
  if (!embed && length(lag) != 1L && length(lag) != n) {
    abort("bad_lag", sprintf("'lag' must have length 1 or one element per %s (%s), not %d.",
                             what, format(n), length(lag)), call)
  }
  big <- .Machine$integer.max
  as.integer(pmax(pmin(lag, big), -big))
}

# Groups as a list of vectors, one value per row each (NULL for none).
check_by <- function(by, n, call) {
  if (is.null(by)) return(NULL)
  groups <- if (is.list(by)) unclass(by) else list(by)
  # The types order() sorts by radix (factors are integers).
  ok <- vapply(groups, function(g) {
    typeof(g) %in% c("logical", "integer", "double", "character") && is.null(dim(g)) && length(g) == n
  }, logical(1))
  if (length(groups) == 0L || !all(ok)) {
    abort("bad_input", sprintf(paste("'by' must be a vector (numbers, strings or a factor), or a list of them,",
                                     "with one value per row (%s)."), format(n)), call, arg = "by")
  }
  unname(groups)
}

# Times as doubles: whole numbers or Dates, one per row, none missing.
check_time <- function(time, n, call) {
  if (is.null(time)) return(NULL)
  numbers <- (is.double(time) || is.integer(time)) && (!is.object(time) || inherits(time, "Date"))
  if (!numbers || !is.null(dim(time)) || length(time) != n) {
    abort("bad_input", sprintf("'time' must be whole numbers or a Date, one per row (%s).", format(n)), call,
          arg = "time")
  }
  if (anyNA(time)) {
    abort("bad_input", sprintf("'time' is missing in row %d.", which(is.na(time))[[1]]), call, arg = "time")
  }
  if (is.integer(time)) return(as.double(unclass(time)))
  time <- unclass(time)
  if (!is.finite(min(time) + max(time)) || any(time != trunc(time))) {
    abort("bad_input", "'time' must be whole numbers or a Date.", call, arg = "time")
  }
  time
}

# The rows' order by group (and time): what every lag of one call shares.
# `order` is NULL when rows follow one another in a single series; `reach`
# is the longest lag asked for.
row_plan <- function(n, by, time, reach, call) {
  plan <- list(n = n)
  if (is.null(by) && is.null(time)) return(plan)
  o <- do.call(order, c(by, if (!is.null(time)) list(time), method = "radix"))
  plan$order <- o
  if (is.null(time)) {
    plan$sizes <- group_sizes(by, o, n)
    return(plan)
  }
  plan$group <- group_numbers(by, o, n)
  # One number per row orders rows by group, then time: lag k looks up the
  # number k below its own. Each group's stripe of numbers is wider than its
  # times by the longest lag, so that no lag reaches into the next stripe.
  ends <- c(min(time), max(time))
  plan$span <- ends[[2]] - ends[[1]] + 1
  width <- plan$span + min(reach, plan$span)
  if ((max(abs(plan$group[c(1L, n)])) + 1) * width + max(abs(ends)) > 2^53) {
    abort("too_large", "'time' spans too many days across too many groups to be indexed exactly.", call,
          arg = "time")
  }
  plan$key <- plan$group * width + time[o]
  # The numbers ascend; two equal ones are one time twice in a group.
  if (is.unsorted(plan$key, strictly = TRUE)) {
    same <- which(plan$key[-1L] == plan$key[-n])[[1]]
    rows <- sort(o[same + 0:1])
    abort("bad_input", sprintf("'time' repeats within a group: rows %d and %d.", rows[[1]], rows[[2]]), call,
          arg = "time")
  }
  plan
}

# The sizes of the groups, in the order in which the rows sorted by `o` hold
# them. Positive integer codes (factors included) are counted where they lie,
# without reading them in sorted order; order() puts NA last, as one group.
group_sizes <- function(by, o, n) {
  if (length(by) == 1L) {
    g <- unclass(by[[1]])
    if (is.integer(g)) {
      lowest <- suppressWarnings(min(g, na.rm = TRUE))
      highest <- suppressWarnings(max(g, na.rm = TRUE))
      if (is.finite(lowest) && lowest >= 1L && highest <= 4L * n) {
        sizes <- tabulate(g, highest)
        sizes <- sizes[sizes > 0L]
        missing <- n - sum(sizes)
        return(if (missing > 0L) c(sizes, missing) else sizes)
      }
    }
  }
  group <- group_numbers(by, o, n)
  diff(c(0L, which(group[-1L] != group[-n]), n))
}

# For the rows sorted by `o`, numbers that are equal for rows of one group
# and increase from one group to the next.
group_numbers <- function(by, o, n) {
  if (is.null(by)) return(rep.int(1L, n))
  if (length(by) == 1L) {
    # Integer codes (factor levels included) serve as they are.
    s <- unclass(by[[1]])[o]
    if ((is.integer(s) || is.logical(s)) && !anyNA(s)) return(as.integer(s))
  }
  # Otherwise a new group starts where any `by` vector changes (two NA are
  # one group).
  new_group <- logical(n - 1L)
  for (g in by) {
    s <- g[o]
    a <- s[-1L]
    b <- s[-n]
    differs <- a != b
    if (anyNA(differs)) differs[is.na(differs)] <- is.na(a)[is.na(differs)] != is.na(b)[is.na(differs)]
    new_group <- new_group | differs
  }
  cumsum(c(1L, new_group))
}

# For each row, the row lag `k` takes its value from (NA where there is none).
source_rows <- function(plan, k) {
  n <- plan$n
  o <- plan$order
  if (is.null(o)) {
    k <- max(min(k, n), -n)
    src <- seq.int(1L - k, n - k)
    src[hole_rows(n, k)] <- NA_integer_
    return(src)
  }
  if (k == 0L) return(seq_len(n))
  src <- rep.int(NA_integer_, n)
  d <- abs(k)
  if (d >= n || (!is.null(plan$key) && d >= plan$span)) return(src)
  key <- plan$key
  if (!is.null(key) && d > 2L) {
    # Binary search: the row at time t - k may be up to k rows away.
    want <- key - k
    at <- findInterval(want, key)
    # at is 0 only below the first number, which then differs from want.
    hit <- which(key[pmax(at, 1L)] == want)
    src[o[hit]] <- o[at[hit]]
    return(src)
  }
  if (is.null(key)) {
    # Without times, sorted row i takes sorted row i - k, except the first k
    # rows of each group (the last -k for a lead).
    sorted <- if (k > 0L) {
      c(rep.int(NA_integer_, d), o[seq_len(n - d)])
    } else {
      c(o[seq.int(d + 1L, n)], rep.int(NA_integer_, d))
    }
    sorted[group_edges(plan$sizes, d, k < 0L)] <- NA_integer_
    src[o] <- sorted
    return(src)
  }
  # Sorted rows i and i + step pair up when they lie d apart in time (within
  # a group times ascend, so the row d earlier is at most d rows away).
  for (step in seq_len(d)) {
    i <- which(key[seq.int(step + 1L, n)] - key[seq_len(n - step)] == d)
    if (k > 0L) src[o[i + step]] <- o[i] else src[o[i]] <- o[i + step]
  }
  src
}

# Sorted positions of the first `d` rows of each group of `sizes` (the last
# `d` when `last`): the rows a lag (a lead) of `d` finds no source for.
group_edges <- function(sizes, d, last = FALSE) {
  ends <- cumsum(sizes)
  if (d == 1L) return(if (last) ends else ends - sizes + 1L)
  take <- pmin(sizes, d)
  offsets <- sequence(take) - 1L
  if (last) rep.int(ends, take) - offsets else rep.int(ends - sizes + 1L, take) + offsets
}

# Rows of a single series of `n` that lag `k` leaves without a source.
hole_rows <- function(n, k) {
  if (k >= 0L) seq_len(min(k, n)) else seq.int(max(n + k + 1L, 1L), n)
}

# `x` (a vector, attributes kept) lagged by `k`.
shift_vector <- function(x, k, plan, fill, call) {
  n <- plan$n
  if (is.null(plan$order) && k >= 0L && is.double(x) && is_nan(fill)) {
    # The routine writes its result to memory that is cheap to take; the
    # matrix view of `x` costs one copy (the routine asks for writable
    # values), less than an index and a subset would.
    m <- with_attributes(x, list(dim = c(n, 1L)))
    out <- run_routine(`_torvalen_RcppGenTSLagMultiSingle`, m, k, call = call)
    return(with_attributes(out, attributes(x)))
  }
  src <- source_rows(plan, k)
  out <- .subset(x, src)
  if (needs_fill(fill)) out[if (is.null(plan$order)) hole_rows(n, k) else which(is.na(src))] <- fill
  attributes(out) <- attributes(x)
  out
}

# One series (a vector without class) lagged several times: a matrix with a
# column per lag.
embed_vector <- function(x, lags, plan, fill, name, rows, call) {
  if (is.null(plan$order) && is.double(x) && all(lags >= 0L) && is_nan(fill)) {
    # One routine call on the series repeated.
    out <- shift_columns(repeat_column(as.vector(x), length(lags)), lags, fill, call)
  } else {
    n <- plan$n
    src <- lapply(lags, function(k) source_rows(plan, k))
    out <- .subset(x, unlist(src, use.names = FALSE))
    if (needs_fill(fill)) out[which(is.na(unlist(src, use.names = FALSE)))] <- fill
  }
  with_attributes(out, list(dim = c(plan$n, length(lags)), dimnames = list(rows, ts_lag_names(lags, name))))
}

# The columns of a numeric matrix each lagged by its lag, as doubles.
shift_columns <- function(m, lags, fill, call) {
  if (all(lags >= 0L) && is_nan(fill)) {
    if (length(lags) == 1L) return(run_routine(`_torvalen_RcppGenTSLagMultiSingle`, m, lags, call = call))
    return(run_routine(`_torvalen_RcppGenTSLagMulti`, m, lags, call = call))
  }
  n <- nrow(m)
  lags <- rep_len(lags, ncol(m))
  src <- unlist(lapply(seq_along(lags), function(j) source_rows(list(n = n), lags[[j]]) + (j - 1) * n),
                use.names = FALSE)
  out <- as.double(.subset(m, src))
  out[which(is.na(src))] <- fill
  dim(out) <- dim(m)
  out
}

# Names for one series lagged several times: "lead1", "lag0", "lag1", or
# "x_lead1" after a name.
ts_lag_names <- function(lags, name = NULL) {
  base <- ifelse(lags < 0L, paste0("lead", -lags), paste0("lag", lags))
  if (is.null(name) || !nzchar(name)) base else paste0(name, "_", base)
}

# `x` with attributes `attrs`. The routines' results are referenced twice
# when they reach R, and `attributes(x) <- ` in byte code copies such a
# vector; called as a function it wraps the values instead of copying them.
with_attributes <- function(x, attrs) `attributes<-`(x, attrs)

is_nan <- function(fill) is.double(fill) && is.nan(fill)

# FALSE when subsetting by NA already leaves the fill in the holes.
needs_fill <- function(fill) !is.null(fill) && !(is.na(fill) && !is_nan(fill))

# `fill` as one value of the type (and class) of `col`, described by `what`
# in messages; NULL (or NaN for plain doubles) means the type's missing value.
fill_for <- function(fill, col, what, call) {
  if (is.null(fill)) return(if (is.double(col)) (if (is.object(col)) NA_real_ else NaN))
  if (!is.atomic(fill) || length(fill) != 1L) {
    abort("bad_input", "'fill' must be a single value.", call, arg = "fill")
  }
  misfit <- function(...) {
    abort("bad_input", sprintf("'fill' (%s) does not fit %s, of type %s.", format(fill), what,
                               paste(class(col), collapse = "/")), call, arg = "fill")
  }
  if (!is.object(col)) {
    value <- suppressWarnings(as.vector(unclass(fill), typeof(col)))
    same <- is.na(value) == is.na(fill) && (is.na(fill) || isTRUE(value == unclass(fill)))
    if (is.object(fill) || !same) misfit()
    return(value)
  }
  # Classed values take the fill through their own `[<-` method; a warning
  # means it did not fit.
  first <- col[1L]
  probe <- tryCatch(withCallingHandlers(`[<-`(first, 1L, value = fill), warning = misfit), error = misfit)
  if (!identical(typeof(probe), typeof(col)) || !identical(attributes(probe), attributes(first))) misfit()
  .subset2(probe, 1L)
}

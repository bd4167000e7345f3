#' Lag time series
#'
#' Shifts each series by its lags: row `t` of the result holds row `t - lag`
#' of the input. Negative lags are leads: lag `-1` holds the next row. Rows
#' with no source row (holes) hold `fill`, by default the missing value of
#' the column's type: `NA` (`NA_real_` for doubles, the `NA` of `integer64`
#' for `bit64` integers). Give `fill = NaN` for NaN holes.
#'
#' Values are moved as they are: `NA` stays `NA`, `NaN` stays `NaN`, `-0`
#' stays `-0`. A lag of 0 returns the series unchanged; without `time`, a lag
#' at least as long as the series gives a series of `fill`.
#'
#' @section Several lags:
#' Every lag applies to every series (every column of a matrix, data frame,
#' time series or xts; every column of every layer of an array). A series
#' lagged once keeps its name. A series lagged several times gives a column
#' per lag in its place, named `<name>_lag<k>` (`<name>_lead<k>` for leads,
#' `<name>_lag0` for lag 0), all lags of the first series, then all lags of
#' the second, and so on: `ts_lag(EuStockMarkets, 1:2)` has columns
#' `DAX_lag1`, `DAX_lag2`, `SMI_lag1`, ... A series without a name gives
#' `lag1`, `lead1`, ...; columns of a matrix without column names are called
#' `V1`, `V2`, ... This is a lag embedding, as [stats::embed()] makes, with
#' the rows kept in place. Leads and lags may be mixed, as in
#' `ts_lag(x, -1:2)`.
#'
#' Different lags for different series are asked for by name: a named vector
#' gives each named column its lags (`lag = c(DAX = 0, SMI = 1)`; a name may
#' repeat), and so does a named list (`lag = list(DAX = 1:2, SMI = 3)`).
#' Columns that a named `lag` does not name come back unchanged. (Before,
#' a vector with one lag per column gave each column its own lag; write
#' `ts_lag(x, setNames(lags, colnames(x)))` for that now.)
#'
#' @section xts and zoo:
#' An `xts` or `zoo` series comes back as one, with its index, its time
#' zone, class and other attributes, and its values' type (integers stay
#' integers). Lags count rows, as `stats::lag()` counts them on an `xts`:
#' positive lags take earlier rows, and the series keeps its length, holes
#' filled. (`stats::lag()` on a `zoo` counts the other way and drops the rows
#' it cannot fill.) `time = "index"` lags in the times of the index instead,
#' gaps honoured; `time` may also give other times, one per row.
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
#' same time, and missing times, are errors (but see `ties`). Lags are then
#' counted in time units, however many rows the series has.
#'
#' Times may be whole numbers; `Date`s (days); `POSIXct` times (seconds);
#' zoo's `yearmon` (months) and `yearqtr` (quarters); or numbers spaced by
#' `step`, counted in steps (`time = c(2000, 2000.25)`, `step = 0.25` are
#' one quarter apart). Other times are refused, saying what was seen.
#'
#' @section Calendar units, ties and as-of lags:
#' `unit` counts lags in calendar periods of a `Date` or `POSIXct` time (or
#' of a `yearmon` or `yearqtr`, for periods no shorter than its own): `"day"`,
#' `"week"` (Monday to Sunday), `"month"`, `"quarter"` or `"year"`. Each time
#' is taken to its period (in the time zone of a `POSIXct`), and lag `k` of a
#' row is the row of its group in the period `k` before its own: a row dated
#' 2024-03-31 lagged one month takes the row dated in February 2024,
#' whatever its day.
#'
#' Two rows of one group at one time, or in one period, are an error unless
#' `ties` picks one to serve that time: `"last"` the latest (by its own time,
#' then by row), `"first"` the earliest. Every row is still lagged: lag 0 of
#' a row is then the row its time's tie picks.
#'
#' `within = d` makes as-of lags: lag `k` of a row at time `t` is the latest
#' row of its group at or before `t - k` and no more than `d` before it (in
#' the units lags count in), instead of a row at exactly `t - k`.
#' `within = Inf` takes the latest row at or before `t - k` however old (the
#' last observation carried forward); `within = 0` is the exact lag.
#'
#' These need a `time`; a panel of `plm` takes `within` for the times of its
#' index.
#'
#' A column name that several columns of a data frame share names all of
#' them, in `cols` and `by`: each is lagged (or groups the rows) on its own and
#' keeps its name. `time` must name a single column.
#'
#' @section Grouped data frames and panels:
#' A grouped tibble (`dplyr::group_by()`) is lagged within its groups: its
#' grouping columns are not lagged, and the result keeps its groups. `by`
#' may be left out or name the grouping columns; other groups are an error
#' (ungroup `x` first). `time` names a time column, as for data frames.
#'
#' A panel of `plm` (a `pdata.frame` or a `pseries`) is lagged as
#' `plm::lag()` lags it: within each individual of its index, in the times of
#' its index, gaps honoured. A time index whose levels are numbers gives
#' those times; other levels count in their order. The index columns are not
#' lagged; `by` and `time` are not taken, as the index gives both. A
#' `pseries` stays a `pseries`.
#'
#' @section Types:
#' Vectors and data frame columns of any atomic type except raw are shifted
#' with their type, class, levels and other attributes kept: integers stay
#' integers, and `Date`, `POSIXct`, factor, character and logical values keep
#' their class. One classed vector with several lags gives a data frame with
#' a column per lag. Matrices, arrays and `ts` series hold numbers and come
#' back as doubles; `xts` and `zoo` series keep the type of their values.
#'
#' @param x A vector of any atomic type except raw; a numeric, integer or
#'   logical matrix, or an array of them (each column of each layer is one
#'   series); a data frame (a `data.table` or tibble stays one); or a time
#'   series (`ts`, `mts`, `xts`, `zoo`). Each column is one series, earliest
#'   row first. A
#'   grouped tibble, a `pdata.frame` or a `pseries` is lagged within its own
#'   groups or panel index.
#' @param lag Whole numbers, negative for leads: every series is lagged by
#'   each. A named vector or a named list gives the columns it names their
#'   own lags, leaving the others as they are (see Several lags).
#' @param ... Not used: an argument this method does not take is an error.
#' @param by Groups: a vector with one value per row, or a list of such
#'   vectors (rows with equal values in all of them form a group). For a data
#'   frame, a character vector names its grouping columns instead; give an
#'   outside character vector as `list(g)`.
#' @param time The time of each row: whole numbers, a `Date` (days), a
#'   `POSIXct` (seconds), a `yearmon` (months), a `yearqtr` (quarters) or
#'   numbers spaced by `step`; without `NA`, unique within each group unless
#'   `ties` picks one. For a data frame, a single string names its time
#'   column; for an `xts` or `zoo` series, `"index"` takes its index.
#' @param fill One value for rows without a source row, converted to each
#'   column's type; it must fit that type (a whole number for an integer
#'   column, a level for a factor). `NULL`, the default, is the type's missing
#'   value.
#' @param unit `NULL` (lags count the time's own units), or `"day"`,
#'   `"week"`, `"month"`, `"quarter"` or `"year"`: lags count calendar periods
#'   of a `Date` or `POSIXct` time.
#' @param step For numeric times, the distance between consecutive times
#'   (times must be whole multiples of it); lags count steps.
#' @param ties `"error"` (the default): two rows of one group at one time (or
#'   in one period) are an error; `"last"` or `"first"`: the latest or
#'   earliest of them, by their own time and then by row, serves that time.
#' @param within `NULL` for exact times; a whole number `>= 0` or `Inf` for
#'   as-of lags, which take the latest row at or before the time sought and
#'   no more than `within` before it.
#' @param cols For a data frame, the names of the columns to lag; the others
#'   come back unchanged. By default every column but the `by` and `time`
#'   columns (and the grouping or index columns of a grouped tibble or a
#'   panel).
#' @return An object of the same kind and shape as `x`: names, dimnames, row
#'   names and a time series' time attributes are kept. Vectors and data
#'   frame columns keep their type; matrices, arrays and time series hold
#'   doubles; `xts` and `zoo` series keep theirs. A series lagged several
#'   times gives a column per lag in its place (for one vector, a matrix; a
#'   data frame for a classed vector; an `mts` for a `ts`; more columns in
#'   each layer of an array). A data frame's `by` and `time` columns, its
#'   grouping or index columns, and those not in `cols` or not named by a
#'   named `lag`, come back unchanged; a `data.table` keeps its key and
#'   indices only on such columns.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_lag`
#' for `lag`, `torvalen_error_bad_input` for `x` and every other argument
#' (field `arg` of the condition names it), including an argument the method
#' does not take.
#' @examples
#' ts_lag(c(a = 1, b = 2, c = 3))
#' ts_lag(1:6, -1:2)                              # an embedding matrix
#' ts_lag(c(3L, 5L, 4L), 1, fill = 0L)            # still integers
#' head(ts_lag(EuStockMarkets, 1:2), 3)            # DAX_lag1, DAX_lag2, SMI_lag1, ...
#' head(ts_lag(EuStockMarkets, c(DAX = 0, SMI = 1, CAC = 2, FTSE = 5)), 3)
#' head(ts_lag(EuStockMarkets, list(DAX = 1:2, SMI = 5)), 3)
#'
#' # Two firms, rows interleaved, one year missing for firm "b".
#' panel <- data.frame(firm = c("a", "b", "a", "b", "a"),
#'                     year = c(2001, 2001, 2002, 2003, 2003),
#'                     sales = c(10, 20, 11, 23, 12))
#' ts_lag(panel, 1, by = "firm", time = "year")
#'
#' ts_lag(data.frame(day = as.Date("2024-01-01") + 0:2, tag = c("x", "y", "z")), -1)
#' ts_lag(data.frame(price = c(3, 5, 4, 6)), 0:2)  # price_lag0, price_lag1, ...
#'
#' # Month-end values: daily rows, the last of each month, lagged one month.
#' days <- as.Date("2024-01-29") + c(0, 2, 30, 31, 60)
#' ts_lag(seq_along(days), 1, time = days, unit = "month", ties = "last")
#' # As of: the latest row at least a week back and at most 3 days older.
#' ts_lag(seq_along(days), 7, time = days, within = 3)
#' if (requireNamespace("xts", quietly = TRUE)) {
#'   x <- xts::xts(cbind(a = 1:4, b = 5:8), as.Date("2024-01-01") + c(0, 1, 3, 4))
#'   print(ts_lag(x, 1))                          # as stats::lag(x, 1)
#'   print(ts_lag(x, 1, time = "index"))          # the day before, if any
#' }
#' if (requireNamespace("data.table", quietly = TRUE)) {
#'   dt <- data.table::data.table(x = 1:4, y = 4:1)
#'   ts_lag(dt, 1)[, z := x + y][]
#' }
#' @export
ts_lag <- function(x, lag = 1L, ...) UseMethod("ts_lag")

#' @rdname ts_lag
#' @export
ts_lag.default <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL, unit = NULL, step = NULL,
                           ties = "error", within = NULL) {
  # The commonest call, once per group inside a grouped data.table: one lag
  # of a series, nothing else given. Scalar tests pick it and it goes
  # straight to the kernel; anything else, errors included, takes the full
  # path below. The call is only made for an error.
  if (missing(by) && missing(time) && missing(fill) && missing(unit) && missing(step) && missing(ties) &&
        missing(within) && ...length() == 0L && is.null(dim(x)) && is.atomic(x) && length(x) > 0L && !is.raw(x) &&
        length(lag) == 1L && (is.double(lag) || is.integer(lag)) && !is.object(lag) && is.null(names(lag)) &&
        !is.na(lag) && lag == trunc(lag) && abs(lag) <= .Machine$integer.max) {
    return(run_kernel(tvk_shift, x, as.double(length(x)), as.integer(lag), NULL, NULL, call = verb_call("ts_lag")))
  }
  call <- verb_call("ts_lag")
  if (...length()) check_dots(call, ..., elsewhere = c(cols = "a data frame"))
  check_vector(x, call)
  lag_vector(x, lag, by, time, fill, call, time_options(unit, step, ties, within))
}

#' @rdname ts_lag
#' @export
ts_lag.pseries <- function(x, lag = 1L, ..., fill = NULL, within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = panel_args)
  check_vector(x, call)
  panel <- panel_index(x, length(x), call)
  lag_vector(x, lag, panel$id, panel$time, fill, call, time_options(within = within))
}

# A checked vector `x` lagged by `lag` in groups `by` at times `time`, read
# as `options` (from time_options()) say.
lag_vector <- function(x, lag, by, time, fill, call, options = time_options()) {
  n <- length(x)
  if (!is.null(names(lag)) || is.list(lag)) {
    abort("bad_lag", "'x' is a single series: 'lag' must be whole numbers without names.", call)
  }
  lags <- check_ts_lags(lag, call)
  if (!is.null(fill)) fill <- fill_for(fill, x, "'x'", call)
  # One lag of one series, the call a grouped data.table makes per group: no
  # plan, straight to the kernel.
  if (is.null(by) && is.null(time) && length(lags) == 1L && is.null(options)) {
    return(run_kernel(tvk_shift, x, as.double(n), lags, fill, NULL, call = call))
  }
  plan <- lag_plan(n, check_by(by, n, call), check_time(time, n, call, options), lags, call)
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
  if (missing(fill) && ...length() == 0L) {
    out <- lag_double_matrix(x, lag, verb_call("ts_lag"))
    if (!is.null(out)) return(out)
  }
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only)
  check_series(x, call)
  fill <- fill_for(fill, NaN, "the values", call)
  sets <- column_lags(lag, colnames(x), ncol(x), call)
  out <- lag_columns(as_double_matrix(x), sets, fill, NULL, call)
  if (!reshaped(sets)) return(with_attributes(out, attributes(x)))
  with_attributes(out, list(dim = c(nrow(x), length(out) %/% nrow(x)),
                            dimnames = list(rownames(x), column_names(colnames(x), sets))))
}

# The common call on a matrix or a multivariate `ts` of doubles: unnamed
# lags for every column, nothing else given. The kernel checks it with
# scalar tests, lags and names the columns, so that a small series lagged
# again and again costs little more than its lag; the result is what the
# full path gives. What the kernel leaves (NULL): lags that are not plain
# whole numbers, checked here for their message, and anything else, a
# damaged or empty `x` too, which the full path checks (NULL again). `call`
# is forced only for an error.
lag_double_matrix <- function(x, lag, call, ts = FALSE) {
  out <- run_kernel(tvk_shift_matrix, x, lag, ts, call = call)
  if (!is.null(out)) return(out)
  d <- dim(x)
  if (!is.double(x) || length(d) != 2L || !(is.double(lag) || is.integer(lag)) || is.object(lag) ||
        !is.null(names(lag)) || length(x) == 0L || anyNA(d) || prod(d) != length(x)) {
    return(NULL)
  }
  run_kernel(tvk_shift_matrix, x, check_ts_lags(lag, call), ts, call = call)
}

# The class of a ts series of several columns.
mts_class <- c("mts", "ts", "matrix", "array")

#' @rdname ts_lag
#' @export
ts_lag.array <- function(x, lag = 1L, ..., fill = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only)
  check_series(x, call)
  fill <- fill_for(fill, NaN, "the values", call)
  if (!is.null(names(lag)) || is.list(lag)) {
    abort("bad_lag", "An array's series take the same lags: 'lag' must be whole numbers without names.", call)
  }
  # Each column of each layer is a series of its own; several lags give each
  # layer a column per lag of each of its columns.
  d <- dim(x)
  m <- with_attributes(x, list(dim = c(d[[1]], length(x) %/% d[[1]])))
  sets <- rep(list(check_ts_lags(lag, call)), ncol(m))
  out <- lag_columns(as_double_matrix(m), sets, fill, NULL, call)
  if (!reshaped(sets)) return(with_attributes(out, attributes(x)))
  names <- dimnames(x)
  if (!is.null(names)) names[2L] <- list(column_names(names[[2L]], sets[seq_len(d[[2]])]))
  with_attributes(out, list(dim = c(d[[1]], d[[2]] * length(sets[[1]]), d[-(1:2)]), dimnames = names))
}

#' @rdname ts_lag
#' @export
ts_lag.ts <- function(x, lag = 1L, ..., fill = NULL) {
  if (missing(fill) && ...length() == 0L) {
    out <- lag_double_matrix(x, lag, verb_call("ts_lag"), ts = TRUE)
    if (!is.null(out)) return(out)
  }
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only)
  # The values are read where they are: unclass() would copy them.
  check_series(x, call, classed = TRUE)
  fill <- fill_for(fill, NaN, "the values", call)
  n <- NROW(x)
  m <- with_attributes(x, list(dim = c(n, length(x) %/% n)))
  sets <- column_lags(lag, colnames(x), ncol(m), call)
  out <- lag_columns(as_double_matrix(m), sets, fill, NULL, call)
  if (!reshaped(sets)) return(with_attributes(out, attributes(x)))
  with_attributes(out, list(dim = c(n, length(out) %/% n), dimnames = list(NULL, column_names(colnames(x), sets)),
                            tsp = attr(x, "tsp"), class = mts_class))
}

#' @rdname ts_lag
#' @export
ts_lag.zoo <- function(x, lag = 1L, ..., time = NULL, fill = NULL, unit = NULL, step = NULL, ties = "error",
                       within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = c(by = "vectors and data frames", cols = "data frames"))
  options <- time_options(unit, step, ties, within)
  n <- NROW(x)
  if (!typeof(x) %in% lag_types || n == 0L || length(x) %% n != 0L) {
    abort("bad_input", "'x' must be a non-empty xts or zoo series of numbers, logicals or strings.", call)
  }
  if (!is.null(fill)) fill <- fill_for(fill, vector(typeof(x)), "the values", call)
  if (identical(time, "index")) {
    need_package("zoo", "Lagging in the times of the index", call)
    time <- zoo::index(x)
  }
  sets <- column_lags(lag, colnames(x), length(x) %/% n, call)
  time <- check_time(time, n, call, options)
  # The values keep their type, as xts and zoo keep it. Read without the
  # index, which the kernel would otherwise copy with the attributes.
  m <- with_attributes(x, list(dim = c(n, length(x) %/% n)))
  out <- lag_columns(m, sets, fill, time, call)
  if (!reshaped(sets)) return(with_attributes(out, attributes(x)))
  attrs <- attributes(x)
  attrs$dim <- c(n, length(out) %/% n)
  attrs$dimnames <- list(rownames(x), column_names(if (is.null(colnames(x))) "" else colnames(x), sets))
  with_attributes(out, attrs)
}

#' @rdname ts_lag
#' @export
ts_lag.data.frame <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL, cols = NULL, unit = NULL,
                              step = NULL, ties = "error", within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ...)
  check_frame(x, call)
  lag_frame(x, lag, by, time, fill, cols, call, options = time_options(unit, step, ties, within))
}

#' @rdname ts_lag
#' @export
ts_lag.grouped_df <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL, cols = NULL, unit = NULL,
                              step = NULL, ties = "error", within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ...)
  check_frame(x, call)
  groups <- attr(x, "groups")
  keys <- setdiff(names(groups), ".rows")
  at <- match(keys, names(x))
  if (!is.data.frame(groups) || !is.list(.subset2(groups, ".rows")) || anyNA(at)) {
    abort("bad_input", "'x' is a damaged grouped data frame: its groups do not name its columns and rows.", call)
  }
  if (!is.null(by) && !(is.character(by) && setequal(by, keys))) {
    abort("bad_input", sprintf("'x' is grouped by %s, and its rows are lagged within those groups: give no 'by'.",
                               paste0("'", keys, "'", collapse = ", ")), call, arg = "by")
  }
  own <- list(by = list(group_codes(.subset2(groups, ".rows"), nrow(x), call)), cols = at)
  lag_frame(x, lag, NULL, time, fill, cols, call, own, time_options(unit, step, ties, within))
}

#' @rdname ts_lag
#' @export
ts_lag.pdata.frame <- function(x, lag = 1L, ..., fill = NULL, cols = NULL, within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = panel_args)
  check_frame(x, call)
  panel <- panel_index(x, nrow(x), call)
  own <- list(by = list(panel$id), time = panel$time, cols = which(names(x) %in% panel$names))
  lag_frame(x, lag, NULL, NULL, fill, cols, call, own, time_options(within = within))
}

# Data frame `x` lagged. `own` holds the groups (`by`, a list), times and
# columns (`cols`, positions) that `x` itself carries: they are not lagged.
# `options` (from time_options()) say how to read the times.
lag_frame <- function(x, lag, by, time, fill, cols, call, own = list(), options = NULL) {
  n <- nrow(x)
  by_cols <- if (is.character(by)) frame_positions(x, by, "by", call)
  time_col <- if (is.character(time)) frame_positions(x, time, "time", call, one = TRUE)
  by <- if (!is.null(own$by)) own$by else if (length(by_cols)) unclass(x)[by_cols] else by
  by <- check_by(by, n, call)
  time <- if (!is.null(own$time)) own$time else if (length(time_col)) .subset2(x, time_col) else time
  time <- check_time(time, n, call, options)
  fixed <- c(by_cols, time_col, own$cols)
  lagged <- if (is.null(cols)) setdiff(seq_along(x), fixed) else frame_positions(x, cols, "cols", call)
  if (any(lagged %in% fixed)) {
    abort("bad_input", sprintf("Column '%s' is a 'by' or 'time' column (or groups 'x'): it cannot also be lagged.",
                               names(x)[[lagged[lagged %in% fixed][[1]]]]), call, arg = "cols")
  }
  if (length(lagged) == 0L) abort("bad_input", "'x' has no column left to lag.", call, arg = "cols")
  for (j in lagged) check_column(.subset2(x, j), names(x)[[j]], call)
  sets <- column_lags(lag, names(x)[lagged], length(lagged), call)
  # Columns that named lags leave out stay as they are.
  named <- !vapply(sets, is.null, logical(1))
  lagged <- lagged[named]
  sets <- sets[named]
  plan <- lag_plan(n, by, time, unique(unlist(sets)), call)
  fills <- lapply(lagged, function(j) fill_for(fill, .subset2(x, j), sprintf("column '%s'", names(x)[[j]]), call))
  out <- result_columns(x, lagged)
  # A name that also belongs to a lagged column describes a changed column.
  kept <- setdiff(names(x)[-lagged], names(x)[lagged])
  if (!reshaped(sets)) {
    for (i in seq_along(lagged)) {
      out[[lagged[[i]]]] <- shift_vector(out[[lagged[[i]]]], sets[[i]], plan, fills[[i]], call)
    }
    return(frame_like(out, x, kept = kept))
  }
  # A column lagged several times gives a column per lag, in its place.
  pieces <- lapply(out, list)
  new_names <- as.list(names(x))
  for (i in seq_along(lagged)) {
    j <- lagged[[i]]
    pieces[[j]] <- lapply(sets[[i]], function(k) shift_vector(out[[j]], k, plan, fills[[i]], call))
    new_names[[j]] <- column_names(names(x)[[j]], sets[i])
  }
  frame_like(unlist(pieces, recursive = FALSE, use.names = FALSE), x, unlist(new_names), kept)
}

check_frame <- function(x, call) {
  if (length(x) == 0L || nrow(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
}

# Positions of the columns of `x` that `names` name, in the order of
# `names`: every column of a name that several columns share (for `one`, a
# single column).
frame_positions <- function(x, names, arg, call, one = FALSE) {
  at <- unlist(lapply(frame_columns(x, names, arg, call, one), function(name) which(names(x) == name)))
  if (one && length(at) > 1L) {
    abort("bad_input", sprintf("'%s' names %d columns of 'x' ('%s'): it must name one.", arg, length(at), names),
          call, arg = arg)
  }
  at
}

# For the rows of a grouped data frame, the number of their group in `rows`
# (its list of each group's rows), which must hold every row once.
group_codes <- function(rows, n, call) {
  at <- unlist(rows, use.names = FALSE)
  codes <- integer(n)
  if (is.numeric(at) && length(at) == n && !anyNA(at) && all(at >= 1 & at <= n)) {
    codes[at] <- rep.int(seq_along(rows), lengths(rows))
  }
  if (!all(codes)) {
    abort("bad_input", "'x' is a damaged grouped data frame: its groups do not hold each row once.", call)
  }
  codes
}

# Arguments a panel does not take, for check_dots().
panel_args <- c(by = "vectors and data frames: a panel is lagged within the individuals of its index",
                time = "vectors and data frames: a panel is lagged in the times of its index",
                cols = "data frames", unit = "a 'time'", step = "a 'time'", ties = "a 'time'")

# The individuals and times of the panel index of `x` (a pdata.frame or a
# pseries), and the index' column names. As plm takes them, times are the
# numbers a factor's levels spell or else the levels' order.
panel_index <- function(x, n, call) {
  index <- attr(x, "index")
  if (!is.list(index) || length(index) < 2L || any(lengths(unclass(index))[1:2] != n)) {
    abort("bad_input", "'x' is a damaged panel: its index must hold an individual and a time for each row.", call)
  }
  time <- .subset2(index, 2L)
  if (is.factor(time)) {
    numbers <- suppressWarnings(as.numeric(levels(time)))
    time <- if (anyNA(numbers)) as.integer(time) else numbers[as.integer(time)]
  }
  if (!is.numeric(time) || anyNA(time) || any(time != trunc(time))) {
    abort("bad_input", "'x' is a panel whose time index is not whole numbers (or levels), one for each row.", call)
  }
  list(id = .subset2(index, 1L), time = unclass(time), names = names(index))
}

# Arguments that matrices, arrays and ts series do not take, for
# check_dots(), with the kinds of `x` that take them.
grouped_only <- c(by = "vectors and data frames", time = "vectors, data frames and xts or zoo series",
                  cols = "data frames", unit = "a 'time'", step = "a 'time'", ties = "a 'time'", within = "a 'time'")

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

# Checked with scalar tests only: inside a grouped data.table, this runs once
# per group, and match() or %in% would cost more than lagging a short group.
check_vector <- function(x, call) {
  if (!is.null(dim(x))) {
    check_dims(x, "x", call)
  } else if (is.atomic(x) && length(x) > 0L && !is.raw(x) && !is.null(x)) {
    return(invisible())
  }
  if (!is.atomic(x) || is.raw(x) || is.null(x) || !is.null(dim(x))) {
    abort("bad_input", "'x' must be an atomic vector (not raw), a matrix, a data frame or a time series.", call)
  }
  abort("bad_input", "'x' must not be empty.", call)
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

# Whole lags without NA (negative ones are leads), as integers within
# +-.Machine$integer.max (any longer lag gives the same result).
check_ts_lags <- function(lag, call = NULL) {
  # The usual single lag, without the vector checks below (see check_vector()).
  if (length(lag) == 1L && (is.double(lag) || is.integer(lag)) && !is.object(lag) && !is.na(lag) &&
        lag == trunc(lag) && abs(lag) <= .Machine$integer.max) {
    return(as.integer(lag))
  }
  if (!(is.numeric(lag) || is.logical(lag)) || is.object(lag) || length(lag) == 0L ||
        anyNA(lag) || any(lag != trunc(lag))) {
    abort("bad_lag", "'lag' must be whole numbers without NA (negative for leads).", call)
  }
  # Clamped without pmin()/pmax(), whose checks cost more than a short
  # series' whole lag.
  big <- .Machine$integer.max
  if (is.double(lag) && any(abs(lag) > big)) lag[abs(lag) > big] <- sign(lag[abs(lag) > big]) * big
  as.integer(lag)
}

# Groups as a list of vectors, one value per row each (NULL for none).
check_by <- function(by, n, call) {
  if (is.null(by)) return(NULL)
  groups <- if (is.list(by)) unclass(by) else list(by)
  # The types the row plan kernel codes (factors are integers).
  ok <- vapply(groups, function(g) {
    typeof(g) %in% c("logical", "integer", "double", "character") && is.null(dim(g)) && length(g) == n
  }, logical(1))
  if (length(groups) == 0L || !all(ok)) {
    abort("bad_input", sprintf(paste("'by' must be a vector (numbers, strings or a factor), or a list of them,",
                                     "with one value per row (%s)."), format(n)), call, arg = "by")
  }
  unname(groups)
}

# How times are read, from the arguments of that name, or NULL when all
# are left at their defaults. The values are checked by check_time(), which
# knows the time they concern.
time_options <- function(unit = NULL, step = NULL, ties = "error", within = NULL) {
  if (is.null(unit) && is.null(step) && identical(ties, "error") && is.null(within)) return(NULL)
  list(unit = unit, step = step, ties = ties, within = within)
}

# Calendar units, numbered as the period kernel takes them.
calendar_units <- c("day", "week", "month", "quarter", "year")

# The kinds of time taken, for messages.
time_kinds <- "whole numbers, numbers with a 'step', a Date, a POSIXct, a yearmon or a yearqtr"

# Times as the row plan kernel takes them (NULL without `time`): `time`,
# whole numbers (days, seconds, months, quarters, steps or calendar
# periods); `fine`, the times themselves, by which ties pick among the rows
# of one period; the ties' code; and `within` for as-of lags.
check_time <- function(time, n, call, options = NULL) {
  ties <- if (is.null(options)) "error" else options$ties
  if (!is.character(ties) || length(ties) != 1L || !ties %in% c("error", "first", "last")) {
    abort("bad_input", "'ties' must be \"error\", \"first\" or \"last\".", call, arg = "ties")
  }
  ties <- match(ties, c("error", "first", "last"))
  if (is.null(time)) {
    given <- names(Filter(Negate(is.null), options[c("unit", "step", "within")]))
    if (ties > 1L) given <- c(given, "ties")
    if (length(given)) abort("bad_input", sprintf("'%s' needs a 'time'.", given[[1]]), call, arg = given[[1]])
    return(NULL)
  }
  kind <- if (inherits(time, "Date")) "Date" else if (inherits(time, "POSIXct")) "POSIXct" else
    if (inherits(time, "yearmon")) "yearmon" else if (inherits(time, "yearqtr")) "yearqtr" else
      if ((is.double(time) || is.integer(time)) && !is.object(time)) "numbers" else NA_character_
  if (is.na(kind) || !is.null(dim(time)) || length(time) != n) {
    what <- if (is.object(time)) paste("a", class(time)[[1]]) else paste("a", typeof(time), "vector")
    seen <- if (!is.null(dim(time))) sprintf("a %s array", typeof(time)) else
      sprintf("%s of length %s", what, format(length(time)))
    abort("bad_input", sprintf("'time' must be %s, one per row (%s); it is %s.", time_kinds, format(n), seen), call,
          arg = "time")
  }
  if (anyNA(time)) {
    abort("bad_input", sprintf("'time' is missing in row %d.", which(is.na(time))[[1]]), call, arg = "time")
  }
  raw <- unclass(time)
  periods <- time_periods(raw, kind, attr(time, "tzone"), options$unit, options$step, call)
  within <- options$within
  if (!is.null(within) && (!is.numeric(within) || is.object(within) || length(within) != 1L || is.na(within) ||
                           within < 0 || (is.finite(within) && within != trunc(within)))) {
    abort("bad_input", "'within' must be one whole number >= 0, or Inf.", call, arg = "within")
  }
  list(time = periods, fine = if (ties > 1L) as.double(raw), ties = ties - 1L,
       within = if (!is.null(within)) as.double(within))
}

# Times `raw` (the numbers of a time of `kind`, in zone `tz`) as whole
# numbers: calendar periods of `unit`, multiples of `step`, or as they count
# (days, seconds, months of a yearmon, quarters of a yearqtr).
time_periods <- function(raw, kind, tz, unit, step, call) {
  if (!is.null(step) && kind != "numbers") {
    abort("bad_input", sprintf("'step' is for plain numbers; 'time' is a %s.", kind), call, arg = "step")
  }
  if (!is.null(unit)) {
    if (!is.character(unit) || length(unit) != 1L || !unit %in% calendar_units) {
      abort("bad_input", sprintf("'unit' must be one of %s.", paste0("\"", calendar_units, "\"", collapse = ", ")),
            call, arg = "unit")
    }
    fits <- switch(kind, Date = , POSIXct = TRUE, yearmon = unit %in% c("month", "quarter", "year"),
                   yearqtr = unit %in% c("quarter", "year"), FALSE)
    if (!fits) {
      hint <- if (kind == "numbers") ": give 'step' for numbers spaced other than by 1" else ""
      abort("bad_input", sprintf("'unit' = \"%s\" does not count periods of a %s 'time'%s.", unit,
                                 if (kind == "numbers") "numeric" else kind, hint), call, arg = "unit")
    }
  }
  switch(kind,
    numbers = {
      if (is.null(step)) return(raw)
      if (!is.numeric(step) || is.object(step) || length(step) != 1L || !is.finite(step) || step <= 0) {
        abort("bad_input", "'step' must be one positive number.", call, arg = "step")
      }
      steps <- raw / step
      whole <- round(steps)
      off <- which(abs(steps - whole) > 1e-6 * pmax(1, abs(whole)))
      if (length(off)) {
        abort("bad_input", sprintf("'time' must be whole multiples of 'step' (%s): row %d holds %s.", format(step),
                                   off[[1]], format(raw[[off[[1]]]])), call, arg = "time")
      }
      whole
    },
    Date = if (is.null(unit) || unit == "day") raw else calendar_periods(raw, unit, call),
    POSIXct = {
      if (is.null(unit)) {
        if (any(raw != trunc(raw))) {
          abort("bad_input", "'time' is a POSIXct with fractions of a second: give a 'unit', or round it.", call,
                arg = "time")
        }
        return(raw)
      }
      # Periods are those of the zone's own calendar; UTC days need no
      # conversion of each time.
      days <- if (is.null(tz) || !nzchar(tz[[1]]) || !tz[[1]] %in% c("UTC", "GMT", "Etc/UTC")) {
        unclass(as.Date(as.POSIXlt(.POSIXct(raw, tz))))
      } else {
        floor(raw / 86400)
      }
      calendar_periods(days, unit, call)
    },
    # A yearmon is a year and twelfths, a yearqtr a year and quarters.
    yearmon = {
      months <- round(raw * 12)
      if (is.null(unit)) months else switch(unit, month = months, quarter = months %/% 3, year = months %/% 12)
    },
    yearqtr = {
      quarters <- round(raw * 4)
      if (identical(unit, "year")) quarters %/% 4 else quarters
    }
  )
}

# Days as the numbers of their calendar periods of `unit`.
calendar_periods <- function(days, unit, call) {
  if (unit == "day") return(floor(days))
  run_kernel(tvk_periods, days, match(unit, calendar_units) - 1L, call = call, arg = "time")
}

# What every lag of one call shares: for groups or times, each distinct
# lag's source rows (`src`, from the row plan kernel); for a single series,
# its length alone. `timing` is what check_time() made of the times.
lag_plan <- function(n, by, timing, lags, call) {
  plan <- list(n = n)
  if (is.null(by) && is.null(timing)) return(plan)
  plan$lags <- unique(lags)
  # The kernel's only complaints about its input concern the times.
  ties <- if (is.null(timing)) 0L else timing$ties
  plan$src <- run_kernel(tvk_row_plan, by, timing$time, plan$lags, timing$fine, ties, timing$within, call = call,
                         arg = "time")
  # Strings are grouped as R compares them, whatever their encoding: the
  # kernel compares cached strings by address, and says when a vector holds
  # strings in another encoding than UTF-8 (or ASCII), which are made UTF-8.
  if (is.null(plan$src)) {
    by <- lapply(by, function(g) if (is.character(g)) enc2utf8(g) else g)
    plan$src <- run_kernel(tvk_row_plan, by, timing$time, plan$lags, timing$fine, ties, timing$within, call = call,
                           arg = "time")
  }
  plan
}

# `x` (a vector, attributes kept) lagged by `k`, in one allocation: a
# single series is shifted, and groups and times gather each row's source
# row.
shift_vector <- function(x, k, plan, fill, call) {
  if (is.null(plan$src)) return(run_kernel(tvk_shift, x, as.double(plan$n), k, fill, NULL, call = call))
  run_kernel(tvk_gather, x, plan$src[match(k, plan$lags)], fill, call = call)
}

# One series (a vector without class) lagged several times: a matrix with a
# column per lag.
embed_vector <- function(x, lags, plan, fill, name, rows, call) {
  out <- if (is.null(plan$src)) {
    run_kernel(tvk_shift, as.vector(x), as.double(plan$n), lags, fill, rep.int(1L, length(lags)), call = call)
  } else {
    run_kernel(tvk_gather, as.vector(x), plan$src[match(lags, plan$lags)], fill, call = call)
  }
  with_attributes(out, list(dim = c(plan$n, length(lags)), dimnames = list(rows, ts_lag_names(lags, name))))
}

# Each column's lags from `lag` (see variable_lags()), for the columns named
# `vars` of a series, matrix or data frame.
column_lags <- function(lag, vars, n, call) {
  variable_lags(lag, vars, n, "column", function(l) check_ts_lags(l, call), call)
}

# The result's column names for columns `vars` lagged by `sets`; columns
# without names are called V1, V2, ... in the names of their lags (a
# single one by its lags alone).
column_names <- function(vars, sets) {
  if (is.null(vars)) vars <- if (length(sets) == 1L) "" else paste0("V", seq_along(sets))
  lagged_names(vars, sets, ts_lag_names)
}

# A numeric matrix's values as doubles, its dim kept.
as_double_matrix <- function(m) {
  if (is.double(m)) m else with_attributes(as.double(m), list(dim = dim(m)))
}

# The values of the columns of matrix `m` (of any atomic type) lagged by
# `sets`, each column's lags (NULL leaves it as it is), in rows or, with
# `time` (checked), in those times: one vector of the result columns, each column's lags
# in its place. When each column is lagged once, the result has `m`'s
# shape.
lag_columns <- function(m, sets, fill, time, call) {
  n <- nrow(m)
  common <- attr(sets, "common")
  if (!is.null(common)) {
    lags <- rep.int(common, length(sets))
    from <- if (length(common) > 1L) rep(seq_along(sets), each = length(common))
  } else {
    lags <- unlist(lapply(sets, function(l) if (is.null(l)) 0L else l))
    from <- if (reshaped(sets)) rep.int(seq_along(sets), pmax(lengths(sets), 1L))
  }
  if (is.null(time)) {
    if (is.null(from) && all(lags == lags[[1]])) lags <- lags[[1]]
    return(run_kernel(tvk_shift, m, as.double(n), lags, fill, from, call = call))
  }
  if (is.null(from)) from <- seq_along(sets)
  if (length(m) > .Machine$integer.max) {
    abort("too_large", "Lags in time index at most 2^31 - 1 values of 'x'.", call)
  }
  plan <- lag_plan(n, NULL, time, unique(lags), call)
  # Each result column gathers from its own column: its source rows offset by
  # the rows before that column.
  src <- lapply(seq_along(lags), function(i) plan$src[[match(lags[[i]], plan$lags)]] + (from[[i]] - 1L) * n)
  run_kernel(tvk_gather, m, src, fill, call = call)
}

# Names for one series lagged several times: "lead1", "lag0", "lag1", or
# "x_lead1" after a name.
ts_lag_names <- function(lags, name = NULL) {
  after_name(paste0(c("lag", "lead")[(lags < 0L) + 1L], abs(lags)), name)
}

# `x` with attributes `attrs`. The routines' results are referenced twice
# when they reach R, and `attributes(x) <- ` in byte code copies such a
# vector; called as a function it wraps the values instead of copying them.
with_attributes <- function(x, attrs) `attributes<-`(x, attrs)

# `fill` as one value of the type (and class) of `col`, described by `what`
# in messages; NULL stays NULL: the kernels fill with the type's missing
# value (integer64's included).
fill_for <- function(fill, col, what, call) {
  if (is.null(fill)) return(NULL)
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

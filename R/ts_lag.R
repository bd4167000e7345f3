# ts_lag(): the generic, its documentation and its methods, which check
# what is particular to each kind of `x` and hand over to lag_vector(),
# lag_frame() and lag_columns(). Values are moved in ts_lag_columns.R; groups
# and times are read in ts_lag_time.R.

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
#' at least as long as the series gives a series of `fill`. An empty series
#' (a vector, matrix, data frame or series of no rows) gives an empty result
#' of its kind, as `dplyr::lag()` and `data.table::shift()` do, so a call
#' over an empty group or a filter that left no row works.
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
#' A vector lagged several times gives a data frame with a column per lag
#' (`lag1`, `lag2`, ...), each column what that one lag gives: its type,
#' class and names kept (the names are also the row names when none repeats).
#' So several lags fit where a list of columns is taken: data.table's
#' `dt[, c("x_lag1", "x_lag2") := ts_lag(x, 1:2)]` spreads them into columns,
#' `dplyr::mutate(df, ts_lag(x, 1:2))` adds columns `lag1` and `lag2`, and
#' `dplyr::across(x, ~ ts_lag(.x, 1:2))` gives a data frame column (with
#' `.unpack = TRUE`, columns `x_lag1` and `x_lag2`).
#'
#' Different lags for different series are asked for by name: a named vector
#' gives each named column its lags (`lag = c(DAX = 0, SMI = 1)`; a name may
#' repeat), and so does a named list (`lag = list(DAX = 1:2, SMI = 3)`).
#' Columns that a named `lag` does not name come back unchanged; one lag per
#' column is `ts_lag(x, setNames(lags, colnames(x)))`.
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
#' A grouped tibble (`dplyr::group_by()`), or a data frame grouped by
#' `collapse::fgroup_by()`, is lagged within its groups: its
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
#' their class. Matrices, arrays and `ts` series hold numbers and come
#' back as doubles; `xts` and `zoo` series keep the type of their values.
#'
#' @param x A vector of any atomic type except raw; a numeric, integer or
#'   logical matrix, or an array of them (each column of each layer is one
#'   series); a data frame (a `data.table` or tibble stays one); or a time
#'   series (`ts`, `mts`, `xts`, `zoo`). Each column is one series, earliest
#'   row first; it may have no rows. A grouped tibble, a frame grouped by
#'   collapse, a `pdata.frame` or a `pseries` is lagged within its own groups
#'   or panel index.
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
#'   times gives a column per lag in its place (for one vector, a data frame;
#'   an `mts` for a `ts`; more columns in each layer of an array). A data frame's `by` and `time` columns, its
#'   grouping or index columns, and those not in `cols` or not named by a
#'   named `lag`, come back unchanged; a `data.table` keeps its key and
#'   indices only on such columns.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_lag`
#' for `lag`, `torvalen_error_bad_input` for `x` and every other argument
#' (field `arg` of the condition names it), including an argument the method
#' does not take. Other packages' names for these arguments are refused
#' saying what to give instead: `type = "lead"` (give `lag = -1`), `n` or `k`
#' (`lag`), `default` (`fill`), `order_by` (`time`), `g` (`by`), `t` (`time`),
#' `time.step` (`step`); a formula `by` (column names or a list). Lags whose
#' result cannot be made are refused before they are read:
#' `torvalen_error_too_large` beyond what one R object holds,
#' `torvalen_error_memory` beyond the machine's memory.
#' @examples
#' ts_lag(c(a = 1, b = 2, c = 3))
#' ts_lag(1:6, -1:2)                              # a data frame of the lags
#' ts_lag(numeric(), 1)                           # empty in, empty out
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
#'   print(ts_lag(dt, 1)[, z := x + y][])
#'   print(dt[, c("x_lag1", "x_lag2") := ts_lag(x, 1:2)][])  # several lags by reference
#' }
#' @export
ts_lag <- function(x, lag = 1L, ...) {
  # The commonest call, once per group inside a grouped data.table: one lag
  # of a plain vector (or of a double matrix), nothing else given. The kernel
  # checks it with scalar tests and shifts it before any dispatch; whatever
  # it leaves (NULL) goes to the methods. The call is only made for an error.
  if (...length() == 0L && !is.object(x)) {
    out <- kernel_shift_matrix(x, lag, call = verb_call("ts_lag"))
    if (!is.null(out)) return(out)
  }
  UseMethod("ts_lag")
}

#' @rdname ts_lag
#' @export
ts_lag.default <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL, unit = NULL, step = NULL,
                           ties = "error", within = NULL) {
  # The commonest call, once per group inside a grouped data.table: one lag
  # of a series, nothing else given. Scalar tests pick it and it goes
  # straight to the kernel; anything else, errors included, takes the full
  # path below. The call is only made for an error.
  if (missing(by) && missing(time) && missing(fill) && missing(unit) && missing(step) && missing(ties) &&
        missing(within) && ...length() == 0L && is.null(dim(x)) && is.atomic(x) && !is.null(x) && !is.raw(x) &&
        length(lag) == 1L && (is.double(lag) || is.integer(lag)) && !is.object(lag) && is.null(names(lag)) &&
        !is.na(lag) && lag == trunc(lag) && abs(lag) <= .Machine$integer.max) {
    return(kernel_shift(x, rows = as.double(length(x)), lags = as.integer(lag), call = verb_call("ts_lag")))
  }
  call <- verb_call("ts_lag")
  if (...length()) check_dots(call, ..., elsewhere = c(cols = "a data frame"), hints = peer_hints)
  check_vector(x, call)
  lag_vector(x, lag, by, time, fill, call, time_options(unit, step, ties, within))
}

#' @rdname ts_lag
#' @export
ts_lag.pseries <- function(x, lag = 1L, ..., fill = NULL, within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = panel_args, hints = peer_hints)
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
  check_lag_size(lag, n, 1, call)
  lags <- check_ts_lags(lag, call)
  if (!is.null(fill)) fill <- fill_for(fill, x, "'x'", call)
  # One lag of one series, the call a grouped data.table makes per group: no
  # plan, straight to the kernel.
  if (is.null(by) && is.null(time) && length(lags) == 1L && is.null(options)) {
    return(kernel_shift(x, rows = as.double(n), lags = lags, fill = fill, call = call))
  }
  by <- check_by(by, n, call)
  # Groups of one vector without times, lagged by a few rows: one walk over
  # the rows writes the results, without a row plan. What the kernel leaves
  # (NULL) takes the plan.
  if (is.null(time) && is.null(options) && length(by) == 1L) {
    cols <- kernel_group_shift(x, by[[1L]], lags, fill = fill, call = call)
    if (!is.null(cols)) return(if (length(lags) == 1L) cols[[1L]] else lag_data_frame(x, lags, cols, n))
  }
  plan <- lag_plan(n, by, check_time(time, n, call, options), lags, call)
  if (length(lags) == 1L) return(shift_vector(x, lags, plan, fill, call))
  lag_data_frame(x, lags, lapply(lags, function(k) shift_vector(x, k, plan, fill, call)), n)
}

#' @rdname ts_lag
#' @export
ts_lag.matrix <- function(x, lag = 1L, ..., fill = NULL) {
  if (missing(fill) && ...length() == 0L) {
    out <- lag_double_matrix(x, lag, verb_call("ts_lag"))
    if (!is.null(out)) return(out)
  }
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only, hints = peer_hints)
  check_series(x, call)
  fill <- fill_for(fill, NaN, "the values", call)
  sets <- column_lags(lag, colnames(x), ncol(x), nrow(x), call)
  out <- lag_columns(as_double_matrix(x), sets, fill, NULL, call)
  if (!reshaped(sets)) return(with_attributes(out, attributes(x)))
  names <- column_names(colnames(x), sets)
  with_attributes(out, list(dim = c(nrow(x), length(names)), dimnames = list(rownames(x), names)))
}

# The common call on a matrix or a multivariate `ts` of doubles: unnamed
# lags for every column, nothing else given. The kernel checks it with
# scalar tests, lags and names the columns, so that a small series lagged
# again and again costs little more than its lag; the result is what the
# full path gives. What the kernel leaves (NULL): lags that are not plain
# whole numbers, checked here for their message, and anything else, a
# damaged or empty `x` too, which the full path checks (NULL again). `call`
# is forced only for an error; `ts_class` is the class of a ts result.
lag_double_matrix <- function(x, lag, call, ts_class = NULL) {
  out <- kernel_shift_matrix(x, lag, ts_class, call = call)
  if (!is.null(out)) return(out)
  d <- dim(x)
  if (!is.double(x) || length(d) != 2L || !(is.double(lag) || is.integer(lag)) || is.object(lag) ||
        !is.null(names(lag)) || length(x) == 0L || anyNA(d) || prod(d) != length(x)) {
    return(NULL)
  }
  kernel_shift_matrix(x, check_ts_lags(lag, call), ts_class, call = call)
}

# The class of a ts series of several columns, here and in the kernel's
# fast path.
mts_class <- c("mts", "ts", "matrix", "array")

#' @rdname ts_lag
#' @export
ts_lag.array <- function(x, lag = 1L, ..., fill = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only, hints = peer_hints)
  check_series(x, call)
  fill <- fill_for(fill, NaN, "the values", call)
  if (!is.null(names(lag)) || is.list(lag)) {
    abort("bad_lag", "An array's series take the same lags: 'lag' must be whole numbers without names.", call)
  }
  # Each column of each layer is a series of its own; several lags give each
  # layer a column per lag of each of its columns.
  d <- dim(x)
  m <- with_attributes(x, list(dim = c(d[[1]], prod(d[-1]))))
  check_lag_size(lag, d[[1]], ncol(m), call)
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
    out <- lag_double_matrix(x, lag, verb_call("ts_lag"), mts_class)
    if (!is.null(out)) return(out)
  }
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = grouped_only, hints = peer_hints)
  # The values are read where they are: unclass() would copy them.
  check_series(x, call, classed = TRUE)
  fill <- fill_for(fill, NaN, "the values", call)
  n <- NROW(x)
  m <- with_attributes(x, list(dim = c(n, length(x) %/% n)))
  sets <- column_lags(lag, colnames(x), ncol(m), n, call)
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
  check_dots(call, ..., elsewhere = c(by = "vectors and data frames", cols = "data frames"), hints = peer_hints)
  options <- time_options(unit, step, ties, within)
  n <- NROW(x)
  width <- NCOL(x)
  if (!typeof(x) %in% lag_types || length(x) != n * width) {
    abort("bad_input", "'x' must be an xts or zoo series of numbers, logicals or strings.", call)
  }
  if (!is.null(fill)) fill <- fill_for(fill, vector(typeof(x)), "the values", call)
  if (identical(time, "index")) {
    need_package("zoo", "Lagging in the times of the index", call)
    time <- zoo::index(x)
  }
  sets <- column_lags(lag, colnames(x), width, n, call)
  time <- check_time(time, n, call, options)
  # The values keep their type, as xts and zoo keep it. Read without the
  # index, which the kernel would otherwise copy with the attributes.
  m <- with_attributes(x, list(dim = c(n, width)))
  out <- lag_columns(m, sets, fill, time, call)
  if (!reshaped(sets)) return(with_attributes(out, attributes(x)))
  attrs <- attributes(x)
  names <- column_names(if (is.null(colnames(x))) "" else colnames(x), sets)
  attrs$dim <- c(n, length(names))
  attrs$dimnames <- list(rownames(x), names)
  # A named zoo vector's names describe its rows; the matrix has none, as
  # zoo's own lag() gives none.
  attrs$names <- NULL
  with_attributes(out, attrs)
}

#' @rdname ts_lag
#' @export
ts_lag.data.frame <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL, cols = NULL, unit = NULL,
                              step = NULL, ties = "error", within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., hints = peer_hints)
  lag_frame(x, lag, by, time, fill, cols, call, options = time_options(unit, step, ties, within))
}

#' @rdname ts_lag
#' @export
ts_lag.grouped_df <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL, cols = NULL, unit = NULL,
                              step = NULL, ties = "error", within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., hints = peer_hints)
  groups <- frame_groups(x, call)
  if (!is.null(by) && !(is.character(by) && setequal(by, groups$keys))) {
    abort("bad_input", sprintf("'x' is grouped by %s, and its rows are lagged within those groups: give no 'by'.",
                               paste0("'", groups$keys, "'", collapse = ", ")), call, arg = "by")
  }
  own <- list(by = list(groups$codes), cols = match(groups$keys, names(x)))
  lag_frame(x, lag, NULL, time, fill, cols, call, own, time_options(unit, step, ties, within))
}

# The grouping columns (`keys`) of a grouped data frame and each row's group
# (`codes`): dplyr's groups hold each group's rows, collapse's (a `GRP_df`
# from fgroup_by()) each row's group.
frame_groups <- function(x, call) {
  groups <- attr(x, "groups")
  if (inherits(x, "GRP_df") && inherits(groups, "GRP")) {
    keys <- groups$group.vars
    codes <- groups$group.id
    if (!is.character(keys) || anyNA(match(keys, names(x))) || !is.integer(codes) || length(codes) != nrow(x) ||
          anyNA(codes)) {
      abort("bad_input", "'x' is a damaged grouped data frame: its groups do not name its columns and rows.", call)
    }
    return(list(keys = keys, codes = codes))
  }
  keys <- setdiff(names(groups), ".rows")
  if (!is.data.frame(groups) || !is.list(.subset2(groups, ".rows")) || anyNA(match(keys, names(x)))) {
    abort("bad_input", "'x' is a damaged grouped data frame: its groups do not name its columns and rows.", call)
  }
  list(keys = keys, codes = group_codes(.subset2(groups, ".rows"), nrow(x), call))
}

#' @rdname ts_lag
#' @export
ts_lag.pdata.frame <- function(x, lag = 1L, ..., fill = NULL, cols = NULL, within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., elsewhere = panel_args, hints = peer_hints)
  panel <- panel_index(x, nrow(x), call)
  own <- list(by = list(panel$id), time = panel$time, cols = which(names(x) %in% panel$names))
  lag_frame(x, lag, NULL, NULL, fill, cols, call, own, time_options(within = within))
}

#' @rdname ts_lag
#' @section Database tables:
#' A lazy table of dbplyr (`dplyr::tbl(con, "panel")`) is lagged by its
#' database: the result is a lazy table whose SQL `dplyr::show_query()`
#' shows, and whose rows, once collected, are what `ts_lag()` gives on the
#' collected table. `by` names grouping columns (or the table is grouped by
#' `dplyr::group_by()`), `time` a time column: lag `k` is the row of its
#' group at time `t - k` (in calendar periods with `unit`, on engines with
#' date functions, such as PostgreSQL and DuckDB), and a time that does not
#' exist gives `fill`. Without `time`, lags count rows in the order set by
#' `dbplyr::window_order()`: a table's rows have no order of their own, so
#' one of the two must be given. Repeated and missing times are errors found
#' by the database; `ties` is not taken, as the rows of a table have no
#' order to pick among them by. `within` gives as-of lags, found by a
#' running maximum over the times of each group.
#' @export
ts_lag.tbl_lazy <- function(x, lag = 1L, ..., by = NULL, time = NULL, fill = NULL, cols = NULL, unit = NULL,
                            step = NULL, ties = "error", within = NULL) {
  call <- verb_call("ts_lag")
  check_dots(call, ..., hints = peer_hints)
  lag_lazy_table(x, lag, by, time, fill, cols, unit, step, ties, within, call)
}

# Data frame `x` lagged. `own` holds the groups (`by`, a list), times and
# columns (`cols`, positions) that `x` itself carries: they are not lagged.
# `options` (from time_options()) say how to read the times.
lag_frame <- function(x, lag, by, time, fill, cols, call, own = list(), options = NULL) {
  classing_memory({
    n <- nrow(x)
    # A frame without columns has nothing to lag, as the peers return it.
    if (length(x) == 0L && is.null(cols)) return(frame_like(list(), x))
    if (is.character(by) && length(by) == n && !all(by %in% names(x))) {
      abort("bad_input", sprintf(paste("'by' names no column '%s' of 'x', and it has one value per row: give the",
                                       "column's name (by = \"id\") or a list of the values (by = list(df$id))."),
                                 setdiff(by, names(x))[[1]]), call, arg = "by")
    }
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
    sets <- column_lags(lag, names(x)[lagged], length(lagged), n, call)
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
  }, call)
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

# Other packages' names for ts_lag()'s arguments, and what to give instead,
# for check_dots().
peer_hints <- c(
  type = "use lag = -1 for a lead (negative lags are leads)",
  n = "use 'lag' for the number of rows (or times) to lag by",
  k = "use 'lag' for the number of rows (or times) to lag by",
  default = "use 'fill' for the value of rows without a source row", order_by = "use 'time' to order the rows",
  g = "use 'by' for groups", t = "use 'time' for the times",
  na.rm = "missing values are moved as they are: drop the rows you do not want lagged first",
  time.step = "use 'step' for the distance between consecutive times"
)

# Arguments a panel does not take, for check_dots().
panel_args <- c(by = "vectors and data frames: a panel is lagged within the individuals of its index",
                time = "vectors and data frames: a panel is lagged in the times of its index",
                cols = "data frames", unit = "a 'time'", step = "a 'time'", ties = "a 'time'")

# Arguments that matrices, arrays and ts series do not take, for
# check_dots(), with the kinds of `x` that take them.
grouped_only <- c(by = "vectors and data frames", time = "vectors, data frames and xts or zoo series",
                  cols = "data frames", unit = "a 'time'", step = "a 'time'", ties = "a 'time'", within = "a 'time'")

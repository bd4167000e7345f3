# ts_lag() on a database table (a dbplyr lazy table): a lazy table whose
# lag columns the engine computes, named and filled as ts_lag() names and
# fills them in memory. Row lags are window functions (LAG and LEAD over the
# groups, in the order dbplyr::window_order() set); lags in time are left
# joins on (groups, time - k), so gaps give holes. Checks that need the data
# (repeated or missing times) run in the engine and fetch one row at most.

# ts_lag.tbl_lazy() (in ts_lag.R) checked and lagged: `call` is the verb's.
lag_lazy_table <- function(x, lag, by, time, fill, cols, unit, step, ties, within, call) {
  need_dbplyr(call)
  if (!identical(ties, "error")) {
    check_choice(ties, c("error", "first", "last"), "ties", call, one_of = FALSE)
    abort("bad_input", paste("'ties' picks among the rows of one time by their order, which the rows of a database",
                             "table do not have: keep one row per time first."), call, arg = "ties")
  }
  proto <- db_prototype(x)
  groups <- dplyr::group_vars(x)
  if (length(groups) && !is.null(by) && !(is.character(by) && setequal(by, groups))) {
    abort("bad_input", sprintf("'x' is grouped by %s, and its rows are lagged within those groups: give no 'by'.",
                               paste0("'", groups, "'", collapse = ", ")), call, arg = "by")
  }
  if (!is.null(by) && !is.character(by)) {
    abort("bad_input", "For a database table, 'by' must name its grouping columns (a character vector).", call,
          arg = "by")
  }
  by <- if (length(groups)) groups else if (!is.null(by)) frame_columns(proto, by, "by", call)
  if (!is.null(time) && !is.character(time)) {
    abort("bad_input", "For a database table, 'time' must name its time column.", call, arg = "time")
  }
  if (!is.null(time)) time <- frame_columns(proto, time, "time", call, one = TRUE)
  options <- time_options(unit, step, within = within)
  # The kind of time, `unit`, `step` and `within` checked as in memory, on the columns' types.
  timing <- check_time(if (!is.null(time)) proto[[time]], 0L, call, options)
  options$within <- timing$within
  if (is.null(time) && length(dbplyr::op_sort(x)) == 0L) {
    abort("bad_input", paste("The rows of a database table have no order: give 'time' (a column to lag in) or",
                             "set the order of the rows with dbplyr::window_order()."), call, arg = "time")
  }
  fixed <- c(by, time)
  lagged <- if (is.null(cols)) setdiff(names(proto), fixed) else frame_columns(proto, cols, "cols", call)
  if (any(lagged %in% fixed)) {
    abort("bad_input", sprintf("Column '%s' is a 'by' or 'time' column (or groups 'x'): it cannot also be lagged.",
                               lagged[lagged %in% fixed][[1]]), call, arg = "cols")
  }
  if (length(lagged) == 0L) abort("bad_input", "'x' has no column left to lag.", call, arg = "cols")
  for (name in lagged) check_column(proto[[name]], name, call)
  sets <- column_lags(lag, lagged, length(lagged), 1, call)
  named <- !vapply(sets, is.null, logical(1))
  lagged <- lagged[named]
  sets <- sets[named]
  fills <- lapply(lagged, function(name) fill_for(fill, proto[[name]], sprintf("column '%s'", name), call))
  # Each result column: the lagged column it comes from and its lag.
  plan <- data.frame(col = rep(lagged, lengths(sets)), lag = unlist(sets), fill = rep(seq_along(lagged),
                                                                                      lengths(sets)))
  plan$name <- if (reshaped(sets)) column_names(lagged, sets) else lagged
  plan$work <- db_work_names(nrow(plan), names(proto), "lag")
  plan$work[plan$lag == 0L] <- plan$col[plan$lag == 0L]
  # Every column in its place; a column lagged several times gives its lags there.
  out_names <- unlist(lapply(names(proto), function(name) if (name %in% lagged) plan$name[plan$col == name] else name))
  sources <- unlist(lapply(names(proto), function(name) if (name %in% lagged) plan$work[plan$col == name] else name))
  repeated <- out_names[duplicated(out_names)]
  if (length(repeated)) {
    abort("bad_input", sprintf(paste("The result would hold two columns named '%s', which a database table cannot:",
                                     "rename a column of 'x' first."), repeated[[1]]), call, arg = "x")
  }
  base <- dplyr::ungroup(x)
  out <- if (is.null(time)) {
    db_row_lags(base, plan, fills, by)
  } else {
    db_time_lags(base, plan, fills, by, time, proto[[time]], options, call)
  }
  out <- dplyr::select(out, !!!stats::setNames(db_syms(sources), out_names))
  if (length(groups)) out <- dplyr::group_by(out, !!!db_syms(groups))
  out
}

# Row lags: LAG and LEAD over the groups `by`, in the order the table's
# window_order() set, each into its working column; a missing source row
# takes the fill (LAG's default), a source row's own NULL stays NULL.
db_row_lags <- function(base, plan, fills, by) {
  todo <- plan[plan$lag != 0L, ]
  if (nrow(todo) == 0L) return(base)
  exprs <- lapply(seq_len(nrow(todo)), function(i) {
    k <- todo$lag[[i]]
    args <- list(if (k > 0L) "lag" else "lead", as.name(todo$col[[i]]), abs(k))
    fill <- fills[[todo$fill[[i]]]]
    if (!is.null(fill)) args <- c(args, list(fill))
    as.call(c(as.name(args[[1]]), args[-1]))
  })
  names(exprs) <- todo$work
  if (length(by)) base <- dplyr::group_by(base, !!!db_syms(by))
  dplyr::ungroup(dplyr::mutate(base, !!!exprs))
}

# Lags in time: for each lag k, the table's rows keyed by (groups, time + k)
# joined to the rows at (groups, time), so that row t takes the row at t - k
# and a time that does not exist gives a hole (the fill, where one is
# given). `kind` is the time column as R reads it (a prototype); `options`
# hold `unit` and `step`.
db_time_lags <- function(base, plan, fills, by, time, kind, options, call) {
  key <- db_time_key(base, time, kind, options, call)
  work <- db_work_names(length(by) + 6L, c(colnames(base), plan$work), "key")
  # Exact times join on the time column itself; periods and steps on a key
  # column of their own.
  own <- key(0L)
  key_name <- if (is.name(own)) time else work[[1L]]
  keyed <- if (is.name(own)) base else dplyr::mutate(base, !!!stats::setNames(list(own), key_name))
  reach <- db_check_times(keyed, by, time, kind, key_name, options, call)
  # Groups with a missing value join as R groups them: NULL meets NULL. Only
  # then, as such joins are slower.
  na_by <- length(by) && !is.null(db_first_row(dplyr::filter(base, !!db_any_missing(by))))
  out <- keyed
  for (k in setdiff(unique(plan$lag), 0L)) {
    rows <- plan[plan$lag == k, ]
    # A lag past the table's span of times finds no row (for as-of leads with
    # no limit, the last one, as one step past the span does), and is not
    # asked of the engine, where a date so far off may not exist.
    within <- options$within
    if (abs(k) > reach && (is.null(within) || k > 0L || is.finite(within) && -k > reach + within)) {
      out <- dplyr::mutate(out, !!!db_holes(rows, fills))
      next
    }
    if (-k > reach && !is.null(within) && is.infinite(within)) k <- -as.integer(reach + 1)
    by_work <- work[seq_along(by) + 2L]
    hit <- work[[2L]]
    # A fill needs to know which rows found no source row: those without the
    # source's mark.
    filled <- which(!vapply(fills[rows$fill], is.null, logical(1)))
    values <- c(stats::setNames(db_syms(c(by, rows$col)), c(by_work, rows$work)),
                if (length(filled)) stats::setNames(list(1L), hit))
    source <- if (is.null(options$within)) {
      dplyr::transmute(keyed, !!!values, !!!stats::setNames(list(key(k, as.name(key_name))), work[[1L]]))
    } else {
      db_as_of(keyed, by, by_work, key_name, key, k, options$within, values, work[[1L]], na_by)
    }
    out <- dplyr::left_join(out, source, by = stats::setNames(c(by_work, work[[1L]]), c(by, key_name)),
                            na_matches = if (na_by) "na" else "never")
    if (length(filled)) {
      exprs <- lapply(filled, function(i) {
        call("ifelse", call("is.na", as.name(hit)), fills[[rows$fill[[i]]]], as.name(rows$work[[i]]))
      })
      out <- dplyr::select(dplyr::mutate(out, !!!stats::setNames(exprs, rows$work[filled])), -!!as.name(hit))
    }
  }
  out
}

# Lags of `rows` of the plan that no row serves: the fill, or the missing
# value, in an expression of the column's own type (a bare NULL would take
# the engine's default type).
db_holes <- function(rows, fills) {
  exprs <- lapply(seq_len(nrow(rows)), function(i) {
    fill <- fills[[rows$fill[[i]]]]
    call("ifelse", FALSE, as.name(rows$col[[i]]), if (is.null(fill)) NA else fill)
  })
  stats::setNames(exprs, rows$work)
}

# For as-of lags, the source of lag k: for each row's key, the latest key of
# its group at or before k steps earlier, no more than `within` steps
# before that, and that row's `values` (named as they are to be joined),
# keyed by (groups `by_work`, `at`). Sought keys and the rows' own keys are
# sorted together within each group, a row's own key before a sought one
# when equal, and a running maximum of the rows' own keys finds, for each
# sought key, the latest one at or before it.
db_as_of <- function(keyed, by, by_work, key_name, key, k, within, values, at, na_by) {
  names <- db_work_names(3L, c(colnames(keyed), by_work, at, names(values)), "asof")
  pos <- as.name(names[[1L]])
  own <- as.name(names[[2L]])
  found <- names[[3L]]
  groups <- stats::setNames(db_syms(by), by_work)
  mine <- as.name(key_name)
  rows <- dplyr::transmute(keyed, !!!groups, !!!stats::setNames(list(mine, 1L, mine), c(names[1:2], at)))
  sought <- dplyr::transmute(keyed, !!!groups, !!!stats::setNames(list(key(-k, mine), 0L, mine), c(names[1:2], at)))
  both <- dplyr::union_all(rows, sought)
  if (length(by_work)) both <- dplyr::group_by(both, !!!db_syms(by_work))
  both <- dbplyr::window_order(both, !!pos, dplyr::desc(!!own))
  latest <- call("cummax", call("ifelse", call("==", own, 1L), pos, NA))
  # The filter names the running maximum, so that dbplyr applies it to the
  # window's result rather than before it; a sought key without a row at or
  # before it has no source row.
  both <- dplyr::ungroup(dplyr::mutate(both, !!!stats::setNames(list(latest), found)))
  both <- dplyr::filter(both, !!own == 0L & !is.na(!!as.name(found)))
  if (is.finite(within)) {
    reach <- if (within <= .Machine$integer.max) as.integer(within) else within
    both <- dplyr::filter(both, !!call(">=", as.name(found), key(-reach, pos)))
  }
  both <- dplyr::select(both, !!!db_syms(c(by_work, at, found)))
  sources <- dplyr::transmute(keyed, !!!values, !!!stats::setNames(list(mine), found))
  joined <- dplyr::inner_join(both, sources, by = c(by_work, found), na_matches = if (na_by) "na" else "never")
  dplyr::select(joined, -!!as.name(found))
}

# The key that lags in time join on, as a function of the lag k giving the
# expression of a row's key k steps later (or of expression `e`, a key, k
# steps later): the time itself (a Date's days,
# a POSIXct's seconds, whole numbers), its multiples of `step`, or the start
# of its calendar period of `unit` (on engines that have DATE_TRUNC).
db_time_key <- function(base, time, kind, options, call) {
  t <- as.name(time)
  unit <- options$unit
  backend <- db_backend(base)
  intervals <- backend %in% c("PostgreSQL", "DuckDB")
  if (!is.null(unit)) {
    if (!intervals) {
      abort("bad_input", sprintf(paste("'unit' = \"%s\" needs calendar periods that the %s engine does not",
                                       "compute here: collect() the table first."), unit, backend), call,
            arg = "unit")
    }
    length <- c(day = "1 day", week = "7 days", month = "1 month", quarter = "3 months", year = "1 year")[[unit]]
    start <- call("DATE_TRUNC", unit, t)
    step <- dbplyr::sql(sprintf("INTERVAL '%s'", length))
    return(function(k, e = start) if (k == 0L) e else call("+", e, call("*", k, step)))
  }
  if (!is.null(options$step)) {
    steps <- call("round", call("/", t, as.double(options$step)))
    return(function(k, e = steps) if (k == 0L) e else call("+", e, as.double(k)))
  }
  # Engines with date-time types add seconds as intervals; SQLite holds
  # times as numbers.
  if (inherits(kind, "POSIXct") && intervals) {
    second <- dbplyr::sql("INTERVAL '1 second'")
    return(function(k, e = t) if (k == 0L) e else call("+", e, call("*", k, second)))
  }
  # Lags of 2^30 or more are added as doubles: a 32-bit integer time plus
  # such a lag would overflow in the engine.
  function(k, e = t) if (k == 0L) e else call("+", e, if (abs(k) < 2^30) k else as.double(k))
}

# Times checked by the engine, as the row plan checks them in memory: none
# missing, whole numbers (or whole multiples of `step`), none repeated within
# a group (nor two rows in one period of `unit`). Each check fetches one
# offending row at most, never the data. Returns the lags that can find a
# row: none longer than the span of the times.
db_check_times <- function(keyed, by, time, kind, key_name, options, call) {
  t <- as.name(time)
  span <- as.data.frame(dplyr::collect(dplyr::summarise(dplyr::ungroup(keyed), !!!list(
    lo = call("min", t, na.rm = TRUE), hi = call("max", t, na.rm = TRUE),
    missing = call("sum", call("ifelse", call("is.na", t), 1L, 0L), na.rm = TRUE)
  ))))
  if (isTRUE(span$missing > 0)) {
    missing <- db_first_row(dplyr::filter(keyed, is.na(!!t)))
    where <- if (length(by)) sprintf(" (%s)", db_describe_row(missing, by)) else ""
    abort("bad_input", sprintf("'time' is missing in a row of 'x'%s.", where), call, arg = "time")
  }
  if (inherits(kind, "POSIXct") && is.null(options$unit)) {
    whole <- if (db_backend(keyed) %in% c("PostgreSQL", "DuckDB")) call("DATE_TRUNC", "second", t) else call("floor", t)
    if (!is.null(db_first_row(dplyr::filter(keyed, !!call("!=", t, whole))))) {
      abort("bad_input", "'time' is a POSIXct with fractions of a second: give a 'unit', or round it.", call,
            arg = "time")
    }
  }
  if (is.double(kind) && !is.object(kind)) {
    step <- options$step
    off <- if (is.null(step)) {
      db_first_row(dplyr::filter(keyed, !!t != floor(!!t)))
    } else {
      steps <- call("/", t, as.double(step))
      whole <- as.name(key_name)
      limit <- call("*", 1e-6, call("ifelse", call(">", call("abs", whole), 1), call("abs", whole), 1))
      db_first_row(dplyr::filter(keyed, !!call(">", call("abs", call("-", steps, whole)), limit)))
    }
    if (!is.null(off)) {
      abort("bad_input", if (is.null(step)) "'time' must be whole numbers or a Date." else
        sprintf("'time' must be whole multiples of 'step' (%s): a row holds %s.", format(step),
                format(off[[time]][[1L]])), call, arg = "time")
    }
  }
  count <- db_work_names(2L, colnames(keyed), "count")
  counts <- dplyr::summarise(dplyr::group_by(keyed, !!!db_syms(c(by, key_name))),
                             !!!stats::setNames(list(call("n"), call("min", t, na.rm = TRUE)), count))
  twice <- db_first_row(dplyr::filter(counts, !!call(">", as.name(count[[1L]]), 1L)))
  if (!is.null(twice)) {
    group <- if (length(by)) sprintf(" of %s", db_describe_row(twice, by)) else ""
    at <- if (is.null(options$unit)) "at" else sprintf("in the %s of", options$unit)
    abort("bad_input", sprintf(paste("'time' repeats within a group: %s rows%s %s %s (a database table's rows have no",
                                     "order to pick one by: keep one row per time)."),
                               format(twice[[count[[1L]]]][[1L]]), group, at, format(twice[[count[[2L]]]][[1L]])),
          call, arg = "time")
  }
  # The span of the times in the steps lags count (for calendar periods, no
  # fewer): a longer lag finds no row.
  width <- as.numeric(span$hi) - as.numeric(span$lo)
  if (is.na(width)) return(0)
  if (!is.null(options$step)) width <- width / options$step
  if (!is.null(options$unit)) {
    days <- if (inherits(kind, "POSIXct")) width / 86400 else width
    width <- days / c(day = 1, week = 7, month = 28, quarter = 89, year = 365)[[options$unit]]
  }
  floor(width) + 1
}

# An expression TRUE for rows missing a value in any of columns `cols`.
db_any_missing <- function(cols) {
  Reduce(function(a, b) call("|", a, b), lapply(cols, function(col) call("is.na", as.name(col))))
}

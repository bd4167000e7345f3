# ts_lag()'s groups and times: the groups and times checked, times of every
# kind made whole numbers (calendar periods by the period kernel), and the
# row plan that every lag of a call shares. The methods are in ts_lag.R.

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

# Groups as a list of vectors, one value per row each (NULL for none).
check_by <- function(by, n, call) {
  if (is.null(by)) return(NULL)
  groups <- if (is.list(by)) unclass(by) else list(by)
  # The types the row plan kernel codes (factors are integers).
  ok <- vapply(groups, function(g) {
    typeof(g) %in% c("logical", "integer", "double", "character") && is.null(dim(g)) && length(g) == n
  }, logical(1))
  if (length(groups) == 0L || !all(ok)) {
    if (inherits(by, "formula")) {
      abort("bad_input", sprintf(paste("'by' is a formula (%s): give the grouping columns' names (by = \"id\")",
                                       "or a list of vectors."), paste(deparse(by), collapse = " ")), call, arg = "by")
    }
    sizes <- unique(lengths(groups))
    seen <- if (length(sizes) == 1L && sizes != n) sprintf("; it has %s", format(sizes)) else ""
    abort("bad_input", sprintf(paste("'by' must be a vector (numbers, strings or a factor), or a list of them,",
                                     "with one value per row (%s)%s."), format(n), seen), call, arg = "by")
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
  ties <- if (is.null(options)) 1L else check_choice(options$ties, c("error", "first", "last"), "ties", call,
                                                      one_of = FALSE)
  if (is.null(time)) {
    given <- names(Filter(Negate(is.null), options[c("unit", "step", "within")]))
    if (ties > 1L) given <- c(given, "ties")
    if (length(given)) abort("bad_input", sprintf("'%s' needs a 'time'.", given[[1]]), call, arg = given[[1]])
    return(NULL)
  }
  kind <- if (inherits(time, "Date")) "Date" else if (inherits(time, "POSIXct")) "POSIXct" else
    if (inherits(time, "yearmon")) "yearmon" else if (inherits(time, "yearqtr")) "yearqtr" else
      if ((is.double(time) || is.integer(time)) && !is.object(time)) "numbers" else NA_character_
  if (!is.na(kind) && is.null(dim(time)) && length(time) != n) {
    abort("bad_input", sprintf("'time' has %s values for %s rows of 'x': give one time per row.",
                               format(length(time)), format(n)), call, arg = "time")
  }
  if (is.na(kind) || !is.null(dim(time))) {
    what <- if (is.object(time)) class(time)[[1]] else
      paste(typeof(time), if (is.null(dim(time))) "vector" else "array")
    seen <- sprintf("%s %s%s", if (grepl("^[aeiou]", what)) "an" else "a", what,
                    if (is.null(dim(time))) sprintf(" of length %s", format(length(time))) else "")
    abort("bad_input", sprintf("'time' must be %s, one per row (%s); it is %s.", time_kinds, format(n), seen), call,
          arg = "time")
  }
  if (anyNA(time)) {
    abort("bad_input", sprintf("'time' is missing in row %d.", which(is.na(time))[[1]]), call, arg = "time")
  }
  raw <- unclass(time)
  periods <- time_periods(raw, kind, attr(time, "tzone"), options$unit, options$step, call)
  within <- options$within
  list(time = periods, fine = if (ties > 1L) as.double(raw), ties = ties - 1L,
       within = if (!is.null(within)) check_count(within, "within", call, infinite = TRUE))
}

# Times `raw` (the numbers of a time of `kind`, in zone `tz`) as whole
# numbers: calendar periods of `unit`, multiples of `step`, or as they count
# (days, seconds, months of a yearmon, quarters of a yearqtr).
time_periods <- function(raw, kind, tz, unit, step, call) {
  if (!is.null(step) && kind != "numbers") {
    abort("bad_input", sprintf("'step' is for plain numbers; 'time' is a %s.", kind), call, arg = "step")
  }
  if (!is.null(unit)) {
    check_choice(unit, calendar_units, "unit", call)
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
      check_number(step, "step", call, "one positive number", function(s) is.finite(s) && s > 0)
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
  kernel_periods(days, unit = match(unit, calendar_units) - 1L, call = call)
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
  plan$src <- kernel_row_plan(by, timing$time, plan$lags, fine = timing$fine, ties = ties, within = timing$within,
                              call = call)
  # Strings are grouped as R compares them, whatever their encoding: the
  # kernel compares cached strings by address, and says when a vector holds
  # strings in another encoding than UTF-8 (or ASCII), which are made UTF-8.
  if (is.null(plan$src)) {
    by <- lapply(by, function(g) if (is.character(g)) enc2utf8(g) else g)
    plan$src <- kernel_row_plan(by, timing$time, plan$lags, fine = timing$fine, ties = ties, within = timing$within,
                                call = call)
  }
  plan
}

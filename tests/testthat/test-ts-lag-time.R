# Times of every kind, calendar units with ties, and as-of lags.

test_that("POSIXct, yearmon, yearqtr and stepped times count their own units", {
  v <- c(10, 20, 30, 40)
  secs <- as.POSIXct("2024-03-31 22:00", tz = "Europe/Paris") + c(0, 60, 3600, 7200)
  months <- zoo::as.yearmon(2023 + c(10, 11, 13, 14) / 12)
  quarters <- zoo::as.yearqtr(2023 + c(0, 1, 3, 4) / 4)
  cases <- list(
    list(time = secs, lag = 60, want = c(NA, 10, NA, NA)),
    list(time = secs, lag = -3600, want = c(30, NA, 40, NA)),
    # Months and quarters run on across the year's end.
    list(time = months, lag = 1, want = c(NA, 10, NA, 30)),
    list(time = months, lag = 3, want = c(NA, NA, 10, 20)),
    list(time = quarters, lag = 1, want = c(NA, 10, NA, 30)),
    list(time = c(2000, 2000.25, 2000.75, 2001), step = 0.25, lag = 1, want = c(NA, 10, NA, 30)),
    list(time = c(0.1, 0.2, 0.3, 0.5), step = 0.1, lag = 2, want = c(NA, NA, 10, 30)),
    list(time = c(10L, 15L, 25L, 30L), step = 5, lag = -1, want = c(20, NA, 40, NA))
  )
  for (case in cases) {
    what <- paste(class(case$time)[[1]], case$lag)
    expect_identical(ts_lag(v, case$lag, time = case$time, step = case$step), case$want, info = what)
    frame <- data.frame(v = v)
    frame$when <- case$time
    expect_identical(ts_lag(frame, case$lag, time = "when", step = case$step)$v, case$want, info = what)
  }
  expect_identical(ts_lag(xts::xts(v, secs), 60, time = "index"), xts::xts(c(NA, 10, NA, NA), secs))
})

test_that("times of a kind not taken, or at odds with unit and step, are refused saying what was seen", {
  day <- as.Date("2024-01-01") + 0:2
  cases <- list(
    list(quote(ts_lag(1:3, time = factor(1:3))), "time", "'time' must be whole numbers, numbers with a 'step'",
         "it is a factor of length 3"),
    list(quote(ts_lag(1:3, time = c("a", "b", "c"))), "time", "'time' must be", "it is a character vector of length 3"),
    list(quote(ts_lag(1:3, time = as.POSIXlt(day))), "time", "'time' must be", "it is a POSIXlt"),
    list(quote(ts_lag(1:3, time = matrix(1:3))), "time", "'time' must be", "it is an integer array"),
    list(quote(ts_lag(1:3, time = day[1:2])), "time", "'time' has 2 values for 3 rows of 'x'", "one time per row"),
    list(quote(ts_lag(1:3, time = as.POSIXct(day) + 0.5)), "time", "'time' is a POSIXct with fractions", ""),
    list(quote(ts_lag(1:3, time = c(0.1, 0.2, 0.35), step = 0.1)), "time", "'time' must be whole multiples of 'step'",
         "row 3 holds 0.35"),
    list(quote(ts_lag(1:3, time = day, step = 2)), "step", "'step' is for plain numbers; 'time' is a Date", ""),
    list(quote(ts_lag(1:3, time = 1:3, step = -1)), "step", "'step' must be one positive number", ""),
    list(quote(ts_lag(1:3, time = 1:3, unit = "month")), "unit",
         "'unit' = \"month\" does not count periods of a numeric", "give 'step'"),
    list(quote(ts_lag(1:3, time = zoo::as.yearqtr(2000 + 0:2 / 4), unit = "month")), "unit",
         "'unit' = \"month\" does not count periods of a yearqtr", ""),
    list(quote(ts_lag(1:3, time = day, unit = "fortnight")), "unit", "'unit' must be one of \"day\"", ""),
    list(quote(ts_lag(1:3, unit = "month")), "unit", "'unit' needs a 'time'", ""),
    list(quote(ts_lag(1:3, within = 2)), "within", "'within' needs a 'time'", ""),
    list(quote(ts_lag(1:3, ties = "last")), "ties", "'ties' needs a 'time'", ""),
    list(quote(ts_lag(1:3, time = 1:3, ties = "latest")), "ties",
         "'ties' must be \"error\", \"first\" or \"last\"", ""),
    list(quote(ts_lag(1:3, time = 1:3, within = -1)), "within", "'within' must be one whole number >= 0", ""),
    list(quote(ts_lag(1:3, time = 1:3, within = 0.5)), "within", "'within' must be one whole number >= 0", ""),
    list(quote(ts_lag(1:3, time = .Date(c(0, 1, 2e9)), unit = "month")), "time", "'time' must lie within a billion",
         ""),
    list(quote(ts_lag(matrix(1, 2, 2), unit = "day")), "unit", "ts_lag() does not take an argument 'unit'", "a 'time'")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_true(inherits(e, "torvalen_error_bad_input"), label = label)
    expect_identical(e$arg, case[[2]], label = label)
    expect_true(startsWith(conditionMessage(e), case[[3]]), label = label)
    expect_true(grepl(case[[4]], conditionMessage(e), fixed = TRUE), label = label)
  }
})

# A random daily panel: firms with rows on random days over three years,
# month ends always among them, rows shuffled.
daily_panel <- function(seed, firms = 6L, rows = 40L) {
  set.seed(seed)
  days <- seq(as.Date("2022-12-01"), as.Date("2025-02-28"), by = "day")
  ends <- days[as.POSIXlt(days + 1)$mday == 1]
  panel <- do.call(rbind, lapply(seq_len(firms), function(f) {
    pool <- c(sample(days, rows), sample(ends, 6))
    data.frame(firm = sprintf("f%d", f), day = sort(unique(pool)))
  }))
  panel <- panel[sample(nrow(panel)), ]
  panel$v <- seq_len(nrow(panel)) + 0.5
  rownames(panel) <- NULL
  panel
}

# The row lag `k` in calendar `unit` takes for each row, by brute force: the
# rows of its firm in the period k before its own, the last (or first) by
# day, then by row.
calendar_reference <- function(panel, k, unit, ties) {
  lt <- as.POSIXlt(panel$day)
  period <- switch(unit,
                   day = as.numeric(panel$day),
                   week = as.numeric(panel$day - (lt$wday + 6) %% 7),
                   month = (lt$year + 1900) * 12 + lt$mon,
                   quarter = (lt$year + 1900) * 4 + lt$mon %/% 3,
                   year = lt$year + 1900)
  if (unit == "week") period <- period / 7
  vapply(seq_len(nrow(panel)), function(i) {
    at <- which(panel$firm == panel$firm[[i]] & period == period[[i]] - k)
    if (!length(at)) return(NA_integer_)
    at <- at[order(panel$day[at], at)]
    if (ties == "last") at[[length(at)]] else at[[1]]
  }, integer(1))
}

test_that("calendar units lag by periods, ties picked by day, as a brute force finds, in every kind of frame", {
  for (seed in 1:4) {
    panel <- daily_panel(seed)
    frames <- list(data.frame = panel, data.table = data.table::as.data.table(panel),
                   tibble = tibble::as_tibble(panel), grouped = dplyr::group_by(tibble::as_tibble(panel), firm))
    for (unit in c("day", "week", "month", "quarter", "year")) {
      for (ties in c("last", "first")) {
        for (k in c(-2L, 0L, 1L, 3L)) {
          what <- sprintf("seed %d, %s, ties %s, lag %d", seed, unit, ties, k)
          want <- panel$v[calendar_reference(panel, k, unit, ties)]
          expect_identical(ts_lag(panel$v, k, by = panel$firm, time = panel$day, unit = unit, ties = ties), want,
                           info = what)
          kind <- names(frames)[[(seed + k) %% 4 + 1]]
          by <- if (kind == "grouped") NULL else "firm"
          out <- ts_lag(frames[[kind]], k, by = by, time = "day", unit = unit, ties = ties)
          expect_identical(out$v, want, info = paste(what, kind))
        }
      }
    }
    # POSIXct times count the periods of their own zone: a time late on a
    # month's last day in Tokyo is early that day in UTC.
    late <- as.POSIXct(paste(panel$day, "23:30"), tz = "Asia/Tokyo")
    want <- panel$v[calendar_reference(panel, 1L, "month", "last")]
    expect_identical(ts_lag(panel$v, 1, by = panel$firm, time = late, unit = "month", ties = "last"), want)
    utc <- as.POSIXct(paste(panel$day, "00:30"), tz = "UTC")
    expect_identical(ts_lag(panel$v, 1, by = panel$firm, time = utc, unit = "month", ties = "last"), want)
  }
  # Lag 1 month of 31 March is February, whatever its days; without ties,
  # two rows in one month are an error naming them.
  d <- as.Date(c("2024-01-31", "2024-02-29", "2024-03-31", "2024-04-01"))
  expect_identical(ts_lag(1:4, 1, time = d, unit = "month"), c(NA, 1L, 2L, 3L))
  e <- expect_error(ts_lag(1:3, 1, time = as.Date(c("2024-01-02", "2024-02-01", "2024-01-30")), unit = "month"),
                    "rows 1 and 3", class = "torvalen_error_bad_input")
  expect_identical(e$arg, "time")
})

test_that("as-of lags take what a data.table rolling join takes, ties and lone rows included", {
  set.seed(21)
  for (trial in 1:12) {
    n <- sample(1:60, 1)
    # Some firms have a single row; times repeat within a firm now and then.
    firm <- sample(c("a", "b", "c", "lone"), n, TRUE, prob = c(4, 4, 4, 0.3))
    time <- sample(0:40, n, TRUE)
    v <- round(rnorm(n), 3)
    dt <- data.table::data.table(firm = firm, time = time, v = v, row = seq_len(n))
    for (ties in c("last", "first")) {
      for (within in c(0, 3, 10, Inf)) {
        for (k in c(-4L, 0L, 1L, 5L)) {
          what <- sprintf("trial %d, ties %s, within %s, lag %d", trial, ties, format(within), k)
          # The tie's row kept for each time, then a rolling join. (A rolling
          # join's own `mult` picks only among exact matches: it rolls to the
          # last row of an earlier time whatever `mult` says.)
          kept <- data_table_eval(bquote(unique(dt, by = c("firm", "time"), fromLast = .(ties == "last"))), dt)
          join <- bquote(dt[data.table::data.table(firm = .(firm), time = .(time - k)), on = c("firm", "time"),
                            roll = .(within)]$v)
          want <- data_table_eval(join, kept)
          expect_identical(ts_lag(v, k, by = firm, time = time, ties = ties, within = within), want, info = what)
          expect_identical(ts_lag(dt, k, by = "firm", time = "time", ties = ties, within = within, cols = "v")$v,
                           want, info = what)
        }
      }
    }
  }
  # Unique times need no ties; Inf carries the last row however old.
  expect_identical(ts_lag(c(1, 2, 3), 1, time = c(1, 5, 20), within = Inf), c(NA, 1, 2))
  expect_identical(ts_lag(c(1, 2, 3), 1, time = c(1, 5, 20), within = 3), c(NA, 1, NA))
  expect_identical(ts_lag(c(1, 2, 3), -1, time = c(1, 5, 20), within = Inf), c(1, 2, 3))
})

test_that("as-of lags in calendar units and in the times of a panel's index", {
  d <- as.Date(c("2024-01-31", "2024-03-15", "2024-07-01"))
  expect_identical(ts_lag(1:3, 1, time = d, unit = "month", within = 1), c(NA, 1L, NA))
  expect_identical(ts_lag(1:3, 1, time = d, unit = "month", within = Inf), c(NA, 1L, 2L))
  expect_identical(ts_lag(1:3, 31, time = d, within = 31), c(NA, 1L, NA))
  raw <- data.frame(id = c("a", "a", "a", "b"), t = c(1, 2, 5, 3), x = c(1.5, 2.5, 3.5, 4.5))
  pd <- plm::pdata.frame(raw, index = c("id", "t"))
  expect_identical(as.vector(ts_lag(pd, 1, within = Inf)$x), c(NA, 1.5, 2.5, NA))
  expect_identical(as.vector(ts_lag(pd$x, 1, within = Inf)), c(NA, 1.5, 2.5, NA))
  expect_identical(as.vector(ts_lag(pd$x, 2, within = 1)), c(NA, NA, 2.5, NA))
})

# ts_lag() on database tables, on every engine available (helper-db.R):
# the collected result equals ts_lag() on the collected table, bit for bit.

skip_if_not_installed("dbplyr")
skip_if_not_installed("dplyr")
# The verb's work on a table is R code and the engine's: no compiled code of
# torvalen's runs for memcheck to watch (tools/valgrind_check.sh).
skip_if(nzchar(Sys.getenv("TORVALEN_VALGRIND")), "database tables run none of torvalen's compiled code")

# Runs `test(name, con)` on a new connection to each engine available.
each_db <- function(test) {
  # RPostgres asks for the session's time zone: without TZ, R asks
  # timedatectl, which warns where systemd does not run.
  if (!nzchar(Sys.getenv("TZ"))) withr::local_envvar(TZ = "UTC")
  for (name in names(db_backends())) {
    con <- db_backends()[[name]]()
    tryCatch(test(name, con), finally = DBI::dbDisconnect(con))
  }
}

# The rows of `df` in the order of columns `keys` (missing values first),
# as a plain data frame with plain row names. RSQLite reads a column that
# holds only NULLs as logical, whatever the SQL casts it to: such a column
# is compared as the type of `like`'s column of that name.
in_order <- function(df, keys, like = NULL) {
  df <- as.data.frame(df)
  for (col in intersect(names(df), names(like))) {
    if (is.logical(df[[col]]) && all(is.na(df[[col]]))) df[[col]] <- as.vector(df[[col]], typeof(like[[col]]))
  }
  df <- df[do.call(order, c(unname(as.list(df[keys])), na.last = FALSE)), , drop = FALSE]
  rownames(df) <- NULL
  df
}

panel <- data.frame(
  id = c("a", "b", "a", "b", "a", NA, NA, "b"),
  t = c(2001L, 2001L, 2002L, 2003L, 2004L, 1L, 2L, 2004L),
  v = c(1.5, -0, 2.25, NA, 1e300, 7, NaN, 3),
  n = c(1L, NA, 3L, 4L, 5L, 6L, 7L, 8L),
  s = c("x", "y", NA, "w", "é", "v", "u", "t"),
  stringsAsFactors = FALSE
)

test_that("lags in time equal the lags of the collected table, on every engine", {
  cases <- list(
    "one lag, groups with gaps" = list(lag = 1, by = "id", time = "t"),
    "leads, lag 0 and lags, a fill" = list(lag = -1:2, by = "id", time = "t", fill = 0),
    "named lags" = list(lag = list(v = 1:2, s = -1), by = "id", time = "t"),
    "a string fill" = list(lag = 2, by = "id", time = "t", cols = "s", fill = "none"),
    "times in steps" = list(lag = 1, by = "id", time = "t", step = 1, cols = "n"),
    "lags longer than the span of times" = list(lag = c(1000L, -.Machine$integer.max, .Machine$integer.max),
                                                by = "id", time = "t", cols = c("v", "n")),
    "the longest lags, filled" = list(lag = c(-.Machine$integer.max, .Machine$integer.max), by = "id", time = "t",
                                      cols = c("n", "s"), fill = 0),
    "as-of lags" = list(lag = c(-1, 0, 1, 3), by = "id", time = "t", within = 1, fill = -9, cols = c("v", "s")),
    "as-of lags however old" = list(lag = c(2, 5000, -5000), by = "id", time = "t", within = Inf),
    "as-of leads past the span" = list(lag = c(-4, -5000), by = "id", time = "t", within = 4000, cols = "v")
  )
  each_db(function(name, con) {
    x <- db_copy(con, panel, "panel")
    local <- dplyr::collect(x)
    for (label in names(cases)) {
      args <- cases[[label]]
      got <- dplyr::collect(do.call(ts_lag, c(list(x), args)))
      want <- do.call(ts_lag, c(list(local), args))
      expect_identical(in_order(got, c("id", "t"), want), in_order(want, c("id", "t")), label = paste(name, label))
    }
  })
})

test_that("dates, date-times and multiples of a step are lagged in their own units", {
  days <- data.frame(r = 1:5, g = c(1, 1, 1, 2, 2), d = as.Date("2024-02-27") + c(0, 1, 3, 0, 2),
                     at = as.POSIXct("2024-03-30 23:59:58", tz = "UTC") + c(0, 1, 2, 0, 3),
                     q = c(2000, 2000.25, 2000.75, 2000, 2000.25), y = c(1, 2, 3, 4, 5))
  each_db(function(name, con) {
    x <- db_copy(con, days, "days")
    local <- dplyr::collect(x)
    for (args in list(list(time = "d", cols = "y"), list(time = "at", cols = "y", lag = -2:1),
                      list(time = "q", step = 0.25, cols = "y", fill = -1),
                      list(time = "d", cols = "y", lag = 1:2, within = 1), list(time = "at", cols = "y", within = 2),
                      list(time = "d", cols = "y", lag = c(-.Machine$integer.max, .Machine$integer.max)),
                      list(time = "at", cols = "y", lag = .Machine$integer.max, within = Inf))) {
      got <- dplyr::collect(do.call(ts_lag, c(list(x, by = "g"), args)))
      want <- do.call(ts_lag, c(list(local, by = "g"), args))
      expect_identical(in_order(got, "r", want), in_order(want, "r"), label = paste(name, args$time))
    }
  })
})

test_that("calendar lags run where the engine has date functions, and are refused by name elsewhere", {
  # Month ends in one table, dates years apart in the other: some units find
  # two rows in one period, an error in memory and in the engine alike.
  dated <- list(
    data.frame(g = c(1, 1, 1, 1, 2, 2), d = as.Date(c("2024-01-31", "2024-02-29", "2024-04-01", "2024-12-30",
                                                      "2024-03-31", "2024-05-01")), y = 1:6),
    data.frame(g = c(1, 1, 1, 2), d = as.Date(c("2019-12-29", "2020-03-31", "2021-01-04", "2020-01-01")), y = 1:4)
  )
  each_db(function(name, con) {
    for (days in dated) {
      x <- db_copy(con, days, "days")
      local <- dplyr::collect(x)
      for (unit in c("day", "week", "month", "quarter", "year")) for (within in list(NULL, 1)) {
        want <- tryCatch(ts_lag(local, 1:2, by = "g", time = "d", unit = unit, within = within),
                         torvalen_error = identity)
        if (inherits(want, "error")) {
          # SQLite holds dates as numbers, which in memory too take no unit.
          err <- expect_error(ts_lag(x, 1:2, by = "g", time = "d", unit = unit, within = within),
                              class = class(want)[[1]])
          expect_identical(err$arg, want$arg)
          next
        }
        got <- dplyr::collect(ts_lag(x, 1:2, by = "g", time = "d", unit = unit, within = within))
        expect_identical(in_order(got, c("g", "d")), in_order(want, c("g", "d")), label = paste(name, unit))
      }
    }
  })
  skip_if_no_db("sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:", extended_types = TRUE)
  on.exit(DBI::dbDisconnect(con))
  x <- db_copy(con, dated[[1]], "days")
  err <- expect_error(ts_lag(x, 1, by = "g", time = "d", unit = "month"), class = "torvalen_error_bad_input")
  expect_match(conditionMessage(err), "SQLite")
  expect_identical(err$arg, "unit")
})

test_that("row lags follow window_order() within the groups, and a grouped table keeps its groups", {
  each_db(function(name, con) {
    x <- db_copy(con, panel, "panel")
    local <- in_order(dplyr::collect(x), c("id", "t"))
    got <- dplyr::collect(ts_lag(dbplyr::window_order(x, t), c(-1, 1, 3), by = "id", cols = c("v", "s"),
                                 fill = NULL))
    want <- ts_lag(local, c(-1, 1, 3), by = "id", cols = c("v", "s"))
    expect_identical(in_order(got, c("id", "t"), want), want, label = name)
    grouped <- dbplyr::window_order(dplyr::group_by(x, id), t)
    out <- ts_lag(grouped, 1, fill = 0)
    expect_identical(dplyr::group_vars(out), "id")
    expect_identical(in_order(dplyr::collect(dplyr::ungroup(out)), c("id", "t")),
                     ts_lag(local, 1, by = "id", fill = 0), label = name)
    # With a time, groups and times decide, whatever order was set.
    expect_identical(in_order(dplyr::collect(ts_lag(grouped, 1, time = "t")), c("id", "t")),
                     in_order(ts_lag(local, 1, by = "id", time = "t"), c("id", "t")), label = name)
  })
})

test_that("an empty table gives an empty lazy table of the same columns", {
  each_db(function(name, con) {
    x <- db_copy(con, panel[0, ], "panel")
    got <- dplyr::collect(ts_lag(x, 1:2, by = "id", time = "t", cols = "v"))
    expect_identical(names(got), c("id", "t", "v_lag1", "v_lag2", "n", "s"), label = name)
    expect_identical(nrow(got), 0L)
  })
})

test_that("errors are the in-memory verb's, found by the engine", {
  dup <- data.frame(id = c(1, 1, 2, 2), t = c(1, 2, 2, 2), v = 1:4)
  each_db(function(name, con) {
    x <- db_copy(con, panel, "panel")
    err <- expect_error(ts_lag(x, 1), class = "torvalen_error_bad_input")
    expect_match(conditionMessage(err), "window_order")
    err <- expect_error(ts_lag(db_copy(con, dup, "dup"), 1, by = "id", time = "t"), class = "torvalen_error_bad_input")
    expect_match(conditionMessage(err), "'time' repeats within a group: 2 rows of id = 2 at 2")
    expect_identical(err$arg, "time")
    holes <- db_copy(con, data.frame(id = c(1, 1), t = c(1, NA), v = 1:2), "holes")
    expect_error(ts_lag(holes, 1, by = "id", time = "t"), "'time' is missing in a row of 'x' \\(id = 1\\)",
                 class = "torvalen_error_bad_input")
    halves <- db_copy(con, data.frame(t = c(1, 1.5), v = 1:2), "halves")
    expect_error(ts_lag(halves, 1, time = "t"), "whole numbers", class = "torvalen_error_bad_input")
    expect_error(ts_lag(halves, 1, time = "t", step = 0.2), "whole multiples of 'step'",
                 class = "torvalen_error_bad_input")
    split <- db_copy(con, data.frame(t = as.POSIXct("2024-01-01", tz = "UTC") + c(0, 1.5), v = 1:2), "split")
    # A date-time on PostgreSQL, seconds as numbers on SQLite: the message of each is the in-memory one.
    want <- expect_error(ts_lag(dplyr::collect(split), 1, time = "t"), class = "torvalen_error_bad_input")
    expect_error(ts_lag(split, 1, time = "t"), conditionMessage(want), fixed = TRUE,
                 class = "torvalen_error_bad_input")
    refused <- list(
      list(args = list(1, time = "t", ties = "last"), arg = "ties"),
      list(args = list(1, time = "t", within = -1), arg = "within"),
      list(args = list(1, within = 2), arg = "within"),
      list(args = list(1, time = "t", by = "nope"), arg = "by"),
      list(args = list(1, time = c("t", "n")), arg = "time"),
      list(args = list(1, time = "s"), arg = "time"),
      list(args = list(1, time = "t", cols = "t"), arg = "cols"),
      list(args = list(1, time = "t", fill = "x", cols = "v"), arg = "fill"),
      list(args = list(1, time = "t", by = list(1)), arg = "by"),
      list(args = list(1, time = "t", order_by = "t"), arg = "order_by"),
      list(args = list(1, unit = "month"), arg = "unit")
    )
    for (case in refused) {
      err <- expect_error(do.call(ts_lag, c(list(x), case$args)), class = "torvalen_error_bad_input")
      expect_identical(err$arg, case$arg, label = paste(name, case$arg))
    }
    expect_error(ts_lag(x, 1.5, time = "t"), class = "torvalen_error_bad_lag")
    expect_error(ts_lag(dplyr::group_by(x, id), 1, by = "s", time = "t"), "grouped by 'id'",
                 class = "torvalen_error_bad_input")
    taken <- db_copy(con, data.frame(t = 1:2, v = 1:2, v_lag1 = 3:4), "taken")
    expect_error(ts_lag(taken, 1:2, time = "t", cols = "v"), "two columns named 'v_lag1'",
                 class = "torvalen_error_bad_input")
  })
})

test_that("names with quotes, semicolons, spaces and other letters are identifiers, never SQL", {
  evil <- "x\"; DROP TABLE panel; --"
  odd <- data.frame(1:4, c(1, 1, 2, 2), c(1, 2, 1, 3), c(0.5, 1.5, 2.5, 3.5))
  names(odd) <- c("row", "gr oup'; --", "tïme `]", evil)
  each_db(function(name, con) {
    db_copy(con, panel, "panel")
    x <- db_copy(con, odd, "the \"odd\" table; é")
    tables <- sort(DBI::dbListTables(con))
    got <- dplyr::collect(ts_lag(x, 1:2, by = "gr oup'; --", time = "tïme `]", cols = evil, fill = -1))
    want <- ts_lag(dplyr::collect(x), 1:2, by = "gr oup'; --", time = "tïme `]", cols = evil, fill = -1)
    expect_identical(in_order(got, "row"), in_order(want, "row"), label = name)
    rows <- dplyr::collect(ts_lag(dbplyr::window_order(x, row), -1, cols = evil))
    expect_identical(in_order(rows, "row")[[evil]], c(1.5, 2.5, 3.5, NA), label = name)
    # Nothing was dropped or added: the verb writes no table.
    expect_identical(sort(DBI::dbListTables(con)), tables, label = name)
    expect_true(DBI::dbExistsTable(con, "panel"))
  })
})

test_that("the SQL shown is the engine's window or join, readable", {
  skip_if_no_db("sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  x <- db_copy(con, panel, "panel")
  # dbplyr lays the same query out differently from one release to another
  # (brackets, subquery names): one snapshot per minor release of it.
  release <- unclass(packageVersion("dbplyr"))[[1]]
  expect_snapshot({
    dplyr::show_query(ts_lag(x, 1, by = "id", time = "t", cols = "v"))
    dplyr::show_query(ts_lag(x, 1:2, by = "id", time = "t", cols = "v", fill = 0))
    dplyr::show_query(ts_lag(dbplyr::window_order(x, t), -1, by = "id", cols = c("v", "n")))
  }, variant = sprintf("dbplyr-%d.%d", release[[1]], release[[2]]))
})

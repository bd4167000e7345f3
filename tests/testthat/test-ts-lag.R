# Time-series lags: shifts, NaN fill, messages and their order.

test_that("columns shift down by the lag with the quiet NaN above", {
  m <- matrix(as.double(1:12), 4, 3)
  nan <- NaN
  cases <- list(
    list(lag = 0L, col1 = c(1, 2, 3, 4)),
    list(lag = 1L, col1 = c(nan, 1, 2, 3)),
    list(lag = 3L, col1 = c(nan, nan, nan, 1)),
    list(lag = 4L, col1 = rep(nan, 4)),
    list(lag = .Machine$integer.max, col1 = rep(nan, 4))
  )
  for (case in cases) {
    out <- routine("RcppGenTSLagMultiSingle", m, case$lag)
    what <- sprintf("lag %d", case$lag)
    expect_identical(out[, 1], case$col1, info = what)
    expect_identical(out[, 3], case$col1 + 8, info = what)
    filled <- seq_len(min(case$lag, 4L))
    expect_true(all(bits(out[filled, ]) == quiet_nan_bits), info = what)
  }
  expect_identical(routine("RcppGenTSLagMulti", m, c(0L, 1L, 5L)),
                   cbind(m[, 1], c(NaN, 1:3 + 4), rep(NaN, 4)))
  one_row <- matrix(c(7, 8), 1)
  expect_identical(routine("RcppGenTSLagMulti", one_row, c(0L, 1L)), matrix(c(7, NaN), 1))
})

test_that("shifted values keep their exact bits", {
  m <- matrix(c(NA, NaN, -0, Inf, -Inf, 2.5), 6)
  for (f in c("RcppGenTSLagMultiSingle", "RcppGenTSLagMulti")) {
    out <- routine(f, m, 2L)
    expect_identical(bits(out[3:6, 1]), bits(m[1:4, 1]), info = f)
    expect_identical(bits(routine(f, m, 0L)), bits(m), info = f)
  }
  expect_true(is.na(routine("RcppGenTSLagMultiSingle", m, 1L)[2, 1]))
  expect_false(is.nan(routine("RcppGenTSLagMultiSingle", m, 1L)[2, 1]))
})

test_that("invalid input fails with the first message in order", {
  m <- matrix(1, 3, 2)
  empty_rows <- matrix(numeric(0), 0, 2)
  empty_cols <- matrix(numeric(0), 3, 0)
  cases <- list(
    list("RcppGenTSLagMultiSingle", empty_rows, -1L, "Input matrix 'mat' must not be empty."),
    list("RcppGenTSLagMultiSingle", empty_cols, 1L, "Input matrix 'mat' must not be empty."),
    list("RcppGenTSLagMultiSingle", m, -1L, "lagNum must be non-negative."),
    list("RcppGenTSLagMultiSingle", m, NA_integer_, "lagNum must be non-negative."),
    list("RcppGenTSLagMulti", empty_cols, c(1L, -1L, 3L), "Input matrix 'mat' must not be empty."),
    list("RcppGenTSLagMulti", m, 1L, "Length of 'lagNums' must match the number of columns in 'mat'."),
    list("RcppGenTSLagMulti", m, c(-1L, 1L, 1L),
         "Length of 'lagNums' must match the number of columns in 'mat'."),
    list("RcppGenTSLagMulti", m, c(1L, -1L), "All elements of 'lagNums' must be non-negative."),
    list("RcppGenTSLagMulti", m, c(1L, NA), "All elements of 'lagNums' must be non-negative.")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    e <- routine_error(case[[1]], case[[2]], case[[3]])
    # expect_s3_class() takes no info.
    expect_true(inherits(e, "Rcpp::exception"), info = sprintf("case %d", i))
    expect_identical(conditionMessage(e), case[[4]], info = sprintf("case %d", i))
  }
})

test_that("ts_lag returns the kind of object it was given", {
  m <- matrix(c(1:4, 5:8), 4, dimnames = list(letters[1:4], c("x", "y")))
  expected <- routine("RcppGenTSLagMulti", m, c(1L, 2L))
  dimnames(expected) <- dimnames(m)
  expect_identical(ts_lag(m, c(1, 2)), expected)

  v <- c(a = 1, b = 2, c = 3)
  expect_identical(ts_lag(v), c(a = NaN, b = 1, c = 2))
  expect_identical(ts_lag(c(TRUE, FALSE), 1L), c(NaN, 1))

  df <- data.frame(x = 1:3, y = c(0.5, NA, 2), row.names = c("r1", "r2", "r3"))
  out <- ts_lag(df, 1)
  expect_identical(out, data.frame(x = c(NaN, 1, 2), y = c(NaN, 0.5, NA),
                                   row.names = c("r1", "r2", "r3")))

  lagged <- ts_lag(EuStockMarkets, c(0, 1, 2, 3))
  expect_s3_class(lagged, "mts")
  expect_identical(tsp(lagged), tsp(EuStockMarkets))
  expect_identical(colnames(lagged), colnames(EuStockMarkets))
  eu <- unclass(EuStockMarkets)
  expect_identical(unclass(lagged)[4, ], c(eu[4, 1], eu[3, 2], eu[2, 3], eu[1, 4]),
                   ignore_attr = TRUE)
  uni <- ts_lag(ts(1:5, start = 2000), 2)
  expect_identical(tsp(uni), c(2000, 2004, 1))
  expect_identical(as.vector(uni), c(NaN, NaN, 1, 2, 3))
  expect_true(all(is.na(ts_lag(1:3, 1e12))))
})

test_that("ts_lag rejects bad input with messages naming the argument", {
  cases <- list(
    list(x = factor(1:3), lag = 1, msg = "'x' must be a numeric"),
    list(x = "a", lag = 1, msg = "'x' must be a numeric"),
    list(x = list(1, 2), lag = 1, msg = "'x' must be a numeric"),
    list(x = NULL, lag = 1, msg = "'x' must be a numeric"),
    list(x = numeric(0), lag = 1, msg = "'x' must not be empty"),
    list(x = data.frame(), lag = 1, msg = "'x' must not be empty"),
    list(x = data.frame(a = 1, b = "z"), lag = 1, msg = "Column 'b' of 'x' is not numeric"),
    list(x = 1:3, lag = -1, msg = "'lag' must be whole numbers >= 0"),
    list(x = 1:3, lag = NA, msg = "'lag' must be whole numbers >= 0"),
    list(x = 1:3, lag = 0.5, msg = "'lag' must be whole numbers >= 0"),
    list(x = 1:3, lag = "1", msg = "'lag' must be whole numbers >= 0"),
    list(x = 1:3, lag = integer(0), msg = "'lag' must be whole numbers >= 0"),
    list(x = matrix(1:4, 2), lag = 1:3, msg = "'lag' must have length 1 or one element per column")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    expect_error(ts_lag(case$x, case$lag), case$msg, fixed = TRUE, info = sprintf("case %d", i))
  }
})

test_that("one series with several lags gives a column per lag", {
  x <- c(3, 1, 4, 1, 5, 9, 2)
  e <- ts_lag(x, 0:3)
  expect_identical(colnames(e), paste0("lag", 0:3))
  expect_equal(unname(e[4:7, ]), stats::embed(x, 4))
  expect_true(all(is.nan(e[1:3, 4])))
  expect_identical(colnames(ts_lag(cbind(price = x), c(1, 2))), c("price_lag1", "price_lag2"))
  expect_identical(rownames(ts_lag(c(a = 1, b = 2), 0:1)), c("a", "b"))
  s <- ts_lag(ts(x, start = c(2000, 1), frequency = 4), 1:2)
  expect_s3_class(s, "mts")
  expect_identical(tsp(s), c(2000, 2001.5, 4))
  d <- ts_lag(data.frame(price = x), 0:1)
  expect_identical(names(d), c("price_lag0", "price_lag1"))
  expect_identical(d$price_lag1, c(NaN, x[-7]))
})

test_that("data frames, data.tables and tibbles come back as they went in", {
  df <- data.frame(a = 1:4, b = c(2.5, NA, 1, 0), row.names = c("w", "x", "y", "z"))
  expected <- list(a = c(NaN, 1, 2, 3), b = c(NaN, NaN, 2.5, NA))
  frames <- list(data.frame = df, data.table = data.table::as.data.table(df), tibble = tibble::as_tibble(df))
  for (kind in names(frames)) {
    x <- frames[[kind]]
    before <- serialize(x, NULL)
    out <- ts_lag(x, c(1, 2))
    expect_identical(class(out), class(x), label = kind)
    expect_identical(attr(out, "row.names"), attr(x, "row.names"), label = kind)
    expect_identical(as.list(out)[c("a", "b")], expected, label = kind)
    expect_identical(serialize(x, NULL), before, label = kind)
  }
  expect_working_data_table(ts_lag(frames$data.table, 1))
})

test_that("a data.table's key and indices do not outlive the columns they describe", {
  # Every column is lagged: subsets and joins find rows by the lagged values,
  # as on a table that was never sorted or indexed.
  marks <- list(key = data.table::setkey, index = data.table::setindex)
  for (mark in names(marks)) {
    d <- data.table::data.table(g = c(5, 1, 4, 2, 3), v = 1:5)
    marks[[mark]](d, g)
    plain <- ts_lag(as.data.frame(d), 1)
    out <- ts_lag(d, 1)
    expect_null(attr(out, "sorted"), label = mark)
    expect_null(attr(out, "index"), label = mark)
    expect_identical(data_table_eval(quote(dt[g == 4, v]), out), plain$v[plain$g %in% 4], label = mark)
    expect_identical(data_table_eval(quote(dt[list(4), on = "g", v]), out), plain$v[plain$g %in% 4], label = mark)
    expect_identical(c(data.table::key(d), data.table::indices(d)), "g", label = mark)
  }
})

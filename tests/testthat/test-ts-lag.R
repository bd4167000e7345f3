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
    expect_identical(out[, 1], case$col1)
    expect_identical(out[, 3], case$col1 + 8)
    filled <- seq_len(min(case$lag, 4L))
    expect_true(all(bits(out[filled, ]) == QUIET_NAN_BITS))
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
    expect_identical(bits(out[3:6, 1]), bits(m[1:4, 1]))
    expect_identical(bits(routine(f, m, 0L)), bits(m))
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
  for (case in cases) {
    e <- routine_error(case[[1]], case[[2]], case[[3]])
    expect_s3_class(e, "Rcpp::exception")
    expect_identical(conditionMessage(e), case[[4]])
  }
})

# Argument conversion, error conditions and registration of the routines.

test_that("routines are registered in table order with their argument counts and no dynamic lookup", {
  expected <- c(
    "_torvalen_RcppDiscMat2PFM" = 2L,
    "_torvalen_RcppGenLatticeLagUni" = 3L,
    "_torvalen_RcppGenLatticeLagMulti" = 3L,
    "_torvalen_RcppGenGridLagUni" = 2L,
    "_torvalen_RcppGenGridLagMulti" = 3L,
    "_torvalen_RcppGenTSLagMultiSingle" = 2L,
    "_torvalen_RcppGenTSLagMulti" = 2L
  )
  routines <- getDLLRegisteredRoutines("torvalen")$.Call
  counts <- vapply(routines, `[[`, integer(1), "numParameters")
  names(counts) <- vapply(routines, `[[`, character(1), "name")
  expect_identical(counts, expected)
  expect_false(getLoadedDLLs()[["torvalen"]][["dynamicLookup"]])
  # R refuses a call with one argument too few before the routine runs.
  for (name in names(expected)) {
    args <- rep(list(NULL), expected[[name]] - 1L)
    expect_error(do.call(routine, c(list(sub("^_torvalen_", "", name)), args)),
                 "Incorrect number of arguments", info = name)
  }
})

test_that("arguments convert or fail with the conversion messages", {
  m <- matrix(c(1, 2, 3, 4), 2)
  cases <- list(
    list(mat = 1:4, lag = 1L, class = "Rcpp::not_a_matrix", msg = "Not a matrix."),
    list(mat = NULL, lag = 1L, class = "Rcpp::not_compatible",
         msg = "Not compatible with requested type: [type=NULL; target=double]."),
    list(mat = data.frame(a = 1:2), lag = 1L, class = "Rcpp::not_compatible",
         msg = "Not compatible with requested type: [type=list; target=double]."),
    list(mat = matrix("a"), lag = 1L, class = "Rcpp::not_compatible",
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(mat = m, lag = NULL, class = "Rcpp::not_compatible",
         msg = "Expecting a single value: [extent=0]."),
    list(mat = m, lag = 1:2, class = "Rcpp::not_compatible",
         msg = "Expecting a single value: [extent=2]."),
    list(mat = m, lag = "1", class = "Rcpp::not_compatible",
         msg = "Not compatible with requested type: [type=character; target=integer]."),
    # The first argument that fails decides the error.
    list(mat = 1:4, lag = "1", class = "Rcpp::not_a_matrix", msg = "Not a matrix.")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    e <- routine_error("RcppGenTSLagMultiSingle", case$mat, case$lag)
    # expect_s3_class() takes no info.
    expect_true(inherits(e, case$class), info = sprintf("case %d", i))
    expect_identical(conditionMessage(e), case$msg, info = sprintf("case %d", i))
  }
  e <- routine_error("RcppGenTSLagMulti", m, list(1, 2))
  expect_identical(conditionMessage(e),
                   "Not compatible with requested type: [type=list; target=integer].")
})

test_that("integer, logical and fractional arguments are coerced as R coerces them", {
  im <- matrix(c(1L, NA, 3L, 4L), 2)
  out <- routine("RcppGenTSLagMultiSingle", im, 0L)
  expect_identical(out, matrix(c(1, NA, 3, 4), 2))
  expect_identical(routine("RcppGenTSLagMultiSingle", matrix(c(TRUE, NA)), 0L),
                   matrix(c(1, NA)))
  m <- matrix(as.double(1:4), 4)
  expect_identical(routine("RcppGenTSLagMultiSingle", m, 2.9),
                   routine("RcppGenTSLagMultiSingle", m, 2L))
  expect_identical(routine("RcppGenTSLagMultiSingle", m, -0.5), m)
  expect_identical(routine("RcppGenTSLagMultiSingle", m, TRUE),
                   routine("RcppGenTSLagMultiSingle", m, 1L))
  expect_identical(routine("RcppGenTSLagMulti", m, 1.9),
                   routine("RcppGenTSLagMulti", m, 1L))
})

test_that("a failure is a four-class condition with its message and no C++ stack", {
  e <- routine_error("RcppGenTSLagMultiSingle", matrix(1), -1L)
  expect_identical(class(e), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  expect_identical(e$message, "lagNum must be non-negative.")
  expect_null(e$cppstack)
  # Handlers for any of the classes catch it.
  caught <- tryCatch(routine("RcppGenTSLagMultiSingle", matrix(1), -1L),
                     "C++Error" = function(e) "caught")
  expect_identical(caught, "caught")
})

test_that("arguments are untouched and results carry only dim", {
  m <- matrix(c(1, NA, -0, Inf), 2, dimnames = list(c("a", "b"), c("x", "y")))
  lags <- c(1L, 0L)
  before <- serialize(list(m, lags), NULL)
  single <- routine("RcppGenTSLagMultiSingle", m, 1L)
  multi <- routine("RcppGenTSLagMulti", m, lags)
  expect_identical(serialize(list(m, lags), NULL), before)
  expect_identical(attributes(single), list(dim = c(2L, 2L)))
  expect_identical(attributes(multi), list(dim = c(2L, 2L)))
})

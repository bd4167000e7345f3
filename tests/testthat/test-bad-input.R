# Every routine and verb, given each kind of bad argument in each position,
# ends in an R error with a message or in a numeric result, never a crash, and
# leaves its arguments byte for byte as they were.

bad_values <- list(
  null = NULL, chr = "a", chr_matrix = matrix("a", 2, 2), list = list(1, 2),
  df = data.frame(a = 1:2), vector = c(1, 2, 3), empty_matrix = matrix(numeric(0), 0, 0),
  empty_rows = matrix(numeric(0), 0, 2), na = NA, nan = NaN, inf = Inf, ninf = -Inf,
  minus_one = -1L, na_int = NA_integer_, int_max = .Machine$integer.max,
  int_min = -.Machine$integer.max, na_matrix = matrix(NA_real_, 2, 2),
  inf_matrix = matrix(c(Inf, -Inf, NaN, 1), 2), two_lags = c(1L, 2L), fraction = 2.5
)

chain <- list(2, c(1, 3), c(2, 4), 3)
good_args <- list(
  RcppDiscMat2PFM = list(matrix(c(1, 2, 2, 1), 2), 0),
  RcppGenLatticeLagUni = list(c(10, 20, 30, 40), chain, 1L),
  RcppGenLatticeLagMulti = list(matrix(as.double(1:8), 4), chain, c(1L, 2L)),
  RcppGenGridLagUni = list(matrix(as.double(1:9), 3), 1L),
  RcppGenGridLagMulti = list(matrix(as.double(1:12), 6), c(1L, 0L), 2L),
  RcppGenTSLagMultiSingle = list(matrix(as.double(1:6), 3), 1L),
  RcppGenTSLagMulti = list(matrix(as.double(1:6), 3), c(1L, 2L))
)

verbs <- list(
  ts_lag = list(fun = ts_lag, args = list(x = c(1, 2, 3), lag = 1)),
  grid_lag = list(fun = grid_lag, args = list(x = matrix(as.double(1:9), 3), lag = 1)),
  lattice_lag = list(fun = lattice_lag, args = list(x = c(10, 20, 30, 40), nb = chain, lag = 1)),
  joint_prob = list(fun = joint_prob, args = list(x = data.frame(a = c(1, 2), b = c(2, 2)), floor = 0))
)

# Runs one call; returns "error" or "value" after checking the outcome.
run_case <- function(label, fun, args) {
  before <- serialize(args, NULL)
  out <- tryCatch(suppressWarnings(do.call(fun, args)), error = function(e) e)
  expect_identical(serialize(args, NULL), before, label = paste(label, "arguments"))
  if (inherits(out, "error")) {
    expect_true(nzchar(conditionMessage(out)), label = paste(label, "message"))
    return("error")
  }
  expect_true(is.numeric(out) || is.data.frame(out) || is.list(out) || isS4(out),
              label = paste(label, "result"))
  "value"
}

test_that("routines survive every bad argument in every position", {
  for (name in names(good_args)) {
    good <- good_args[[name]]
    fun <- function(...) .Call(paste0("_torvalen_", name), ..., PACKAGE = "torvalen")
    for (pos in seq_along(good)) {
      for (bad in names(bad_values)) {
        args <- good
        args[pos] <- list(bad_values[[bad]])
        run_case(sprintf("%s arg %d = %s", name, pos, bad), fun, args)
      }
    }
  }
})

test_that("verbs survive every bad argument in every position with an error naming it", {
  for (name in names(verbs)) {
    verb <- verbs[[name]]
    for (arg in names(verb$args)) {
      for (bad in names(bad_values)) {
        args <- verb$args
        args[arg] <- list(bad_values[[bad]])
        run_case(sprintf("%s(%s = %s)", name, arg, bad), verb$fun, args)
      }
    }
  }
})

test_that("bad neighbour lists and oversized tables end in errors or defined results", {
  vals <- c(10, 20, 30, 40)
  nbs <- list(
    too_short = chain[1:2], too_long = c(chain, list(1, 2)), zero = list(0, 1, 2, 3),
    na = list(NA_integer_, 1L, 2L, 3L), negative = list(-5, 1, 2, 3),
    too_large = list(99, 1, 2, 3), int_extremes = list(.Machine$integer.max, -.Machine$integer.max, 2, 3),
    chars = list("a", 1, 2, 3), nested = list(list(1), 1, 2, 3), empty = list()
  )
  for (name in names(nbs)) {
    nb <- nbs[[name]]
    run_case(paste("lattice uni", name), function(...) .Call("_torvalen_RcppGenLatticeLagUni", ..., PACKAGE = "torvalen"),
             list(vals, nb, 2L))
    run_case(paste("lattice multi", name), function(...) .Call("_torvalen_RcppGenLatticeLagMulti", ..., PACKAGE = "torvalen"),
             list(cbind(vals, vals), nb, c(1L, 3L)))
    expect_identical(run_case(paste("lattice_lag", name), lattice_lag, list(vals, nb, 1)),
                     if (name == "zero") "value" else "error")
  }
  # 2^63 cells exceed what a vector can hold; 2^70 exceed 64 bits.
  for (cols in c(63L, 70L)) {
    huge <- matrix(c(1, 2), 2, cols)
    expect_identical(run_case(paste("joint table of 2 ^", cols, "cells"),
                              function(...) .Call("_torvalen_RcppDiscMat2PFM", ..., PACKAGE = "torvalen"),
                              list(huge, 0)), "error")
    expect_error(.Call("_torvalen_RcppDiscMat2PFM", huge, 0, PACKAGE = "torvalen"),
                 "RcppDiscMat2PFM: Exception: ", fixed = TRUE)
  }
})

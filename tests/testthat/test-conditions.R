# Every verb's errors are classed conditions carrying the verb's call.

test_that("verb errors have a kind, the torvalen class and the verb's call", {
  chain <- list(2, c(1, 3), c(2, 4), 3)
  cases <- list(
    list(quote(ts_lag("a")), "bad_input", "ts_lag"),
    list(quote(ts_lag(1:3, -1)), "bad_lag", "ts_lag"),
    list(quote(ts_lag(data.frame(a = 1:3), 1:2 / 2)), "bad_lag", "ts_lag"),
    list(quote(grid_lag(1:4)), "bad_input", "grid_lag"),
    list(quote(grid_lag(array(1, c(2, 2, 2)), 1:3)), "bad_lag", "grid_lag"),
    list(quote(lattice_lag(1:4, chain[1:3])), "bad_nb", "lattice_lag"),
    list(quote(lattice_lag(1:4, list(2, NULL, 2, 3))), "bad_nb", "lattice_lag"),
    list(quote(lattice_lag(1:4)), "bad_nb", "lattice_lag"),
    list(quote(lattice_lag(matrix(1:8, 4), chain, NA)), "bad_lag", "lattice_lag"),
    list(quote(joint_prob(1:3)), "bad_input", "joint_prob"),
    list(quote(joint_prob(data.frame(a = 1), floor = NA)), "bad_input", "joint_prob"),
    list(quote(joint_prob(as.data.frame(matrix(rep(1:200, 5), 200)))), "too_large", "joint_prob")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(class(e)[1:4], c(paste0("torvalen_error_", case[[2]]), "torvalen_error", "error", "condition"),
                     label = label)
    expect_identical(conditionCall(e)[[1]], as.name(case[[3]]), label = label)
    expect_identical(conditionCall(e), case[[1]], label = label)
  }
})

test_that("a routine's error keeps its message and classes and gains ours", {
  e <- tryCatch(torvalen:::run_routine(torvalen:::`_torvalen_RcppGenTSLagMultiSingle`, matrix(1), -1L,
                                       call = quote(ts_lag(x))), error = identity)
  expect_identical(class(e), c("torvalen_error_bad_input", "torvalen_error", "Rcpp::exception", "C++Error",
                               "error", "condition"))
  expect_identical(conditionMessage(e), "lagNum must be non-negative.")
  expect_identical(conditionCall(e), quote(ts_lag(x)))
})

test_that("each verb is a generic with a method for every kind it takes", {
  kinds <- list(
    ts_lag = c("default", "matrix", "array", "data.frame", "ts"),
    grid_lag = c("default", "matrix", "array", "list", "SpatRaster"),
    lattice_lag = c("default", "matrix", "data.frame", "sf"),
    joint_prob = c("default", "matrix", "data.frame")
  )
  for (verb in names(kinds)) {
    expect_identical(sort(sub(paste0("^", verb, "\\."), "", as.character(methods(verb)))), sort(kinds[[verb]]),
                     info = verb)
  }
})

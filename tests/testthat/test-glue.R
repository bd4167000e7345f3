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

test_that("the kernels library registers its own routines, reached only through their symbols", {
  routines <- getDLLRegisteredRoutines("torvalen_kernels")$.Call
  counts <- vapply(routines, `[[`, integer(1), "numParameters")
  names(counts) <- vapply(routines, `[[`, character(1), "name")
  expect_identical(counts, c(tvk_entropy = 3L, tvk_gather = 3L, tvk_grid_lag = 6L, tvk_grid_result = 1L,
                             tvk_group_shift = 4L, tvk_joint_finish = 7L, tvk_joint_merge = 3L, tvk_joint_table = 8L,
                             tvk_joint_tally = 8L, tvk_lattice_lag = 8L, tvk_lattice_nb = 2L, tvk_periods = 2L,
                             tvk_row_plan = 6L, tvk_shift = 5L, tvk_shift_matrix = 3L, tvk_string_codes = 1L,
                             tvk_threads = 1L))
  dll <- getLoadedDLLs()[["torvalen_kernels"]]
  expect_false(dll[["dynamicLookup"]])
  # Loaded after the library of the seven routines, whose table it leaves alone.
  expect_lt(match("torvalen", names(getLoadedDLLs())), match("torvalen_kernels", names(getLoadedDLLs())))
  expect_error(.Call("tvk_shift", 1, 1, 1L, NULL, NULL, PACKAGE = "torvalen_kernels"))
  expect_error(.Call("tvk_shift", 1, 1, 1L, NULL, NULL, PACKAGE = "torvalen"))
})

test_that("R/kernels.R names exactly the registered kernels", {
  registered <- names(getDLLRegisteredRoutines("torvalen_kernels")$.Call)
  expect_setequal(torvalen:::kernel_names, registered)
  # useDynLib binds each in the namespace, where the wrappers find it.
  ns <- asNamespace("torvalen")
  for (name in registered) expect_s3_class(get(name, ns), "NativeSymbolInfo")
})

test_that("a kernel's own checks fail as classed internal errors", {
  shift <- get("tvk_shift", asNamespace("torvalen"))
  cases <- list(
    list(x = list(1), rows = 1, lags = 1L, fill = NULL, from = NULL),
    list(x = 1:4, rows = 3, lags = 1L, fill = NULL, from = NULL),
    list(x = 1:4, rows = 2L, lags = 1L, fill = NULL, from = NULL),
    list(x = 1:4, rows = 2, lags = c(1L, 2L, 3L), fill = NULL, from = NULL),
    list(x = 1:4, rows = 2, lags = NA_integer_, fill = NULL, from = NULL),
    list(x = 1:4, rows = 2, lags = 1, fill = NULL, from = NULL),
    list(x = 1:4, rows = 2, lags = 1L, fill = "a", from = NULL),
    list(x = 1:4, rows = 2, lags = 1:3, fill = NULL, from = 1:2),
    list(x = 1:4, rows = 2, lags = 1:2, fill = NULL, from = c(1, 2)),
    list(x = 1:4, rows = 2, lags = 1:2, fill = NULL, from = c(1L, 3L)),
    list(x = 1:4, rows = 2, lags = 1:2, fill = NULL, from = c(0L, 1L))
  )
  calls <- lapply(cases, function(case) c(list(shift), case))
  gather <- get("tvk_gather", asNamespace("torvalen"))
  plan <- get("tvk_row_plan", asNamespace("torvalen"))
  periods <- get("tvk_periods", asNamespace("torvalen"))
  calls <- c(calls, list(
    list(gather, list(1), list(1L), NULL),
    list(gather, 1:2, 1L, NULL),
    list(gather, 1:2, list(1), NULL),
    list(gather, 1:2, list(1L), 1),
    list(plan, NULL, NULL, 1L, NULL, 0L, NULL),
    list(plan, list(), 1, 1L, NULL, 0L, NULL),
    list(plan, list(1:2, 1:3), NULL, 1L, NULL, 0L, NULL),
    list(plan, list(1i), NULL, 1L, NULL, 0L, NULL),
    list(plan, NULL, "1", 1L, NULL, 0L, NULL),
    list(plan, list(1:2), c(1L, NA), 1L, NULL, 0L, NULL),
    list(plan, list(1:2), c(1, 2, 3), 1L, NULL, 0L, NULL),
    list(plan, list(1:2), NULL, NA_integer_, NULL, 0L, NULL),
    list(plan, NULL, c(1, 2), 1L, 1, 2L, NULL),
    list(plan, NULL, c(1, 2), 1L, c(1, NaN), 2L, NULL),
    list(plan, NULL, c(1, 2), 1L, NULL, 3L, NULL),
    list(plan, NULL, c(1, 2), 1L, NULL, 0, NULL),
    list(plan, NULL, c(1, 2), 1L, NULL, 0L, -1),
    list(plan, NULL, c(1, 2), 1L, NULL, 0L, 0.5),
    list(plan, NULL, c(1, 2), 1L, NULL, 0L, c(1, 2)),
    list(periods, c(1, NA), 2L),
    list(periods, c(1L, NA), 2L),
    list(periods, "1", 2L),
    list(periods, 1, 5L),
    list(periods, 1, 2)
  ))
  table <- get("tvk_joint_table", asNamespace("torvalen"))
  tally <- get("tvk_joint_tally", asNamespace("torvalen"))
  merge <- get("tvk_joint_merge", asNamespace("torvalen"))
  finish <- get("tvk_joint_finish", asNamespace("torvalen"))
  good <- list(keys = list(c(1, 2), 5), slots = matrix(c(1L, 2L, 1L, 1L), 2), counts = c(3, 1))
  # Tallies a kernel did not make: a repeated or missing key, a slot past the
  # keys, a count that is not a number of rows or a sum of weights, parts that
  # do not fit.
  with_part <- function(part, value) `[[<-`(good, part, value)
  damaged <- list(
    with_part("keys", list(c(1, 1), 5)), with_part("keys", list(c(1, NA), 5)), with_part("keys", list(1:2, 5)),
    with_part("slots", matrix(c(1L, 3L, 1L, 1L), 2)), with_part("slots", matrix(c(1L, -1L, 1L, 1L), 2)),
    with_part("slots", c(1, 2, 1, 1)), with_part("counts", c(3, -1)), with_part("counts", c(3, NA)),
    with_part("counts", c(Inf, 1)),
    with_part("counts", 3), good[1:2]
  )
  calls <- c(calls, list(
    list(table, list(), NULL, NULL, 0, FALSE, 0L, FALSE, NULL),
    list(table, list(1:2, 1:3), NULL, NULL, 0, FALSE, 0L, FALSE, NULL),
    list(table, list("a"), NULL, NULL, 0, FALSE, 0L, FALSE, NULL),
    list(table, list(integer(0)), NULL, NULL, 0, FALSE, 0L, FALSE, NULL),
    list(table, list(1:2), 1, NULL, 0, FALSE, 0L, FALSE, NULL),
    list(table, 1:6, 4, NULL, 0, FALSE, 0L, FALSE, NULL),
    list(table, 1:6, NULL, NULL, 0, FALSE, 0L, FALSE, NULL),
    list(table, 1:6, 2, NULL, NA_real_, FALSE, 0L, FALSE, NULL),
    list(table, 1:6, 2, NULL, 0L, FALSE, 0L, FALSE, NULL),
    list(table, 1:6, 2, NULL, 0, NA, 0L, FALSE, NULL),
    list(table, 1:6, 2, NULL, 0, FALSE, FALSE, FALSE, NULL),
    list(table, 1:6, 2, NULL, 0, FALSE, 3L, FALSE, NULL),
    list(table, 1:6, 2, NULL, 0, FALSE, 0L, NA, NULL),
    # Weights: one double per row.
    list(table, 1:6, 2, c(1, 1), 0, FALSE, 0L, FALSE, NULL),
    list(table, 1:6, 2, 1:3, 0, FALSE, 0L, FALSE, NULL),
    # Levels: a count of 0 or more per column.
    list(table, 1:6, 2, NULL, 0, FALSE, 0L, FALSE, 3L),
    list(table, 1:6, 2, NULL, 0, FALSE, 0L, FALSE, c(3, 3)),
    list(table, 1:6, 2, NULL, 0, FALSE, 0L, FALSE, c(3L, -1L)),
    list(table, 1:6, 2, NULL, 0, FALSE, 0L, FALSE, c(3L, NA)),
    list(tally, list(1:2), NULL, NULL, 1L, NULL, NULL, 0L, FALSE),
    list(tally, c(1, 2), 1, NULL, 1L, NULL, list(NULL, NULL), 0L, FALSE),
    list(tally, c(1, 2), 1, NULL, 1L, NULL, list(list(1, 1, NA_integer_)), 0L, FALSE),
    list(tally, c(1, 2, 3, 4), 2, NULL, 1L, good, list(NULL, list(c(1, 2), 1L, NA_integer_)), 0L, FALSE),
    list(tally, c(1, 2), 1, NULL, 1L, good, NULL, 0L, FALSE),
    list(tally, c(1, 2), 1, 1, 1L, NULL, NULL, 0L, FALSE),
    list(tally, c(1, 2), 1, NULL, 1L, NULL, NULL, 0L, 1),
    # A weight for each `span` rows: a whole number >= 1 that divides the rows.
    list(tally, c(1, 2, 3, 4), 1, c(1, 2), 3L, NULL, NULL, 0L, FALSE),
    list(tally, c(1, 2, 3, 4), 1, c(1, 2), 1L, NULL, NULL, 0L, FALSE),
    list(tally, c(1, 2, 3, 4), 1, 1, 0L, NULL, NULL, 0L, FALSE),
    list(tally, c(1, 2, 3, 4), 1, 1, NA_integer_, NULL, NULL, 0L, FALSE),
    list(tally, c(1, 2, 3, 4), 1, 1, 2.5, NULL, NULL, 0L, FALSE),
    list(tally, c(1, 2, 3, 4), 1, 1, c(4L, 4L), NULL, NULL, 0L, FALSE),
    list(tally, c(1, 2, 3, 4), 1, 1, "4", NULL, NULL, 0L, FALSE),
    list(merge, good, list(keys = list(1), slots = matrix(1L), counts = 1), FALSE),
    list(merge, good, good, NA),
    list(finish, list(keys = list(numeric(0), numeric(0)), slots = matrix(0L, 0, 2), counts = numeric(0)), FALSE, 0,
         FALSE, 0L, FALSE, NULL),
    list(finish, good, NA, 0, FALSE, 0L, FALSE, NULL),
    list(finish, good, FALSE, 0, FALSE, -1L, FALSE, NULL),
    list(finish, good, FALSE, 0, FALSE, 0L, FALSE, 2L)
  ), lapply(damaged, function(t) list(finish, t, FALSE, 0, TRUE, 0L, FALSE, NULL)),
  lapply(damaged, function(t) list(merge, good, t, FALSE)),
  lapply(damaged, function(t) list(tally, c(1, 2), 2, NULL, 1L, t, NULL, 0L, FALSE)))
  for (call in calls) {
    err <- tryCatch(do.call(.Call, call), error = identity)
    expect_s3_class(err, "torvalen_error_internal")
    expect_match(conditionMessage(err), "This is a bug in torvalen", fixed = TRUE)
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

test_that("after R fails to allocate a result, the input is freed and later calls work", {
  skip_under_valgrind()
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "address space limits as on Linux")
  # Each child process runs under an address space limit of its baseline plus
  # 1.6 inputs: the input fits, its lagged copy does not. A long jump past the
  # routine's C++ frames used to pin the input (an unreleased Rcpp token) or
  # leak the grid routine's row buffer; the calls of a quarter of the size
  # then fit only if that memory came back, and repeating them shows large
  # results are freed.
  base_kb <- child_base_kb()
  input_mb <- 64
  cols <- 512L
  rows <- as.integer(input_mb * 2^20 / 8 / cols)
  calls <- list(ts_lag = "ts_lag(x, 1)", grid_lag = "grid_lag(x, 1)",
                lattice_lag = "lattice_lag(x, nb, 1)")
  for (verb in names(calls)) {
    out <- run_child(c(
      sprintf("make <- function(rows) { x <- runif(rows * %d); dim(x) <- c(rows, %d); x }", cols, cols),
      paste("chain <- function(rows) c(list(2L), lapply(seq_len(rows - 2L) + 1L,",
            "function(i) c(i - 1L, i + 1L)), list(rows - 1L))"),
      sprintf("run <- function(x) { nb <- chain(nrow(x)); %s }", calls[[verb]]),
      "used_mb <- function() sum(gc()[, 2])",
      "before <- used_mb()",
      sprintf("x <- make(%d)", rows),
      "e <- tryCatch(run(x), error = identity)",
      "rm(x)",
      "cat('class', class(e)[[1]], '\\n')",
      "cat('kept_mb', used_mb() - before, '\\n')",
      sprintf("for (i in 1:6) { y <- run(make(%d)); invisible(gc()) }", rows %/% 4L),
      "cat('dim', dim(y), '\\n')"
    ), limit_kb = base_kb + 1.6 * input_mb * 1024)
    field <- function(name) child_field(out, name)
    shown <- paste(c(verb, out), collapse = "\n")
    expect_identical(field("class"), "torvalen_error_memory", info = shown)
    expect_lt(as.numeric(field("kept_mb")), input_mb / 4, label = paste(verb, "memory kept after the failure"))
    expect_identical(field("dim"), as.character(c(rows %/% 4L, cols)), info = shown)
  }
})

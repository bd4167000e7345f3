# Every verb's errors are classed conditions carrying the verb's call.

test_that("verb errors have a kind, the torvalen class and the verb's call", {
  chain <- list(2, c(1, 3), c(2, 4), 3)
  cases <- list(
    list(quote(ts_lag(list(1))), "bad_input", "ts_lag"),
    list(quote(ts_lag(1:3, 0.5)), "bad_lag", "ts_lag"),
    list(quote(ts_lag(data.frame(a = 1:3), 1:2 / 2)), "bad_lag", "ts_lag"),
    list(quote(grid_lag(1:4)), "bad_input", "grid_lag"),
    list(quote(grid_lag(array(1, c(2, 2, 2)), c(a = 1))), "bad_lag", "grid_lag"),
    list(quote(lattice_lag(1:4, chain[1:3])), "bad_nb", "lattice_lag"),
    list(quote(lattice_lag(1:4, list(2, NULL, 2, 3))), "bad_nb", "lattice_lag"),
    list(quote(lattice_lag(1:4)), "bad_nb", "lattice_lag"),
    list(quote(lattice_lag(matrix(1:8, 4), chain, NA)), "bad_lag", "lattice_lag"),
    list(quote(joint_prob(list(1, 2))), "bad_input", "joint_prob"),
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
  e <- tryCatch(run_routine(torvalen:::`_torvalen_RcppGenTSLagMultiSingle`, matrix(1), -1L,
                                       call = quote(ts_lag(x))), error = identity)
  expect_identical(class(e), c("torvalen_error_bad_lag", "torvalen_error", "Rcpp::exception", "C++Error",
                               "error", "condition"))
  expect_identical(e$arg, "lag")
  expect_identical(conditionMessage(e), "lagNum must be non-negative.")
  expect_identical(conditionCall(e), quote(ts_lag(x)))
})

test_that("each routine failure has its kind and argument; guards that should never fire ask for a report", {
  run <- function(name, ...) {
    tryCatch(run_routine(getNamespace("torvalen")[[paste0("_torvalen_", name)]], ..., call = NULL),
             error = identity)
  }
  cases <- list(
    list("RcppGenTSLagMulti", list(matrix(1, 2, 2), c(1L, -1L)), "bad_lag", "lag"),
    list("RcppGenTSLagMultiSingle", list(matrix(numeric(0), 0, 1), 1L), "bad_input", "x"),
    list("RcppGenGridLagMulti", list(matrix(1, 4, 1), -1L, 2L), "bad_lag", "lag"),
    list("RcppGenGridLagMulti", list(matrix(1, 4, 1), 1L, 3L), "internal", NULL),
    list("RcppGenLatticeLagMulti", list(matrix(1, 2, 2), list(2L, 1L), 1L), "bad_lag", "lag"),
    list("RcppGenLatticeLagMulti", list(matrix(1, 2, 1), list("a", 1L), 1L), "bad_input", "x"),
    list("RcppDiscMat2PFM", list(matrix(NaN, 2, 1), 0), "bad_input", "x"),
    list("RcppDiscMat2PFM", list(matrix(numeric(0), 0, 1), 0), "bad_input", "x")
  )
  for (case in cases) {
    label <- paste(case[[1]], deparse(case[[2]]))
    e <- do.call(run, c(case[1], case[[2]]))
    expect_s3_class(e, paste0("torvalen_error_", case[[3]]))
    expect_identical(e$arg, case[[4]], label = label)
    expect_identical(grepl("please report it", conditionMessage(e), fixed = TRUE), case[[3]] == "internal",
                     label = label)
  }
})

test_that("each verb is a generic with a method for every kind it takes", {
  kinds <- list(
    ts_lag = c("default", "matrix", "array", "data.frame", "ts", "grouped_df", "pdata.frame", "pseries", "zoo",
               "tbl_lazy"),
    grid_lag = c("default", "matrix", "array", "list", "SpatRaster", "stars"),
    lattice_lag = c("default", "matrix", "data.frame", "sf"),
    joint_prob = c("default", "matrix", "data.frame", "SpatRaster", "tbl_lazy")
  )
  for (verb in names(kinds)) {
    expect_identical(sort(sub(paste0("^", verb, "\\."), "", as.character(methods(verb)))), sort(kinds[[verb]]),
                     info = verb)
  }
})

test_that("the shared scalar checks name the argument and the call, and return what the code reads", {
  ns <- asNamespace("torvalen")
  call <- quote(verb(x))
  refused <- list(
    list(quote(check_flag(NA, "go", call)), "go", "'go' must be TRUE or FALSE."),
    list(quote(check_flag(c(TRUE, FALSE), "go", call, " (or names)")), "go", "'go' must be TRUE or FALSE (or names)."),
    list(quote(check_choice("c", c("a", "b"), "pick", call)), "pick", "'pick' must be \"a\" or \"b\"."),
    list(quote(check_choice(c("a", "b"), c("a", "b", "c"), "pick", call)), "pick",
         "'pick' must be one of \"a\", \"b\" or \"c\"."),
    list(quote(check_choice(NA_character_, c("a", "b", "c"), "pick", call, hints = c("x", "y", "z"))), "pick",
         "'pick' must be \"a\" (x), \"b\" (y) or \"c\" (z)."),
    list(quote(check_number(structure(1, class = "units"), "n", call, "one number")), "n", "'n' must be one number."),
    list(quote(check_number(TRUE, "n", call, "one number")), "n", "'n' must be one number."),
    list(quote(check_number(-1, "n", call, "one positive number", function(v) v > 0)), "n",
         "'n' must be one positive number."),
    list(quote(check_count(1.5, "k", call)), "k", "'k' must be one whole number >= 0."),
    list(quote(check_count(Inf, "k", call, least = 1, what = " (chunks)")), "k",
         "'k' must be one whole number >= 1 (chunks)."),
    list(quote(check_count(-Inf, "k", call, infinite = TRUE)), "k", "'k' must be one whole number >= 0, or Inf."),
    list(quote(check_path(NA_character_, "file", call)), "file", "'file' must be one file name, or \"\" for none.")
  )
  for (case in refused) {
    e <- tryCatch(eval(case[[1]], list(call = call), ns), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$call, call)
    expect_identical(e$arg, case[[2]], label = deparse(case[[1]]))
    expect_identical(conditionMessage(e), case[[3]], label = deparse(case[[1]]))
  }
  expect_identical(ns$check_choice("c", c("a", "b", "c"), "pick", call), 3L)
  expect_identical(ns$check_number(TRUE, "n", call, "a number", logical = TRUE), 1)
  expect_identical(ns$check_count(5L, "k", call), 5)
  expect_identical(ns$check_count(Inf, "k", call, infinite = TRUE), Inf)
})

test_that("R's failure to allocate is out of memory in any language; other R errors pass as they are", {
  call <- quote(lattice_lag(x, nb))
  old <- Sys.getenv("LANGUAGE", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("LANGUAGE") else Sys.setenv(LANGUAGE = old))
  for (language in c("en", "de", "fr")) {
    Sys.setenv(LANGUAGE = language)
    cases <- list(
      vector = list(quote(numeric(1e15)), TRUE),
      list = list(quote(vector("list", 1e15)), TRUE),
      stop = list(quote(stop("cannot allocate this", call. = FALSE)), FALSE),
      time = list(quote(stop(gettext("reached elapsed time limit", domain = "R"), call. = FALSE)), FALSE)
    )
    for (what in names(cases)) {
      info <- paste(language, what)
      e <- tryCatch(torvalen:::classing_memory(eval(cases[[what]][[1]]), call), error = identity)
      if (cases[[what]][[2]]) {
        expect_s3_class(e, "torvalen_error_memory")
        expect_identical(conditionCall(e), call, info = info)
        expect_match(conditionMessage(e), conditionMessage(e$parent), fixed = TRUE, info = info)
      } else {
        expect_false(inherits(e, "torvalen_error"), info = info)
      }
    }
  }
})

test_that("check_dots() answers a peer's argument with its hint, and others as before", {
  call <- quote(grid_lag(r, 2, w = 3))
  cases <- list(
    hint = list(list(w = 3), torvalen:::grid_hints, character(), "w",
                "grid_lag() does not take an argument 'w' for this 'x': use lag = L for the mean over the ring"),
    elsewhere = list(list(cols = "a"), c(w = "x"), c(cols = "data frames"), "cols",
                     "grid_lag() does not take an argument 'cols' for this 'x' ('cols' is for data frames)."),
    plain = list(list(snap = 1), c(w = "x"), character(), "snap",
                 "grid_lag() does not take an argument 'snap' for this 'x'."),
    unnamed = list(list(1), c(w = "x"), character(), "...", "takes no further unnamed argument")
  )
  for (what in names(cases)) {
    cs <- cases[[what]]
    args <- c(list(call), cs[[1]], list(elsewhere = cs[[3]], hints = cs[[2]]))
    e <- tryCatch(do.call(torvalen:::check_dots, args, quote = TRUE), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, cs[[4]], info = what)
    expect_match(conditionMessage(e), cs[[5]], fixed = TRUE, info = what)
  }
  expect_null(torvalen:::check_dots(call, hints = torvalen:::grid_hints))
})

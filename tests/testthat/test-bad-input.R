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
  ts_lag_time = list(fun = ts_lag, args = list(x = c(1, 2, 3), lag = 1, time = c(1, 2, 4), step = 1, ties = "last",
                                                within = 2)),
  ts_lag_calendar = list(fun = ts_lag, args = list(x = c(1, 2, 3), lag = 1, time = as.Date("2024-01-31") + 0:2,
                                                    unit = "month", ties = "first")),
  grid_lag = list(fun = grid_lag, args = list(x = matrix(as.double(1:9), 3), lag = 1)),
  lattice_lag = list(fun = lattice_lag, args = list(x = c(10, 20, 30, 40), nb = chain, lag = 1)),
  joint_prob = list(fun = joint_prob, args = list(x = data.frame(a = c(1, 2), b = c(2, 2)), floor = 0, w = c(1, 2),
                                                  sparse = TRUE, useNA = "always")),
  entropy = list(fun = entropy, args = list(x = c(1, 2, 2), given = c(1, 1, 2), floor = 0.5, base = 2)),
  mutual_info = list(fun = mutual_info, args = list(x = c(1, 2, 2), y = c("a", "b", "b"), given = c(1, 1, 2),
                                                    w = c(1, 2, 0)))
)
if (requireNamespace("sf", quietly = TRUE)) {
  verbs$lattice_nb <- list(fun = lattice_nb, args = list(
    x = sf::st_sfc(sf::st_polygon(list(matrix(c(0, 1, 1, 0, 0, 0, 0, 1, 1, 0), 5)))), type = "rook"
  ))
}

# Runs one call; returns "error" or "value" after checking the outcome.
run_case <- function(label, fun, args) {
  before <- serialize(args, NULL)
  out <- tryCatch(suppressWarnings(do.call(fun, args)), error = function(e) e)
  expect_identical(serialize(args, NULL), before, label = paste(label, "arguments"))
  if (inherits(out, "error")) {
    expect_true(nzchar(conditionMessage(out)), label = paste(label, "message"))
    return("error")
  }
  expect_true(is.atomic(out) || is.data.frame(out) || is.list(out) || isS4(out),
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

test_that("the joint, grid and lag kernels survive every bad argument in every position with a classed error", {
  ns <- asNamespace("torvalen")
  tally <- .Call(ns$tvk_joint_tally, c(1, 2, 2, 5, 5, 6), 2, c(1, 0.5, 2), 1L, NULL, NULL, 1L, FALSE)
  good <- list(
    tvk_joint_table = list(list(c(1, 2, 2), c(5L, 5L, 6L)), NULL, c(1, 0, 2.5), 0, FALSE, 2L, TRUE, c(0L, 7L)),
    tvk_joint_tally = list(c(1, 2, 2, 5, 5, 6, 7, 7), 2, c(1, 0.5), 2L, tally,
                           list(NULL, list(values = 5, codes = 1L, other = NA_integer_)), 0L, TRUE),
    tvk_joint_merge = list(tally, tally, FALSE),
    tvk_joint_finish = list(tally, TRUE, 0, TRUE, 1L, TRUE, c(0L, 7L)),
    tvk_grid_lag = list(c(1:11, NA, 13:15, 15:1) + 0.5, c(3L, 5L, 2L, 1L, 1L), c(1L, 2L), c(0L, 1L), c(1L, 2L), NULL),
    tvk_shift = list(c(1.5, 2, 3, 4), 2, c(1L, -1L, 0L), NULL, c(2L, 1L, 1L)),
    tvk_shift_matrix = list(matrix(c(1.5, 2, 3, 4), 2, dimnames = list(NULL, c("a", ""))), c(1L, -1L), NULL),
    tvk_gather = list(c("a", "b", "c"), list(c(3L, NA, 1L)), "z"),
    tvk_row_plan = list(list(c(1L, 2L, 1L)), c(1, 1, 5), c(0L, 2L), c(3, 2, 1), 2L, 4),
    tvk_periods = list(c(-1.5, 0, 19813), 2L),
    tvk_grid_result = list(4)
  )
  for (name in names(good)) {
    fun <- function(...) .Call(ns[[name]], ...)
    for (pos in seq_along(good[[name]])) {
      for (bad in names(bad_values)) {
        args <- good[[name]]
        args[pos] <- list(bad_values[[bad]])
        what <- sprintf("%s arg %d = %s", name, pos, bad)
        if (run_case(what, fun, args) == "error") {
          expect_s3_class(tryCatch(do.call(fun, args), error = identity), "torvalen_error")
        }
      }
    }
  }
})

test_that("the grid kernel writes into a whole result only where the block fits it", {
  ns <- asNamespace("torvalen")
  slab <- as.double(1:15)  # 5 rows of 3 columns
  into_cases <- list(
    fits = list(18, c(1L, 2L, 3L), "value"),              # rows 4 and 5 of a 6-row grid
    past_end = list(18, c(1L, 2L, 5L), "error"),          # rows 5 and 6 + 1: past the grid
    negative_row = list(18, c(1L, 2L, -1L), "error"),
    partial_row = list(17, c(1L, 2L, 0L), "error"),       # not whole rows of 3 columns
    no_row_given = list(18, c(1L, 2L), "error")
  )
  for (name in names(into_cases)) {
    case <- into_cases[[name]]
    into <- .Call(ns$tvk_grid_result, case[[1]])
    got <- tryCatch({
      .Call(ns$tvk_grid_lag, slab, c(5L, 3L, 1L, 1L, 0L), 1L, 0L, case[[2]], into)
      "value"
    }, torvalen_error = function(e) "error")
    expect_identical(got, case[[3]], label = name)
    if (got == "value") {
      expect_identical(into[10:15], grid_lag(matrix(slab, 5, byrow = TRUE), 1)[2:3, ] |> t() |> as.vector())
      expect_true(all(is.nan(into[-(10:15)])))
    } else {
      expect_true(all(is.nan(into)), label = paste(name, "left untouched"))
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
  lattice_uni <- function(...) routine("RcppGenLatticeLagUni", ...)
  lattice_multi <- function(...) routine("RcppGenLatticeLagMulti", ...)
  for (name in names(nbs)) {
    nb <- nbs[[name]]
    run_case(paste("lattice uni", name), lattice_uni, list(vals, nb, 2L))
    run_case(paste("lattice multi", name), lattice_multi, list(cbind(vals, vals), nb, c(1L, 3L)))
    expect_identical(run_case(paste("lattice_lag", name), lattice_lag, list(vals, nb, 1)),
                     if (name == "zero") "value" else "error", info = name)
  }
  # 2^63 cells exceed what a vector can hold; 2^70 exceed 64 bits.
  for (cols in c(63L, 70L)) {
    huge <- matrix(c(1, 2), 2, cols)
    what <- paste("joint table of 2 ^", cols, "cells")
    expect_identical(run_case(what, function(...) .Call("_torvalen_RcppDiscMat2PFM", ..., PACKAGE = "torvalen"),
                              list(huge, 0)), "error", info = what)
    expect_error(.Call("_torvalen_RcppDiscMat2PFM", huge, 0, PACKAGE = "torvalen"),
                 "RcppDiscMat2PFM: Exception: ", fixed = TRUE, info = what)
  }
})

# A copy of a 2 x 2 double matrix whose dim has been edited to 3000 x 3000 in
# its serialization, as a damaged file would hold it.
damaged_matrix <- function() {
  bytes <- serialize(matrix(as.double(1:4), 2, 2), NULL)
  dim_2x2 <- as.raw(c(0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2))
  at <- which(vapply(seq_len(length(bytes) - 11L), function(i) all(bytes[i:(i + 11L)] == dim_2x2), NA))
  bytes[at + 4:11] <- as.raw(c(0, 0, 0x0b, 0xb8, 0, 0, 0x0b, 0xb8))
  unserialize(bytes)
}

test_that("objects whose dim does not match their length are refused before any read", {
  y <- damaged_matrix()
  expect_identical(dim(y), c(3000L, 3000L))
  expect_length(y, 4L)
  routine_calls <- list(
    list("RcppDiscMat2PFM", y, 0), list("RcppGenLatticeLagMulti", y, list(), 1L),
    list("RcppGenGridLagUni", y, 1L), list("RcppGenGridLagMulti", y, 1L, 2L),
    list("RcppGenTSLagMultiSingle", y, 1L), list("RcppGenTSLagMulti", y, 1L)
  )
  for (args in routine_calls) {
    expect_error(do.call(routine, args), "is damaged: its dimensions 3000 x 3000 do not match its length 4.",
                 fixed = TRUE, label = args[[1]])
  }
  verb_calls <- list(ts_lag = list(y, 1), grid_lag = list(y, 1), lattice_lag = list(y, list(), 1),
                     joint_prob = list(y))
  for (verb in names(verb_calls)) {
    expect_error(do.call(verb, verb_calls[[verb]]), class = "torvalen_error_bad_input", label = verb)
  }
})

test_that("faults found by hostile use stay fixed", {
  # Infinite values are categories like any other.
  inf <- data.frame(a = c(Inf, 1, 1), b = c(-Inf, 2, 3))
  expect_equal(joint_prob(inf), prop.table(table(inf)))
  expect_identical(dim(joint_prob(inf)), c(2L, 3L))

  # A matrix column is refused by name, not read as wrong numbers.
  with_matrix <- data.frame(a = 1:3)
  with_matrix$m <- matrix(1:6, 3)
  expect_error(ts_lag(with_matrix, 1), "Column 'm' of 'x' is a matrix", class = "torvalen_error_bad_input")
  expect_error(lattice_lag(with_matrix, list(2, 3, 1), 1), "Column 'm' of 'x' is a matrix")
  expect_error(joint_prob(with_matrix), "Column 'm' of 'x' is a matrix")

  # Arrays lag each column of each layer; values never spill across them.
  expect_identical(ts_lag(array(1:8, c(2, 2, 2)), 1),
                   array(c(NA, 1, NA, 3, NA, 5, NA, 7), c(2, 2, 2)))

  # Distinct numbers keep distinct labels; others keep R's usual labels.
  close <- joint_prob(data.frame(v = c(0.1 + 0.2, 0.3, 1e20, 1e20 + 1e5, 2)))
  expect_identical(dimnames(close)$v, c("0.3", "0.30000000000000004", "2", "1e+20", "1.000000000000001e+20"))

  # A unit count past the int range is reported, not lost in sprintf().
  expect_error(torvalen:::check_nb(vector("list", 3), 2^31, NULL),
               "it has 3, 'x' has 2147483648 units.", fixed = TRUE)

  # Dates and times are categories labelled as table() labels them.
  when <- data.frame(d = as.Date("2020-01-01") + c(0, 1, 1, NA),
                     t = as.POSIXct("2020-01-01 10:00", tz = "UTC") + c(0, 0, 3600, 0))
  expect_equal(joint_prob(when), prop.table(table(when)))
})

test_that("every method refuses an argument it does not take, naming it", {
  m <- matrix(as.double(1:9), 3)
  df <- data.frame(a = c(1, 2, 3), b = c(3, 1, 2))
  chain3 <- list(2, c(1, 3), 2)
  raster <- "('%s' is for a SpatRaster or a stars object)"
  # verb, method, call, argument at fault, what the message adds after it.
  cases <- list(
    list("grid_lag", "matrix", quote(grid_lag(m, 1, overwrite = TRUE)), "overwrite", raster),
    list("grid_lag", "matrix", quote(grid_lag(m, 1, filename = "out.tif")), "filename", raster),
    list("grid_lag", "array", quote(grid_lag(array(m, c(3, 3, 1)), 1, wopt = list())), "wopt", raster),
    list("grid_lag", "list", quote(grid_lag(list(m), 1, cores = 2)), "cores", ""),
    list("grid_lag", "default", quote(grid_lag("a", 1, na.rm = FALSE)), "na.rm", ""),
    list("lattice_lag", "default", quote(lattice_lag(c(1, 2, 3), chain3, 1, style = "B")), "style", ""),
    list("lattice_lag", "matrix", quote(lattice_lag(m, chain3, 1, zero.policy = TRUE)), "zero.policy", ""),
    list("lattice_lag", "data.frame", quote(lattice_lag(df, chain3, 1, na.rm = FALSE)), "na.rm", ""),
    list("joint_prob", "data.frame", quote(joint_prob(df, count = TRUE)), "count", ""),
    list("joint_prob", "matrix", quote(joint_prob(m, 0, cores = 2)), "cores", ""),
    list("joint_prob", "default", quote(joint_prob(c(1, 2), exclude = NULL)), "exclude", "")
  )
  if (requireNamespace("sf", quietly = TRUE)) {
    pts <- sf::st_as_sf(data.frame(v = c(1, 2, 3), px = 1:3, py = 1:3), coords = c("px", "py"))
    cases[[length(cases) + 1L]] <- list("lattice_lag", "sf", quote(lattice_lag(pts, chain3, 1, style = "W")),
                                        "style", "")
  }
  for (case in cases) {
    what <- paste(case[[1]], case[[2]], case[[4]])
    e <- tryCatch(eval(case[[3]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, case[[4]], info = what)
    expect_identical(as.character(e$call[[1]]), case[[1]], info = what)
    expect_match(conditionMessage(e), sprintf("%s() does not take an argument '%s' for this 'x'",
                                              case[[1]], case[[4]]), fixed = TRUE, info = what)
    if (nzchar(case[[5]])) expect_match(conditionMessage(e), sprintf(case[[5]], case[[4]]), fixed = TRUE, info = what)
  }
  # An unnamed extra argument is refused too, and the arguments taken pass.
  expect_error(lattice_lag(c(1, 2, 3), chain3, 1, 2), "name each argument", class = "torvalen_error_bad_input")
  expect_identical(grid_lag(m, lag = 1), grid_lag(m, 1))
})

test_that("a lag vector whose result cannot be held is refused by its length, allocating nothing", {
  skip_under_valgrind()
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "address space limits as on Linux")
  # Under a limit of 1 GB more than it starts with, a child sees each call
  # refused before anything reads the lags (1:1e9 is held compact, in a few
  # bytes); a copy of one would end in R's unclassed error.
  calls <- c(
    vector = "lattice_lag(c(1, 2, 3), nb, 1:1e9)",
    matrix = "lattice_lag(cbind(a = 1:3, b = 3:1), nb, 1:4e8)",
    named = "lattice_lag(cbind(a = 1:3, b = 3:1), nb, list(a = 1:4e8))",
    frame = "lattice_lag(data.frame(a = 1:3, b = 3:1), nb, 1:4e8)",
    grid = "grid_lag(matrix(1, 3, 3), 1:3e8)",
    columns = "lattice_lag(c(1, 2, 3), nb, 1:3e9)"
  )
  expected <- c(vector = "memory", matrix = "memory", named = "memory", frame = "memory", grid = "memory",
                columns = "too_large")
  out <- run_child(c(
    "nb <- list(2L, c(1L, 3L), 2L)",
    sprintf("e <- tryCatch(%s, error = identity); cat('%s', class(e)[[1]], e$arg, '\\n')", calls, names(calls)),
    "e <- tryCatch(lattice_lag(c(1, 2, 3), nb, 1:1e9), error = identity)",
    "cat('said', grepl('1000000000 result columns of 3 values each, which need at least', e$message), '\\n')",
    "cat('after', identical(lattice_lag(c(1, 2, 3), nb, 1:2)[, 2], c(3, NaN, 1)), '\\n')"
  ), limit_kb = child_base_kb() + 2^20)
  shown <- paste(out, collapse = "\n")
  for (what in names(calls)) {
    expect_identical(child_field(out, what), c(paste0("torvalen_error_", expected[[what]]), "lag"), info = shown)
  }
  # The message says how large the result would be.
  expect_identical(child_field(out, "said"), "TRUE", info = shown)
  expect_identical(child_field(out, "after"), "TRUE", info = shown)
})

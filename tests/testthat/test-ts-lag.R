# Time-series lags: shifts, fill, groups and panels, messages and their order.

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
  expect_identical(ts_lag(m, c(x = 1, y = 2)), expected)

  v <- c(a = 1, b = 2, c = 3)
  expect_identical(ts_lag(v), c(a = NA, b = 1, c = 2))
  expect_identical(ts_lag(c(TRUE, FALSE), 1L), c(NA, TRUE))

  df <- data.frame(x = 1:3, y = c(0.5, NA, 2), row.names = c("r1", "r2", "r3"))
  out <- ts_lag(df, 1)
  expect_identical(out, data.frame(x = c(NA, 1L, 2L), y = c(NA, 0.5, NA),
                                   row.names = c("r1", "r2", "r3")))

  lagged <- ts_lag(EuStockMarkets, c(DAX = 0, SMI = 1, CAC = 2, FTSE = 3))
  expect_s3_class(lagged, "mts")
  expect_identical(tsp(lagged), tsp(EuStockMarkets))
  expect_identical(colnames(lagged), colnames(EuStockMarkets))
  eu <- unclass(EuStockMarkets)
  expect_identical(unclass(lagged)[4, ], c(eu[4, 1], eu[3, 2], eu[2, 3], eu[1, 4]),
                   ignore_attr = TRUE)
  uni <- ts_lag(ts(1:5, start = 2000), 2)
  expect_identical(tsp(uni), c(2000, 2004, 1))
  expect_identical(as.vector(uni), c(NA, NA, 1, 2, 3))
  expect_true(all(is.na(ts_lag(1:3, 1e12))))
})

# Values of every atomic type, one classed kind of each storage type.
typed_vectors <- function() {
  list(
    double = c(1.5, NA, -0, 4, 5), integer = c(3L, NA, 1L, 7L, 2L), logical = c(TRUE, NA, FALSE, TRUE, FALSE),
    character = c("a", NA, "c", "d", "e"), complex = complex(real = 1:5, imaginary = -1),
    factor = factor(c("u", "v", NA, "u", "w")), Date = as.Date("2024-02-27") + c(0:3, NA),
    POSIXct = as.POSIXct("2024-01-01 12:00", tz = "Asia/Tokyo") + 3600 * c(0, NA, 2:4),
    integer64 = if (requireNamespace("bit64", quietly = TRUE)) bit64::as.integer64(c(5, NA, -2, 2^40, 9))
  )
}

test_that("the short path of a bare call gives what the full path gives, errors included", {
  # A bare ts_lag(x, lag) of a vector, a double matrix or a ts takes a short
  # path; naming `fill` takes the full one. Both must give the same result,
  # or the same error.
  outcome <- function(f) {
    tryCatch(f(), error = function(e) {
      call <- conditionCall(e)
      call$fill <- NULL
      list(class = class(e), message = conditionMessage(e), arg = e$arg, call = call)
    })
  }
  m <- matrix(as.double(1:12), 4, dimnames = list(letters[1:4], c("x", "y", "z")))
  xs <- c(typed_vectors(), list(
    named = c(a = 1, b = 2, c = 3), eu = EuStockMarkets, matrix = m, bare_matrix = unname(m),
    blank_names = matrix(as.double(1:6), 3, dimnames = list(NULL, c("p", ""))), one_column = m[, 2, drop = FALSE],
    integer_matrix = matrix(1:6, 3), univariate_ts = ts(c(2, 4, 8), start = 2000),
    # Names that are not ASCII are built in R, the rest in the kernel.
    utf8_names = ts(matrix(as.double(1:6), 3, dimnames = list(NULL, c("Z\u00fcrich", "b")))),
    latin1_names = matrix(as.double(1:6), 3, dimnames = list(NULL, c(iconv("Gen\u00e8ve", "UTF-8", "latin1"), "b"))),
    na_name = matrix(as.double(1:6), 3, dimnames = list(c("r", "s", "t"), c(NA, "b"))),
    raw = as.raw(1:3), empty = numeric(), empty_matrix = matrix(numeric(), 0, 2), list = list(1, 2), null = NULL
  ))
  lags <- list(1L, 0, -2, 1:3, c(-1, 2), 3e9, -1e12, NA, 1.5, c(1, NA), "1", TRUE, list(1), c(x = 1),
               factor(2), integer())
  for (x_name in names(xs)) {
    for (lag in lags) {
      x <- xs[[x_name]]
      what <- sprintf("%s, lag %s", x_name, deparse(lag))
      expect_identical(outcome(function() ts_lag(x, lag)), outcome(function() ts_lag(x, lag, fill = NULL)),
                       info = what)
    }
  }
})

test_that("leads and lags of every atomic type match data.table::shift, type and class kept", {
  for (type in names(typed_vectors())) {
    x <- typed_vectors()[[type]]
    if (is.null(x)) next
    before <- serialize(x, NULL)
    for (k in c(-6L, -2L, -1L, 0L, 1L, 3L, 5L)) {
      what <- sprintf("%s, lag %d", type, k)
      expected <- data.table::shift(x, abs(k), type = if (k < 0) "lead" else "lag")
      expect_identical(ts_lag(x, k, fill = NA), expected, info = what)
      df <- data.frame(v = 1:5)
      df$v <- x
      expect_identical(ts_lag(df, k, fill = NA)$v, expected, info = what)
      # The default hole is the type's missing value, as shift()'s is.
      expect_identical(ts_lag(x, k), expected, info = what)
    }
    expect_identical(serialize(x, NULL), before, info = type)
  }
  expect_identical(ts_lag(as.Date("2024-01-01") + 0:1, 1), as.Date(c(NA, "2024-01-01")))
  expect_identical(ts_lag(c(x = 1L, y = 2L), -1), c(x = 2L, y = NA))
})

test_that("fill takes the column's type or is refused naming 'fill'", {
  cases <- list(
    list(x = 1:4, fill = 0, lag = 1, out = c(0L, 1L, 2L, 3L)),
    list(x = 1:4, fill = -1L, lag = -2, out = c(3L, 4L, -1L, -1L)),
    list(x = c(0.5, 2), fill = Inf, lag = 1, out = c(Inf, 0.5)),
    list(x = c("a", "b"), fill = "", lag = 1, out = c("", "a")),
    list(x = c(TRUE, FALSE), fill = FALSE, lag = -1, out = c(FALSE, FALSE)),
    list(x = factor(c("p", "q")), fill = "q", lag = 1, out = factor(c("q", "p"), levels = c("p", "q"))),
    list(x = as.Date("2024-03-01") + 0:1, fill = as.Date("2000-01-01"), lag = 1,
         out = as.Date(c("2000-01-01", "2024-03-01"))),
    list(x = matrix(c(1, 2, 3, 4), 2), fill = 0, lag = -1, out = matrix(c(2, 0, 4, 0), 2))
  )
  for (case in cases) {
    expect_identical(ts_lag(case$x, case$lag, fill = case$fill), case$out, label = deparse(case$fill))
  }
  bad <- list(list(1:3, 1.5), list(1:3, "a"), list(c(TRUE, FALSE), 2), list(factor("a"), "b"),
              list(1:3, c(0, 1)), list(1:3, list(0)), list(matrix(1:4, 2), "z"),
              list(as.Date("2024-01-01"), "not a date"))
  for (case in bad) {
    e <- expect_error(ts_lag(case[[1]], 1, fill = case[[2]]), class = "torvalen_error_bad_input",
                      label = deparse(case))
    expect_identical(e$arg, "fill", label = deparse(case))
  }
})

# A panel of `groups` series with rows shuffled and about a fifth of the
# times missing.
shuffled_panel <- function(seed, groups = 7L, len = 30L) {
  set.seed(seed)
  g <- rep(seq_len(groups), each = len)
  t <- rep(seq_len(len), groups) + 100L
  keep <- sample(c(TRUE, FALSE), length(g), TRUE, prob = c(4, 1))
  rows <- sample(sum(keep))
  data.frame(g = g[keep][rows], t = t[keep][rows], v = round(rnorm(sum(keep)), 2))
}

test_that("grouped lags follow row order within each group, wherever its rows are", {
  p <- shuffled_panel(1)
  within <- stats::ave(seq_along(p$g), p$g, FUN = seq_along)
  labels <- list(integer = p$g, sparse = p$g * 1000L, negative = p$g - 4L, character = letters[p$g],
                 factor = factor(p$g, levels = 7:1),
                 double = p$g + 0.5, two = list(p$g %% 2L, p$g %/% 2L))
  for (kind in names(labels)) {
    for (k in c(-4L, -1L, 0L, 1L, 2L, 3L, 40L)) {
      what <- sprintf("by %s, lag %d", kind, k)
      expect_identical(ts_lag(p$v, k, by = labels[[kind]], fill = NA),
                       suppressWarnings(collapse::flag(p$v, k, g = p$g, t = within)), info = what)
    }
  }
  # Missing group values form a group of their own.
  expect_identical(ts_lag(c(1, 2, 3, 4, 5), 1, by = c(NA, 1, NA, 1, NA), fill = 0), c(0, 0, 1, 2, 3))
  expect_identical(ts_lag(c(1, 2, 3, 4, 5), 1, by = c(NA, 1L, NA, 1L, NA), fill = 0), c(0, 0, 1, 2, 3))
  expect_identical(ts_lag(c(1, 2, 3, 4, 5), -1, by = factor(c(NA, "a", NA, "a", NA)), fill = 0), c(3, 4, 5, 0, 0))
})

test_that("lags of up to 8 rows by one grouping vector give what the row plan gives, for every type", {
  # A second, constant 'by' vector groups the rows alike but takes the row
  # plan; one vector is walked once, its groups' latest values in rings.
  set.seed(7)
  n <- 3000L
  ids <- sample.int(2500L, n, TRUE)
  dbl <- rnorm(n)
  dbl[sample.int(n, 40)] <- c(NA, NaN, -0, Inf)
  values <- list(double = dbl, integer = sample(c(1:9, NA), n, TRUE), logical = sample(c(TRUE, FALSE, NA), n, TRUE),
                 complex = complex(real = dbl, imaginary = -1), character = sample(c("a", "b", NA), n, TRUE),
                 date = as.Date("2024-01-01") + seq_len(n), factor = factor(sample(letters[1:4], n, TRUE)),
                 named = stats::setNames(dbl, paste0("r", seq_len(n))))
  if (requireNamespace("bit64", quietly = TRUE)) values$integer64 <- bit64::as.integer64(ids - 1000L)
  # Ids past the rings' first slots, sparse ones and negative ones (coded
  # rather than read as slots), non-whole doubles, strings and missing ids.
  groups <- list(ids = ids, sparse = ids * 100000L, negative = ids - 1250L, doubles = ids / 4,
                 strings = sprintf("g%d", ids %% 50L), missing = replace(ids %% 7L, ids %% 5L == 0L, NA),
                 factor = factor(ids %% 30L))
  lags <- list(1L, -1L, 8L, c(2L, -3L, 0L, 8L, -8L), c(1L, 1L))
  one <- rep(1L, n)
  for (kind in names(groups)) {
    for (type in names(values)) {
      for (k in lags) {
        what <- sprintf("by %s, %s values, lags %s", kind, type, paste(k, collapse = " "))
        x <- values[[type]]
        expect_identical(ts_lag(x, k, by = groups[[kind]]), ts_lag(x, k, by = list(groups[[kind]], one)), info = what)
      }
    }
  }
  fill <- list(double = NaN, integer = 0L, character = "none", factor = "a")
  for (type in names(fill)) {
    x <- values[[type]]
    expect_identical(ts_lag(x, c(1, -2), by = ids, fill = fill[[type]]),
                     ts_lag(x, c(1, -2), by = list(ids, one), fill = fill[[type]]), info = type)
  }
  # Input vectors are left as they were.
  kept <- dbl + 0
  ts_lag(dbl, 1, by = ids)
  expect_identical(dbl, kept)
})

test_that("time-indexed lags honour gaps, as collapse::flag and a match() on (group, time) do", {
  p <- shuffled_panel(2)
  for (k in c(-7L, -3L, -2L, -1L, 0L, 1L, 2L, 3L, 5L, 29L, 30L)) {
    what <- sprintf("lag %d", k)
    expected <- p$v[match(paste(p$g, p$t - k), paste(p$g, p$t))]
    out <- ts_lag(p$v, k, by = p$g, time = p$t, fill = NA)
    expect_identical(out, expected, info = what)
    expect_identical(out, suppressWarnings(collapse::flag(p$v, k, g = p$g, t = p$t)), info = what)
    day <- as.Date("2024-01-01") + p$t
    expect_identical(ts_lag(p, k, by = "g", time = "t", fill = NA)$v, expected, info = what)
    expect_identical(ts_lag(p$v, k, by = list(letters[p$g]), time = day, fill = NA), expected, info = what)
  }
  one <- p[p$g == 3L, ]
  expect_identical(ts_lag(one$v, 2, time = one$t, fill = NA), one$v[match(one$t - 2, one$t)])
})

test_that("data frames lag their columns with their types; by, time and other columns stay as they are", {
  types <- typed_vectors()
  df <- data.frame(id = c(2L, 1L, 2L, 1L, 2L))
  for (type in names(types)) df[[type]] <- types[[type]]
  frames <- list(data.frame = df, data.table = data.table::as.data.table(df), tibble = tibble::as_tibble(df))
  for (kind in names(frames)) {
    x <- frames[[kind]]
    before <- serialize(x, NULL)
    out <- ts_lag(x, -1, by = "id", fill = NA)
    expect_identical(class(out), class(x), label = kind)
    expect_identical(out$id, x$id, label = kind)
    # Group 1 is rows 2 and 4; group 2 rows 1, 3 and 5.
    for (type in names(types)) {
      expect_identical(out[[type]], x[[type]][c(3, 4, 5, NA, NA)], label = paste(kind, type))
    }
    only <- ts_lag(x, 1, cols = c("integer", "factor"))
    expect_identical(only[setdiff(names(x), c("integer", "factor"))], x[setdiff(names(x), c("integer", "factor"))],
                     label = kind)
    expect_identical(only$factor, data.table::shift(x$factor, 1), label = kind)
    expect_identical(serialize(x, NULL), before, label = kind)
  }
  # A key on an untouched grouping column stays; the lagged columns' go.
  dt <- data.table::data.table(g = c(1, 1, 2), v = 1:3, w = 3:1)
  data.table::setkey(dt, g)
  data.table::setindex(dt, v)
  out <- ts_lag(dt, 1, by = "g")
  expect_identical(data.table::key(out), "g")
  expect_null(data.table::indices(out))
  expect_identical(out$v, c(NA, 1L, NA))
})

test_that("one series with several lags gives a column per lag, leads first when asked first", {
  x <- c(3, 1, 4, 1, 5, 9, 2)
  # A vector's lags are a data frame, a column per lag.
  e <- ts_lag(x, 0:3)
  expect_identical(colnames(e), paste0("lag", 0:3))
  expect_equal(unname(as.matrix(e[4:7, ])), stats::embed(x, 4))
  mixed <- ts_lag(x, -2:1)
  expect_identical(colnames(mixed), c("lead2", "lead1", "lag0", "lag1"))
  expect_identical(unname(as.matrix(mixed)), cbind(c(x[-(1:2)], NA, NA), c(x[-1], NA), x, c(NA, x[-7])),
                   ignore_attr = TRUE)
  expect_identical(ts_lag(1:3, -1:1), data.frame(lead1 = c(2:3, NA), lag0 = 1:3, lag1 = c(NA, 1:2)))
  expect_identical(colnames(ts_lag(cbind(price = x), c(-1, 2))), c("price_lead1", "price_lag2"))
  expect_identical(rownames(ts_lag(c(a = 1, b = 2), 0:1)), c("a", "b"))
  s <- ts_lag(ts(x, start = c(2000, 1), frequency = 4), 1:2)
  expect_s3_class(s, "mts")
  expect_identical(tsp(s), c(2000, 2001.5, 4))
  d <- ts_lag(data.frame(price = x), 0:1)
  expect_identical(names(d), c("price_lag0", "price_lag1"))
  expect_identical(d$price_lag1, c(NA, x[-7]))
  panel <- data.frame(g = c("a", "b", "a", "b"), when = as.Date("2024-01-01") + c(0, 0, 1, 1), v = 1:4)
  expect_identical(ts_lag(panel, -1:1, by = "g", time = "when"),
                   data.frame(g = panel$g, when = panel$when, v_lead1 = c(3L, 4L, NA, NA), v_lag0 = 1:4,
                              v_lag1 = c(NA, NA, 1L, 2L)))
  days <- ts_lag(as.Date("2024-01-01") + 0:2, c(-1, 1))
  expect_identical(days, data.frame(lead1 = as.Date("2024-01-01") + c(1, 2, NA),
                                    lag1 = as.Date("2024-01-01") + c(NA, 0, 1)))
})

test_that("matrices, arrays and time series take leads and fill", {
  m <- matrix(as.double(1:6), 3)
  expect_identical(ts_lag(m, -1), matrix(c(2, 3, NA, 5, 6, NA), 3))
  # Every series of every layer takes every lag, each series' lags together.
  expect_identical(ts_lag(array(1:8, c(2, 2, 2)), c(-1, 1), fill = 0),
                   array(c(2, 0, 0, 1, 4, 0, 0, 3, 6, 0, 0, 5, 8, 0, 0, 7), c(2, 4, 2)))
  expect_identical(as.vector(ts_lag(ts(1:4), -2, fill = -1)), c(3, 4, -1, -1))
  expect_identical(ts_lag(EuStockMarkets, -1)[1, ], EuStockMarkets[2, ])
  # Numbers of any storage come back as doubles, embeddings included.
  expect_identical(ts_lag(matrix(c(TRUE, FALSE, TRUE)), -1:0),
                   matrix(c(0, 1, NA, 1, 0, 1), 3, dimnames = list(NULL, c("lead1", "lag0"))))
  expect_identical(unclass(ts_lag(ts(1:3), c(-1, 1))), matrix(c(2, 3, NA, NA, 1, 2), 3,
                   dimnames = list(NULL, c("lead1", "lag1"))), ignore_attr = "tsp")
})

test_that("ts_lag rejects bad input with a classed error naming the argument", {
  p <- data.frame(g = c(1, 1, 2), t = c(1, 2, 1), v = 1:3)
  cases <- list(
    list(quote(ts_lag(list(1, 2))), "bad_input", "x", "'x' must be an atomic vector"),
    list(quote(ts_lag(NULL)), "bad_input", "x", "'x' must be an atomic vector"),
    list(quote(ts_lag(as.raw(1:3))), "bad_input", "x", "'x' must be an atomic vector"),
    list(quote(ts_lag(matrix("a", 2, 2))), "bad_input", "x", "'x' must be a numeric"),
    list(quote(ts_lag(data.frame(a = 1, b = I(list(2))))), "bad_input", "x", "Column 'b' of 'x' is not an atomic"),
    list(quote(ts_lag(1:3, NA)), "bad_lag", "lag", "'lag' must be whole numbers"),
    list(quote(ts_lag(1:3, 0.5)), "bad_lag", "lag", "'lag' must be whole numbers"),
    list(quote(ts_lag(1:3, "1")), "bad_lag", "lag", "'lag' must be whole numbers"),
    list(quote(ts_lag(1:3, integer(0))), "bad_lag", "lag", "'lag' must be whole numbers"),
    list(quote(ts_lag(matrix(1:4, 2), c(a = 1))), "bad_lag", "lag", "'lag' names columns, but those of 'x' have no"),
    list(quote(ts_lag(EuStockMarkets, c(DAX = 1, XYZ = 2))), "bad_lag", "lag", "'lag' names no column 'XYZ'"),
    list(quote(ts_lag(EuStockMarkets, c(DAX = 1, 2))), "bad_lag", "lag", "'lag' must name every element"),
    list(quote(ts_lag(EuStockMarkets, list(1, 2))), "bad_lag", "lag", "'lag' as a list must name"),
    list(quote(ts_lag(EuStockMarkets, list(DAX = "1"))), "bad_lag", "lag", "'lag' must be whole numbers"),
    list(quote(ts_lag(p, c(g = 1), by = "g")), "bad_lag", "lag", "'lag' names no column 'g' of 'x' to lag"),
    list(quote(ts_lag(1:3, c(a = 1))), "bad_lag", "lag", "'x' is a single series"),
    list(quote(ts_lag(array(1, c(2, 2, 2)), list(a = 1))), "bad_lag", "lag", "An array's series take the same"),
    list(quote(ts_lag(1:3, by = 1:2)), "bad_input", "by", "'by' must be a vector"),
    list(quote(ts_lag(1:3, by = list(1:3, 1))), "bad_input", "by", "'by' must be a vector"),
    list(quote(ts_lag(1:3, by = complex(3))), "bad_input", "by", "'by' must be a vector"),
    list(quote(ts_lag(1:3, time = c(1, NA, 3))), "bad_input", "time", "'time' is missing in row 2"),
    list(quote(ts_lag(1:3, time = c(1, 2.5, 3))), "bad_input", "time", "'time' must be whole numbers"),
    list(quote(ts_lag(1:3, time = c("1", "2", "3"))), "bad_input", "time", "'time' must be whole numbers"),
    list(quote(ts_lag(1:3, time = c(5, 1, 5))), "bad_input", "time", "'time' repeats within a group: rows 1 and 3"),
    list(quote(ts_lag(1:4, by = c(1, 2, 2, 1), time = c(1, 1, 2, 1))), "bad_input", "time",
         "'time' repeats within a group: rows 1 and 4"),
    list(quote(ts_lag(p, by = "g", time = c(3, 3, 3))), "bad_input", "time", "'time' repeats"),
    list(quote(ts_lag(p, by = "h")), "bad_input", "by", "'by' names no column 'h'"),
    list(quote(ts_lag(p, time = c("t", "g"))), "bad_input", "time", "'time' must name one column"),
    list(quote(ts_lag(p, by = "g", cols = c("v", "g"))), "bad_input", "cols", "Column 'g' is a 'by' or 'time'"),
    list(quote(ts_lag(p, cols = "w")), "bad_input", "cols", "'cols' names no column 'w'"),
    list(quote(ts_lag(p, by = "g", time = "t", cols = character())), "bad_input", "cols",
         "'x' has no column left to lag")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_true(inherits(e, paste0("torvalen_error_", case[[2]])), label = label)
    expect_identical(e$arg, case[[3]], label = label)
    expect_true(startsWith(conditionMessage(e), case[[4]]), label = label)
  }
})

test_that("every method refuses an argument it does not take, naming it", {
  panel <- plm::pdata.frame(data.frame(i = c(1, 1, 2), t = c(1, 2, 1), v = 1:3), index = c("i", "t"))
  xs <- list(default = 1:3, matrix = matrix(1, 2, 2), array = array(1, c(2, 2, 2)), ts = ts(1:3),
             data.frame = data.frame(a = 1:3), grouped_df = dplyr::group_by(data.frame(g = 1:2, a = 1:2), g),
             pdata.frame = panel, pseries = panel$v)
  takes <- list(default = c("by", "time", "fill"), matrix = "fill", array = "fill", ts = "fill",
                data.frame = c("by", "time", "fill", "cols"), grouped_df = c("by", "time", "fill", "cols"),
                pdata.frame = c("fill", "cols"), pseries = "fill")
  for (method in names(xs)) {
    for (arg in c("n", "lags", "by", "time", "fill", "cols", "")) {
      if (arg %in% takes[[method]]) next
      what <- sprintf("ts_lag.%s(%s = )", method, arg)
      args <- list(xs[[method]], 1, 2)
      names(args) <- c("", "", arg)
      e <- tryCatch(do.call(ts_lag, args), error = identity)
      expect_true(inherits(e, "torvalen_error_bad_input"), label = what)
      expect_identical(e$arg, if (nzchar(arg)) arg else "...", label = what)
    }
  }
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
  expect_working_data_table(ts_lag(data.table::data.table(a = 1:3, b = c(2, 1, 0)), -1))
})

test_that("holes are the type's missing value: NA for doubles, NaN only when asked for", {
  v <- c(NA, NaN, -0, 2.5, 4)
  x <- list(vector = v, data_frame = data.frame(v = v), matrix = cbind(v, v), array = array(v, c(5, 1, 2)),
            ts = ts(v), mts = ts(cbind(v, v)))
  for (kind in names(x)) {
    for (k in c(-2L, 2L)) {
      what <- sprintf("%s, lag %d", kind, k)
      out <- unlist(ts_lag(x[[kind]], k), use.names = FALSE)
      holes <- rep(if (k > 0L) 1:2 else 4:5, length(out) / 5) + rep(seq(0, length(out) - 5, 5), each = 2)
      expect_identical(bits(out[holes]), rep(bits(NA_real_), length(holes)), info = what)
      # Moved values keep their bits: NA, NaN and -0 among them.
      moved <- if (k > 0L) v[1:3] else v[3:5]
      expect_identical(bits(out[-holes]), rep(bits(moved), length(out) / 5), info = what)
      expect_identical(bits(unlist(ts_lag(x[[kind]], k, fill = NaN), use.names = FALSE)[holes]),
                       rep(quiet_nan_bits, length(holes)), info = what)
    }
  }
  # Embeddings, groups and times fill their holes the same way.
  na <- bits(NA_real_)
  expect_identical(bits(ts_lag(v, 0:2)[1:2, 3]), c(na, na))
  expect_identical(bits(ts_lag(v, 1, by = c(1, 2, 1, 2, 1))[1:2]), c(na, na))
  expect_identical(bits(ts_lag(v, -1, time = c(1, 2, 4, 5, 6))[c(2, 5)]), c(na, na))
  expect_identical(bits(ts_lag(cbind(v), 1:2)[1:2, 2]), c(na, na))
})

test_that("with time, lags count time units however many rows there are", {
  day <- as.Date("2024-01-01") + 7 * (0:9)
  expect_identical(ts_lag(c(10, 20, 30), 3, time = c(1, 2, 4)), c(NA, NA, 10))
  expect_identical(ts_lag(c(10, 20, 30), -3, time = c(1, 2, 4)), c(30, NA, NA))
  expect_identical(ts_lag(1:10, 14, time = day), c(NA, NA, 1:8))
  # Stores of 6 weekly rows, lagged 7 weeks within a year-long calendar.
  stores <- data.frame(store = rep(c("s", "t"), each = 6), week = rep(c(1, 2, 3, 8, 9, 10), 2), v = 1:12)
  expect_identical(ts_lag(stores, 7, by = "store", time = "week")$v, c(NA, NA, NA, 1L, 2L, 3L, NA, NA, NA, 7L, 8L, 9L))
  grouped <- dplyr::mutate(dplyr::group_by(stores, store), lagged = ts_lag(v, 7, time = week))
  expect_identical(grouped$lagged, c(NA, NA, NA, 1L, 2L, 3L, NA, NA, NA, 7L, 8L, 9L))
})

test_that("grouped tibbles and plm panels are lagged within their groups, as collapse and plm lag them", {
  # Unequal groups, rows interleaved, gaps in time.
  raw <- data.frame(id = c("a", "b", "a", "c", "b", "a", "b", "a"), t = c(1, 1, 2, 1, 2, 4, 5, 5),
                    x = c(1.5, 2, 3, 4, 5, 6, 7, 8), n = 1:8)
  gdf <- dplyr::group_by(tibble::as_tibble(raw), id)
  pd <- plm::pdata.frame(raw, index = c("id", "t"))
  months <- plm::pdata.frame(transform(raw, t = factor(month.abb[t], levels = month.abb[1:5])), index = c("id", "t"))
  within <- stats::ave(seq_along(raw$id), raw$id, FUN = seq_along)
  for (k in c(-2L, -1L, 1L, 2L, 3L)) {
    what <- sprintf("lag %d", k)
    by_rows <- ts_lag(gdf, k)
    for (col in c("x", "n")) {
      # collapse warns when a lag is longer than the average group.
      expected <- suppressWarnings(collapse::flag(raw[[col]], k, g = raw$id, t = within))
      expect_identical(by_rows[[col]], expected, info = paste(what, col))
    }
    expect_identical(ts_lag(gdf, k, time = "t"), suppressWarnings(collapse::flag(gdf, k, t = t)), info = what)
    lagged <- ts_lag(pd, k)
    expect_s3_class(lagged, "pdata.frame")
    expect_identical(lagged[c("id", "t")], pd[c("id", "t")], info = what)
    for (col in c("x", "n")) {
      expect_identical(lagged[[col]], plm::lag(pd[[col]], k), info = paste(what, col))
      expect_identical(ts_lag(pd[[col]], k), plm::lag(pd[[col]], k), info = paste(what, col))
      expect_identical(ts_lag(months[[col]], k), plm::lag(months[[col]], k), info = paste(what, col, "months"))
    }
  }
  # The result is a valid grouped tibble with the groups of its input.
  out <- ts_lag(gdf, 0:1, cols = "x")
  expect_s3_class(out, "grouped_df")
  expect_silent(dplyr::validate_grouped_df(out))
  expect_identical(dplyr::group_data(out), dplyr::group_data(gdf))
  expect_identical(out$id, gdf$id)
  expect_identical(names(out), c("id", "t", "x_lag0", "x_lag1", "n"))
  expect_identical(ts_lag(gdf, 1, by = "id"), ts_lag(gdf, 1))
  cases <- list(
    list(quote(ts_lag(gdf, 1, by = "t")), "by", "'x' is grouped by 'id'"),
    list(quote(ts_lag(gdf, 1, cols = "id")), "cols", "Column 'id' is a 'by' or 'time' column"),
    list(quote(ts_lag(pd, 1, by = "id")), "by", "ts_lag() does not take an argument 'by'"),
    list(quote(ts_lag(pd$x, 1, time = raw$t)), "time", "ts_lag() does not take an argument 'time'"),
    list(quote(ts_lag(pd, 1, cols = "t")), "cols", "Column 't' is a 'by' or 'time' column"),
    list(quote(ts_lag(structure(gdf, groups = NULL), 1)), "x", "'x' is a damaged grouped data frame"),
    list(quote(ts_lag(structure(pd, index = NULL), 1)), "x", "'x' is a damaged panel")
  )
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_true(inherits(e, "torvalen_error_bad_input"), label = deparse(case[[1]]))
    expect_identical(e$arg, case[[2]], label = deparse(case[[1]]))
    expect_true(startsWith(conditionMessage(e), case[[3]]), label = deparse(case[[1]]))
  }
})

test_that("integer64 holes are integer64's NA", {
  x <- bit64::as.integer64(c(5, 6, 7, 8))
  na <- bit64::NA_integer64_
  expect_identical(ts_lag(x), c(na, x[1:3]))
  expect_identical(ts_lag(x, -2), c(x[3:4], na, na))
  expect_identical(ts_lag(x, 1, by = c(1, 2, 1, 2)), c(na, na, x[1:2]))
  expect_identical(ts_lag(data.frame(x = x), 1)$x, c(na, x[1:3]))
  expect_identical(ts_lag(x, -1:1)$lead1, c(x[2:4], na))
  expect_identical(ts_lag(x, 1, fill = 0), c(bit64::as.integer64(0), x[1:3]))
})

test_that("columns that share a name are each lagged and keep their names", {
  d <- data.frame(a = 1:3, a = 4:6, g = c(1, 1, 2), check.names = FALSE)
  expect_identical(unclass(ts_lag(d, 1)), unclass(data.frame(a = c(NA, 1L, 2L), a = c(NA, 4L, 5L), g = c(NA, 1, 1),
                                                             check.names = FALSE)))
  only_a <- ts_lag(d, 1, cols = "a", by = "g")
  expect_identical(names(only_a), names(d))
  expect_identical(unname(as.list(only_a)), list(c(NA, 1L, NA), c(NA, 4L, NA), d$g))
  both <- ts_lag(d, c(1, -1), cols = "a")
  expect_identical(names(both), c("a_lag1", "a_lead1", "a_lag1", "a_lead1", "g"))
  expect_identical(both[[4]], c(5L, 6L, NA))
  # Both "g" columns group the rows, and neither is lagged.
  e <- data.frame(g = c(1, 1, 2), v = 1:3, g = c(5, 5, 5), check.names = FALSE)
  expect_identical(unname(as.list(ts_lag(e, 1, by = "g"))), list(e[[1]], c(NA, 1L, NA), e[[3]]))
  embedded <- ts_lag(data.frame(a = 1:3, b = 4:6, a = 7:9, check.names = FALSE), 0:1, cols = "b")
  expect_identical(names(embedded), c("a", "b_lag0", "b_lag1", "a"))
  expect_identical(embedded[[4]], 7:9)
  expect_error(ts_lag(d, 1, time = "a"), "'time' names 2 columns", class = "torvalen_error_bad_input")
})

test_that("a string is one group whatever its encoding, its rows in their order", {
  utf8 <- "caf\u00e9"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  g <- c(utf8, "cafz", latin1, utf8, "cafa", latin1)
  expect_identical(ts_lag(as.double(1:6), 1, by = g), c(NA, NA, 1, 3, NA, 4))
  expect_identical(ts_lag(data.frame(g = g, v = 1:6), -1, by = "g")$v, c(3L, NA, 4L, 6L, NA, NA))
  native <- c("a", utf8, "a")
  Encoding(native) <- "unknown"
  expect_identical(ts_lag(1:3, 1, by = native), c(NA, NA, 1L))
  # Met only in a later 'by' vector, and beside a missing string.
  expect_identical(ts_lag(as.double(1:6), 1, by = list(rep(1L, 6), g)), c(NA, NA, 1, 3, NA, 4))
  expect_identical(ts_lag(1:4, 1, by = c(latin1, NA, utf8, NA)), c(NA, NA, 1L, 2L))
})

# A brute force for random panels: groups by match() on each `by` vector
# (which compares strings as R does, whatever their encoding), NaN taken as
# NA; then, for each row, the row lag `k` takes its value from.
reference_groups <- function(by) {
  codes <- lapply(by, function(g) {
    if (is.double(g)) g[is.na(g)] <- NA
    match(g, unique(g))
  })
  do.call(paste, codes)
}

reference_rows <- function(group, time, k) {
  if (!is.null(time)) time <- as.double(unclass(time))
  vapply(seq_along(group), function(i) {
    same <- which(group == group[[i]])
    at <- if (is.null(time)) match(i, same) - as.double(k) else which(time[same] == time[[i]] - k)
    if (length(at) == 1L && at >= 1 && at <= length(same)) same[[at]] else NA_integer_
  }, integer(1))
}

random_by <- function(n, kind) {
  utf8 <- "caf\u00e9"
  switch(kind,
         integer = sample(c(-3L, 0L, 7L, 1e9L, NA), n, TRUE),
         factor = factor(sample(c("b", "a", NA), n, TRUE)),
         logical = sample(c(TRUE, FALSE, NA), n, TRUE),
         double = sample(c(0, -0, 1.5, NaN, NA, -Inf, 1e300), n, TRUE),
         character = sample(c(utf8, iconv(utf8, "UTF-8", "latin1"), "cafe", NA, ""), n, TRUE),
         two = list(sample(1:2, n, TRUE), sample(c("x", "y", NA), n, TRUE)))
}

test_that("grouped and time-indexed lags take the rows a brute force finds, for groups of every type", {
  set.seed(11)
  big <- .Machine$integer.max
  for (trial in 1:60) {
    n <- sample(1:40, 1)
    by <- if (trial %% 7 != 0) random_by(n, sample(c("integer", "factor", "logical", "double", "character", "two"), 1))
    groups <- if (is.null(by)) list(rep(1L, n)) else if (is.list(by)) by else list(by)
    group <- reference_groups(groups)
    # Unique times within each group, with gaps; dense or spread wide (up
    # to 2^53), as integers, doubles or Dates; sometimes no groups at all.
    spread <- sample(c(1, 1e9, 2^40), 1)
    time <- switch(sample(c("none", "dense", "wide"), 1),
                   none = NULL,
                   dense = stats::ave(seq_len(n), group, FUN = function(i) sample(3 * length(i), length(i))),
                   wide = 2^53 - spread * stats::ave(seq_len(n), group, FUN = function(i) sample(50, length(i))))
    if (!is.null(time) && max(abs(time)) < 1e9) {
      time <- switch(trial %% 3 + 1, time, as.integer(time), as.Date("2000-01-01") + time)
    }
    x <- switch(trial %% 3 + 1, round(rnorm(n), 2), as.character(sample(100, n, TRUE)),
                factor(sample(letters, n, TRUE)))
    lags <- sample(c(-big, -n, -3L, -1L, 0L, 1L, 2L, n, big), 3)
    for (k in lags) {
      src <- reference_rows(group, time, k)
      expected <- x[src]
      attributes(expected) <- attributes(x)
      expect_identical(ts_lag(x, k, by = by, time = time), expected, info = sprintf("trial %d, lag %d", trial, k))
    }
    if (is.double(x)) {
      embedded <- ts_lag(x, lags, by = by, time = time)
      for (i in seq_along(lags)) expect_identical(unname(embedded[, i]), ts_lag(x, lags[[i]], by = by, time = time))
    }
  }
})

test_that("a repeated time names its first two rows; times must be whole and within 2^53", {
  g <- c("a", "b", "a", "b", "a", "b")
  # Dense and wide times find the same repeat, in rows 2 and 6.
  for (time in list(c(1, 2, 3, 4, 5, 2), c(1, 2e12, 3, 4, 5, 2e12), c(7L, 1L, 3L, 9L, 5L, 1L))) {
    expect_error(ts_lag(1:6, 1, by = g, time = time), "^'time' repeats within a group: rows 2 and 6 \\(give ties",
                 class = "torvalen_error_bad_input")
  }
  e <- tryCatch(ts_lag(1:4, 1, time = c(4, 3, 3, 4)), error = identity)
  expect_identical(c(conditionMessage(e), e$arg),
                   c("'time' repeats within a group: rows 1 and 4 (give ties = \"last\" or \"first\" to keep one).",
                     "time"))
  e <- tryCatch(ts_lag(1:2, 1, time = c(0, 2^53 + 2)), error = identity)
  expect_s3_class(e, "torvalen_error_too_large")
  expect_identical(e$arg, "time")
  expect_error(ts_lag(1:2, 1, time = c(0, Inf)), "'time' must be whole numbers", class = "torvalen_error_bad_input")
  expect_identical(ts_lag(1:3, -.Machine$integer.max, time = c(-2^53, 0, 2^53)), rep(NA_integer_, 3))
  expect_identical(ts_lag(1:2, 2^53 - 1, time = c(-2^53 + 1, 0)), c(NA_integer_, NA))
})

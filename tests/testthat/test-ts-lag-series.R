# Series as their users hold them (xts, zoo) and one meaning for a vector of
# lags: every lag of every variable, each variable's lags together.

options(xts.warn_dplyr_breaks_lag = FALSE)

# Five rows of two columns with gaps in the dates, as doubles and integers,
# and a POSIXct index in a zone of its own.
small_xts <- function(type = "double") {
  values <- matrix(c(1.5, NA, 3, 4, 5, 10, 20, NaN, 40, 50), 5, dimnames = list(NULL, c("a", "b")))
  if (type == "integer") values <- matrix(c(1:5, 11:15), 5, dimnames = list(NULL, c("a", "b")))
  xts::xts(values, as.Date("2024-01-01") + c(0, 1, 2, 5, 6))
}

test_that("xts series lag as stats::lag lags them, index, zone and class kept", {
  series <- list(double = small_xts(), integer = small_xts("integer"),
                 posix = xts::xts(cbind(v = c(2, 4, 8)),
                                  as.POSIXct("2024-03-30 12:00", tz = "Europe/Paris") + 3600 * 0:2),
                 one_column = small_xts()[, "b"])
  for (kind in names(series)) {
    x <- series[[kind]]
    before <- serialize(x, NULL)
    # lag.xts refuses lags as long as the series.
    for (k in intersect(-2:3, -(nrow(x) - 1):(nrow(x) - 1))) {
      expect_identical(ts_lag(x, k), stats::lag(x, k), info = sprintf("%s, lag %d", kind, k))
    }
    expect_true(all(is.na(ts_lag(x, nrow(x)))), info = kind)
    expect_identical(serialize(x, NULL), before, info = kind)
  }
  x <- series$posix
  expect_identical(xts::tzone(ts_lag(x, 1)), "Europe/Paris")
  # Several lags: a column per lag of each column, still an xts on the same index.
  many <- ts_lag(small_xts(), c(-1, 2))
  expect_s3_class(many, "xts")
  expect_identical(zoo::index(many), zoo::index(small_xts()))
  expect_identical(colnames(many), c("a_lead1", "a_lag2", "b_lead1", "b_lag2"))
  expect_identical(zoo::coredata(many[, "b_lag2"]), zoo::coredata(stats::lag(small_xts()[, "b"], 2)),
                   ignore_attr = TRUE)
  expect_identical(ts_lag(small_xts(), 1, fill = 0)[1, ], xts::xts(cbind(a = 0, b = 0), zoo::index(small_xts())[1]))
})

test_that("zoo series lag with lag.xts's sign, their length and index kept", {
  idx <- as.Date("2024-01-01") + c(0, 1, 2, 5, 6)
  series <- list(vector = zoo::zoo(c(3, 1, 4, 1, 5), idx),
                 columns = zoo::zoo(cbind(p = 1:5, q = c(9L, 8L, NA, 6L, 5L)), idx))
  for (kind in names(series)) {
    z <- series[[kind]]
    for (k in c(-2L, 1L, 2L)) {
      what <- sprintf("%s, lag %d", kind, k)
      out <- ts_lag(z, k)
      # zoo's own lag counts the other way and drops the rows it cannot fill.
      expected <- stats::lag(z, -k, na.pad = TRUE)
      expect_identical(class(out), class(z), info = what)
      expect_identical(zoo::index(out), zoo::index(z), info = what)
      expect_identical(zoo::coredata(out), zoo::coredata(expected), info = what)
    }
  }
  # A regular series' own lag moves its index instead: it stays a zooreg here.
  regular <- zoo::zooreg(c(2, 7, 1, 8), start = 2000, frequency = 4)
  expect_identical(ts_lag(regular, 1), zoo::zooreg(c(NA, 2, 7, 1), start = 2000, frequency = 4))
  cols <- ts_lag(series$columns, 0:1)
  expect_identical(colnames(cols), c("p_lag0", "p_lag1", "q_lag0", "q_lag1"))
  expect_identical(zoo::coredata(cols)[, "q_lag1"], c(NA, 9L, 8L, NA, 6L))
  vec <- ts_lag(series$vector, 1:2)
  expect_identical(colnames(vec), c("lag1", "lag2"))
  expect_identical(zoo::index(vec), idx)
})

test_that("time = \"index\" lags xts and zoo series in the times of their index, gaps honoured", {
  x <- small_xts()
  day <- zoo::index(x)
  for (k in c(-3L, -1L, 1L, 2L, 5L)) {
    expected <- zoo::coredata(x)[match(day - k, day), , drop = FALSE]
    expect_identical(zoo::coredata(ts_lag(x, k, time = "index")), expected, info = k)
    z <- zoo::zoo(zoo::coredata(x)[, "a"], day)
    expect_identical(zoo::coredata(ts_lag(z, k, time = "index")), expected[, "a"], info = k)
  }
  both <- ts_lag(x, c(a = 1, b = 3), time = "index")
  expect_identical(zoo::coredata(both)[, "b"], c(NA, NA, NA, NaN, NA))
  expect_identical(zoo::coredata(ts_lag(x, 1, time = 1:5)), zoo::coredata(x)[c(NA, 1:4), ])
  e <- expect_error(ts_lag(x, 1, by = 1:5), class = "torvalen_error_bad_input")
  expect_identical(e$arg, "by")
})

test_that("a vector of lags lags every column, as collapse::flag does, each column's lags together", {
  for (lags in list(1:5, c(-2L, 0L, 3L))) {
    out <- ts_lag(EuStockMarkets, lags)
    peer <- collapse::flag(EuStockMarkets, lags)
    expect_identical(tsp(out), tsp(EuStockMarkets))
    expect_identical(unclass(out), unclass(peer), ignore_attr = TRUE)
    # collapse names L1.DAX, F2.DAX and DAX for lag 0.
    peer_names <- sub("^F(\\d+)\\.(.*)$", "\\2_lead\\1", sub("^L(\\d+)\\.(.*)$", "\\2_lag\\1", colnames(peer)))
    peer_names[peer_names %in% colnames(EuStockMarkets)] <- paste0(peer_names[peer_names %in% colnames(EuStockMarkets)],
                                                                   "_lag0")
    expect_identical(colnames(out), peer_names)
  }
  m <- matrix(as.double(1:8), 4)
  expect_identical(ts_lag(m, 1:2), cbind(V1_lag1 = c(NA, 1, 2, 3), V1_lag2 = c(NA, NA, 1, 2),
                                         V2_lag1 = c(NA, 5, 6, 7), V2_lag2 = c(NA, NA, 5, 6)))
  # A single lag keeps the names; named lags pick columns, the others stay.
  expect_identical(colnames(ts_lag(EuStockMarkets, 2)), colnames(EuStockMarkets))
  picked <- ts_lag(EuStockMarkets, list(DAX = 1:2, SMI = 3))
  expect_identical(colnames(picked), c("DAX_lag1", "DAX_lag2", "SMI", "CAC", "FTSE"))
  eu <- unclass(EuStockMarkets)
  expect_identical(unclass(picked)[, "SMI"], c(rep(NA, 3), eu[1:1857, "SMI"]), ignore_attr = TRUE)
  expect_identical(unclass(picked)[, c("CAC", "FTSE")], eu[, c("CAC", "FTSE")], ignore_attr = TRUE)
  expect_identical(ts_lag(EuStockMarkets, c(DAX = 1, DAX = 2)), ts_lag(EuStockMarkets, list(DAX = 1:2)))
})

test_that("data frames of every kind lag every column at every lag, the same way", {
  raw <- data.frame(firm = c("a", "b", "a", "b", "a", "b"), year = c(1, 1, 2, 2, 4, 3), x = c(1.5, 2, 3, 4, 5, 6),
                    s = c("p", "q", "r", "s", "t", "u"))
  frames <- list(data.frame = raw, data.table = data.table::as.data.table(raw), tibble = tibble::as_tibble(raw),
                 grouped = dplyr::group_by(tibble::as_tibble(raw), firm),
                 panel = plm::pdata.frame(raw, index = c("firm", "year"), drop.index = FALSE, row.names = FALSE))
  want <- list(x_lead1 = c(3, 4, NA, 6, NA, NA), x_lag2 = c(NA, NA, NA, NA, 3, 2),
               s_lead1 = c("r", "s", NA, "u", NA, NA), s_lag2 = c(NA, NA, NA, NA, "r", "q"))
  for (kind in names(frames)) {
    x <- frames[[kind]]
    out <- switch(kind, grouped = ts_lag(x, c(-1, 2), time = "year"), panel = ts_lag(x, c(-1, 2)),
                  ts_lag(x, c(-1, 2), by = "firm", time = "year"))
    expect_identical(class(out), class(x), info = kind)
    expect_identical(names(out), c("firm", "year", names(want)), info = kind)
    # A panel's rows come sorted by its index.
    rows <- if (kind == "panel") order(raw$firm, raw$year) else seq_len(nrow(raw))
    for (col in names(want)) expect_identical(as.vector(out[[col]]), want[[col]][rows], info = paste(kind, col))
  }
  one <- ts_lag(raw, c(s = -1), by = "firm")
  expect_identical(names(one), names(raw))
  expect_identical(one$x, raw$x)
  expect_identical(one$s, c("r", "s", "t", "u", NA, NA))
  expect_identical(names(ts_lag(raw, list(x = 0:1), cols = c("x", "s"))), c("firm", "year", "x_lag0", "x_lag1", "s"))
  e <- expect_error(ts_lag(raw, c(s = 1), cols = "x"), "'lag' names no column 's' of 'x' to lag",
                    class = "torvalen_error_bad_lag")
  expect_identical(e$arg, "lag")
})

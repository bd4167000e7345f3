# ts_lag() as users of dplyr, data.table, collapse, plm and zoo call it:
# empty input, collapse's grouped frames, names, several lags inside `:=`
# and mutate(), and their argument names answered with torvalen's.

test_that("empty input gives empty output of its type and class, as the peers give it", {
  empty_frame <- data.frame(x = numeric(), s = character(), d = as.Date(character()))
  tibble0 <- tibble::as_tibble(empty_frame)
  dt0 <- data.table::as.data.table(empty_frame)
  named <- matrix(numeric(), 0, 2, dimnames = list(NULL, c("a", "b")))
  index <- as.Date(character())
  cases <- list(
    list(numeric(), 1, data.table::shift(numeric(), 1)),
    list(integer(), -1, data.table::shift(integer(), 1, type = "lead")),
    list(character(), 2, dplyr::lag(character(), 2)),
    list(as.Date(character()), 1, data.table::shift(as.Date(character()), 1)),
    list(factor(character(), levels = "a"), 1, factor(character(), levels = "a")),
    list(numeric(), 1:2, data.frame(lag1 = numeric(), lag2 = numeric())),
    list(matrix(numeric(), 0, 2), 1, matrix(numeric(), 0, 2)),
    list(matrix(integer(), 3, 0), 1:2, matrix(numeric(), 3, 0)),
    list(named, 0:1, matrix(numeric(), 0, 4, dimnames = list(NULL, c("a_lag0", "a_lag1", "b_lag0", "b_lag1")))),
    list(array(numeric(), c(0, 2, 2)), -1, array(numeric(), c(0, 2, 2))),
    list(empty_frame, 1, empty_frame),
    list(tibble0, -1, tibble0),
    list(dt0, 1, dt0),
    list(empty_frame[c("x", "s")], 0:1, data.frame(x_lag0 = numeric(), x_lag1 = numeric(), s_lag0 = character(),
                                                   s_lag1 = character())),
    list(data.frame(), 1, data.frame()),
    list(dplyr::group_by(tibble0, s), 1, dplyr::group_by(tibble0, s)),
    list(xts::xts(named, index), 1, xts::xts(named, index)),
    list(zoo::zoo(numeric(), index), 1, zoo::zoo(numeric(), index))
  )
  for (case in cases) {
    label <- paste(class(case[[1]])[[1]], deparse(case[[2]]))
    out <- ts_lag(case[[1]], case[[2]])
    expect_identical(out, case[[3]], label = label)
  }
  # Groups and times of no rows, given or named.
  expect_identical(ts_lag(numeric(), 1, by = character(), time = integer()), numeric())
  expect_identical(ts_lag(empty_frame, 1, by = "s", time = "d"), empty_frame)
  expect_identical(ts_lag(empty_frame, 1, time = "d", unit = "month", ties = "last"), empty_frame)
  expect_working_data_table(ts_lag(data.table::data.table(a = numeric(), b = integer()), 1))
})

test_that("an empty group, a filter that leaves no row and an empty data.table lag as dplyr::lag does", {
  f <- data.frame(g = factor(c("a", "a", "c"), levels = c("a", "b", "c")), x = c(1, 2, 4))
  grouped <- dplyr::group_by(f, g, .drop = FALSE)
  expect_identical(dplyr::mutate(grouped, l = ts_lag(x), m = ts_lag(x, 1, fill = 0)),
                   dplyr::mutate(grouped, l = dplyr::lag(x), m = dplyr::lag(x, default = 0)))
  none <- dplyr::filter(f, x > 10)
  expect_identical(dplyr::mutate(none, l = ts_lag(x, -1)), dplyr::mutate(none, l = dplyr::lead(x)))
  dt <- data.table::data.table(g = character(), x = numeric())
  data_table_eval(quote(dt[, l := ts_lag(x, 1), by = g]), dt)
  expect_identical(dt$l, numeric())
  out <- data_table_eval(quote(dt[, c("l1", "l2") := ts_lag(x, 1:2)]), data.table::copy(dt))
  expect_identical(out$l2, numeric())
})

test_that("collapse's grouped frames are lagged within their groups, as collapse::flag lags their columns", {
  raw <- data.frame(id = c("a", "b", "a", "c", "b", "a"), t = c(1, 1, 2, 1, 3, 4), x = c(1.5, 2, 3, 4, 5, 6),
                    n = 1:6)
  frames <- list(data.frame = collapse::fgroup_by(raw, id), tibble = collapse::fgroup_by(tibble::as_tibble(raw), id),
                 two_keys = collapse::fgroup_by(transform(raw, k = n %% 2L), id, k))
  for (kind in names(frames)) {
    g <- frames[[kind]]
    keys <- attr(g, "groups")$group.vars
    group <- do.call(paste, unclass(g)[keys])
    # collapse lags rows that are not sorted by group in the order `t` gives.
    within <- stats::ave(seq_along(group), group, FUN = seq_along)
    before <- serialize(g, NULL)
    for (k in c(-2L, 1L, 2L)) {
      what <- sprintf("%s, lag %d", kind, k)
      out <- ts_lag(g, k)
      expect_identical(attributes(out), attributes(g), info = what)
      expect_identical(unclass(out)[keys], unclass(g)[keys], info = what)
      for (col in setdiff(names(g), keys)) {
        # collapse warns when a lag is longer than the average group.
        expected <- suppressWarnings(collapse::flag(g[[col]], k, g = group, t = within))
        expect_identical(out[[col]], expected, info = paste(what, col))
      }
    }
    expect_identical(ts_lag(g, 1, time = "t")$x, suppressWarnings(collapse::flag(g$x, 1, g = group, t = g$t)),
                     info = kind)
    expect_identical(serialize(g, NULL), before, info = kind)
  }
  g <- frames$data.frame
  expect_identical(names(ts_lag(g, 0:1, cols = "x")), c("id", "t", "x_lag0", "x_lag1", "n"))
  expect_identical(ts_lag(g, 1, by = "id"), ts_lag(g, 1))
  damaged <- g
  attr(damaged, "groups")$group.id <- 1:2
  cases <- list(list(quote(ts_lag(g, 1, by = "t")), "by", "'x' is grouped by 'id'"),
                list(quote(ts_lag(g, 1, cols = "id")), "cols", "Column 'id' is a 'by' or 'time' column"),
                list(quote(ts_lag(damaged, 1)), "x", "'x' is a damaged grouped data frame"))
  for (case in cases) {
    e <- expect_error(eval(case[[1]]), class = "torvalen_error_bad_input", label = deparse(case[[1]]))
    expect_identical(e$arg, case[[2]], label = deparse(case[[1]]))
    expect_true(startsWith(conditionMessage(e), case[[3]]), label = deparse(case[[1]]))
  }
})

test_that("a vector lagged several times gives a data frame whose columns are its single lags, names kept", {
  pd <- plm::pdata.frame(data.frame(i = c(1, 1, 2, 2), t = c(1, 2, 1, 2), v = c(3, 5, 7, 9)), index = c("i", "t"))
  xs <- list(plain = c(a = 1, b = 2, c = 4), integer = 1:3, Date = as.Date("2024-01-01") + c(p = 0, q = 1, r = 5),
             factor = stats::setNames(factor(c("u", "v", "u")), c("x", "y", "z")), pseries = pd$v,
             repeated_names = c(a = 1, a = 2, b = 3))
  for (kind in names(xs)) {
    x <- xs[[kind]]
    out <- ts_lag(x, c(-1, 0, 2))
    expect_identical(class(out), "data.frame", label = kind)
    expect_identical(names(out), c("lead1", "lag0", "lag2"), label = kind)
    expect_identical(out$lead1, ts_lag(x, -1), label = kind)
    expect_identical(out$lag2, ts_lag(x, 2), label = kind)
    expect_identical(names(out$lag2), names(x), label = kind)
    # Names that can be row names are; repeated ones stay on the columns only.
    rows <- if (is.null(names(x)) || anyDuplicated(names(x))) as.character(seq_along(x)) else names(x)
    expect_identical(rownames(out), rows, label = kind)
  }
  expect_identical(ts_lag(pd$v, 0:1)$lag1, plm::lag(pd$v, 1))
  # Groups and times too.
  expect_identical(ts_lag(xs$Date, 1:2, by = c(1, 1, 2))$lag1, ts_lag(xs$Date, 1, by = c(1, 1, 2)))
  # zoo's own lag() gives its matrix no names.
  z <- zoo::zoo(c(a = 1, b = 2, c = 3), as.Date("2024-01-01") + 0:2)
  many <- ts_lag(z, 1:2)
  expect_null(attr(many, "names"))
  expect_identical(zoo::coredata(many), zoo::coredata(stats::lag(zoo::zoo(c(1, 2, 3), zoo::index(z)), -(1:2),
                                                                 na.pad = TRUE)), ignore_attr = "dimnames")
})

test_that("several lags of a vector spread into columns with data.table's := and dplyr's mutate()", {
  day <- as.Date("2024-03-01") + 0:4
  dt <- data.table::data.table(g = c(1, 1, 2, 2, 2), x = c(2, 3, 5, 7, 11), day = day)
  peer <- data.table::copy(dt)
  data_table_eval(quote(dt[, paste0("x_lag", 1:3) := data.table::shift(x, 1:3)]), peer)
  out <- data_table_eval(quote(dt[, paste0("x_lag", 1:3) := ts_lag(x, 1:3)]), data.table::copy(dt))
  expect_identical(out, peer)
  by_group <- data_table_eval(quote(dt[, c("d1", "d2") := ts_lag(day, -1:0), by = g]), data.table::copy(dt))
  expect_identical(by_group$d1, day[c(2, NA, 4, 5, NA)])
  expect_identical(by_group$d2, day)
  expect_identical(data_table_eval(quote(dt[, z := 1]), by_group)$z, rep(1, 5))

  df <- data.frame(x = c(2, 3, 5), y = 1:3)
  expect_identical(dplyr::mutate(df, ts_lag(x, 1:2)), cbind(df, lag1 = c(NA, 2, 3), lag2 = c(NA, NA, 2)))
  packed <- dplyr::mutate(df, dplyr::across(c(x, y), ~ ts_lag(.x, 1:2), .names = "{.col}_lags"))
  expect_identical(packed$y_lags, data.frame(lag1 = c(NA, 1:2), lag2 = c(NA, NA, 1L)))
  skip_if(utils::packageVersion("dplyr") < "1.1.0", "across(.unpack) needs dplyr 1.1.0")
  unpacked <- dplyr::mutate(df, dplyr::across(x, ~ ts_lag(.x, 1:2), .unpack = TRUE))
  expect_identical(names(unpacked), c("x", "y", "x_lag1", "x_lag2"))
})

test_that("other packages' argument names are refused, saying what ts_lag takes instead", {
  df <- data.frame(id = c("a", "b", "a"), year = c(1, 1, 2), v = 1:3)
  panel <- plm::pdata.frame(df, index = c("id", "year"))
  cases <- list(
    list(quote(ts_lag(df$v, type = "lead")), "type", "lag = -1 for a lead"),
    list(quote(ts_lag(df, 1, type = "lag")), "type", "lag = -1 for a lead"),
    list(quote(ts_lag(df$v, n = 2)), "n", "use 'lag'"),
    list(quote(ts_lag(EuStockMarkets, k = 2)), "k", "use 'lag'"),
    list(quote(ts_lag(df$v, default = 0)), "default", "use 'fill'"),
    list(quote(ts_lag(df, 1, order_by = "year")), "order_by", "use 'time'"),
    list(quote(ts_lag(panel, 1, na.rm = TRUE)), "na.rm", "drop the rows"),
    list(quote(ts_lag(matrix(1, 2, 2), 1, time.step = 1)), "time.step", "use 'step'"),
    list(quote(ts_lag(df$v, 1, g = df$id)), "g", "use 'by'"),
    list(quote(ts_lag(df, 1, by = ~id)), "by", "a formula"),
    list(quote(ts_lag(df, 1, by = df$id)), "by", "by = list(df$id)"),
    list(quote(ts_lag(df$v, 1, by = df$id[1:2])), "by", "one value per row (3); it has 2"),
    list(quote(ts_lag(df$v, 1, time = 1:2)), "time", "'time' has 2 values for 3 rows")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- expect_error(eval(case[[1]]), class = "torvalen_error_bad_input", label = label)
    expect_identical(e$arg, case[[2]], label = label)
    expect_true(grepl(case[[3]], conditionMessage(e), fixed = TRUE), label = label)
  }
})

test_that("a vector of lags whose result cannot be made is refused before it is read", {
  # 1e9 columns of 1e4 rows cannot fit any machine; 3e9 columns no matrix.
  skip_if(!is.finite(torvalen:::memory_bytes()), "the machine's memory is not known here")
  e <- expect_error(ts_lag(numeric(1e4), 1:1e9), class = "torvalen_error_memory")
  expect_identical(e$arg, "lag")
  e <- expect_error(ts_lag(matrix(1, 2, 3), 1:1e9), class = "torvalen_error_too_large")
  expect_identical(e$arg, "lag")
  expect_error(ts_lag(data.frame(a = numeric(1e4)), list(a = 1:1e9)), class = "torvalen_error_memory")
  # Long doubles are checked to their last element.
  expect_error(ts_lag(1, c(rep(1, 2^17), 0.5)), "'lag' must be whole numbers", class = "torvalen_error_bad_lag")
  expect_identical(ncol(ts_lag(1, c(rep(3e9, 2^16 + 1)))), 65537L)
})

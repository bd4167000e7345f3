# Results and their inputs share no column: data.table's `:=` and set()
# change columns in place, on data.frames and tibbles as on data.tables, so
# a shared column would carry a change from one object to the other.
skip_if_not_installed("data.table")

# Every column of `r` changed in place at row 1 (to row 2's value, or to a
# new string or number where both rows hold the same).
change_in_place <- function(r) {
  for (j in seq_along(r)) {
    col <- r[[j]]
    value <- if (is.character(col)) "changed" else if (is.factor(col)) col[[2]] else col[[2]] + 1
    data.table::set(r, 1L, j, value)
  }
  invisible(r)
}

chain <- list(2, c(1, 3), 2)
base <- data.frame(g = c(1, 1, 2), t = c(1, 2, 1), id = c("a", "b", "c"), v = c(1, 2, 4), w = c(3L, 5L, 6L))
classes <- list(
  data.frame = identity,
  data.table = data.table::as.data.table,
  tibble = function(d) if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(d),
  "grouped tibble" = function(d) if (requireNamespace("dplyr", quietly = TRUE)) dplyr::group_by(d, g),
  pdata.frame = function(d) if (requireNamespace("plm", quietly = TRUE)) plm::pdata.frame(d, index = c("g", "t"))
)
calls <- list(
  # Grouped tibbles and panels carry their groups.
  "ts_lag by group, one column" = function(x) {
    if (inherits(x, c("grouped_df", "pdata.frame"))) ts_lag(x, 1, cols = "v") else ts_lag(x, 1, by = "g", cols = "v")
  },
  "ts_lag, several lags" = function(x) ts_lag(x, 0:1, cols = "v"),
  "ts_lag, named lags" = function(x) ts_lag(x, list(v = 0:1, w = 2)),
  "ts_lag, as of a time" = function(x) {
    if (inherits(x, "pdata.frame")) return(ts_lag(x, 1, within = Inf))
    ts_lag(x, 1, time = "t", within = Inf, ties = "last")
  },
  "lattice_lag, every column at two lags" = function(x) lattice_lag(x, chain, 0:1, cols = c("v", "w")),
  "lattice_lag, one column" = function(x) lattice_lag(x, chain, 1, cols = "v"),
  "lattice_lag, several lags" = function(x) lattice_lag(x, chain, 0:1, cols = "w"),
  # Its factors' codes and its counts are new vectors, whatever the columns.
  "joint_prob, sparse and weighted" = function(x) joint_prob(x, w = "w", sparse = TRUE, counts = TRUE)
)

test_that("changing a result in place leaves its input as it was, and the other way round", {
  for (cls in names(classes)) {
    for (what in names(calls)) {
      # A fresh copy each time: the input is changed in place below.
      x <- classes[[cls]](unserialize(serialize(base, NULL)))
      if (is.null(x)) next
      info <- paste(cls, what)
      before <- serialize(x, NULL)
      r <- calls[[what]](x)
      expected <- serialize(r, NULL)
      change_in_place(r)
      expect_identical(serialize(x, NULL), before, info = info)
      # A result made anew, then its input changed in place.
      r <- calls[[what]](x)
      change_in_place(x)
      expect_identical(serialize(r, NULL), expected, info = info)
    }
  }
})

test_that("a data.table result changed with := leaves its input as it was", {
  dt <- data.table::data.table(g = c(1, 1, 2), id = c("a", "b", "c"), v = c(1, 2, 4))
  before <- serialize(dt, NULL)
  data_table_eval(quote({
    dt[1, g := 99]
    dt[, id := "z"]
  }), ts_lag(dt, 1, by = "g", cols = "v"))
  expect_identical(serialize(dt, NULL), before)
  data_table_eval(quote(dt[2, g := 99]), lattice_lag(dt, chain, 1, cols = "v"))
  expect_identical(serialize(dt, NULL), before)
})

test_that("an sf result shares no column with its input", {
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)[1:5, c("NAME", "BIR74")]
  nb <- list(2L, c(1L, 3L), c(2L, 4L), c(3L, 5L), 4L)
  before <- serialize(nc, NULL)
  r <- lattice_lag(nc, nb, 1)
  data.table::set(r, 1L, "NAME", "changed")
  data.table::set(r, 1L, "geometry", list(sf::st_point(c(0, 0))))
  expect_identical(serialize(nc, NULL), before)
})

# Lag 3 on a 1e6 x 10 double matrix: one common lag and one lag per column
# (all 3, so every peer computes the same result).
suppressPackageStartupMessages({
  library(collapse)
  library(data.table)
})
set.seed(1)
n <- 1e6
p <- 10L
m <- matrix(rnorm(n * p), n, p)
dt <- as.data.table(m)
lags <- rep(3L, p)

# The verb users call: one lag for every column, and the same lag given
# column by column by name.
common <- function() ts_lag(m, 3)
per_col <- function() ts_lag(m, stats::setNames(lags, colnames(m)))
colnames(m) <- paste0("V", seq_len(p))
stopifnot(identical(per_col(), common()))
peers <- list(
  "collapse::flag" = function() collapse::flag(m, 3L),
  # A matrix user first splits the matrix into columns.
  "data.table::shift" = function() data.table::shift(as.data.table(m), 3L),
  "data.table::shift, 1 thread" = on_one_thread("data.table", function() data.table::shift(as.data.table(m), 3L)),
  # Reference points without a goal: shifting columns already held as a
  # data.table, and merely allocating and filling a result-sized matrix.
  "data.table::shift on a data.table" = function() data.table::shift(dt, 3L),
  "matrix(NaN) floor" = function() matrix(NaN, n, p)
)
goals <- c("collapse::flag" = 1.1, "data.table::shift" = 0.5)

compare("ts_lag(matrix) lag 3, 1e6 x 10, common lag", common, peers, goals)
compare("ts_lag(matrix) lag 3, 1e6 x 10, per-column lags", per_col, peers, goals)

# The verb as users call it, on the matrix and on the same data as a data frame.
df <- as.data.frame(m)
# The same values; ts_lag's holes are NA where the routine's are NaN.
stopifnot(identical(ts_lag(df, 3)[[2]][-(1:3)], unname(common()[-(1:3), 2])), is.na(ts_lag(df, 3)[[2]][1:3]))
compare("ts_lag(matrix), lag 3, 1e6 x 10", function() ts_lag(m, 3),
        list("collapse::flag" = function() collapse::flag(m, 3L)), c("collapse::flag" = 1.1))
compare("ts_lag(data.frame), lag 3, 1e6 x 10", function() ts_lag(df, 3),
        list("collapse::flag" = function() collapse::flag(df, 3L)), c("collapse::flag" = 1.1))
# Called again and again, as in a loop over models: results freed and taken anew.
compare("ts_lag(data.frame), lag 1, 1e6 x 10, 10 calls", function() for (i in 1:10) ts_lag(df, 1),
        list("collapse::flag" = function() for (i in 1:10) collapse::flag(df, 1L)), c("collapse::flag" = 1.1))

# 1e7 rows x 10 columns: 800 MB of fresh result, on the default threads and
# on one and two (first touch of the result's pages bounds what threads
# gain).
rm(m, dt, df)
df <- as.data.frame(matrix(rnorm(1e8), 1e7, 10))
threads <- torvalen_threads()
compare("ts_lag(data.frame), lag 1, 1e7 x 10", function() ts_lag(df, 1),
        list("collapse::flag" = function() collapse::flag(df, 1L)), c("collapse::flag" = 1.0))
lag_on <- function(k) function() {
  old <- torvalen_threads(k)
  on.exit(torvalen_threads(old))
  ts_lag(df, 1)
}
compare("ts_lag(data.frame), lag 1, 1e7 x 10, 2 threads", lag_on(2L), list("the same on 1 thread" = lag_on(1L)),
        c("the same on 1 thread" = 1 / 1.6))
torvalen_threads(threads)
rm(df)

# Plain vectors, the commonest call of all.
v <- rnorm(1e7)
vi <- sample.int(1000L, 1e7, TRUE)
stopifnot(identical(ts_lag(vi, 1), collapse::flag(vi, 1)))
compare("ts_lag(vector), lag 1, 1e7 doubles", function() ts_lag(v, 1),
        list("collapse::flag" = function() collapse::flag(v, 1)), c("collapse::flag" = 1.0))
compare("ts_lag(vector), lag 1, 1e7 integers", function() ts_lag(vi, 1),
        list("collapse::flag" = function() collapse::flag(vi, 1)), c("collapse::flag" = 1.0))
s <- sample(c("low", "mid", "high", NA), 1e6, TRUE)
stopifnot(identical(ts_lag(s, 1), data.table::shift(s, 1)))
compare("ts_lag(vector), lag 1, 1e6 strings", function() ts_lag(s, 1),
        list("data.table::shift" = function() data.table::shift(s, 1),
             "data.table::shift, 1 thread" = on_one_thread("data.table", function() data.table::shift(s, 1)),
             "collapse::flag" = function() collapse::flag(s, 1)), c("data.table::shift" = 1.0))
rm(v, vi, s)

# Inside data.table's grouping, where a call's fixed cost counts once per group.
dtg <- data.table(id = sample.int(1e5, 1e6, TRUE), x = rnorm(1e6))
setkey(dtg, id)
compare("dt[, l := ts_lag(x, 1), by = id], 1e5 groups", function() dtg[, l := ts_lag(x, 1), by = id],
        list("data.table::shift" = function() dtg[, l := shift(x, 1), by = id],
             "data.table::shift, 1 thread" = on_one_thread("data.table", function() dtg[, l := shift(x, 1), by = id])),
        c("data.table::shift" = 1.5))
rm(dtg)

# 1e6 groups of 10 rows: ts_lag() is called a million times, where
# data.table lags every group at once in its own code (GForce); the call's
# fixed cost is what is measured. Also on data.table's single thread.
dtm <- data.table(id = sample.int(1e6, 1e7, TRUE), x = rnorm(1e7))
setkey(dtm, id)
compare("dt[, l := ts_lag(x, 1), by = id], 1e7 rows, 1e6 groups", function() dtm[, l := ts_lag(x, 1), by = id],
        list("data.table::shift" = function() dtm[, l := shift(x, 1), by = id]), c("data.table::shift" = 1.5))
dt_threads <- getDTthreads()
setDTthreads(1L)
compare("dt[, l := ts_lag(x, 1), by = id], 1e6 groups, 1 thread", function() dtm[, l := ts_lag(x, 1), by = id],
        list("data.table::shift" = function() dtm[, l := shift(x, 1), by = id]), c("data.table::shift" = 1.5))
setDTthreads(dt_threads)
rm(dtm)
# The call itself, on a 5-element vector: microseconds per call.
x5 <- rnorm(5)
per_call <- function(f) {
  stats::median(as.numeric(bench::mark(f(), iterations = 2e4, check = FALSE)$time[[1]])) * 1e6
}
record("ts_lag(5 doubles, 1), us per call", "data.table::shift", per_call(function() ts_lag(x5, 1)),
       per_call(function() data.table::shift(x5, 1)), 1.0)

# Groups: 1e6 rows in 1e4 groups, rows in no particular order. Without a
# time, collapse::flag takes each run of equal groups for a group (it expects
# rows sorted by group), so its result differs; the goal is therefore held
# against flag with each row's number within its group as the time, which
# gives the result ts_lag() gives. Plain flag stays as a reference point.
rows <- 1e6
g <- sample.int(1e4, rows, TRUE)
x <- rnorm(rows)
within <- stats::ave(seq_len(rows), g, FUN = seq_along)
stopifnot(identical(ts_lag(x, 1, by = g, fill = NA), collapse::flag(x, 1, g = g, t = within)))
compare("ts_lag(v, 1, by = g), 1e6 rows, 1e4 groups", function() ts_lag(x, 1, by = g),
        list("collapse::flag" = function() collapse::flag(x, 1, g = g),
             "collapse::flag, t = row in group" = function() collapse::flag(x, 1, g = g, t = within)),
        c("collapse::flag, t = row in group" = 1.0))

# The same rows sorted by group, where flag's runs of equal groups are the
# groups and plain flag gives ts_lag()'s result.
sorted <- order(g)
gs <- g[sorted]
xs <- x[sorted]
stopifnot(identical(ts_lag(xs, 1, by = gs, fill = NA), collapse::flag(xs, 1, g = gs)))
compare("ts_lag(v, 1, by = g), 1e6 rows, 1e4 groups, sorted by group", function() ts_lag(xs, 1, by = gs),
        list("collapse::flag" = function() collapse::flag(xs, 1, g = gs)), c("collapse::flag" = 1.0))
rm(gs, xs)

# More shapes of groups without times: 1e5 groups, integer, double and
# factor ids, lags 1:3, rows sorted by group (where plain flag gives
# ts_lag()'s result) and not (flag given each row's number within its group
# as the time, which gives it; plain flag stays as a reference point).
group_rows <- function(case, rows, groups, lag) {
  set.seed(3)
  ids <- sample.int(groups, rows, TRUE)
  v <- rnorm(rows)
  for (kind in c("integer", "double", "factor")) {
    by <- switch(kind, integer = ids, double = as.double(ids), factor = factor(ids))
    label <- sprintf("ts_lag(v, %s, by = g), %s, %g rows, %g %s groups", deparse(lag), case, rows, groups, kind)
    # The longest lag's result of each side.
    last <- function(r) as.vector(if (length(lag) > 1L) r[, length(lag)] else r)
    if (case == "sorted by group") {
      o <- order(ids)
      vs <- v[o]
      bs <- by[o]
      stopifnot(identical(last(as.matrix(ts_lag(vs, lag, by = bs, fill = NA))), last(collapse::flag(vs, lag, g = bs))))
      compare(label, function() ts_lag(vs, lag, by = bs),
              list("collapse::flag" = function() collapse::flag(vs, lag, g = bs)), c("collapse::flag" = 1.0))
    } else {
      within <- stats::ave(seq_len(rows), ids, FUN = seq_along)
      stopifnot(identical(last(as.matrix(ts_lag(v, lag, by = by, fill = NA))),
                          last(collapse::flag(v, lag, g = by, t = within))))
      compare(label, function() ts_lag(v, lag, by = by),
              list("collapse::flag" = function() collapse::flag(v, lag, g = by),
                   "collapse::flag, t = row in group" = function() collapse::flag(v, lag, g = by, t = within)),
              c("collapse::flag, t = row in group" = 1.0))
    }
  }
}
group_rows("sorted by group", 1e6, 1e5, 1)
group_rows("unsorted", 1e6, 1e5, 1)
group_rows("sorted by group", 1e6, 1e4, 1:3)
group_rows("unsorted", 1e6, 1e4, 1:3)
group_rows("sorted by group", 1e7, 1e6, 1)

# The same series with a tenth of the times missing.
kept <- stats::runif(rows) > 0.1
gk <- g[kept]
tk <- as.double(within[kept])
xk <- x[kept]
stopifnot(identical(ts_lag(xk, 1, by = gk, time = tk, fill = NA), collapse::flag(xk, 1, g = gk, t = tk)))
compare("ts_lag(v, 1, by = g, time = t), gaps, integer ids", function() ts_lag(xk, 1, by = gk, time = tk),
        list("collapse::flag" = function() collapse::flag(xk, 1, g = gk, t = tk)), c("collapse::flag" = 1.0))
# Character ids, as panel data often has them.
ck <- sprintf("firm%05d", gk)
stopifnot(identical(ts_lag(xk, 1, by = ck, time = tk, fill = NA), collapse::flag(xk, 1, g = ck, t = tk)))
compare("ts_lag(v, 1, by = g, time = t), gaps, character ids", function() ts_lag(xk, 1, by = ck, time = tk),
        list("collapse::flag" = function() collapse::flag(xk, 1, g = ck, t = tk)), c("collapse::flag" = 1.0))
rm(g, x, within, kept, gk, tk, xk, ck)

# Several lags of every column, as collapse::flag gives them: small data, so
# each side runs 200 calls.
eu <- EuStockMarkets
stopifnot(identical(as.vector(ts_lag(eu, 1:5)), as.vector(collapse::flag(eu, 1:5))))
compare("ts_lag(EuStockMarkets, 1:5), 200 calls", function() for (i in 1:200) ts_lag(eu, 1:5),
        list("collapse::flag" = function() for (i in 1:200) collapse::flag(eu, 1:5)), c("collapse::flag" = 1.0))
# Another shape: more columns than rows per lag, unnamed, so every name is
# made (V1_lag1, ...).
mm <- ts(matrix(rnorm(200 * 20), 200, 20), start = 1990, frequency = 12)
stopifnot(identical(as.vector(ts_lag(mm, 1:3)), as.vector(collapse::flag(mm, 1:3))))
compare("ts_lag(mts 200 x 20, 1:3), 200 calls", function() for (i in 1:200) ts_lag(mm, 1:3),
        list("collapse::flag" = function() for (i in 1:200) collapse::flag(mm, 1:3)), c("collapse::flag" = 1.0))
rm(mm)

# xts: 1e6 minutes x 5 columns, lagged by rows as stats::lag lags them.
options(xts.warn_dplyr_breaks_lag = FALSE)
xm <- xts::xts(matrix(rnorm(5e6), 1e6, 5, dimnames = list(NULL, paste0("s", 1:5))),
               as.POSIXct("2000-01-01", tz = "UTC") + 60 * seq_len(1e6))
stopifnot(identical(ts_lag(xm, 1), stats::lag(xm, 1)))
compare("ts_lag(xts 1e6 x 5, 1)", function() ts_lag(xm, 1),
        list("stats::lag (lag.xts)" = function() stats::lag(xm, 1)), c("stats::lag (lag.xts)" = 1.0))
rm(xm)

# Monthly lags of a panel with daily dates: 1e4 firms, 100 months each, one
# row per month on a day of that month, rows shuffled. The peer needs each
# row's month as a number (year * 12 + month), computed in its time.
set.seed(2)
firms <- 1e4
months <- 100L
starts <- seq(as.Date("2010-01-01"), by = "month", length.out = months + 1L)
in_month <- rep(seq_len(months), firms)
day <- starts[in_month] + floor(stats::runif(firms * months) * as.integer(diff(starts))[in_month])
firm <- rep(seq_len(firms), each = months)
shuffled <- sample(length(day))
day <- day[shuffled]
firm <- firm[shuffled]
value <- rnorm(length(day))
month_key <- function(d) {
  lt <- as.POSIXlt(d)
  (lt$year + 1900L) * 12L + lt$mon
}
stopifnot(identical(ts_lag(value, 1, by = firm, time = day, unit = "month"),
                    collapse::flag(value, 1, firm, t = month_key(day))))
compare("ts_lag(v, 1, by, time = day, unit = \"month\"), 1e6 rows, 1e4 firms",
        function() ts_lag(value, 1, by = firm, time = day, unit = "month"),
        list("collapse::flag, t = year * 12 + month" = function() collapse::flag(value, 1, firm, t = month_key(day))),
        c("collapse::flag, t = year * 12 + month" = 1.0))

# As-of lags on the same rows: the latest row at least 30 days back and at
# most 31 days older than that, against a rolling join.
rows_dt <- data.table(firm = firm, day = day, value = value)
roll_join <- function() rows_dt[data.table(firm = firm, day = day - 30), on = c("firm", "day"), roll = 31]$value
stopifnot(identical(ts_lag(value, 30, by = firm, time = day, within = 31), roll_join()))
compare("ts_lag(v, 30, by, time = day, within = 31), 1e6 rows",
        function() ts_lag(value, 30, by = firm, time = day, within = 31),
        list("data.table rolling join, roll = 31" = roll_join), c("data.table rolling join, roll = 31" = 0.5))

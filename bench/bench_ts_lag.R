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

common <- function() .Call("_torvalen_RcppGenTSLagMultiSingle", m, 3L, PACKAGE = "torvalen")
per_col <- function() .Call("_torvalen_RcppGenTSLagMulti", m, lags, PACKAGE = "torvalen")
peers <- list(
  "collapse::flag" = function() collapse::flag(m, 3L),
  # A matrix user first splits the matrix into columns.
  "data.table::shift" = function() data.table::shift(as.data.table(m), 3L),
  # Reference points without a goal: shifting columns already held as a
  # data.table, and merely allocating and filling a result-sized matrix.
  "data.table::shift on a data.table" = function() data.table::shift(dt, 3L),
  "matrix(NaN) floor" = function() matrix(NaN, n, p)
)
goals <- c("collapse::flag" = 1.1, "data.table::shift" = 0.5)

compare("ts lag 3, 1e6 x 10, common lag", common, peers, goals)
compare("ts lag 3, 1e6 x 10, per-column lags", per_col, peers, goals)

# The verb as users call it, on the matrix and on the same data as a data frame.
df <- as.data.frame(m)
stopifnot(identical(ts_lag(df, 3)[[2]], common()[, 2]))
compare("ts_lag(matrix), lag 3, 1e6 x 10", function() ts_lag(m, 3),
        list("collapse::flag" = function() collapse::flag(m, 3L)), c("collapse::flag" = 1.1))
compare("ts_lag(data.frame), lag 3, 1e6 x 10", function() ts_lag(df, 3),
        list("collapse::flag" = function() collapse::flag(df, 3L)), c("collapse::flag" = 2.0))

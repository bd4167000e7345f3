# Lag 3 on a 1e6 x 10 double matrix: one common lag and one lag per column.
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
  "data.table::shift" = function() data.table::shift(dt, 3L)
)
goals <- c("collapse::flag" = 1.1, "data.table::shift" = 0.5)

compare("ts lag 3, 1e6 x 10, common lag", common, peers, goals)
compare("ts lag 3, 1e6 x 10, per-column lags", per_col, peers, goals)

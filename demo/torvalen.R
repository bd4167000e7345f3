# torvalen on data that ships with R.
library(torvalen)
routine <- function(name, ...) .Call(paste0("_torvalen_", name), ..., PACKAGE = "torvalen")

cat("== Time-series lags: EuStockMarkets ==\n")
eu <- unclass(EuStockMarkets)
attr(eu, "tsp") <- NULL
colnames(eu) <- NULL
cat("\nAll four series lagged by 2 trading days:\n")
common <- routine("RcppGenTSLagMultiSingle", eu, 2L)
colnames(common) <- colnames(EuStockMarkets)
print(head(common, 5))
cat("\nOne lag per series (DAX 0, SMI 1, CAC 2, FTSE 3):\n")
per_series <- routine("RcppGenTSLagMulti", eu, 0:3)
colnames(per_series) <- colnames(EuStockMarkets)
print(head(per_series, 5))

cat("\n== Lattice lags: Columbus, Ohio neighbourhoods ==\n")
if (requireNamespace("spdep", quietly = TRUE) && requireNamespace("spData", quietly = TRUE)) {
  col_nb <- spdep::read.gal(system.file("weights/columbus.gal", package = "spData"))
  columbus <- spData::columbus
  crime <- columbus$CRIME
  cat(sprintf("%d neighbourhoods; crime rate, then its mean over the neighbours of order 1 and 2:\n",
              length(col_nb)))
  lagged <- routine("RcppGenLatticeLagMulti", cbind(crime, crime, crime), col_nb, 0:2)
  colnames(lagged) <- c("CRIME", "lag 1", "lag 2")
  print(head(round(lagged, 2), 6))
  cat("\nHouse value at order 3 through the one-variable routine:\n")
  print(head(round(routine("RcppGenLatticeLagUni", columbus$HOVAL, col_nb, 3L), 2), 6))
} else {
  cat("spdep and spData are needed for this section.\n")
}

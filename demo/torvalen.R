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

cat("\n== Grid lags: volcano (Maunga Whau elevations, 87 x 61 cells of 10 m) ==\n")
cat("\nMean elevation on the ring of cells at distance 1 and 5 (top-left corner):\n")
for (L in c(1L, 5L)) {
  ring <- matrix(routine("RcppGenGridLagUni", volcano, L), nrow(volcano), byrow = TRUE)
  cat(sprintf("\nL = %d: cells with a value %d of %d, range %.1f to %.1f\n", L,
              sum(!is.nan(ring)), length(ring), min(ring, na.rm = TRUE), max(ring, na.rm = TRUE)))
  print(round(ring[1:4, 1:6], 1))
}
cat("\nThe summit cell against its rings at distances 1 to 5 (one grid per column):\n")
top <- which(volcano == max(volcano), arr.ind = TRUE)[1, ]
layers <- matrix(as.vector(t(volcano)), length(volcano), 5)
rings <- routine("RcppGenGridLagMulti", layers, 1:5, nrow(volcano))
at <- (top[["row"]] - 1) * ncol(volcano) + top[["col"]]
print(c(cell = volcano[top[["row"]], top[["col"]]], setNames(round(rings[at, ], 1), paste0("L", 1:5))))

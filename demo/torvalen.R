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

cat("\n== Joint probability table: mtcars cylinders x gears x transmission ==\n")
cars <- as.matrix(mtcars[, c("cyl", "gear", "am")])
joint <- routine("RcppDiscMat2PFM", cars, 0)
# Categories are each column's distinct values in ascending order.
dimnames(joint) <- lapply(colnames(cars), function(v) sort(unique(cars[, v])))
names(dimnames(joint)) <- colnames(cars)
print(round(joint, 4))
cat("\nThe same with every cell floored at one car (empty combinations get weight):\n")
floored <- routine("RcppDiscMat2PFM", cars, 1)
dimnames(floored) <- dimnames(joint)
print(round(floored, 4))

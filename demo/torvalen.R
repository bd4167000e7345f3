# torvalen on data that ships with R.
library(torvalen)

cat("== Time-series lags: EuStockMarkets ==\n")
cat("\nAll four series lagged by 2 trading days:\n")
print(head(ts_lag(EuStockMarkets, 2), 5))
cat("\nOne lag per series (DAX 0, SMI 1, CAC 2, FTSE 3):\n")
print(head(ts_lag(EuStockMarkets, 0:3), 5))

cat("\n== Joint probability table: mtcars cylinders x gears x transmission ==\n")
cars <- mtcars[c("cyl", "gear", "am")]
print(round(joint_prob(cars), 4))
cat("\nThe same with every cell floored at one car (empty combinations get weight):\n")
print(round(joint_prob(cars, floor = 1), 4))

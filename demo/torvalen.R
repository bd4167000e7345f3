# torvalen on data that ships with R.
library(torvalen)

cat("== Time-series lags: EuStockMarkets ==\n")
cat("\nAll four series lagged by 2 trading days:\n")
print(head(ts_lag(EuStockMarkets, 2), 5))
cat("\nOne lag per series (DAX 0, SMI 1, CAC 2, FTSE 3):\n")
print(head(ts_lag(EuStockMarkets, 0:3), 5))

cat("\n== Grid lags: volcano (Maunga Whau elevations, 87 x 61 cells of 10 m) ==\n")
cat("\nMean elevation on the ring of cells at distance 1 and 5 (top-left corner):\n")
for (L in c(1L, 5L)) {
  ring <- grid_lag(volcano, L)
  cat(sprintf("\nL = %d: range %.1f to %.1f\n", L, min(ring), max(ring)))
  print(round(ring[1:4, 1:6], 1))
}
cat("\nThe summit cell against its rings at distances 1 to 5:\n")
top <- which(volcano == max(volcano), arr.ind = TRUE)[1, ]
rings <- grid_lag(volcano, 1:5)   # one layer per lag
print(c(cell = volcano[top[["row"]], top[["col"]]],
        setNames(round(rings[top[["row"]], top[["col"]], ], 1), paste0("L", 1:5))))

cat("\n== Lattice lags: Columbus, Ohio neighbourhoods ==\n")
if (requireNamespace("spdep", quietly = TRUE) && requireNamespace("spData", quietly = TRUE)) {
  col_nb <- spdep::read.gal(system.file("weights/columbus.gal", package = "spData"))
  columbus <- spData::columbus
  cat(sprintf("%d neighbourhoods; crime rate, then its mean over the neighbours of order 1 and 2:\n",
              length(col_nb)))
  crime <- columbus$CRIME
  lagged <- lattice_lag(cbind(CRIME = crime, lag1 = crime, lag2 = crime), col_nb, 0:2)
  print(head(round(lagged, 2), 6))
  cat("\nHouse value at orders 1 to 3, one walk per unit:\n")
  print(head(round(lattice_lag(columbus$HOVAL, col_nb, 1:3), 2), 6))
} else {
  cat("spdep and spData are needed for this section.\n")
}

if (requireNamespace("sf", quietly = TRUE) && requireNamespace("spdep", quietly = TRUE)) {
  cat("\n== Lattice lags of sf polygons: North Carolina counties ==\n")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  cat("Births and sudden infant deaths in 1979, as the mean over neighbouring counties:\n")
  print(head(lattice_lag(nc[c("NAME", "BIR79", "SID79")], lag = 1), 4))
}

cat("\n== Joint probability table: mtcars cylinders x gears x transmission ==\n")
cars <- mtcars[c("cyl", "gear", "am")]
print(round(joint_prob(cars), 4))
cat("\nThe same with every cell floored at one car (empty combinations get weight):\n")
print(round(joint_prob(cars, floor = 1), 4))

figure <- Sys.getenv("TORVALEN_FIGURE", "volcano-rings.png")
lags <- c(1, 5, 15)
rings <- grid_lag(volcano, lags)
dir.create(dirname(figure), showWarnings = FALSE, recursive = TRUE)
grDevices::png(figure, width = 960, height = 420, res = 110, type = "cairo")
op <- par(mfrow = c(1, 4), mar = c(0.5, 0.5, 2.5, 0.5))
show_grid <- function(g, title) {
  image(t(g[rev(seq_len(nrow(g))), ]), axes = FALSE, main = title, col = terrain.colors(60))
}
show_grid(volcano, "volcano")
for (i in seq_along(lags)) show_grid(rings[, , i], sprintf("ring mean, L = %d", lags[i]))
par(op)
invisible(grDevices::dev.off())
cat("\nWrote the volcano ring lags to", figure, "\n")

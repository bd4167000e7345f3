# torvalen on data that ships with R.
library(torvalen)

cat("== Time-series lags: EuStockMarkets ==\n")
cat("\nAll four series lagged by 2 trading days:\n")
print(head(ts_lag(EuStockMarkets, 2), 5))
cat("\nOne lag per series (DAX 0, SMI 1, CAC 2, FTSE 3):\n")
print(head(ts_lag(EuStockMarkets, c(DAX = 0, SMI = 1, CAC = 2, FTSE = 3)), 5))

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
  lagged <- lattice_lag(cbind(CRIME = crime), col_nb, 0:2)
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

cat("\n== Ring means of volcano at L = 1, 5 and 15, on one colour scale ==\n")
# Plots go to the current device. Without one, an interactive session opens a
# screen device; a script (Rscript) writes a PDF instead, in the folder
# TORVALEN_DEMO_DIR names (`make demo` sets it to build/demo), else in
# tempdir(), which R removes when it ends.
out_dir <- Sys.getenv("TORVALEN_DEMO_DIR")
if (nzchar(out_dir)) dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
pdf_file <- NULL
if (grDevices::dev.cur() == 1L) {
  if (interactive()) {
    grDevices::dev.new(width = 9, height = 4)
  } else {
    pdf_file <- file.path(if (nzchar(out_dir)) out_dir else tempdir(), "torvalen-demo.pdf")
    grDevices::pdf(pdf_file, width = 9, height = 4)
  }
}
lags <- c(1, 5, 15)
rings <- grid_lag(volcano, lags)
draw_rings <- function() {
  zlim <- range(volcano, rings, na.rm = TRUE)
  show_grid <- function(g, title) {
    image(t(g[rev(seq_len(nrow(g))), ]), axes = FALSE, main = title, zlim = zlim,
          col = terrain.colors(60))
  }
  op <- par(mfrow = c(1, 4), mar = c(0.5, 0.5, 2.5, 0.5))
  on.exit(par(op))
  show_grid(volcano, "volcano")
  for (i in seq_along(lags)) show_grid(rings[, , i], sprintf("ring mean, L = %d", lags[i]))
}
draw_rings()
cat("Near the edges a ring loses the sides that leave the grid: at L = 15 the\n",
    "mean jumps at row and column 15 from each edge, seams in a block pattern.\n", sep = "")
mosaicplot(joint_prob(mtcars[c("cyl", "gear")]), main = "mtcars: cylinders x gears",
           color = TRUE)
if (!is.null(pdf_file)) {
  invisible(grDevices::dev.off())
  cat("\nThe plots are in", pdf_file,
      if (!nzchar(out_dir)) "(a temporary folder, removed when this R session ends)", "\n")
}

# In TORVALEN_DEMO_DIR the ring means are also drawn as a PNG: the README's
# figure, which `make readme-figure` copies to man/figures.
if (nzchar(out_dir)) {
  figure <- file.path(out_dir, "volcano-rings.png")
  grDevices::png(figure, width = 960, height = 420, res = 110, type = "cairo")
  draw_rings()
  invisible(grDevices::dev.off())
  cat("The volcano ring means are also in", figure, "\n")
}

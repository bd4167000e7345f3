# Lattice lags on a 100 x 100 rook lattice at orders 2, 5 and 10: the mean over
# each unit's neighbours of exactly that order, missing values left out. The
# peer builds the neighbours of every order up to k with spdep::nblag and then
# averages over those of order k.
suppressPackageStartupMessages(library(spdep))
nb <- spdep::cell2nb(100, 100, type = "rook")
set.seed(1)
x <- rnorm(length(nb))
x[sample.int(length(x), 500)] <- NA

spdep_lag <- function(k) {
  exact <- spdep::nblag(nb, k)[[k]]
  vapply(exact, function(j) if (length(j) == 1L && j[1L] == 0L) NaN else mean(x[j], na.rm = TRUE),
         numeric(1))
}
ours_lag <- function(k) .Call("_torvalen_RcppGenLatticeLagUni", x, nb, k, PACKAGE = "torvalen")

goals <- c("2" = 1 / 80, "5" = 1 / 250, "10" = 1 / 500)
for (k in c(2L, 5L, 10L)) {
  stopifnot(isTRUE(all.equal(ours_lag(k), spdep_lag(k))))
  goal <- goals[[as.character(k)]]
  compare(sprintf("lattice lag %d, 100 x 100 rook", k),
          function() ours_lag(k),
          list("spdep::nblag + mean" = function() spdep_lag(k)),
          c("spdep::nblag + mean" = goal), times = if (k < 10L) 5 else 3)
}

# The verb against its own routine on a 300 x 300 rook lattice: what the R
# side (the check of the neighbour list, names, shapes) adds to the walk, as
# when variable after variable is lagged with one list. The "list not seen
# before" row hands the verb a copy of the list made anew for each call (the
# routine reads the same copies), so it shows what checking a list costs
# whatever the verb could remember of the lists it has seen.
nb300 <- spdep::cell2nb(300, 300, type = "rook")
x300 <- rnorm(length(nb300))
m300 <- cbind(a = x300, b = rev(x300))
new_copy <- function(nb) {
  copy <- lapply(nb, `+`, 0L)
  attributes(copy) <- attributes(nb)
  copy
}
for (k in c(2L, 10L)) {
  stopifnot(identical(lattice_lag(x300, nb300, k),
                      .Call("_torvalen_RcppGenLatticeLagUni", x300, nb300, k, PACKAGE = "torvalen")))
  compare(sprintf("lattice_lag(vector), lag %d, 300 x 300 rook", k),
          function() lattice_lag(x300, nb300, k),
          list("its routine" = function() .Call("_torvalen_RcppGenLatticeLagUni", x300, nb300, k,
                                                PACKAGE = "torvalen")),
          c("its routine" = 1.3), times = 9)
  if (k == 2L) {
    # One copy per call of each side: a warm-up run and nine timed ones.
    copies <- lapply(1:10, function(i) new_copy(nb300))
    taken <- c(verb = 0L, routine = 0L)
    next_copy <- function(side) {
      taken[[side]] <<- taken[[side]] + 1L
      copies[[taken[[side]]]]
    }
    compare("lattice_lag(vector), lag 2, a list not seen before",
            function() lattice_lag(x300, next_copy("verb"), k),
            list("its routine" = function() {
              .Call("_torvalen_RcppGenLatticeLagUni", x300, next_copy("routine"), k, PACKAGE = "torvalen")
            }),
            c("its routine" = 1.5), times = 9)
    rm(copies)
  }
  compare(sprintf("lattice_lag(matrix), lag %d, 300 x 300 rook", k),
          function() lattice_lag(m300, nb300, k),
          list("its routine" = function() .Call("_torvalen_RcppGenLatticeLagMulti", m300, nb300, c(k, k),
                                                PACKAGE = "torvalen")),
          c("its routine" = 1.3), times = 9)
}

# Against the peer's user-level call: the neighbour mean of a 300 x 300 queen
# lattice, the list checked on every call as spdep builds its weights anew.
queen <- spdep::cell2nb(300, 300, type = "queen")
xq <- runif(length(queen))
stopifnot(isTRUE(all.equal(lattice_lag(xq, queen, 1), spdep::lag.listw(spdep::nb2listw(queen), xq))))
compare("lattice_lag(vector), lag 1, 300 x 300 queen", function() lattice_lag(xq, queen, 1),
        list("spdep::lag.listw(nb2listw(nb))" = function() spdep::lag.listw(spdep::nb2listw(queen), xq),
             "spdep::lag.listw, listw built once" = local({
               lw <- spdep::nb2listw(queen)
               function() spdep::lag.listw(lw, xq)
             })),
        c("spdep::lag.listw(nb2listw(nb))" = 1.0), times = 5)

# Queen contiguity of a rows x cols lattice numbered row by row, as
# spdep::cell2nb(rows, cols, "queen") gives it (which takes minutes for a
# million units), built quickly: neighbours ascending, 0 for none.
queen_lattice <- function(rows, cols) {
  n <- as.integer(rows * cols)
  r <- (seq_len(n) - 1L) %/% cols
  c <- (seq_len(n) - 1L) %% cols
  steps <- list(c(-1L, -1L), c(-1L, 0L), c(-1L, 1L), c(0L, -1L), c(0L, 1L), c(1L, -1L), c(1L, 0L), c(1L, 1L))
  m <- vapply(steps, function(s) {
    inside <- r + s[[1]] >= 0L & r + s[[1]] < rows & c + s[[2]] >= 0L & c + s[[2]] < cols
    ifelse(inside, as.integer((r + s[[1]]) * cols + c + s[[2]] + 1L), NA_integer_)
  }, integer(n))
  m <- matrix(m, n)
  nb <- split(m[!is.na(m)], factor(row(m)[!is.na(m)], levels = seq_len(n)))
  names(nb) <- NULL
  nb[lengths(nb) == 0L] <- list(0L)
  nb
}

# A million units: the neighbour mean against spdep's with its weights built
# once, and order 5 on two threads against one (the walk itself, its result
# a few MB). Elsewhere in this file the kernels use the session's threads.
stopifnot(identical(queen_lattice(4L, 5L), unclass(spdep::cell2nb(4, 5, type = "queen"))[1:20]))
q1000 <- queen_lattice(1000L, 1000L)
x1000 <- runif(length(q1000))
lw1000 <- spdep::nb2listw(structure(q1000, class = "nb"))
stopifnot(isTRUE(all.equal(lattice_lag(x1000, q1000, 1), spdep::lag.listw(lw1000, x1000))))
compare("lattice_lag(v, nb, 1), 1000 x 1000 queen", function() lattice_lag(x1000, q1000, 1),
        list("spdep::lag.listw, listw built once" = function() spdep::lag.listw(lw1000, x1000)),
        c("spdep::lag.listw, listw built once" = 0.5), times = 5)
rm(lw1000)
on_threads <- function(n, k) {
  function() {
    old <- torvalen_threads(n)
    on.exit(torvalen_threads(old))
    lattice_lag(x1000, q1000, k)
  }
}
for (k in c(1L, 5L)) {
  stopifnot(identical(on_threads(2L, k)(), on_threads(1L, k)()))
  compare(sprintf("lattice_lag(v, nb, %d), 1000 x 1000 queen, 2 threads", k), on_threads(2L, k),
          list("the same on 1 thread" = on_threads(1L, k)),
          if (k == 5L) c("the same on 1 thread" = 1 / 1.6), times = 5)
}
rm(q1000, x1000)

# Rook contiguity of a rows x cols lattice numbered row by row, as
# spdep::cell2nb(rows, cols) gives it, built quickly for a million units.
rook_lattice <- function(rows, cols) {
  n <- rows * cols
  i <- seq_len(n)
  across <- (i - 1L) %% cols
  m <- cbind(ifelse(i > cols, i - cols, NA), ifelse(across > 0L, i - 1L, NA),
             ifelse(across < cols - 1L, i + 1L, NA), ifelse(i <= n - cols, i + cols, NA))
  nb <- split(m[!is.na(m)], row(m)[!is.na(m)])
  names(nb) <- NULL
  lapply(nb, as.integer)
}

# Every order 1..30 of a 1000 x 1000 rook lattice in one walk, against the
# single order 30 (the same walk, one mean per unit instead of thirty).
big <- rook_lattice(1000L, 1000L)
vb <- rnorm(length(big))
stopifnot(identical(lattice_lag(vb[1:9], rook_lattice(3L, 3L), 1:4)[, 4], lattice_lag(vb[1:9], rook_lattice(3L, 3L), 4)))
compare("lattice_lag(v, nb, 1:30), 1000 x 1000 rook", function() lattice_lag(vb, big, 1:30),
        list("lattice_lag(v, nb, 30)" = function() lattice_lag(vb, big, 30)),
        c("lattice_lag(v, nb, 30)" = 1.2), times = 3)
rm(big, vb)

# Cumulative order 3 of a 200 x 200 queen lattice against spdep's cumulative
# lists and weights.
q200 <- spdep::cell2nb(200, 200, type = "queen")
xc <- runif(length(q200))
spdep_cumul <- function() spdep::lag.listw(spdep::nb2listw(spdep::nblag_cumul(spdep::nblag(q200, 3))), xc)
stopifnot(isTRUE(all.equal(as.vector(lattice_lag(xc, q200, 3, cumulative = TRUE)), spdep_cumul())))
compare("lattice_lag(v, nb, 3, cumulative = TRUE), 200 x 200 queen",
        function() lattice_lag(xc, q200, 3, cumulative = TRUE),
        list("nblag_cumul(nblag(nb, 3)) + lag.listw" = spdep_cumul),
        c("nblag_cumul(nblag(nb, 3)) + lag.listw" = 0.01), times = 3)

# The modal lag 2 of a factor against the numeric lag 2, 300 x 300 queen.
q300 <- spdep::cell2nb(300, 300, type = "queen")
f300 <- factor(sample(c("forest", "field", "water", "town"), length(q300), replace = TRUE))
n300 <- runif(length(q300))
compare("lattice_lag(factor, nb, 2, modal = TRUE), 300 x 300 queen",
        function() lattice_lag(f300, q300, 2, modal = TRUE),
        list("lattice_lag(numbers, nb, 2)" = function() lattice_lag(n300, q300, 2)),
        c("lattice_lag(numbers, nb, 2)" = 1.5), times = 9)

# Queen contiguity of 90,000 grid polygons (a 300 x 300 sf grid) against
# spdep's poly2nb.
grid_sf <- sf::st_make_grid(sf::st_as_sfc(sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 300, ymax = 300))),
                            n = c(300, 300))
ours_nb <- lattice_nb(grid_sf)
theirs_nb <- spdep::poly2nb(grid_sf, queen = TRUE)
stopifnot(identical(unclass(ours_nb)[seq_along(ours_nb)], unclass(theirs_nb)[seq_along(theirs_nb)]))
compare("lattice_nb(sf), 90,000 grid polygons", function() lattice_nb(grid_sf),
        list("spdep::poly2nb(queen = TRUE)" = function() spdep::poly2nb(grid_sf, queen = TRUE)),
        c("spdep::poly2nb(queen = TRUE)" = 0.25), times = 3)
nb_on_threads <- function(n) {
  function() {
    old <- torvalen_threads(n)
    on.exit(torvalen_threads(old))
    lattice_nb(grid_sf)
  }
}
stopifnot(identical(nb_on_threads(2L)(), nb_on_threads(1L)()))
compare("lattice_nb(sf), 90,000 grid polygons, 2 threads", nb_on_threads(2L),
        list("the same on 1 thread" = nb_on_threads(1L)), times = 5)

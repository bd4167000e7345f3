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

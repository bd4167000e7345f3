lattice_uni <- function(vec, nb, lag) {
  .Call("_torvalen_RcppGenLatticeLagUni", vec, nb, lag, PACKAGE = "torvalen")
}
lattice_multi <- function(vecs, nb, lags) {
  .Call("_torvalen_RcppGenLatticeLagMulti", vecs, nb, lags, PACKAGE = "torvalen")
}

chain <- list(2L, c(1L, 3L), c(2L, 4L), 3L)
chain_values <- c(10, 20, 30, 40)

test_that("a chain of four units gives the means first reached at each order", {
  expected <- list(
    c(10, 20, 30, 40), c(20, 20, 30, 30), c(30, 40, 10, 20), c(40, NaN, NaN, 10),
    rep(NaN, 4), rep(NaN, 4)
  )
  for (k in 0:5) {
    what <- sprintf("lag %d", k)
    expect_identical(lattice_uni(chain_values, chain, k), expected[[k + 1]], info = what)
    expect_identical(lattice_multi(cbind(chain_values), chain, k), cbind(expected[[k + 1]]), info = what)
  }
  expect_identical(lattice_uni(chain_values, chain, .Machine$integer.max), rep(NaN, 4))
  # Missing values come back as NaN, also at order 0, and are skipped in means.
  expect_identical(lattice_uni(c(NA, 20, 30, 40), chain, 0L), c(NaN, 20, 30, 40))
  expect_identical(lattice_uni(c(10, NA, 30, 40), chain, 1L), c(NaN, 20, 40, 30))
})

test_that("Uni returns numeric(0) for a negative lag, no values or no neighbour list", {
  expect_identical(lattice_uni(chain_values, chain, -1L), numeric(0))
  expect_identical(lattice_uni(chain_values, chain, NA_integer_), numeric(0))
  expect_identical(lattice_uni(numeric(0), chain, 1L), numeric(0))
  expect_identical(lattice_uni(chain_values, list(), 0L), numeric(0))
})

test_that("neighbour numbers are read as R gives them", {
  # Unit 2 has no neighbours (R's 0): NaN from lag 1 on, yet units 1 and 3
  # list it and see its value.
  nb0 <- list(2L, 0L, 2L)
  expect_identical(lattice_uni(c(1, 2, 4), nb0, 1L), c(2, NaN, 2))
  expect_identical(lattice_uni(c(1, 2, 4), nb0, 2L), rep(NaN, 3))
  # The 0 does not make unit 1's set look complete: unit 3 is still reached.
  expect_identical(lattice_uni(c(10, 20, 30), list(c(0, 2), c(1, 3), 2), 2L), c(30, NaN, 10))

  # Doubles are coerced to integers first.
  as_doubles <- lapply(chain, as.numeric)
  for (k in 0:3) {
    expect_identical(lattice_uni(chain_values, as_doubles, k), lattice_uni(chain_values, chain, k),
                     info = sprintf("lag %d", k))
  }

  # Numbers that are no unit, and NA, are left out of the means.
  odd <- list(c(2L, 5L), c(1L, NA, -3L), c(2L, .Machine$integer.max))
  expect_identical(lattice_uni(c(1, 2, 4), odd, 1L), c(2, 1, 2))
  expect_identical(lattice_uni(c(1, 2, 4), list(c(2, 5), c(1, NA), c(-3, 2)), 1L), c(2, 1, 2))
  expect_identical(lattice_uni(c(1, 2, 4), odd, 2L), c(NaN, NaN, 1))

  expect_error(lattice_uni(c(1, 2), list("a", 1), 1L), "Not compatible with requested type")
})

test_that("Multi lags every column by its own order", {
  vecs <- cbind(chain_values, c(1, 2, 3, NA), c(5, 6, 7, 8))
  got <- lattice_multi(vecs, chain, c(2L, 1L, -1L))
  expect_identical(got, cbind(c(30, 40, 10, 20), c(2, 2, 2, 3), rep(NaN, 4)))
  expect_identical(lattice_multi(vecs, chain, c(NA, 0L, 3L)),
                   cbind(rep(NaN, 4), c(1, 2, 3, NaN), c(8, NaN, NaN, 5)))
})

test_that("routines take neighbour lists shorter or longer than the values", {
  # Uni gives one mean per list element and Multi one per row; a unit without
  # an element has no neighbours, and a neighbour without a value is missing.
  cases <- list(
    list(f = lattice_uni, x = c(1, 2), nb = list(2L, c(1L, 3L), 2L), lag = 1L, want = c(2, 1, 2)),
    list(f = lattice_uni, x = c(1, 2), nb = list(2L, c(1L, 3L), 2L), lag = 2L, want = c(NaN, NaN, 1)),
    list(f = lattice_uni, x = chain_values, nb = list(2L, c(1L, 3L)), lag = 1L, want = c(20, 20)),
    list(f = lattice_multi, x = cbind(chain_values, chain_values, chain_values), nb = list(2L, c(1L, 3L)),
         lag = 0:2, want = cbind(chain_values, c(20, 20, NaN, NaN), rep(NaN, 4))),
    list(f = lattice_multi, x = cbind(c(1, 2), 3), nb = list(2L, c(1L, 3L), 2L), lag = c(1L, -1L),
         want = cbind(c(2, 1), c(NaN, NaN))),
    list(f = lattice_multi, x = cbind(chain_values), nb = list(), lag = 0L, want = cbind(chain_values)),
    list(f = lattice_multi, x = cbind(chain_values), nb = list(), lag = 1L, want = cbind(rep(NaN, 4)))
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    expect_identical(case$f(case$x, case$nb, case$lag), unname(case$want), label = i)
  }
})

test_that("Multi results carry only their dimensions", {
  vecs <- matrix(1:8, 4, 2, dimnames = list(letters[1:4], c("x", "y")))
  got <- lattice_multi(vecs, chain, c(1L, 1L))
  expect_identical(attributes(got), list(dim = c(4L, 2L)))
  expect_identical(got[, 1], c(2, 2, 3, 3))
})

test_that("Multi checks its arguments in order", {
  msg_empty <- "Input matrix 'vecs' must not be empty."
  msg_lags <- "Length of 'lagNums' must match the number of columns in 'vecs'."
  expect_error(lattice_multi(matrix(0, 0, 3), chain, 1:2), msg_empty, fixed = TRUE)
  expect_error(lattice_multi(matrix(0, 5, 0), chain, 1:2), msg_empty, fixed = TRUE)
  expect_error(lattice_multi(matrix(0, 5, 3), list("a"), 1:2), msg_lags, fixed = TRUE)
  expect_error(lattice_multi(matrix(0, 5, 3), list("a"), 1:3), "Not compatible with requested type")
  cond <- tryCatch(lattice_multi(matrix(0, 5, 3), chain, 1:2), error = identity)
  expect_identical(class(cond), c("Rcpp::exception", "C++Error", "error", "condition"))
})

# Exact-order neighbours by a plain breadth-first search over 1-based lists.
exact_order_means <- function(x, nb, k) {
  vapply(seq_along(nb), function(i) {
    dist <- rep(NA_integer_, length(nb))
    dist[i] <- 0L
    frontier <- i
    d <- 0L
    while (length(frontier) > 0 && d < k) {
      d <- d + 1L
      reached <- unique(unlist(nb[frontier]))
      reached <- reached[is.na(dist[reached])]
      dist[reached] <- d
      frontier <- reached
    }
    mean(x[which(dist == k)], na.rm = TRUE)
  }, numeric(1))
}

test_that("lags agree with a plain breadth-first search on a random directed lattice", {
  set.seed(42)
  n <- 60
  nb <- lapply(seq_len(n), function(i) sample.int(n, sample(0:4, 1), replace = TRUE))
  x <- rnorm(n)
  x[sample.int(n, 10)] <- NA
  lags <- 0:8
  vecs <- matrix(x, n, length(lags))
  got <- lattice_multi(vecs, nb, lags)
  for (k in lags) {
    want <- exact_order_means(x, nb, k)
    expect_equal(lattice_uni(x, nb, k), want, info = sprintf("lag %d", k))
    expect_equal(got[, k + 1], want, info = sprintf("lag %d", k))
  }
})

test_that("lattice_lag keeps the shape and names of vectors, matrices and data frames", {
  chain <- list(2, c(1, 3), c(2, 4), 3)
  v <- c(a = 10, b = 20, c = 30, d = 40)
  expect_identical(lattice_lag(v, chain, 1), c(a = 20, b = 20, c = 30, d = 30))
  expect_identical(lattice_lag(unname(v), chain, 3), c(40, NaN, NaN, 10))

  m <- cbind(x = c(10, 20, 30, 40), y = c(1, NA, 3, 4))
  rownames(m) <- letters[1:4]
  out <- lattice_lag(m, chain, c(x = 1, y = 0))
  expected <- routine("RcppGenLatticeLagMulti", m, chain, c(1L, 0L))
  dimnames(expected) <- dimnames(m)
  expect_identical(out, expected)
  # Unnamed lags lag every column, each column's lags together.
  every <- lattice_lag(m, chain, 0:1)
  expect_identical(colnames(every), c("x_lag0", "x_lag1", "y_lag0", "y_lag1"))
  expect_identical(unname(every),
                   unname(routine("RcppGenLatticeLagMulti", m[, c(1, 1, 2, 2)], chain, c(0L, 1L, 0L, 1L))))
  expect_identical(colnames(lattice_lag(unname(m), chain, 1:2)), c("V1_lag1", "V1_lag2", "V2_lag1", "V2_lag2"))
  frame <- lattice_lag(data.frame(id = 1:4, x = m[, "x"], y = m[, "y"]), chain, list(y = 1:2), cols = c("x", "y"))
  expect_identical(names(frame), c("id", "x", "y_lag1", "y_lag2"))
  expect_identical(frame$x, unname(m[, "x"]))
  expect_identical(frame$y_lag2, unname(lattice_lag(m[, "y"], chain, 2)))

  df <- data.frame(x = 1:4, y = c(4, 3, 2, 1), row.names = c("p", "q", "r", "s"))
  out <- lattice_lag(df, chain, 2)
  expect_identical(names(out), names(df))
  expect_identical(row.names(out), row.names(df))
  expect_identical(out$y, c(2, 1, 4, 3))
  # 0 marks a unit without neighbours; an empty element works the same.
  expect_identical(lattice_lag(c(1, 2, 3), list(2, 0, integer(0)), 1),
                   lattice_lag(c(1, 2, 3), list(2L, integer(0), 0), 1))
})

test_that("lattice_lag takes an spdep nb object as it is", {
  skip_if_not_installed("spdep")
  nb <- spdep::cell2nb(4, 3)
  set.seed(3)
  x <- runif(12)
  expect_identical(lattice_lag(x, nb, 2), routine("RcppGenLatticeLagUni", x, unclass(nb), 2L))
  second <- spdep_quietly(spdep::nblag(nb, 2))[[2]]
  expect_equal(lattice_lag(x, nb, 2), vapply(second, function(i) mean(x[i]), numeric(1)))
})

# The integer64 of bit64: 64-bit integers held as the bits of doubles.
integer64 <- function(i) {
  bits <- writeBin(as.vector(rbind(as.integer(i), 0L)), raw(), endian = "little")
  structure(readBin(bits, "double", length(i), endian = "little"), class = "integer64")
}

test_that("lattice_lag rejects bad input with classed errors naming the argument", {
  chain <- list(2, c(1, 3), c(2, 4), 3)
  cases <- list(
    list(x = "a", nb = chain, arg = "x", msg = "'x' must be a numeric vector"),
    list(x = factor(1:4), nb = chain, arg = "x", msg = "'x' must be a numeric vector"),
    list(x = numeric(0), nb = list(), arg = "x", msg = "'x' must not be empty"),
    list(x = 1:4, nb = chain[1:3], arg = "nb", msg = "'nb' must have one element per unit: it has 3, 'x' has 4 units."),
    list(x = 1:4, nb = c(chain, 1), arg = "nb", msg = "'nb' must have one element per unit: it has 5"),
    list(x = 1:4, nb = 1:4, arg = "nb", msg = "'nb' must be a list"),
    list(x = 1:4, nb = list(2, "1", 2, 3), arg = "nb",
         msg = "Element 2 of 'nb' is not a vector of neighbour numbers: it is character."),
    list(x = 1:4, nb = list(2, 1, integer64(c(2, 4)), 3), arg = "nb",
         msg = "Element 3 of 'nb' is not a vector of neighbour numbers: it is of class integer64."),
    list(x = 1:4, nb = list(2, 1, 5, 3), arg = "nb", msg = "Element 3 of 'nb' holds 5"),
    list(x = 1:4, nb = list(2, 1, 2, -1), arg = "nb", msg = "Element 4 of 'nb' holds -1"),
    list(x = 1:4, nb = list(NA_integer_, 1, 2, 3), arg = "nb", msg = "Element 1 of 'nb' holds NA"),
    list(x = 1:4, nb = list(2, 1.5, 2, 3), arg = "nb", msg = "Element 2 of 'nb' holds 1.5"),
    list(x = 1:4, nb = chain, lag = -1, arg = "lag", msg = "'lag' must be whole numbers >= 0"),
    list(x = matrix(1:8, 4), nb = chain, lag = c(a = 1), arg = "lag",
         msg = "'lag' names columns, but those of 'x' have no names"),
    list(x = cbind(a = 1:4), nb = chain, lag = c(b = 1), arg = "lag", msg = "'lag' names no column 'b' of 'x'"),
    list(x = 1:4, nb = chain, lag = c(a = 1), arg = "lag", msg = "'x' is a single variable")
  )
  kinds <- c(x = "bad_input", nb = "bad_nb", lag = "bad_lag")
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    lag <- if (is.null(case$lag)) 1 else case$lag
    e <- tryCatch(lattice_lag(case$x, case$nb, lag), error = identity)
    what <- sprintf("case %d", i)
    expect_identical(class(e)[[1]], paste0("torvalen_error_", kinds[[case$arg]]), info = what)
    expect_identical(e$arg, case$arg, info = what)
    expect_match(conditionMessage(e), case$msg, fixed = TRUE, info = what)
  }
})

test_that("the first element at fault is named, whatever its fault", {
  four <- 1:4
  not_numbers <- "of 'nb' is not a vector of neighbour numbers: it is"
  cases <- list(
    list(nb = list(2, NULL, 5, 3), msg = paste("Element 2", not_numbers, "NULL.")),
    list(nb = list(2, 7, NULL, 3),
         msg = "Element 2 of 'nb' holds 7: neighbour numbers must be whole numbers from 1 to 4 (0 for none)."),
    list(nb = list(2L, c(1, 3.5), "a", 3), msg = "Element 2 of 'nb' holds 3.5:"),
    list(nb = list(2, 1, c(TRUE, FALSE), 3), msg = paste("Element 3", not_numbers, "logical.")),
    list(nb = list(2, 1, 2, factor(3)), msg = paste("Element 4", not_numbers, "of class factor.")),
    list(nb = list(2, list(1), 2, 3), msg = paste("Element 2", not_numbers, "list.")),
    list(nb = list(c(2, NaN), 1, 2, 3), msg = "Element 1 of 'nb' holds NaN:"),
    list(nb = list(2, 1, c(2, Inf), 3), msg = "Element 3 of 'nb' holds Inf:"),
    list(nb = list(2, 1, 2L, c(3L, .Machine$integer.max)), msg = "Element 4 of 'nb' holds 2147483647:"),
    list(nb = list(2, 1e10, 2, 3), msg = "Element 2 of 'nb' holds 1e+10:"),
    # A compact sequence (ALTREP) is read as any other element.
    list(nb = list(2, 1, 1:5, 3), msg = "Element 3 of 'nb' holds 5:")
  )
  for (case in cases) {
    expect_error(lattice_lag(four, case$nb, 1), case$msg, fixed = TRUE, class = "torvalen_error_bad_nb",
                 info = case$msg)
    expect_error(lattice_lag(cbind(four, four), case$nb, 0:1), case$msg, fixed = TRUE, info = case$msg)
  }
})

test_that("lattice_lag gives the registered routine's bits on random lists", {
  set.seed(11)
  for (trial in 1:40) {
    n <- sample(1:30, 1)
    # 0 for none, repeats, self-references, integers and doubles mixed.
    nb <- lapply(seq_len(n), function(i) {
      e <- sample.int(n + 1L, sample(0:5, 1), replace = TRUE) - 1L
      if (runif(1) < 0.5) as.double(e) else e
    })
    if (trial %% 4 == 0) nb[[sample.int(n, 1)]] <- seq_len(n)
    k <- sample(1:3, 1)
    x <- matrix(runif(n * k), n)
    x[sample.int(length(x), n %/% 3)] <- NA
    lags <- sample(0:4, k, replace = TRUE)
    what <- sprintf("trial %d", trial)
    colnames(x) <- paste0("c", seq_len(k))
    expect_identical(unname(lattice_lag(x, nb, stats::setNames(lags, colnames(x)))), lattice_multi(x, nb, lags),
                     info = what)
    every <- x[, rep(seq_len(k), each = 3), drop = FALSE]
    expect_identical(unname(lattice_lag(x, nb, 0:2)), lattice_multi(every, nb, rep(0:2, k)), info = what)
    expect_identical(unname(lattice_lag(x[, 1], nb, 0:3)), lattice_multi(x[, rep(1, 4), drop = FALSE], nb, 0:3),
                     info = what)
  }
})

test_that("a neighbour list too large to flatten is out of memory, in any language", {
  skip_under_valgrind()
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "address space limits as on Linux")
  base_kb <- child_base_kb()
  # Eight elements share one vector of 2^25 zeros (128 MB): flattened they
  # need 1 GB, past the limit, while R holds the list in 128 MB.
  out <- run_child(c(
    "nb <- rep(list(integer(2^25)), 8)",
    "e <- tryCatch(lattice_lag(as.double(1:8), nb, 1), error = identity)",
    "cat('class', class(e)[[1]], '\\n')",
    "cat('after', identical(lattice_lag(c(1, 2), list(2L, 1L), 1), c(2, 1)), '\\n')"
  ), limit_kb = base_kb + 600 * 1024)
  shown <- paste(out, collapse = "\n")
  expect_true("class torvalen_error_memory " %in% out, info = shown)
  expect_true("after TRUE " %in% out, info = shown)
})

test_that("R failing to allocate in the verb's own R code is out of memory, in any language", {
  skip_under_valgrind()
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "address space limits as on Linux")
  # The column left as it is (64 MB) is copied for the result in R, before
  # the kernel runs: under this limit the copy fails, with R's own error.
  out <- run_child(c(
    "n <- 2^23",
    "x <- structure(list(a = numeric(n), id = numeric(n)), class = 'data.frame', row.names = .set_row_names(n))",
    "nb <- rep(list(0L), n)",
    "e <- tryCatch(lattice_lag(x, nb, 1, cols = 'a'), error = identity)",
    "cat('class', class(e)[[1]], '\\n')",
    "cat('after', identical(lattice_lag(c(1, 2), list(2L, 1L), 1), c(2, 1)), '\\n')"
  ), limit_kb = child_base_kb() + 230 * 1024)
  shown <- paste(out, collapse = "\n")
  expect_true("class torvalen_error_memory " %in% out, info = shown)
  expect_true("after TRUE " %in% out, info = shown)
})

test_that("a neighbour list changed after it passed is checked again", {
  # Changed in place where R allows it (a local list no one else holds) and
  # changed in a copy: either way the next call sees the bad number.
  in_place <- function() {
    nb <- list(2L, c(1L, 3L), 2L)
    lattice_lag(1:3, nb)
    nb[[2]][2] <- 7L
    lattice_lag(1:3, nb)
  }
  expect_error(in_place(), "Element 2 of 'nb' holds 7", fixed = TRUE)
  chain <- list(2L, c(1L, 3L), 2L)
  expect_identical(lattice_lag(c(1, 2, 4), chain), c(2, 2.5, 2))
  changed <- chain
  changed[[3]] <- 0.5
  expect_error(lattice_lag(c(1, 2, 4), changed), "Element 3 of 'nb' holds 0.5", fixed = TRUE)
  expect_error(lattice_lag(1:2, chain), "it has 3, 'x' has 2 units", fixed = TRUE)
  expect_identical(lattice_lag(c(1, 2, 4), chain), c(2, 2.5, 2))
})

test_that("a neighbour list changed in place, without a copy, is checked again", {
  changes <- list(
    `:=` = quote(dt[1L, nb := list(list(c(2L, 7L)))]),
    `set()` = quote(data.table::set(dt, 1L, "nb", list(list(c(2L, 7L))))),
    `setv()` = quote(collapse::setv(dt$nb[[1L]], 2L, 7L))
  )
  for (how in names(changes)) {
    dt <- data.table::data.table(x = c(10, 20, 30, 40), nb = list(2L, c(1L, 3L), c(2L, 4L), 3L))
    expect_identical(lattice_lag(dt$x, dt$nb, 1), c(20, 20, 30, 30), label = how)
    data_table_eval(changes[[how]], dt)
    expect_error(lattice_lag(dt$x, dt$nb, 1), "Element 1 of 'nb' holds 7", fixed = TRUE,
                 class = "torvalen_error_bad_nb", label = how)
  }
})

test_that("lattice_lag keeps no neighbour list alive once its owner drops it", {
  freed <- FALSE
  tracer <- new.env()
  reg.finalizer(tracer, function(e) freed <<- TRUE)
  nb <- structure(list(2L, c(1L, 3L), 2L), tracer = tracer)
  expect_identical(lattice_lag(c(1, 2, 4), nb), c(2, 2.5, 2))
  rm(nb, tracer)
  gc()
  expect_true(freed)
})

test_that("one variable with several lags is one walk giving a column per lag", {
  nb <- spdep::cell2nb(5, 4)
  set.seed(7)
  x <- setNames(runif(20), letters[1:20])
  e <- lattice_lag(x, nb, 1:4)
  expect_identical(dimnames(e), list(names(x), paste0("lag", 1:4)))
  for (k in 1:4) expect_identical(e[, k], lattice_lag(x, nb, k), label = k)
  d <- lattice_lag(data.frame(v = x), nb, c(0, 2))
  expect_identical(names(d), c("v_lag0", "v_lag2"))
  expect_identical(d$v_lag2, unname(lattice_lag(x, nb, 2)))
})

test_that("data frames, data.tables and tibbles come back as they went in", {
  chain <- list(2, c(1, 3), c(2, 4), 3)
  df <- data.frame(a = c(10, 20, 30, 40), b = 4:1, row.names = c("w", "x", "y", "z"))
  frames <- list(data.frame = df, data.table = data.table::as.data.table(df), tibble = tibble::as_tibble(df))
  for (kind in names(frames)) {
    x <- frames[[kind]]
    out <- lattice_lag(x, chain, 2)
    expect_identical(class(out), class(x), label = kind)
    expect_identical(attr(out, "row.names"), attr(x, "row.names"), label = kind)
    expect_identical(out$a, c(30, 40, 10, 20), label = kind)
  }
  expect_working_data_table(lattice_lag(frames$data.table, chain, 1))
})

test_that("cols picks the columns to lag and returns the others as they are", {
  chain <- list(2, c(1, 3), c(2, 4), 3)
  d <- data.frame(id = c("a", "b", "c", "d"), v = c(1, 2, 4, 8), w = 4:1, when = as.Date("2020-01-01") + 0:3)
  out <- lattice_lag(d, chain, 1, cols = c("w", "v"))
  expect_identical(out[c("id", "when")], d[c("id", "when")])
  expect_identical(out$v, lattice_lag(d$v, chain, 1))
  expect_identical(out$w, lattice_lag(d$w, chain, 1))
  # One column at several lags: a column per lag in its place.
  e <- lattice_lag(d, chain, 0:2, cols = "v")
  expect_identical(names(e), c("id", "v_lag0", "v_lag1", "v_lag2", "w", "when"))
  expect_identical(e$v_lag2, lattice_lag(d$v, chain, 2))
  # A data.table keyed on a column not lagged keeps its key.
  dt <- data.table::as.data.table(d)
  data.table::setkey(dt, id)
  kept <- lattice_lag(dt, chain, 1, cols = "v")
  expect_identical(data.table::key(kept), "id")
  expect_silent(data.table::set(kept, j = "z", value = 1))

  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  nb <- spdep::poly2nb(nc)
  s <- lattice_lag(nc, nb, 1, cols = "SID79")
  expect_identical(s$CNTY_ID, nc$CNTY_ID)
  expect_identical(s$BIR79, nc$BIR79)
  expect_identical(s$SID79, lattice_lag(nc$SID79, nb, 1))
  s3 <- lattice_lag(nc, nb, 1:3, cols = "SID79")
  expect_s3_class(s3, "sf")
  expect_identical(s3$SID79_lag3, lattice_lag(nc$SID79, nb, 3))
  expect_identical(names(attr(s3, "agr")), setdiff(names(s3), "geometry"))
})

test_that("cols is checked and refused where it does not apply", {
  chain <- list(2, c(1, 3), c(2, 4), 3)
  d <- data.frame(id = c("a", "b", "c", "d"), v = c(1, 2, 4, 8))
  cases <- list(
    list(call = quote(lattice_lag(d, chain, 1)),
         msg = "Column 'id' of 'x' is not numeric, integer or logical. Name the columns to lag in 'cols'."),
    list(call = quote(lattice_lag(d, chain, 1, cols = "id")), msg = "Column 'id' of 'x' is not numeric"),
    list(call = quote(lattice_lag(d, chain, 1, cols = "z")), msg = "'cols' names no column 'z' of 'x'."),
    list(call = quote(lattice_lag(d, chain, 1, cols = 2)), msg = "'cols' must be column names"),
    list(call = quote(lattice_lag(d, chain, 1, cols = character())), msg = "'cols' names no column to lag."),
    list(call = quote(lattice_lag(d$v, chain, 1, cols = "v")), msg = "('cols' is for data frames and sf data frames)"),
    list(call = quote(lattice_lag(as.matrix(d["v"]), chain, 1, cols = "v")), msg = "('cols' is for data frames")
  )
  if (requireNamespace("sf", quietly = TRUE)) {
    nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)[1:4, c("NAME", "SID79")]
    cases <- c(cases, list(
      list(call = quote(lattice_lag(nc, chain, 1, cols = "geometry")), msg = "is the geometry of 'x'"),
      list(call = quote(lattice_lag(nc, chain, 1, cols = "NAME")), msg = "Column 'NAME' of 'x' is not numeric")
    ))
  }
  for (case in cases) {
    e <- tryCatch(eval(case$call), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_match(conditionMessage(e), case$msg, fixed = TRUE, label = deparse(case$call))
  }
})

test_that("sf polygons and listw neighbours agree with spdep", {
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  nb <- spdep::poly2nb(nc)
  lw <- spdep::nb2listw(nb, style = "W")
  # Lag 1 is the neighbour mean: spdep's lag with row-standardised weights.
  expect_equal(lattice_lag(nc$SID79, lw, 1), spdep::lag.listw(lw, nc$SID79))
  # Lag 2 is the mean over the second-order neighbours.
  second <- spdep_quietly(spdep::nblag(nb, 2))[[2]]
  expect_equal(lattice_lag(nc$SID79, nb, 2), vapply(second, function(i) mean(nc$SID79[i]), numeric(1)))

  # An sf data frame: numeric columns lagged, geometry and the rest kept;
  # without nb, queen contiguity is used and said once per session.
  torvalen_state <- get("state", envir = asNamespace("torvalen"))
  rm(list = ls(torvalen_state), envir = torvalen_state)
  small <- nc[c("NAME", "SID79", "BIR79")]
  expect_message(out <- lattice_lag(small, lag = 2), "queen contiguity")
  expect_silent(lattice_lag(small, lag = 1))
  expect_s3_class(out, "sf")
  expect_identical(out$NAME, small$NAME)
  expect_identical(sf::st_geometry(out), sf::st_geometry(small))
  expect_identical(out$BIR79, lattice_lag(small$BIR79, nb, 2))
  expect_identical(lattice_lag(small, lw, c(1, 2))$BIR79_lag2, lattice_lag(small$BIR79, nb, 2))
})

test_that("a listw is taken only when its lag-1 values are neighbour means", {
  skip_if_not_installed("spdep")
  skip_if_not_installed("spData")
  skip_if_not_installed("sf")
  nb <- spdep::read.gal(system.file("weights/columbus.gal", package = "spData"))
  crime <- c(spData::columbus$CRIME)
  lw <- spdep::nb2listw(nb, style = "W")
  expect_equal(lattice_lag(crime, lw, 1), spdep::lag.listw(lw, crime))
  expect_identical(lattice_lag(crime, lw, 1:2), lattice_lag(crime, nb, 1:2))
  # Weights 1 over the neighbour count without spdep's marks (a listw built
  # by hand) are the same means.
  unmarked <- lw
  attributes(unmarked$weights) <- NULL
  expect_identical(lattice_lag(crime, unmarked, 1:2), lattice_lag(crime, nb, 1:2))

  # Constant general weights standardise to 1 over the count, yet are refused
  # by their mark, like distance weights, whose lag differs from the mean.
  points <- sf::st_as_sf(spData::columbus[c("X", "Y")], coords = c("X", "Y"))
  double_weights <- lapply(nb, function(i) rep(2, length(i)))
  changed <- lw
  changed$weights[[1]] <- c(0.9, 0.1)
  unmarked_changed <- changed
  attributes(unmarked_changed$weights) <- NULL
  # Unit 2 has three neighbours: equal weights over two of them.
  too_few <- lw
  too_few$weights[[2]] <- c(0.5, 0.5)
  strings <- unmarked
  strings$weights[[3]] <- rep("0.25", 4)
  refused <- list(
    list(lw = spdep::nb2listw(nb, style = "B"), msg = "style \"B\""),
    list(lw = spdep::nb2listw(nb, style = "C"), msg = "style \"C\""),
    list(lw = spdep::nb2listw(nb, style = "U"), msg = "style \"U\""),
    list(lw = spdep::nb2listw(nb, style = "S"), msg = "style \"S\""),
    list(lw = spdep::nb2listw(nb, style = "minmax"), msg = "style \"minmax\""),
    list(lw = spdep::nb2listw(nb, glist = double_weights, style = "W"), msg = "general weights"),
    list(lw = spdep::nb2listwdist(nb, points, type = "idw", style = "W"), msg = "weights of mode \"distance\""),
    list(lw = spdep::nb2listwdist(nb, points, type = "idw", style = "B"), msg = "style \"B\""),
    list(lw = spdep::mat2listw(spdep::nb2mat(nb, style = "W"), style = "W"), msg = "general weights"),
    list(lw = changed, msg = "weights other than 1 over the neighbour count (unit 1)"),
    list(lw = unmarked_changed, msg = "weights other than 1 over the neighbour count (unit 1)"),
    list(lw = too_few, msg = "weights other than 1 over the neighbour count (unit 2)"),
    list(lw = strings, msg = "weights that are not one vector of numbers per unit")
  )
  for (i in seq_along(refused)) {
    case <- refused[[i]]
    e <- tryCatch(lattice_lag(crime, case$lw, 1), error = identity)
    what <- sprintf("case %d", i)
    expect_s3_class(e, "torvalen_error_bad_nb")
    expect_identical(e$arg, "nb", info = what)
    expect_match(conditionMessage(e), paste("'nb' is a listw with", case$msg), fixed = TRUE, info = what)
    expect_match(conditionMessage(e), "unweighted means.*lw\\$neighbours.*spdep::lag.listw\\(\\) for weighted sums",
                 info = what)
  }
  # lw itself was left as it was.
  expect_identical(lw, spdep::nb2listw(nb, style = "W"))
})

test_that("a data.table's key and indices are kept only on columns returned untouched", {
  d <- data.table::data.table(id = 1:4, v = c(10, 20, 30, 40))
  data.table::setkey(d, id)
  data.table::setindex(d, v)
  out <- lattice_lag(d, list(2, c(1, 3), c(2, 4), 3), 2)
  expect_null(attr(out, "sorted"))
  expect_null(attr(out, "index"))
  # Unit 3's id is 1 at lag 2, and its v is 10: rows are found by the lagged values.
  expect_identical(data_table_eval(quote(dt[list(1), on = "id", v]), out), 10)
  expect_identical(data_table_eval(quote(dt[id == 1, v]), out), 10)
  expect_identical(data.table::key(d), "id")

  # An sf data.table keeps its geometry and other columns: data.table's own
  # change of the lagged columns leaves the key and indices that remain.
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)[1:6, c("NAME", "SID79", "BIR79")]
  s <- sf::st_as_sf(data.table::as.data.table(nc))
  data.table::setkey(s, NAME, SID79)
  data.table::setindex(s, SID79)
  data.table::setindex(s, NAME)
  out <- lattice_lag(s, spdep_quietly(spdep::poly2nb(s)), 1)
  ref <- data.table::copy(s)
  for (col in c("SID79", "BIR79")) data.table::set(ref, j = col, value = as.double(ref[[col]]))
  expect_identical(data.table::key(out), "NAME")
  expect_identical(data.table::key(out), data.table::key(ref))
  expect_identical(data.table::indices(out), data.table::indices(ref))
  expect_identical(data.table::key(s), c("NAME", "SID79"))
})

test_that("sf data frames the default neighbours cannot come from are refused naming the argument", {
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)[1:4, "SID79"]
  polygons <- sf::st_geometry(nc)
  points <- sf::st_centroid(polygons)
  with_geometry <- function(geometry) sf::st_sf(v = 1:4, geometry = geometry)
  line <- sf::st_linestring(matrix(c(0, 1, 0, 1), 2))
  empty_polygon <- sf::st_sfc(sf::st_polygon(), crs = sf::st_crs(nc))
  cases <- list(
    points = list(x = with_geometry(points), arg = "nb", msg = "spdep::knn2nb("),
    lines = list(x = with_geometry(sf::st_sfc(rep(list(line), 4))), arg = "nb", msg = "(feature 1 is a LINESTRING)"),
    mixed = list(x = with_geometry(c(polygons[1:3], points[4])), arg = "x",
                 msg = "Feature 4 of 'x' is a POINT among polygons"),
    empty = list(x = with_geometry(c(polygons[1], empty_polygon, polygons[3:4])), arg = "x",
                 msg = "Feature 2 of 'x' has an empty geometry"),
    no_rows = list(x = nc[0, ], arg = "x", msg = "'x' must not be empty.")
  )
  kinds <- c(x = "bad_input", nb = "bad_nb")
  for (name in names(cases)) {
    case <- cases[[name]]
    e <- tryCatch(suppressMessages(lattice_lag(case$x)), error = identity)
    expect_identical(class(e)[[1]], paste0("torvalen_error_", kinds[[case$arg]]), label = name)
    expect_identical(e$arg, case$arg, label = name)
    expect_match(conditionMessage(e), case$msg, fixed = TRUE, label = name)
  }
  # Points lag with a list of their own.
  pts <- with_geometry(points)
  expect_identical(lattice_lag(pts, list(2, 1, 4, 3))$v, c(2, 1, 4, 3))
})

# Steps from unit i to every unit by a plain breadth-first search over a
# 1-based list (NA where unreached; 0 for i itself).
steps_from <- function(nb, i) {
  dist <- rep(NA_integer_, length(nb))
  dist[i] <- 0L
  frontier <- i
  d <- 0L
  while (length(frontier) > 0) {
    d <- d + 1L
    reached <- unique(unlist(nb[frontier]))
    reached <- reached[reached >= 1L & reached <= length(nb)]
    reached <- reached[is.na(dist[reached])]
    dist[reached] <- d
    frontier <- reached
  }
  dist
}

# Members of unit i's set of order k: exactly k steps, or 1 .. k steps.
set_members <- function(dist, k, cumulative) {
  if (k == 0L) return(which(dist == 0L))
  which(if (cumulative) dist >= 1L & dist <= k else dist == k)
}

# The most common value among `v` (NA left out), first in sorted order on a
# tie, or NA on a tie; NA when there is none.
brute_mode <- function(v, ties) {
  v <- v[!is.na(v)]
  if (length(v) == 0L) return(NA)
  tab <- table(v)
  best <- names(tab)[tab == max(tab)]
  if (length(best) > 1L && ties == "na") return(NA)
  best[[1L]]
}

random_lists <- function(n, directed, seed) {
  set.seed(seed)
  nb <- lapply(seq_len(n), function(i) sample.int(n, sample(0:4, 1), replace = TRUE))
  if (!directed) {
    pairs <- cbind(rep(seq_len(n), lengths(nb)), unlist(nb))
    pairs <- pairs[pairs[, 1] != pairs[, 2], , drop = FALSE]
    pairs <- rbind(pairs, pairs[, 2:1])
    nb <- lapply(seq_len(n), function(i) sort(unique(pairs[pairs[, 1] == i, 2])))
  }
  nb[sample.int(n, 3)] <- list(0L)  # islands
  nb
}

test_that("cumulative and exact sets, their counts and modes agree with a breadth-first brute force", {
  lags <- c(0L, 1L, 2L, 3L, 5L)
  for (trial in 1:6) {
    directed <- trial %% 2 == 0
    n <- 40
    nb <- random_lists(n, directed, trial)
    x <- rnorm(n)
    x[sample.int(n, 6)] <- NA
    f <- factor(sample(c("p", "q", "r"), n, replace = TRUE), levels = c("r", "q", "p"))
    f[sample.int(n, 5)] <- NA
    dists <- lapply(seq_len(n), function(i) steps_from(nb, i))
    for (cumulative in c(FALSE, TRUE)) {
      what <- sprintf("trial %d, %s, cumulative %s", trial, if (directed) "directed" else "undirected", cumulative)
      means <- lattice_lag(x, nb, lags, cumulative = cumulative, counts = TRUE)
      first <- lattice_lag(f, nb, lags, cumulative = cumulative, modal = TRUE)
      no_ties <- lattice_lag(f, nb, lags, cumulative = cumulative, modal = TRUE, ties = "na", counts = TRUE)
      expect_identical(attr(no_ties, "counts"), attr(means, "counts"), info = what)
      for (k in seq_along(lags)) {
        members <- lapply(dists, set_members, k = lags[[k]], cumulative = cumulative)
        want <- vapply(members, function(m) mean(x[m], na.rm = TRUE), numeric(1))
        expect_equal(means[, k], want, info = paste(what, "lag", lags[[k]]))
        expect_identical(attr(means, "counts")[, k], lengths(members), info = paste(what, "lag", lags[[k]]))
        for (ties in c("first", "na")) {
          got <- if (ties == "first") first[[k]] else no_ties[[k]]
          want <- vapply(members, function(m) as.character(brute_mode(f[m], ties)), character(1))
          want <- factor(want, levels = levels(f))
          expect_identical(got, want, info = paste(what, "lag", lags[[k]], "ties", ties))
        }
      }
    }
  }
})

test_that("random ties draw among the tied values from R's generator", {
  # Unit 1 sees one of each category at order 1; unit 2 sees only "a".
  star <- list(2:4, 1L, 1L, 1L)
  v <- c("a", "x", "y", "z")
  set.seed(7)
  drawn <- replicate(200, lattice_lag(v, star, 1, modal = TRUE, ties = "random")[[1]])
  expect_setequal(unique(drawn), c("x", "y", "z"))
  set.seed(7)
  again <- replicate(200, lattice_lag(v, star, 1, modal = TRUE, ties = "random")[[1]])
  expect_identical(again, drawn)
  expect_identical(lattice_lag(v, star, 1, modal = TRUE, ties = "random")[2:4], c("a", "a", "a"))
  # Without a tie nothing is drawn: the generator's state is untouched.
  set.seed(7)
  before <- .Random.seed
  lattice_lag(c("a", "b", "a", "b"), chain, 1, modal = TRUE, ties = "random")
  lattice_lag(v, star, 1, modal = TRUE)
  expect_identical(.Random.seed, before)
})

test_that("every thread count gives the same bits and the same random draws", {
  # Mostly nearby neighbours and a few far ones on 5000 units: enough work
  # for the walk to run on threads.
  set.seed(41)
  n <- 5000L
  nb <- lapply(seq_len(n), function(i) {
    near <- i + sample(c(-12:-1, 1:12), sample(0:5, 1))
    far <- if (runif(1) < 0.1) sample.int(n, 1) else integer()
    as.integer(c(near[near >= 1 & near <= n], far))
  })
  m <- cbind(a = runif(n), b = rnorm(n))
  m[sample.int(2 * n, 500)] <- NA
  f <- factor(sample(c("x", "y", "z", NA), n, replace = TRUE))
  walk <- function(threads) {
    with_threads(threads, {
      set.seed(5)
      out <- list(means = lattice_lag(m, nb, 0:4, counts = TRUE),
                  cumul = lattice_lag(m, nb, 1:3, cumulative = TRUE),
                  modes = lattice_lag(f, nb, c(1, 3), modal = TRUE, ties = "random"),
                  modes_cumul = lattice_lag(f, nb, 2, modal = TRUE, ties = "random", cumulative = TRUE))
      c(out, list(seed = .Random.seed))
    })
  }
  one <- walk(1)
  # The draws were taken: ties were met and settled differently from "first".
  expect_false(identical(one$modes, lattice_lag(f, nb, c(1, 3), modal = TRUE)))
  for (threads in c(2, 3, 7)) expect_identical(walk(threads), one, info = paste(threads, "threads"))
})

test_that("R's time limit and a failing progress function stop a walk on threads as on one", {
  skip_under_valgrind()
  skip_on_cran()
  n <- 250L
  nb <- lapply(seq_len(n * n), function(i) {
    as.integer(c(if (i > n) i - n, if (i %% n != 1L) i - 1L, if (i %% n != 0L) i + 1L, if (i <= n * n - n) i + n))
  })
  x <- runif(n * n)
  on.exit(setTimeLimit(), add = TRUE)
  got <- with_threads(3, tryCatch({
    setTimeLimit(elapsed = 1)
    lattice_lag(x, nb, 1:300)
  }, error = function(e) {
    setTimeLimit()
    e
  }))
  expect_s3_class(got, "error")
  expect_match(conditionMessage(got), gettext("reached elapsed time limit", domain = "R"), fixed = TRUE)
  broken <- function(done) stop("the bar broke at ", done)
  got <- with_threads(3, tryCatch(torvalen:::kernel_lattice_lag(x, nb, c(1L, 60L), progress = broken, call = NULL),
                                  error = identity))
  expect_match(conditionMessage(got), "the bar broke at", fixed = TRUE)
  expect_identical(with_threads(3, lattice_lag(c(1, 2), list(2L, 1L), 1:2)), cbind(lag1 = c(2, 1), lag2 = c(NaN, NaN)))
})

test_that("cumulative means equal spdep's cumulative lists and weights on undirected lists", {
  skip_if_not_installed("spdep")
  for (shape in list(c(9, 7, 1), c(6, 11, 0))) {
    nb <- spdep::cell2nb(shape[[1]], shape[[2]], type = if (shape[[3]] == 1) "queen" else "rook")
    x <- runif(length(nb))
    for (k in 1:4) {
      cumul <- if (k == 1) nb else spdep::nblag_cumul(spdep_quietly(spdep::nblag(nb, k)))
      got <- lattice_lag(x, nb, k, cumulative = TRUE, counts = TRUE)
      expect_equal(as.vector(got), spdep::lag.listw(spdep::nb2listw(cumul), x), info = paste(shape, k))
      expect_identical(unname(attr(got, "counts")[, 1]), spdep::card(cumul))
    }
  }
  # On a directed 4-cycle the second-order set of unit 1 is unit 3.
  cycle <- list(2L, 3L, 4L, 1L)
  expect_identical(lattice_lag(c(1, 10, 100, 1000), cycle, 2:3), cbind(lag2 = c(100, 1000, 1, 10),
                                                                        lag3 = c(1000, 1, 10, 100)))
  expect_identical(lattice_lag(c(1, 10, 100, 1000), cycle, 3, cumulative = TRUE), c(370, 367, 337, 37))
})

test_that("categories come back as the kind of vector they came as", {
  f <- factor(c("lo", "hi", "hi", NA), levels = c("lo", "hi", "none"))
  o <- factor(c("s", "m", "l", "m"), levels = c("s", "m", "l"), ordered = TRUE)
  cases <- list(
    list(x = f, want = factor(c("hi", "lo", "hi", "hi"), levels = levels(f))),
    list(x = o, want = factor(c("m", "s", "m", "l"), levels = levels(o), ordered = TRUE)),
    list(x = c(u = "b", v = "a", w = NA, z = "a"), want = c(u = "a", v = "b", w = "a", z = NA)),
    list(x = c(TRUE, FALSE, NA, TRUE), want = c(FALSE, TRUE, FALSE, NA)),
    list(x = c(3L, 7L, 7L, 3L), want = c(7L, 3L, 3L, 7L)),
    list(x = c(2.5, NA, 2.5, 1), want = c(NA, 2.5, 1, 2.5))
  )
  for (case in cases) expect_identical(lattice_lag(case$x, chain, 1, modal = TRUE), case$want, info = class(case$x))
  # Several lags: a data frame, a column per lag; a matrix stays a matrix.
  e <- lattice_lag(f, chain, 0:2, modal = TRUE, counts = TRUE)
  expect_s3_class(e, "data.frame")
  expect_identical(names(e), c("lag0", "lag1", "lag2"))
  expect_identical(e$lag0, f)
  expect_identical(attr(e, "counts"), cbind(lag0 = rep(1L, 4), lag1 = c(1L, 2L, 2L, 1L), lag2 = c(1L, 1L, 1L, 1L)))
  m <- matrix(c("a", "b", "b", "a", "x", "y", "x", "y"), 4, dimnames = list(NULL, c("p", "q")))
  expect_identical(lattice_lag(m, chain, c(p = 1, q = 2), modal = TRUE),
                   matrix(c("b", "a", "a", "b", "x", "y", "x", "y"), 4, dimnames = list(NULL, c("p", "q"))))
  expect_identical(lattice_lag(m[, 1, drop = FALSE], chain, 1:2, modal = TRUE),
                   matrix(c("b", "a", "a", "b", "b", "a", "a", "b"), 4, dimnames = list(NULL, c("p_lag1", "p_lag2"))))
  # Data frames lag the columns named in 'modal' as categories beside numbers.
  d <- data.frame(id = c("a", "b", "b", "c"), v = c(1, 2, 4, 8), g = f)
  out <- lattice_lag(d, chain, 1, cols = "v", modal = c("id", "g"), counts = TRUE)
  expect_identical(out$id, c("b", "a", "b", "b"))
  expect_identical(out$v, c(2, 2.5, 5, 4))
  expect_identical(out$g, cases[[1]]$want)
  expect_identical(attr(out, "counts"), cbind(lag1 = c(1L, 2L, 2L, 1L)))
  wide <- lattice_lag(d, chain, 1:2, cols = "id", modal = "id")
  expect_identical(names(wide), c("id_lag1", "id_lag2", "v", "g"))
})

test_that("options are checked and refused where they do not apply", {
  d <- data.frame(id = c("a", "b", "c", "d"), v = c(1, 2, 4, 8))
  cases <- list(
    list(quote(lattice_lag(1:4, chain, 1, cumulative = NA)), "cumulative", "'cumulative' must be TRUE or FALSE"),
    list(quote(lattice_lag(1:4, chain, 1, counts = "yes")), "counts", "'counts' must be TRUE or FALSE"),
    list(quote(lattice_lag(letters[1:4], chain, 1, modal = TRUE, ties = "last")), "ties", "'ties' must be one of"),
    list(quote(lattice_lag(1:4, chain, 1, modal = "v")), "modal", "'modal' must be TRUE or FALSE (for a data frame"),
    list(quote(lattice_lag(d, chain, 1, modal = TRUE)), "modal", "'modal' must be the names of the columns"),
    list(quote(lattice_lag(d, chain, 1, modal = "w")), "modal", "'modal' names no column 'w'"),
    list(quote(lattice_lag(list(1, 2, 3, 4), chain, 1, modal = TRUE)), "x", "'x' must be a vector of categories"),
    list(quote(lattice_lag(data.frame(l = I(as.list(1:4))), chain, 1, modal = "l")), "modal",
         "Column 'l' of 'x' is not a vector of categories"),
    list(quote(lattice_lag(d, chain, 1)), "x", "For its most common value nearby, name it in 'modal'."),
    list(quote(lattice_lag(1:4, chain, 1, ties = "na")), "ties", "'ties' is for categories: give 'modal' too"),
    list(quote(lattice_lag(d, chain, 1, cols = "v", ties = "random")), "ties", "'ties' is for categories")
  )
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, case[[2]], label = deparse(case[[1]]))
    expect_match(conditionMessage(e), case[[3]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("the kernel reports its progress in units done", {
  # Every unit of a chain of 20,000 walks to its far end: a second or so.
  n <- 20000L
  path <- lapply(seq_len(n), function(i) c(if (i > 1L) i - 1L, if (i < n) i + 1L))
  seen <- numeric()
  progress <- function(done) seen[[length(seen) + 1L]] <<- done
  out <- .Call(torvalen:::tvk_lattice_lag, rep(1, n), path, c(1L, n), FALSE, FALSE, 0L, 0L, progress)
  expect_identical(out[c(1, n), ], rbind(c(1, NaN), c(1, NaN)))
  skip_if(length(seen) == 0L, "the walk ended before the first report")
  expect_true(all(diff(seen) > 0) && all(seen >= 1 & seen <= n))
})

test_that("Ctrl-C stops a long walk, leaving nothing behind", {
  skip_under_valgrind()
  skip_on_cran()
  skip_if_not(.Platform$OS.type == "unix", "signals as on Unix")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  ready <- file.path(dir, "ready")
  script <- file.path(dir, "walk.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(torvalen))",
    "n <- 250",
    "nb <- lapply(seq_len(n * n), function(i) as.integer(c(if (i > n) i - n, if (i %% n != 1) i - 1,",
    "                                                      if (i %% n != 0) i + 1, if (i <= n * n - n) i + n)))",
    "x <- runif(n * n)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", ready),
    "r <- tryCatch(lattice_lag(x, nb, 1:300), interrupt = function(e) 'interrupted')",
    "cat('result', if (is.character(r)) r else 'finished', '\\n')",
    "cat('after', identical(lattice_lag(c(1, 2), list(2L, 1L), 1:2), cbind(lag1 = c(2, 1), lag2 = c(NaN, NaN))), '\\n')"
  ), script)
  out <- file.path(dir, "out")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = out, stderr = out, env = env, wait = FALSE)
  waited <- 0
  while (!file.exists(ready) && waited < 60) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  Sys.sleep(1.5)  # into the walk, which would take minutes
  pid <- as.integer(readLines(ready))
  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  while (!any(grepl("^after", if (file.exists(out)) readLines(out) else character())) &&
         difftime(Sys.time(), sent, units = "secs") < 30) {
    Sys.sleep(0.05)
  }
  shown <- readLines(out)
  expect_true("result interrupted " %in% shown, info = paste(shown, collapse = "\n"))
  expect_true("after TRUE " %in% shown, info = paste(shown, collapse = "\n"))
})

test_that("R's time limit and a failing progress function reach the caller as the errors they are", {
  skip_under_valgrind()
  skip_on_cran()
  n <- 250L
  nb <- lapply(seq_len(n * n), function(i) {
    as.integer(c(if (i > n) i - n, if (i %% n != 1L) i - 1L, if (i %% n != 0L) i + 1L, if (i <= n * n - n) i + n))
  })
  x <- runif(n * n)
  # A walk that would take minutes, stopped by the limit as the kernel checks
  # for Ctrl-C: an error that error = catches, with R's message, not an
  # interrupt.
  on.exit(setTimeLimit(), add = TRUE)
  got <- tryCatch({
    setTimeLimit(elapsed = 1)
    lattice_lag(x, nb, 1:300)
  }, error = function(e) {
    setTimeLimit()
    e
  }, interrupt = function(e) {
    setTimeLimit()
    "interrupt"
  })
  expect_s3_class(got, "error")
  expect_match(conditionMessage(got), gettext("reached elapsed time limit", domain = "R"), fixed = TRUE)
  # A walk of two seconds, long enough for the function to be called.
  broken <- function(done) stop("the bar broke at ", done)
  got <- tryCatch(torvalen:::kernel_lattice_lag(x, nb, c(1L, 60L), progress = broken, call = NULL),
                  error = identity)
  expect_match(conditionMessage(got), "the bar broke at", fixed = TRUE)
  expect_false(inherits(got, "torvalen_error"))
  # The walk's memory went with it, and the kernel works on.
  expect_identical(lattice_lag(c(1, 2), list(2L, 1L), 1:2), cbind(lag1 = c(2, 1), lag2 = c(NaN, NaN)))
})

test_that("spdep's habits are answered with what to use here", {
  nb <- list(2L, c(1L, 3L), 2L)
  x <- c(1, 2, 4)
  # Each row: a call, then the error class and words its message must hold,
  # or NULL and the result.
  habits <- list(
    nblag = list(quote(lattice_lag(x, list(structure(nb, class = "nb"), structure(nb, class = "nb")), 1)),
                 "torvalen_error_bad_nb", c("one per order", "nblag(nb, 2)[[2]]", "lag = 2"), "nb"),
    nblag_units = list(quote(lattice_lag(c(1, 2), list(structure(list(2L, 1L), class = "nb"),
                                                       structure(list(0L, 0L), class = "nb")), 1)),
                       "torvalen_error_bad_nb", "spdep::nblag()", "nb"),
    zero_policy = list(quote(lattice_lag(x, nb, 1, zero.policy = TRUE)), "torvalen_error_bad_input",
                       c("'zero.policy'", "NaN", "counts = TRUE"), "zero.policy"),
    zero_policy_frame = list(quote(lattice_lag(data.frame(a = x), nb, 1, zero.policy = TRUE)),
                             "torvalen_error_bad_input", "NaN", "zero.policy"),
    NAOK = list(quote(lattice_lag(x, nb, 1, NAOK = TRUE)), "torvalen_error_bad_input", "left out", "NAOK"),
    empty_vector = list(quote(lattice_lag(numeric(), list(), 1)), "torvalen_error_bad_input",
                        c("must not be empty", "no units"), "x"),
    empty_frame = list(quote(lattice_lag(data.frame(a = numeric()), list(), 1)), "torvalen_error_bad_input",
                       "no units", "x"),
    no_columns = list(quote(lattice_lag(matrix(0, 3, 0), nb, 1)), "torvalen_error_bad_input",
                      "no variable", "x"),
    nblag_cumul = list(quote(lattice_lag(x, structure(list(c(2L, 3L), c(1L, 3L), c(1L, 2L)), class = "nb"), 1)),
                       NULL, c(3, 2.5, 1.5))
  )
  for (what in names(habits)) {
    h <- habits[[what]]
    if (is.null(h[[2]])) {
      expect_identical(eval(h[[1]]), h[[3]], info = what)
      next
    }
    e <- tryCatch(eval(h[[1]]), error = identity)
    expect_s3_class(e, h[[2]])
    for (word in h[[3]]) expect_match(conditionMessage(e), word, fixed = TRUE, info = what)
    expect_identical(e$arg, h[[4]], info = what)
  }
})

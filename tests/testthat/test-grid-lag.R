grid_uni <- function(mat, lag) {
  .Call("_torvalen_RcppGenGridLagUni", mat, lag, PACKAGE = "torvalen")
}
grid_multi <- function(mat, lags, nrow) {
  .Call("_torvalen_RcppGenGridLagMulti", mat, lags, nrow, PACKAGE = "torvalen")
}
error_of <- function(expr) {
  tryCatch({
    force(expr)
    NA_character_
  }, error = conditionMessage)
}

g3 <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9), 3, 3, byrow = TRUE)
six_by_two <- cbind(as.numeric(1:6), as.numeric(6:1))

# Mean of the values present on the ring at Chebyshev distance `lag`,
# cell by cell, row by row: written plainly, as a check on the compiled code.
ring_mean_r <- function(g, lag) {
  out <- numeric(0)
  for (r in seq_len(nrow(g))) for (c in seq_len(ncol(g))) {
    vals <- numeric(0)
    for (dr in -lag:lag) for (dc in -lag:lag) {
      if (max(abs(dr), abs(dc)) != lag) next
      rr <- r + dr
      cc <- c + dc
      if (rr >= 1 && rr <= nrow(g) && cc >= 1 && cc <= ncol(g)) vals <- c(vals, g[rr, cc])
    }
    vals <- vals[!is.na(vals)]
    out <- c(out, if (length(vals)) mean(vals) else NaN)
  }
  out
}

test_that("a grid's lag layer lists its cells row by row, without dim", {
  lag1 <- grid_uni(g3, 1L)
  expect_null(dim(lag1))
  expect_equal(lag1, c(11 / 3, 3.8, 13 / 3, 4.6, 5, 5.4, 17 / 3, 6.2, 19 / 3))
  expect_identical(grid_uni(g3, 0L), c(1, 2, 3, 4, 5, 6, 7, 8, 9))
  expect_equal(grid_uni(g3, 2L), c(6.6, 8, 5.8, 6, NaN, 4, 4.2, 2, 3.4))
  expect_identical(grid_uni(matrix(1:6, 2, 3, byrow = TRUE), 0L), as.numeric(1:6))
  expect_identical(grid_uni(g3, 3L), rep(NaN, 9))
  expect_identical(grid_uni(g3, .Machine$integer.max), rep(NaN, 9))
})

test_that("unusable grids and negative lags give an empty vector, not an error", {
  expect_identical(grid_uni(g3, -1L), numeric(0))
  expect_identical(grid_uni(g3, NA_integer_), numeric(0))
  expect_identical(grid_uni(matrix(numeric(0), 0, 3), 1L), numeric(0))
  expect_identical(grid_uni(matrix(numeric(0), 3, 0), 0L), numeric(0))
})

test_that("a missing value comes back as NaN, never as NA", {
  g <- g3
  g[2, 3] <- NA
  out <- grid_uni(g, 0L)
  expect_true(is.nan(out[6]))
  expect_identical(out[-6], c(1, 2, 3, 4, 5, 7, 8, 9))
  expect_equal(grid_uni(g, 1L)[5], mean(c(1, 2, 3, 4, 7, 8, 9)))

  m <- six_by_two
  m[2, 2] <- NA
  out <- grid_multi(m, c(1L, 0L), 2L)
  expect_true(is.nan(out[2, 2]))
})

test_that("each column is a grid unfolded row by row, lagged in place", {
  out <- grid_multi(six_by_two, c(1L, 0L), 2L)
  expect_identical(dim(out), c(6L, 2L))
  expect_null(dimnames(out))
  expect_equal(out[, 1], c(11 / 3, 3.8, 13 / 3, 8 / 3, 3.2, 10 / 3))
  expect_identical(out[, 2], as.numeric(6:1))

  # One grid row of six cells, and one grid column of six cells.
  for (nrow in c(1L, 6L)) {
    out <- grid_multi(six_by_two, c(1L, 1L), nrow)
    expect_equal(out[, 1], c(2, 2, 3, 4, 5, 5), info = sprintf("nrow %d", nrow))
    expect_equal(out[, 2], c(5, 5, 4, 3, 2, 2), info = sprintf("nrow %d", nrow))
  }
})

test_that("the lag-layer checks fail with their messages, in order", {
  cases <- list(
    list(matrix(numeric(0), 6, 0), integer(0), 0L, "Input matrix 'mat' must not be empty."),
    list(matrix(numeric(0), 0, 2), 1:3, 0L, "Input matrix 'mat' must not be empty."),
    list(six_by_two, 1:3, 0L, "Parameter 'nrow' must be positive."),
    list(six_by_two, 1:2, -2L, "Parameter 'nrow' must be positive."),
    list(six_by_two, 1:3, 4L, "Length of 'lagNums' must match the number of columns in 'mat'."),
    list(six_by_two, c(1L, -1L), 4L,
         "Parameter 'nrow' does not evenly divide the number of rows in 'mat'."),
    list(six_by_two, c(1L, -1L), 2L, "Output vector size mismatch for variable 2."),
    list(six_by_two, c(NA, 1L), 3L, "Output vector size mismatch for variable 1.")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    expect_identical(error_of(grid_multi(case[[1]], case[[2]], case[[3]])), case[[4]], info = sprintf("case %d", i))
  }
})

test_that("ring means agree with a plain R computation on a grid with NAs", {
  set.seed(42)
  g <- matrix(round(rnorm(13 * 17), 2), 13, 17)
  g[sample(length(g), 40)] <- NA
  g_before <- g
  for (lag in c(0:4, 8L, 12L, 16L, 17L)) {
    expect_equal(grid_uni(g, lag), ring_mean_r(g, lag), info = paste("lag", lag))
  }
  # Grids unfolded row by row into the columns of one matrix.
  g2 <- matrix(runif(13 * 17), 13, 17)
  g2[sample(length(g2), 100)] <- NA
  layers <- cbind(as.vector(t(g)), as.vector(t(g2)))
  layers_before <- layers
  out <- grid_multi(layers, c(2L, 3L), 13L)
  expect_equal(out[, 1], ring_mean_r(g, 2L))
  expect_equal(out[, 2], ring_mean_r(g2, 3L))
  expect_identical(g, g_before)
  expect_identical(layers, layers_before)
})

test_that("grid_lag keeps the shape and names of every kind of grid", {
  g <- matrix(as.double(1:12), 3, dimnames = list(letters[1:3], LETTERS[1:4]))
  expected <- matrix(routine("RcppGenGridLagUni", g, 1L), 3, 4, byrow = TRUE,
                     dimnames = dimnames(g))
  expect_identical(grid_lag(g, 1), expected)
  expect_identical(grid_lag(matrix(1:4, 2), 0), matrix(as.double(1:4), 2))

  a <- array(c(as.double(1:12), as.double(12:1)), c(3, 4, 2),
             dimnames = list(NULL, NULL, c("up", "down")))
  out <- grid_lag(a, c(up = 1, down = 2))
  expect_identical(dim(out), dim(a))
  expect_identical(dimnames(out), dimnames(a))
  expect_identical(out[, , 1], unname(expected))
  expect_identical(out[, , 2], grid_lag(a[, , 2], 2))

  shapes <- list(small = matrix(1:4, 2), wide = matrix(as.double(1:10), 2))
  out <- grid_lag(shapes, c(small = 0, wide = 1))
  expect_identical(names(out), names(shapes))
  expect_identical(out$small, matrix(as.double(1:4), 2))
  expect_identical(out$wide, grid_lag(shapes$wide, 1))

  with_na <- matrix(c(1, NA, 3, 4), 2)
  expect_true(is.nan(grid_lag(with_na, 0)[2, 1]))
})

test_that("grid_lag round-trips a SpatRaster", {
  skip_if_not_installed("terra")
  r <- terra::rast(array(c(as.double(volcano), as.double(volcano) / 2), c(dim(volcano), 2)))
  names(r) <- c("height", "half")
  out <- grid_lag(r, c(height = 1, half = 3))
  expect_s4_class(out, "SpatRaster")
  expect_identical(names(out), names(r))
  expect_identical(as.vector(terra::ext(out)), as.vector(terra::ext(r)))
  expect_identical(terra::crs(out), terra::crs(r))
  expect_equal(terra::as.matrix(out[[1]], wide = TRUE), grid_lag(volcano, 1),
               ignore_attr = TRUE)
  expect_equal(terra::as.matrix(out[[2]], wide = TRUE), grid_lag(volcano / 2, 3),
               ignore_attr = TRUE)
})

test_that("grid_lag rejects bad input with messages naming the argument", {
  cases <- list(
    list(x = 1:4, lag = 1, msg = "'x' must be a numeric matrix"),
    list(x = matrix("a"), lag = 1, msg = "'x' must be a numeric matrix"),
    list(x = data.frame(a = 1), lag = 1, msg = "'x' must be a numeric matrix"),
    list(x = NULL, lag = 1, msg = "'x' must be a numeric matrix"),
    list(x = matrix(numeric(0), 0, 3), lag = 1, msg = "'x' must not be empty"),
    list(x = list(), lag = 1, msg = "'x' must not be empty"),
    list(x = list(matrix(1), "a"), lag = 1, msg = "'x[[2]]' must be a numeric matrix"),
    list(x = matrix(1), lag = -1, msg = "'lag' must be whole numbers >= 0"),
    list(x = matrix(1), lag = NA, msg = "'lag' must be whole numbers >= 0"),
    list(x = matrix(1), lag = 1.5, msg = "'lag' must be whole numbers >= 0"),
    list(x = array(1, c(2, 2, 3)), lag = c(a = 1), msg = "'lag' names layers, but those of 'x' have no names"),
    list(x = list(a = matrix(1), b = matrix(2)), lag = c(c = 1), msg = "'lag' names no layer 'c' of 'x' to lag"),
    list(x = list(a = matrix(1)), lag = list(a = -1), msg = "'lag' must be whole numbers >= 0"),
    list(x = matrix(1), lag = c(a = 1), msg = "'x' is a single grid")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    expect_error(grid_lag(case$x, case$lag), case$msg, fixed = TRUE, info = sprintf("case %d", i))
  }
})

test_that("one grid with several lags gives a layer per lag", {
  g <- volcano[1:12, 1:9]
  dimnames(g) <- list(letters[1:12], LETTERS[1:9])
  out <- grid_lag(g, c(0, 1, 5))
  expect_identical(dimnames(out), c(dimnames(g), list(c("lag0", "lag1", "lag5"))))
  for (k in c(0, 1, 5)) expect_identical(out[, , paste0("lag", k)], grid_lag(g, k), label = k)

  r <- terra::rast(volcano)
  names(r) <- "elev"
  layers <- grid_lag(r, c(1, 3))
  expect_identical(names(layers), c("elev_lag1", "elev_lag3"))
  expect_identical(terra::as.matrix(layers[[2]], wide = TRUE), unname(grid_lag(volcano, 3)))
})

test_that("categorical raster layers are refused", {
  r <- terra::rast(matrix(c(1, 2, 2, 1), 2))
  levels(r) <- data.frame(id = 1:2, cover = c("forest", "water"))
  expect_error(grid_lag(r, 1), "is categorical", class = "torvalen_error_bad_input")
})

test_that("wrap = TRUE makes the first and last columns neighbours in every kind of grid", {
  set.seed(5)
  g <- matrix(rnorm(7 * 9), 7, 9, dimnames = list(letters[1:7], LETTERS[1:9]))
  g[sample(63, 6)] <- NA
  # Reference: every ring position, its column taken modulo the width.
  wrapped_ring <- function(m, lag) {
    out <- matrix(NaN, nrow(m), ncol(m))
    for (i in seq_len(nrow(m))) for (j in seq_len(ncol(m))) {
      d <- expand.grid(di = -lag:lag, dj = -lag:lag)
      d <- d[pmax(abs(d$di), abs(d$dj)) == lag & i + d$di >= 1 & i + d$di <= nrow(m), ]
      v <- m[cbind(i + d$di, (j + d$dj - 1) %% ncol(m) + 1)]
      if (any(!is.na(v))) out[i, j] <- mean(v, na.rm = TRUE)
    }
    out
  }
  for (L in c(0L, 1L, 3L, 5L, 8L, 12L)) {
    what <- sprintf("lag %d", L)
    out <- grid_lag(g, L, wrap = TRUE)
    expect_equal(unname(out), wrapped_ring(g, L), label = what)
    expect_identical(dimnames(out), dimnames(g), label = what)
  }
  # Layers, lists and one grid at several lags agree with the matrix.
  expect_identical(grid_lag(array(c(g, g), c(7, 9, 2)), c(2L, 12L), wrap = TRUE)[, , 4],
                   unname(grid_lag(g, 12L, wrap = TRUE)))
  expect_identical(grid_lag(list(g, t(g)), 3L, wrap = TRUE)[[2]], grid_lag(t(g), 3L, wrap = TRUE))
  many <- grid_lag(g, c(1L, 20L), wrap = TRUE)
  expect_identical(dimnames(many)[[3]], c("lag1", "lag20"))
  expect_identical(many[, , 2], grid_lag(g, 20L, wrap = TRUE))
  err <- expect_error(grid_lag(g, 1L, wrap = NA), class = "torvalen_error_bad_input")
  expect_identical(err$arg, "wrap")
})

test_that("a grid is read where it lies and its result shares nothing with it", {
  skip_if_not(capabilities("profmem"), "R without memory profiling: tracemem() cannot follow copies")
  set.seed(11)
  g <- matrix(rnorm(6 * 8), 6, 8)
  g[c(3, 17)] <- NA
  a <- array(c(g, -g), c(6, 8, 2), dimnames = list(NULL, NULL, c("up", "down")))
  kept <- list(g = g, a = a)
  calls <- list(
    one_lag = function() grid_lag(g, 2),
    several_lags = function() grid_lag(g, 0:3),
    wrapped = function() grid_lag(g, c(1, 9), wrap = TRUE),
    layers_lagged_several_times = function() grid_lag(a, list(up = 1:3, down = c(0, 2)), wrap = TRUE),
    list_of_grids = function() grid_lag(list(g, t(g)), 1:2)
  )
  for (name in names(calls)) {
    tracemem(g)
    tracemem(a)
    copies <- capture.output(out <- calls[[name]]())
    untracemem(g)
    untracemem(a)
    expect_identical(copies, character(0), label = name)
    # Writing into the result leaves the input as it was.
    if (is.list(out)) out[[1]][] <- 0 else out[] <- 0
    expect_identical(list(g = g, a = a), kept, label = name)
  }
})

test_that("a result too large for memory is an out-of-memory error, whatever R's language", {
  # Refused by its size before anything is allocated, naming the lags that ask for it.
  err <- expect_error(grid_lag(matrix(0, 1000, 1000), rep(0:1, 2e6)), class = "torvalen_error_memory")
  expect_identical(err$arg, "lag")
  expect_identical(conditionCall(err)[[1]], as.name("grid_lag"))
})

test_that("focal's habits and huge lag vectors are classed errors naming the argument", {
  m <- matrix(1, 30, 30)
  cases <- list(
    list(quote(grid_lag(m, 2, w = 3)), "torvalen_error_bad_input", "w", "lag = L"),
    list(quote(grid_lag(m, 2, fun = "mean")), "torvalen_error_bad_input", "fun", "'fun'"),
    list(quote(grid_lag(m, 1:3e8)), "torvalen_error_memory", "lag", "Out of memory"),
    list(quote(grid_lag(array(1, c(5, 5, 2)), 1:3e8)), "torvalen_error_memory", "lag", "Out of memory"),
    list(quote(grid_lag(list(a = m), 1:3e8)), "torvalen_error_memory", "lag", "Out of memory")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = case[[2]], label = deparse(case[[1]]))
    expect_identical(err$arg, case[[3]], label = deparse(case[[1]]))
    expect_match(conditionMessage(err), case[[4]], fixed = TRUE, label = deparse(case[[1]]))
  }
  skip_if_not_installed("terra")
  err <- expect_error(grid_lag(terra::rast(m), 2, w = 3), class = "torvalen_error_bad_input")
  expect_identical(err$arg, "w")
})

test_that("large lags come from running sums: near the ring walk, the same bits on any threads and blocks", {
  set.seed(24)
  g <- matrix(rnorm(150 * 130, 50, 10), 150, 130)
  g[sample(length(g), 2000)] <- NA
  walked <- function(lag) matrix(routine("RcppGenGridLagUni", g, as.integer(lag)), nrow(g), byrow = TRUE)
  lags <- c(3L, 23L, 24L, 60L, 129L)
  one <- with_threads(1, grid_lag(g, lags))
  for (k in seq_along(lags)) {
    # Up to 23 the walk's own bits; from 24 on within 1e-12 of them.
    if (lags[[k]] <= 23L) {
      expect_identical(one[, , k], walked(lags[[k]]), label = paste("lag", lags[[k]]))
    } else {
      expect_equal(one[, , k], walked(lags[[k]]), tolerance = 1e-12, label = paste("lag", lags[[k]]))
    }
  }
  wrapped <- with_threads(1, grid_lag(g, lags, wrap = TRUE))
  for (n in c(2, 3, 7)) {
    expect_identical(with_threads(n, grid_lag(g, lags)), one, label = paste(n, "threads"))
    expect_identical(with_threads(n, grid_lag(g, lags, wrap = TRUE)), wrapped, label = paste(n, "threads, wrapped"))
  }
  skip_if_not_installed("terra")
  # A raster in blocks of a few rows, on several threads: the matrix's bits.
  r <- terra::rast(g)
  local_terra_options(memmax = 1e-5)
  blocks <- with_threads(3, grid_lag(r, lags))
  for (k in seq_along(lags)) {
    expect_identical(terra::as.matrix(blocks[[k]], wide = TRUE), one[, , k], label = paste("raster, lag", lags[[k]]))
  }
})

test_that("a lag stopped by R's time limit between chunks of rows ends with R's error", {
  skip_on_cran()
  # A lag of 23 walked ring by ring: seconds on one thread.
  g <- matrix(runif(4000 * 4000), 4000)
  on.exit(setTimeLimit(), add = TRUE)
  got <- with_threads(1, tryCatch({
    setTimeLimit(elapsed = 0.3)
    grid_lag(g, 23L)
  }, error = function(e) {
    setTimeLimit()
    e
  }))
  expect_s3_class(got, "error")
  expect_match(conditionMessage(got), gettext("reached elapsed time limit", domain = "R"), fixed = TRUE)
})

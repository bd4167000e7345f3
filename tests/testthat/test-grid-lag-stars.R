# Lagging stars objects: held in memory, their arrays are lagged in place and
# the result keeps the object's dimensions; proxies are streamed through
# terra and come back as proxies on the file written. The reference is the
# same cells lagged as a SpatRaster.

skip_if_not_installed("stars")
skip_if_not_installed("terra")

set.seed(5)
cube <- array(rnorm(5 * 7 * 3), c(5, 7, 3))
cube[sample(length(cube), 12)] <- NA
st <- stars::st_as_stars(terra::rast(cube, crs = "EPSG:32631"))
names(st) <- "v"
# One layer of whole numbers, 7 columns (x) by 5 rows (y).
one <- stars::st_as_stars(terra::rast(matrix(0, 5, 7), crs = "EPSG:32631"))
names(one) <- "n"
one[["n"]] <- array(1:35, c(x = 7, y = 5))

test_that("an in-memory object is lagged layer by layer, its dimensions kept", {
  before <- st
  cases <- list(
    list(lag = 2, names = "v"),
    list(lag = c(0, 1, 3), names = c("v_lag0", "v_lag1", "v_lag3"))
  )
  for (case in cases) {
    out <- grid_lag(st, case$lag)
    expect_s3_class(out, "stars")
    expect_identical(stars::st_dimensions(out), stars::st_dimensions(st))
    expect_identical(names(out), case$names)
    # Every layer at each lag: an attribute per lag.
    for (i in seq_along(case$lag)) {
      ref <- terra::values(grid_lag(terra::rast(st), case$lag[[i]]), mat = FALSE)
      expect_identical(as.vector(out[[i]]), ref, label = paste("lag", case$lag[[i]]))
    }
  }
  two <- c(st, st * 2)
  names(two) <- c("v", "w")
  picked <- grid_lag(two, list(w = 1:2))
  expect_identical(names(picked), c("v", "w_lag1", "w_lag2"))
  expect_identical(as.vector(picked[["w_lag2"]]), terra::values(grid_lag(terra::rast(st * 2), 2), mat = FALSE))
  expect_identical(st, before)
})

test_that("one layer lagged several times gives one attribute per lag; integers become doubles", {
  out <- grid_lag(one, 1:2)
  expect_identical(names(out), c("n_lag1", "n_lag2"))
  expect_identical(stars::st_dimensions(out), stars::st_dimensions(one))
  # A stars matrix holds x down its columns: the grid is its transpose.
  for (k in 1:2) expect_identical(matrix(out[[k]], 7, 5), t(grid_lag(t(matrix(as.double(1:35), 7, 5)), k)))
})

test_that("a global lon/lat grid wraps at the date line unless told not to", {
  globe <- terra::rast(nrows = 6, ncols = 12, vals = as.double(1:72))
  st_globe <- stars::st_as_stars(globe)
  expect_equal(as.vector(grid_lag(st_globe, 1)[[1]]), terra::values(grid_lag(globe, 1), mat = FALSE))
  expect_equal(as.vector(grid_lag(st_globe, 1, wrap = FALSE)[[1]]),
               terra::values(grid_lag(globe, 1, wrap = FALSE), mat = FALSE))
})

test_that("a proxy is streamed into a file and comes back as a proxy on it", {
  dir <- tempfile("stars-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  src <- file.path(dir, "src.tif")
  stars::write_stars(st, src, type = "Float64")
  proxy <- stars::read_stars(src, proxy = TRUE)
  want <- as.vector(grid_lag(stars::read_stars(src), 2)[[1]])

  out <- grid_lag(proxy, 2)
  expect_s3_class(out, "stars_proxy")
  expect_identical(as.vector(stars::st_as_stars(out)[[1]]), want)

  target <- file.path(dir, "lagged.tif")
  out <- grid_lag(proxy, 2, filename = target, wopt = list(datatype = "FLT8S"))
  expect_identical(normalizePath(out[[1]]), normalizePath(target))
  expect_identical(as.vector(stars::st_as_stars(out)[[1]]), want)
  expect_error(grid_lag(proxy, 2, filename = target), class = "torvalen_error_bad_input")
  # An in-memory object given a file name is written the same way.
  out <- grid_lag(stars::read_stars(src), 2, filename = target, overwrite = TRUE,
                  wopt = list(datatype = "FLT8S"))
  expect_s3_class(out, "stars_proxy")
  expect_identical(as.vector(stars::st_as_stars(out)[[1]]), want)
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), c("lagged.tif", "src.tif"))
})

test_that("objects the method cannot lag are refused with a classed error", {
  shifted <- aperm(st, c(3, 1, 2))
  fac <- one
  fac[["n"]] <- structure(factor(rep(c("a", "b"), length.out = 35)), dim = c(x = 7L, y = 5L))
  cases <- list(
    list(call = quote(grid_lag(shifted, 1)), class = "torvalen_error_bad_input", message = "x and y dimensions first"),
    list(call = quote(grid_lag(fac, 1)), class = "torvalen_error_bad_input", message = "must hold numbers"),
    list(call = quote(grid_lag(st, 1, wopt = list(datatype = "FLT4S"))), class = "torvalen_error_bad_input",
         message = "give 'filename' too"),
    list(call = quote(grid_lag(st, c(w = 1))), class = "torvalen_error_bad_lag", message = "names no layer 'w'"),
    list(call = quote(grid_lag(st, 1, radius = 2)), class = "torvalen_error_bad_input", message = "radius")
  )
  for (case in cases) {
    err <- tryCatch(eval(case$call), error = identity)
    expect_s3_class(err, case$class)
    expect_match(conditionMessage(err), case$message, fixed = TRUE)
  }
})

# Lagging SpatRasters block by block. The reference is always the routine run
# on the whole grid at once; results must match it to the bit, whatever the
# blocks.

skip_if_not_installed("terra")

# terra options set for the rest of the calling test, then restored (last set,
# first restored, so that setting one twice still ends with the original).
local_terra_options <- function(..., .env = parent.frame()) {
  old <- terra::terraOptions(print = FALSE)[names(list(...))]
  terra::terraOptions(...)
  do.call(on.exit, list(bquote(do.call(terra::terraOptions, .(old))), add = TRUE, after = FALSE),
          envir = .env)
}

# A fresh directory removed at the end of the calling test.
local_dir <- function(.env = parent.frame()) {
  dir <- tempfile("grid-raster-")
  dir.create(dir)
  do.call(on.exit, list(bquote(unlink(.(dir), recursive = TRUE)), add = TRUE), envir = .env)
  dir
}

# Runs `expr` with the block hook set, and returns the number of blocks seen
# as attribute "blocks" of its value.
count_blocks <- function(expr) {
  n <- 0L
  old <- options(torvalen.raster_block_hook = function(i) n <<- max(n, i))
  on.exit(options(old))
  out <- expr
  attr(out, "blocks") <- n
  out
}

# Whole-grid reference: the routine on every value of `r`, one lag per layer.
whole_grid <- function(r, lags) {
  routine("RcppGenGridLagMulti", terra::values(r, mat = TRUE), as.integer(lags), terra::nrow(r))
}

# A raster with a smooth surface, noise, and missing cells in runs and alone.
set.seed(11)
surface <- outer(1:23, 1:17, function(i, j) sin(i / 4) + cos(j / 3)) + rnorm(23 * 17) / 10
surface[sample(length(surface), 40)] <- NA
surface[5:7, 3:9] <- NA
ras <- terra::rast(surface)

test_that("every block split gives the whole-grid result to the bit", {
  # memmax in GB: 1e-5 leaves a few rows a block, 1e-6 a single row.
  cases <- expand.grid(lag = c(0L, 1L, 3L, 6L, 16L, 22L, 40L), memmax = c(-1, 1e-5, 1e-6))
  for (k in seq_len(nrow(cases))) {
    local_terra_options(memmax = cases$memmax[[k]])
    lag <- cases$lag[[k]]
    out <- count_blocks(grid_lag(ras, lag))
    label <- sprintf("lag %d, memmax %g", lag, cases$memmax[[k]])
    expect_identical(bits(terra::values(out)), bits(whole_grid(ras, lag)), label = label)
    expect_identical(bits(terra::as.matrix(out, wide = TRUE)), bits(grid_lag(surface, lag)), label = label)
    if (cases$memmax[[k]] == 1e-6 && lag < 22L) {
      expect_gt(attr(out, "blocks"), 10L, label = paste("blocks at", label))
    }
  }
})

test_that("a tiny memory allowance makes blocks thinner than the halo", {
  local_terra_options(memmax = 1e-6)
  out <- count_blocks(grid_lag(ras, 6L))
  # 23 rows with a halo of 6: one-row blocks.
  expect_identical(attr(out, "blocks"), 23L)
})

test_that("layers keep their own lags, and one layer takes several", {
  r3 <- c(ras, ras * 2 - 1, sqrt(abs(ras)))
  names(r3) <- c("a", "b", "c")
  for (memmax in c(-1, 1e-6)) {
    local_terra_options(memmax = memmax)
    what <- sprintf("memmax %g", memmax)
    out <- grid_lag(r3, c(0L, 2L, 7L))
    expect_identical(names(out), c("a", "b", "c"), info = what)
    expect_identical(bits(terra::values(out)), bits(whole_grid(r3, c(0L, 2L, 7L))), info = what)
    many <- grid_lag(r3[["b"]], c(1L, 5L, 30L))
    expect_identical(names(many), c("b_lag1", "b_lag5", "b_lag30"), info = what)
    expect_identical(bits(terra::values(many)), bits(whole_grid(c(r3[["b"]], r3[["b"]], r3[["b"]]), c(1L, 5L, 30L))),
                     info = what)
  }
})

test_that("a lag past both dimensions gives NaN without reading a cell", {
  dir <- local_dir()
  f <- file.path(dir, "gone.tif")
  terra::writeRaster(ras, f)
  gone <- terra::rast(f)
  unlink(f)
  out <- grid_lag(gone, 23L)
  expect_identical(unique(bits(terra::values(out))), quiet_nan_bits)
  expect_identical(as.vector(terra::ext(out)), as.vector(terra::ext(ras)))
  # A lag that needs the cells fails cleanly on the missing file.
  expect_error(grid_lag(gone, 1L), "cannot read", class = "torvalen_error_bad_input")
})

test_that("the input raster is left as it was", {
  r <- terra::deepcopy(ras)
  before <- terra::values(r)
  out <- grid_lag(r, 2L, wopt = list(names = "lagged"))
  expect_identical(terra::values(r), before)
  expect_identical(names(r), names(ras))
  expect_identical(names(out), "lagged")
})

test_that("a file-backed raster and a file result match the in-memory ones", {
  dir <- local_dir()
  src <- file.path(dir, "src.tif")
  terra::writeRaster(ras, src, datatype = "FLT8S")
  from_file <- terra::rast(src)
  local_terra_options(memmax = 1e-5)
  f <- file.path(dir, "out.tif")
  out <- grid_lag(from_file, 4L, filename = f, wopt = list(datatype = "FLT8S", names = "ring4"))
  expect_identical(normalizePath(terra::sources(out)), normalizePath(f))
  expect_identical(names(out), "ring4")
  expect_identical(bits(terra::values(out)), bits(whole_grid(ras, 4L)))
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), c("out.tif", "src.tif"))
})

test_that("an existing file is replaced only with overwrite = TRUE", {
  dir <- local_dir()
  f <- file.path(dir, "out.tif")
  grid_lag(ras, 1L, filename = f)
  err <- expect_error(grid_lag(ras, 2L, filename = f), class = "torvalen_error_bad_input")
  expect_identical(conditionMessage(err), "file exists. You can use 'overwrite=TRUE' to overwrite it")
  expect_identical(deparse(conditionCall(err)), "grid_lag(ras, 2L, filename = f)")
  out <- grid_lag(ras, 2L, filename = f, overwrite = TRUE, wopt = list(datatype = "FLT8S"))
  expect_identical(bits(terra::values(out)), bits(whole_grid(ras, 2L)))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "out.tif")
})

test_that("without a filename the result stays in memory unless terra says otherwise", {
  expect_true(all(terra::inMemory(grid_lag(ras, 1L))))
  local_terra_options(todisk = TRUE)
  before <- list.files(tempdir(), recursive = TRUE)
  out <- grid_lag(ras, 1L, wopt = list(datatype = "FLT8S"))
  expect_false(any(terra::inMemory(out)))
  expect_true(file.exists(terra::sources(out)))
  expect_identical(bits(terra::values(out)), bits(whole_grid(ras, 1L)))
})

test_that("a run that fails or is interrupted midway leaves no file behind", {
  dir <- local_dir()
  old <- file.path(dir, "old.tif")
  grid_lag(ras, 1L, filename = old, wopt = list(datatype = "FLT8S"))
  old_bytes <- readBin(old, "raw", file.size(old))
  local_terra_options(memmax = 1e-6)
  stop_at_3 <- function(i) if (i == 3L) stop("disk full")
  interrupt_at_3 <- function(i) if (i == 3L) tools::pskill(Sys.getpid(), tools::SIGINT)
  cases <- list(
    list(hook = stop_at_3, file = file.path(dir, "new.tif"), overwrite = FALSE),
    list(hook = stop_at_3, file = old, overwrite = TRUE),
    list(hook = stop_at_3, file = "", overwrite = FALSE),
    list(hook = interrupt_at_3, file = file.path(dir, "new.tif"), overwrite = FALSE),
    list(hook = interrupt_at_3, file = old, overwrite = TRUE)
  )
  temp_before <- list.files(tempdir(), recursive = TRUE)
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    old_hook <- options(torvalen.raster_block_hook = case$hook)
    stopped <- tryCatch({
      grid_lag(ras, 2L, filename = case$file, overwrite = case$overwrite, wopt = list(todisk = TRUE))
      # An interrupt not yet taken would arrive here, after the run.
      for (k in 1:50) Sys.sleep(0.01)
      "finished"
    }, error = function(e) "error", interrupt = function(e) "interrupt")
    options(old_hook)
    what <- sprintf("case %d", i)
    expect_true(stopped %in% c("error", "interrupt"), info = what)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "old.tif", info = what)
    expect_identical(readBin(old, "raw", file.size(old)), old_bytes, info = what)
    expect_identical(list.files(tempdir(), recursive = TRUE), temp_before, info = what)
  }
})

test_that("unusable arguments are refused with classed errors", {
  cases <- list(
    list(args = list(filename = 1), msg = "'filename' must be one file name"),
    list(args = list(filename = c("a.tif", "b.tif")), msg = "'filename' must be one file name"),
    list(args = list(overwrite = NA), msg = "'overwrite' must be TRUE or FALSE"),
    list(args = list(wopt = "FLT8S"), msg = "'wopt' must be a list of named options"),
    list(args = list(wopt = list("FLT8S")), msg = "'wopt' must be a list of named options"),
    list(args = list(wopt = list(filename = "x.tif")), msg = "'wopt' must not set 'filename'"),
    list(args = list(filename = file.path(tempdir(), "no-such-dir", "x.tif")), msg = NULL)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    what <- sprintf("case %d", i)
    err <- expect_error(do.call(grid_lag, c(list(ras, 1L), case$args)), class = "torvalen_error_bad_input",
                        info = what)
    if (!is.null(case$msg)) expect_match(conditionMessage(err), case$msg, fixed = TRUE, info = what)
  }
  expect_identical(list.files(file.path(tempdir(), "no-such-dir")), character())
})

# Workers: each lags blocks of the same source; the parent writes them in order.
with_plan <- function(strategy, code) {
  old <- future::plan(strategy)
  on.exit(future::plan(old), add = TRUE)
  code
}

test_that("future workers give the sequential result to the bit", {
  skip_if_not_installed("future")
  dir <- local_dir()
  src <- file.path(dir, "src.tif")
  terra::writeRaster(ras, src, datatype = "FLT8S")
  local_terra_options(memmax = 1e-5)
  plans <- list(
    multisession = function() future::tweak(future::multisession, workers = 2),
    cluster = function() future::tweak(future::cluster, workers = c("localhost", "localhost"))
  )
  for (p in names(plans)) {
    with_plan(plans[[p]](), {
      mem <- grid_lag(ras, 3L)
      file <- grid_lag(terra::rast(src), c(1L, 4L, 9L), filename = file.path(dir, paste0(p, ".tif")),
                       wopt = list(datatype = "FLT8S"))
    })
    expect_identical(bits(terra::values(mem)), bits(whole_grid(ras, 3L)), label = p)
    expect_identical(bits(terra::values(file)), bits(whole_grid(c(ras, ras, ras), c(1L, 4L, 9L))), label = p)
    expect_identical(names(file), paste0(names(ras), "_lag", c(1L, 4L, 9L)), info = p)
  }
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("src.tif", "multisession.tif", "cluster.tif"))
  expect_identical(list.files(terra::terraOptions(print = FALSE)$tempdir, pattern = "^torvalen-blocks"), character())
})

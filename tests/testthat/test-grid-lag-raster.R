# Lagging SpatRasters block by block. The reference is always the routine run
# on the whole grid at once; results must match it to the bit, whatever the
# blocks.

skip_if_not_installed("terra")

# A fresh directory removed at the end of the calling test.
local_dir <- function(.env = parent.frame()) {
  dir <- tempfile("grid-raster-")
  dir.create(dir)
  do.call(on.exit, list(bquote(unlink(.(dir), recursive = TRUE)), add = TRUE), envir = .env)
  dir
}

# Runs `expr` with a hook option set (by default the block hook), and returns
# the largest index the hook saw as attribute `attr` of its value.
count_blocks <- function(expr, hook = "torvalen.raster_block_hook", attr = "blocks") {
  n <- 0L
  old <- options(stats::setNames(list(function(i) n <<- max(n, i)), hook))
  on.exit(options(old))
  out <- expr
  attr(out, attr) <- n
  out
}
count_chunks <- function(expr) count_blocks(expr, "torvalen.raster_chunk_hook", "chunks")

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
    # Uncapped, the grid fits terra's allowance in one block, whichever unit
    # terra reports its memory in.
    if (cases$memmax[[k]] == -1 && lag < 22L) {
      expect_identical(attr(out, "blocks"), 1L, label = paste("blocks at", label))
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
    out <- grid_lag(r3, c(a = 0L, b = 2L, c = 7L))
    expect_identical(names(out), c("a", "b", "c"), info = what)
    expect_identical(bits(terra::values(out)), bits(whole_grid(r3, c(0L, 2L, 7L))), info = what)
    many <- grid_lag(r3[["b"]], c(1L, 5L, 30L))
    expect_identical(names(many), c("b_lag1", "b_lag5", "b_lag30"), info = what)
    expect_identical(bits(terra::values(many)), bits(whole_grid(c(r3[["b"]], r3[["b"]], r3[["b"]]), c(1L, 5L, 30L))),
                     info = what)
    # Unnamed lags lag every layer, each layer's lags together.
    every <- grid_lag(r3, c(1L, 5L))
    expect_identical(names(every), c("a_lag1", "a_lag5", "b_lag1", "b_lag5", "c_lag1", "c_lag5"), info = what)
    expect_identical(bits(terra::values(every)), bits(whole_grid(r3[[c(1, 1, 2, 2, 3, 3)]], rep(c(1L, 5L), 3))),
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
  # A lag that needs the cells fails cleanly on the missing file, with terra's
  # reason (its wording changed in terra 1.9).
  expect_error(grid_lag(gone, 1L), "Reading '.*gone[.]tif' failed: (cannot read|file does not exist)",
               class = "torvalen_error_io")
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

test_that("the progress bar leaves the screen however a run ends", {
  skip_if_not_installed("cli")
  # The bar of an interactive session, shown at once and redrawn in place;
  # cli writes it to stderr, here a file, read back as the screen shows it.
  ns <- asNamespace("torvalen")
  suppressMessages(trace("progress_bar", quote(interactive <- function() TRUE), print = FALSE, where = ns))
  on.exit(suppressMessages(untrace("progress_bar", where = ns)), add = TRUE)
  old <- options(cli.progress_show_after = 0, cli.dynamic = TRUE)
  on.exit(options(old), add = TRUE)
  old_tick <- cli:::clienv$tick_time
  local_terra_options(memmax = 1e-6, progress = 1)
  screen <- tempfile()
  on.exit(unlink(screen), add = TRUE)
  # What the bar's line shows: the last text written after a carriage return,
  # without terminal codes; blank once the bar is cleared.
  last_line <- function() {
    text <- gsub("\033\\[[0-9;?]*[A-Za-z]", "", readChar(screen, file.size(screen), useBytes = TRUE))
    parts <- strsplit(text, "\r")[[1]]
    parts <- parts[nzchar(parts)]
    trimws(parts[length(parts)])
  }
  # cli redraws a bar when its timer says an update is due, by default every
  # 3 s outside a terminal: every 10 ms here, and the first blocks take
  # longer, so that the bar is drawn before the run stops at block 3.
  cli:::cli_tick_set(tick_time = 10)
  on.exit(cli:::cli_tick_set(tick_time = old_tick), add = TRUE)
  drawn <- function(then = NULL) {
    function(i) {
      if (i <= 3L) Sys.sleep(0.05)
      if (i == 3L && !is.null(then)) then()
    }
  }
  stops <- list(
    finished = drawn(),
    error = drawn(function() stop("disk full")),
    # A real Ctrl-C, taken while the hook sleeps.
    interrupt = drawn(function() {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(5)
    })
  )
  runs <- list(grid_lag = function() grid_lag(ras, 1L), joint_prob = function() joint_prob(ras))
  for (verb in names(runs)) {
    for (how in names(stops)) {
      what <- paste(verb, how)
      old_hook <- options(torvalen.raster_block_hook = stops[[how]])
      con <- file(screen, "w")
      sink(con, type = "message")
      # As R prints the error or the new line of a Ctrl-C, before exit handlers run.
      at_stop <- NULL
      seen <- function(cond) {
        flush(con)
        at_stop <<- last_line()
      }
      ended <- tryCatch({
        withCallingHandlers(runs[[verb]](), error = seen, interrupt = seen)
        "finished"
      }, error = function(e) "error", interrupt = function(e) "interrupt")
      sink(type = "message")
      close(con)
      options(old_hook)
      expect_identical(ended, how, label = what)
      expect_match(readChar(screen, file.size(screen), useBytes = TRUE), "blocks", fixed = TRUE, label = what)
      expect_identical(last_line(), "", label = what)
      if (how != "finished") expect_identical(at_stop, "", label = what)
    }
  }
})

test_that("unusable arguments are refused with classed errors naming the argument", {
  dir <- local_dir()
  cases <- list(
    list(args = list(filename = 1), arg = "filename", msg = "'filename' must be one file name"),
    list(args = list(filename = c("a.tif", "b.tif")), arg = "filename", msg = "'filename' must be one file name"),
    list(args = list(overwrite = NA), arg = "overwrite", msg = "'overwrite' must be TRUE or FALSE"),
    list(args = list(wopt = "FLT8S"), arg = "wopt", msg = "'wopt' must be a list of named options"),
    list(args = list(wopt = list("FLT8S")), arg = "wopt", msg = "'wopt' must be a list of named options"),
    list(args = list(wopt = list(filename = "x.tif")), arg = "wopt", msg = "'wopt' must not set 'filename'"),
    # Names are checked before anything is written, not after the file is replaced.
    list(args = list(filename = file.path(dir, "n.tif"), wopt = list(names = c("a", "b"))), arg = "wopt",
         msg = "'wopt$names' must be 1 layer name"),
    list(args = list(wopt = list(progress = NA)), arg = "wopt", msg = "'wopt$progress' must be one number"),
    # Options terra's writer refuses: unknown, or of the wrong type.
    list(args = list(filename = file.path(dir, "w.tif"), wopt = list(bogus = 1)), arg = "wopt", msg = "bogus"),
    list(args = list(filename = file.path(dir, "w.tif"), wopt = list(NAflag = "a")), arg = "wopt",
         msg = "terra's writer refuses 'wopt'"),
    list(args = list(filename = file.path(dir, "no-such-dir", "x.tif")), arg = "filename", msg = NULL,
         kind = "torvalen_error_io")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    what <- sprintf("case %d", i)
    kind <- if (is.null(case$kind)) "torvalen_error_bad_input" else case$kind
    err <- expect_error(do.call(grid_lag, c(list(ras, 1L), case$args)), class = kind, info = what)
    expect_identical(err$arg, case$arg, info = what)
    if (!is.null(case$msg)) expect_match(conditionMessage(err), case$msg, fixed = TRUE, info = what)
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE), character())
})

test_that("a file is replaced whole: never a source of x, and without the old side files", {
  dir <- local_dir()
  src <- file.path(dir, "src.tif")
  terra::writeRaster(ras, src, datatype = "FLT8S")
  src_bytes <- readBin(src, "raw", file.size(src))
  err <- expect_error(grid_lag(terra::rast(src), 1L, filename = src, overwrite = TRUE),
                      class = "torvalen_error_bad_input")
  expect_identical(conditionMessage(err), "source and target filename cannot be the same")
  expect_identical(readBin(src, "raw", file.size(src)), src_bytes)

  # Overviews and masks of the old file would describe the old values.
  old <- file.path(dir, "old.tif")
  terra::writeRaster(ras, old)
  for (side in paste0(old, c(".ovr", ".msk", ".aux.xml"))) writeLines("stale", side)
  out <- grid_lag(terra::rast(src), 2L, filename = old, overwrite = TRUE, wopt = list(datatype = "FLT8S"))
  expect_identical(bits(terra::values(out)), bits(whole_grid(ras, 2L)))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("src.tif", "old.tif"))

  # A name without an extension, the format named by the writer options.
  plain <- file.path(dir, "plain")
  out <- grid_lag(ras, 1L, filename = plain, wopt = list(filetype = "GTiff", datatype = "FLT8S"))
  expect_identical(bits(terra::values(out)), bits(whole_grid(ras, 1L)))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("src.tif", "old.tif", "plain"))
})

test_that("a lag past both dimensions does not make the other layers' blocks larger", {
  local_terra_options(memmax = 1e-6)
  r2 <- c(ras, ras)
  names(r2) <- c("p", "q")
  blocks <- function(lags) attr(count_blocks(grid_lag(r2, lags)), "blocks")
  expect_identical(blocks(c(p = 1L, q = 100L)), blocks(1L))
  out <- grid_lag(r2, c(p = 1L, q = 100L))
  expect_identical(bits(terra::values(out)), bits(whole_grid(r2, c(1L, 100L))))
})

# A global lon/lat raster, whose first and last columns are neighbours.
set.seed(12)
globe <- terra::rast(nrows = 18, ncols = 36, xmin = -180, xmax = 180, ymin = -90, ymax = 90, crs = "EPSG:4326")
terra::values(globe) <- ifelse(runif(18 * 36) < 0.05, NA, rnorm(18 * 36))

test_that("a global lon/lat raster wraps at the date line, as focal() does, whatever the blocks", {
  ring_window <- function(lag) {
    w <- matrix(1, 2 * lag + 1, 2 * lag + 1)
    w[-c(1, 2 * lag + 1), -c(1, 2 * lag + 1)] <- NA
    w
  }
  for (L in c(1L, 4L, 8L)) {
    f <- terra::focal(globe, ring_window(L), fun = "mean", na.rm = TRUE)
    for (memmax in c(-1, 1e-6)) {
      local_terra_options(memmax = memmax)
      out <- grid_lag(globe, L)
      expect_equal(as.vector(terra::values(out)), as.vector(terra::values(f)),
                   label = sprintf("lag %d, memmax %g", L, memmax))
    }
  }
  # Not wrapped when asked not to, or when the raster is not global.
  plain <- terra::rast(terra::as.matrix(globe, wide = TRUE))
  expect_identical(bits(terra::values(grid_lag(globe, 3L, wrap = FALSE))), bits(whole_grid(plain, 3L)))
  expect_identical(bits(terra::values(grid_lag(plain, 3L))), bits(whole_grid(plain, 3L)))
  # A matrix wrapped by hand: the columns repeated on either side.
  wide <- terra::rast(terra::as.matrix(globe, wide = TRUE)[, c(31:36, 1:36, 1:6)])
  expect_identical(bits(terra::values(grid_lag(plain, 6L, wrap = TRUE))),
                   bits(terra::values(grid_lag(wide, 6L))[rep(7:42, 18) + rep(0:17 * 48, each = 36)]))
  # From as many rows on, a ring meets the same cells as one a globe wider.
  expect_identical(bits(terra::values(grid_lag(globe, 20L))), bits(terra::values(grid_lag(globe, 56L))))
  err <- expect_error(grid_lag(globe, 1L, wrap = NA), class = "torvalen_error_bad_input")
  expect_identical(err$arg, "wrap")
})

test_that("a Ctrl-C that terra's reader or writer reports as an error is an interrupt", {
  for (step in c("[writeValues] interrupted", "[readValues] interrupted")) {
    got <- tryCatch(torvalen:::terra_step(stop(step), NULL), interrupt = function(e) "interrupt",
                    error = function(e) "error")
    expect_identical(got, "interrupt", label = step)
  }
})

# Runs R code in a child R session with this library path; returns its output
# lines (the code prints what the test checks).
child_r <- function(code, timeout = 120) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                           env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")), timeout = timeout))
}

test_that("a full disk fails the run with an io error and leaves the old file as it was", {
  skip_under_valgrind()
  skip_on_os(c("windows", "mac", "solaris"))
  if (Sys.info()[["user"]] != "root") skip("mounting a small file system needs root")
  small <- local_dir()
  if (system2("mount", c("-t", "tmpfs", "-o", "size=8m", "tmpfs", small), stdout = FALSE, stderr = FALSE) != 0) {
    skip("could not mount a small tmpfs")
  }
  on.exit(system2("umount", small), add = TRUE, after = FALSE)
  out <- child_r(sprintf(r"(
    library(terra); library(torvalen)
    small <- "%s"
    report <- function(case, expr) {
      got <- tryCatch({ expr; "finished" }, error = function(e) paste(class(e)[[1]], e$arg))
      files <- list.files(small, all.files = TRUE, no.. = TRUE)
      cat(case, got, paste(files, collapse = ","), "
")
    }
    keep <- file.path(small, "keep.tif")
    writeRaster(rast(matrix(1:100, 10)), keep)
    before <- readBin(keep, "raw", file.size(keep))
    set.seed(1)
    # Writes that fail midway (more than GDAL's cache, which holds 64 MB), and
    # a flush of the cache that fails at the end.
    big <- rast(nrows = 3000, ncols = 3000, crs = "local"); values(big) <- runif(ncell(big))
    report("midway", grid_lag(big, 3, filename = file.path(small, "c.tif"), wopt = list(datatype = "FLT8S")))
    x <- rast(nrows = 1500, ncols = 1500, crs = "local"); values(x) <- runif(ncell(x))
    report("flush", grid_lag(x, 1, filename = keep, overwrite = TRUE, wopt = list(datatype = "FLT8S")))
    options(warn = 2)  # terra's low-disk warning at the start becomes an error
    report("start", grid_lag(x, 1, filename = file.path(small, "w.tif"), wopt = list(datatype = "FLT8S")))
    cat("keep", identical(readBin(keep, "raw", file.size(keep)), before), "
")
  )", small))
  expect_true(any(out == "midway torvalen_error_io filename keep.tif "), label = paste(out, collapse = "
"))
  expect_true(any(out == "flush torvalen_error_io filename keep.tif "), label = paste(out, collapse = "
"))
  expect_true(any(out == "start torvalen_error_io filename keep.tif "), label = paste(out, collapse = "
"))
  expect_true(any(out == "keep TRUE "), label = paste(out, collapse = "
"))
})

# Workers: each lags chunks of blocks of the same source; the parent writes
# them in order.
with_plan <- function(strategy, code) {
  old <- future::plan(strategy)
  on.exit(future::plan(old), add = TRUE)
  code
}

test_that("future workers lag exactly x, in a few chunks, to the bit of a sequential run", {
  skip_under_valgrind()
  skip_if_not_installed("future")
  dir <- local_dir()
  src <- file.path(dir, "src.tif")
  r3 <- c(ras, ras * 2 - 1, sqrt(abs(ras)) * 100)
  terra::writeRaster(r3, src, datatype = "FLT8S")
  # Rasters that differ from their file: layers reordered or repeated, a
  # missing-value flag, scaling; and values held in memory.
  variants <- list(
    file = function() terra::rast(src),
    reordered = function() terra::rast(src)[[c(3, 1)]],
    repeated = function() terra::rast(src)[[c(2, 2)]],
    flagged = function() {
      r <- terra::rast(src)
      terra::NAflag(r) <- 100
      r
    },
    scaled = function() {
      r <- terra::rast(src)[[1:2]]
      terra::scoff(r) <- cbind(c(0.5, 2), c(10, -3))
      r
    },
    memory = function() ras,
    global = function() globe
  )
  local_terra_options(memmax = 1e-5)
  expected <- lapply(variants, function(v) terra::values(grid_lag(v(), 2L)))
  plans <- list(
    multisession = function() future::tweak(future::multisession, workers = 2),
    cluster = function() future::tweak(future::cluster, workers = c("localhost", "localhost"))
  )
  for (p in names(plans)) {
    with_plan(plans[[p]](), {
      for (v in names(variants)) {
        out <- grid_lag(variants[[v]](), 2L)
        expect_identical(bits(terra::values(out)), bits(expected[[v]]), label = paste(p, v))
      }
      file <- grid_lag(terra::rast(src)[[1]], c(1L, 4L, 9L), filename = file.path(dir, paste0(p, ".tif")),
                       wopt = list(datatype = "FLT8S"))
    })
    expect_identical(bits(terra::values(file)), bits(whole_grid(c(ras, ras, ras), c(1L, 4L, 9L))), label = p)
    expect_identical(names(file), paste0(names(ras), "_lag", c(1L, 4L, 9L)), info = p)
  }
  # Two chunks per worker however many blocks, unless set otherwise.
  local_terra_options(memmax = 1e-4)
  tall <- terra::rast(matrix(runif(200 * 50), 200))
  for (chunks in list(NULL, 3L)) {
    old <- options(torvalen.raster_chunks = chunks)
    out <- with_plan(future::tweak(future::multisession, workers = 2), count_chunks(count_blocks(grid_lag(tall, 2L))))
    options(old)
    what <- sprintf("chunks %s", format(chunks))
    expect_identical(attr(out, "chunks"), if (is.null(chunks)) 4L else chunks, label = what)
    expect_gt(attr(out, "blocks"), attr(out, "chunks"), label = what)
    expect_identical(bits(terra::values(out)), bits(whole_grid(tall, 2L)), label = what)
  }
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("src.tif", "multisession.tif", "cluster.tif"))
  expect_identical(list.files(terra::terraOptions(print = FALSE)$tempdir, pattern = "^torvalen-"), character())
})

test_that("a source that fails to read is a read error naming the file, in process and on workers", {
  dir <- local_dir()
  src <- file.path(dir, "src.tif")
  local_terra_options(memmax = 1e-4)
  terra::writeRaster(terra::rast(matrix(runif(200 * 50), 200)), src, datatype = "FLT8S")
  # The header is intact, the last rows are cut off: GDAL warns as it reads them.
  truncated <- terra::rast(src)
  writeBin(readBin(src, "raw", file.size(src))[seq_len(file.size(src) %/% 2)], src)
  f <- file.path(dir, "out.tif")
  runs <- list(
    lag = function() grid_lag(truncated, 1L),
    lag_to_file = function() grid_lag(truncated, 1L, filename = f),
    table = function() joint_prob(truncated)
  )
  check <- function(where) {
    for (run in names(runs)) {
      what <- paste(where, run)
      err <- expect_error(runs[[run]](), class = "torvalen_error_io", info = what)
      expect_identical(err$arg, "x", info = what)
      expect_match(conditionMessage(err), paste0("Reading '", normalizePath(src), "' failed"), fixed = TRUE,
                   info = what)
    }
  }
  check("in process")
  if (requireNamespace("future", quietly = TRUE) && !nzchar(Sys.getenv("TORVALEN_VALGRIND"))) {
    with_plan(future::tweak(future::multisession, workers = 2), check("on workers"))
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "src.tif")
})

test_that("unusable raster options are refused before any work, naming the option", {
  skip_under_valgrind()
  skip_if_not_installed("future")
  dir <- local_dir()
  local_terra_options(memmax = 1e-4)
  tall <- terra::rast(matrix(runif(200 * 50), 200))
  f <- file.path(dir, "out.tif")
  cases <- list(
    list(torvalen.raster_chunks = NA), list(torvalen.raster_chunks = "a"), list(torvalen.raster_chunks = 0),
    list(torvalen.raster_chunks = 2.5), list(torvalen.raster_chunks = c(2, 3)),
    list(torvalen.raster_block_hook = "stop"), list(torvalen.raster_chunk_hook = 1)
  )
  with_plan(future::tweak(future::multisession, workers = 2), {
    for (case in cases) {
      option <- names(case)
      old <- options(case)
      errors <- list(grid_lag = tryCatch(grid_lag(tall, 2L, filename = f), error = identity),
                     joint_prob = tryCatch(joint_prob(tall > 0.5), error = identity))
      options(old)
      for (verb in names(errors)) {
        what <- paste(verb, option, deparse(case[[1]]))
        expect_s3_class(errors[[verb]], "torvalen_error_bad_input")
        expect_identical(errors[[verb]]$arg, option, label = what)
        expect_match(conditionMessage(errors[[verb]]), option, fixed = TRUE, label = what)
      }
      expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(), label = option)
    }
  })
})

test_that("a batchtools plan runs a few scheduler jobs and gives the sequential result", {
  skip_under_valgrind()
  skip_if_not_installed("future.batchtools")
  dir <- local_dir()
  local_terra_options(memmax = 2e-4)
  tall <- terra::rast(matrix(runif(200 * 50), 200))
  old_wd <- setwd(dir)  # batchtools keeps its registry under .future/ in the working directory
  on.exit(setwd(old_wd), add = TRUE)
  out <- with_plan(future.batchtools::batchtools_local, count_chunks(count_blocks(grid_lag(tall, 3L))))
  expect_identical(bits(terra::values(out)), bits(whole_grid(tall, 3L)))
  # One worker: two jobs for many blocks.
  expect_identical(attr(out, "chunks"), 2L)
  expect_gt(attr(out, "blocks"), 2L)
})

test_that("workers that cannot load torvalen stop the run with a classed error", {
  skip_under_valgrind()
  skip_if_not_installed("future")
  skip_on_os(c("windows", "mac", "solaris"))
  local_terra_options(memmax = 1e-4)
  tall <- terra::rast(matrix(runif(200 * 50), 200))
  f <- file.path(local_dir(), "out.tif")
  # A worker started with every installed package but torvalen, whatever
  # library holds it (see library_without()).
  without <- library_without("torvalen", local_dir())
  cl <- parallelly::makeClusterPSOCK(1, rscript = c(without, "*"))
  on.exit(parallel::stopCluster(cl), add = TRUE, after = FALSE)
  found <- parallel::clusterEvalQ(cl, system.file(package = "torvalen"))[[1]]
  if (nzchar(found)) {
    skip(sprintf(paste("a worker without torvalen cannot be started: it still finds torvalen in %s",
                       "(R's own library is always searched)"), dirname(found)))
  }
  err <- with_plan(future::tweak(future::cluster, workers = cl),
                   tryCatch(grid_lag(tall, 2L, filename = f), error = identity))
  expect_s3_class(err, "torvalen_error_missing_package")
  expect_match(conditionMessage(err), "cannot load torvalen", fixed = TRUE)
  expect_identical(conditionCall(err)[[1]], as.name("grid_lag"))
})

test_that("workers with another version of torvalen stop the run, naming both versions", {
  skip_under_valgrind()
  skip_if_not_installed("future")
  skip_on_os(c("windows", "mac", "solaris"))
  local_terra_options(memmax = 1e-4)
  tall <- terra::rast(matrix(runif(200 * 50), 200))
  dir <- local_dir()
  # The workers' libraries hold a torvalen of another version, and nothing else
  # of it.
  without <- library_without("torvalen", dir)
  src <- file.path(dir, "src")
  dir.create(file.path(src, "R"), recursive = TRUE)
  writeLines(c("Package: torvalen", "Version: 0.0.0.1", "Title: Old", "Description: Old.", "License: MIT",
               "Author: A", "Maintainer: A <a@example.org>"), file.path(src, "DESCRIPTION"))
  writeLines("", file.path(src, "NAMESPACE"))
  system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "-l", shQuote(file.path(dir, "library")), shQuote(src)),
          stdout = FALSE, stderr = FALSE)
  cl <- parallelly::makeClusterPSOCK(1, rscript = c(without, "*"))
  on.exit(parallel::stopCluster(cl), add = TRUE, after = FALSE)
  found <- parallel::clusterEvalQ(cl, as.character(utils::packageVersion("torvalen")))[[1]]
  if (found != "0.0.0.1") skip(sprintf("the worker loads torvalen %s, not the old one", found))
  err <- with_plan(future::tweak(future::cluster, workers = cl),
                   tryCatch(grid_lag(tall, 2L, filename = file.path(dir, "out.tif")), error = identity))
  expect_s3_class(err, "torvalen_error_workers")
  expect_match(conditionMessage(err), "torvalen 0.0.0.1", fixed = TRUE)
  expect_match(conditionMessage(err), as.character(packageVersion("torvalen")), fixed = TRUE)
  expect_identical(conditionCall(err)[[1]], as.name("grid_lag"))
})

test_that("a block folder removed during a run is an io error, and no worker is left writing", {
  skip_under_valgrind()
  skip_if_not_installed("future")
  skip_on_os(c("windows", "mac", "solaris"))
  dir <- local_dir()
  temp <- file.path(dir, "temp")
  dir.create(temp)
  local_terra_options(memmax = 1e-4, tempdir = temp)
  tall <- terra::rast(matrix(runif(2000 * 50), 2000))
  old <- options(torvalen.raster_chunks = 20L, torvalen.raster_chunk_hook = function(k) {
    if (k == 1L) unlink(list.files(temp, "^torvalen-blocks", full.names = TRUE), recursive = TRUE)
  })
  on.exit(options(old), add = TRUE)
  err <- with_plan(future::tweak(future::multisession, workers = 2),
                   tryCatch(grid_lag(tall, 2L, filename = file.path(dir, "out.tif")), error = identity))
  expect_s3_class(err, "torvalen_error_io")
  # The workers were awaited: nothing appears after the run.
  Sys.sleep(0.5)
  expect_identical(list.files(temp, all.files = TRUE, no.. = TRUE), character())
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "temp")
})

test_that("a worker's failures are told apart by their class, whatever their message", {
  call <- quote(grid_lag(x, 1))
  classed <- function(cls, msg = "there is no package called 'torvalen'") {
    structure(class = c(cls, "error", "condition"), list(message = msg, call = NULL))
  }
  cases <- list(
    list(classed("FutureError"), "torvalen_error_workers", "failed or was lost"),
    list(classed("packageNotFoundError"), "torvalen_error_missing_package", "cannot load a package"),
    list(classed("simpleError", "torvalen package lost"), "torvalen_error_workers", "stopped with an error"),
    list(classed(c("torvalen_error_io", "torvalen_error"), "disk full"), "torvalen_error_io", "disk full")
  )
  for (case in cases) {
    err <- tryCatch(torvalen:::worker_step(stop(case[[1]]), call), error = identity)
    expect_s3_class(err, case[[2]])
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
    expect_identical(conditionCall(err), call)
  }
  # A block that cannot be saved whole is an io error on the worker, and
  # leaves no file behind.
  dir <- local_dir()
  err <- tryCatch(torvalen:::save_block(c(1, 2), file.path(dir, "gone", "b.bin")), error = identity)
  expect_s3_class(err, "torvalen_error_io")
  expect_identical(list.files(dir, recursive = TRUE, all.files = TRUE), character())
})

test_that("workers that die midway stop the run with a classed error", {
  skip_under_valgrind()
  skip_if_not_installed("future")
  skip_on_os(c("windows", "mac", "solaris"))
  dir <- local_dir()
  local_terra_options(memmax = 1e-4)
  # Tall enough for dozens of blocks (each at least twenty halos tall), so
  # that the fifty chunks asked for below are not cut to a handful.
  tall <- terra::rast(matrix(runif(2000 * 50), 2000))
  f <- file.path(dir, "out.tif")

  # Workers killed once the parent has written the first chunk. Many small
  # chunks, so that however slow the parent is, chunks are left to launch.
  # They search this session's libraries first, so load the torvalen under
  # test, not one installed elsewhere.
  cl2 <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
  on.exit(try(parallel::stopCluster(cl2), silent = TRUE), add = TRUE)
  pids <- vapply(cl2, function(node) as.integer(node$session_info$process$pid), integer(1))
  old <- options(torvalen.raster_chunks = 50L, torvalen.raster_chunk_hook = function(k) {
    if (k == 1L) tools::pskill(pids, tools::SIGKILL)
    Sys.sleep(0.5)
  })
  err <- with_plan(future::tweak(future::cluster, workers = cl2),
                   tryCatch(grid_lag(tall, 2L, filename = f), error = identity))
  options(old)
  expect_s3_class(err, "torvalen_error_workers")
  expect_match(conditionMessage(err), "Restart the workers", fixed = TRUE)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
})

test_that("a real Ctrl-C at any moment is an interrupt and leaves no part file", {
  skip_under_valgrind()
  skip_on_os(c("windows", "mac", "solaris"))
  dir <- local_dir()
  out <- child_r(sprintf(r"(
    library(terra); library(torvalen)
    dir <- "%s"
    set.seed(2)
    x <- rast(nrows = 3000, ncols = 3000, crs = "local"); values(x) <- runif(ncell(x))
    f <- file.path(dir, "o.tif")
    for (delay in c(0.2, 0.5, 0.8, 1.1, 1.4)) {
      system(sprintf("(sleep %%s; kill -INT %%d) &", delay, Sys.getpid()))
      got <- tryCatch({
        grid_lag(x, 2, filename = f, overwrite = TRUE, wopt = list(gdal = "COMPRESS=DEFLATE"))
        Sys.sleep(3)  # an interrupt not yet taken arrives here, after the run
        "finished"
      }, interrupt = function(e) "interrupt", error = function(e) paste("error", conditionMessage(e)))
      cat(got, paste(list.files(dir, all.files = TRUE, no.. = TRUE), collapse = ","), "\n", sep = "|")
    }
  )", dir))
  runs <- grep("|", out, fixed = TRUE, value = TRUE)
  expect_length(runs, 5L)
  for (r in runs) {
    expect_match(r, "^(interrupt|finished)\\|(o\\.tif)?\\|$", label = r)
  }
})

test_that("leftovers of processes that are gone on this host are swept, and nothing else", {
  skip_on_os(c("windows", "solaris"))
  dir <- local_dir()
  gone <- as.integer(system("sh -c 'echo $$'", intern = TRUE))
  tag <- function(host, pid) sprintf("%s-%d-%s", host, pid, "1a2b")
  here <- torvalen:::host_tag()
  other <- if (here == "00000000") "00000001" else "00000000"
  made <- c(paste0("torvalen-blocks", tag(here, gone)), paste0("torvalen-source", tag(here, Sys.getpid())),
            paste0("torvalen-blocks", tag(other, gone)), "torvalen-blocks-not-a-run", "kept.txt")
  for (f in made[1:4]) dir.create(file.path(dir, f))
  file.create(file.path(dir, made[[5]]))
  torvalen:::sweep_leftovers(dir, "^torvalen-(blocks|source)")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), made[-1])
})

test_that("a run ended by SIGTERM leaves its part file, which the next run into the folder removes", {
  skip_under_valgrind()
  skip_on_os(c("windows", "mac", "solaris"))
  dir <- local_dir()
  out <- child_r(sprintf(r"(
    library(terra); library(torvalen)
    set.seed(2)
    x <- rast(nrows = 4000, ncols = 4000, crs = "local"); values(x) <- runif(ncell(x))
    # Terminated once its part file exists, however slow the machine.
    system(sprintf("(until ls -a '%s' | grep -q '^[.]t_part'; do sleep 0.05; done; kill -TERM %%d) &", Sys.getpid()))
    grid_lag(x, 2, filename = file.path("%s", "t.tif"), wopt = list(gdal = "COMPRESS=DEFLATE"))
    Sys.sleep(5)
    cat("not terminated\n")
  )", dir, dir))
  expect_false("not terminated" %in% out)
  left <- list.files(dir, all.files = TRUE, no.. = TRUE)
  expect_true(length(left) > 0L && all(startsWith(left, ".t_part")), label = paste(left, collapse = ", "))
  # A part of a run still going (this process's) stays; the dead one's go.
  mine <- file.path(dir, paste0(".u_part", torvalen:::run_tag(), ".tif"))
  file.create(mine)
  grid_lag(terra::rast(matrix(1:4, 2)), 1, filename = file.path(dir, "small.tif"))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("small.tif", basename(mine)))
})

test_that("a filename in a folder that does not exist is an io error saying so", {
  r <- terra::rast(matrix(1, 5, 5))
  missing <- file.path(tempfile("no_such_folder"), "out.tif")
  err <- expect_error(grid_lag(r, 1, filename = missing), class = "torvalen_error_io")
  expect_identical(err$arg, "filename")
  expect_match(conditionMessage(err), "does not exist", fixed = TRUE)
  expect_false(dir.exists(dirname(missing)))
})

test_that("blocks follow terra's allowance in its own unit, stay cache-sized and outgrow their halos", {
  # A small raster well within the allowance is one block, whatever unit
  # terra reports its memory in.
  expect_identical(attr(count_blocks(grid_lag(ras, 1L)), "blocks"), 1L)
  wide <- terra::rast(nrows = 4000, ncols = 8000)
  for (lag in c(0L, 5L, 20L, 60L, 300L)) {
    plan <- torvalen:::block_plan(wide, lag, NULL, FALSE)
    label <- sprintf("lag %d", lag)
    expect_equal(sum(plan$sizes), 4000, label = label)
    expect_equal(plan$starts, cumsum(c(1, plan$sizes[-length(plan$sizes)])), label = label)
    rows <- plan$sizes[-length(plan$sizes)]
    # More rows than both halos, so that no row is read more than twice; no
    # more than 2^20 cells a slab unless the halos alone need more.
    expect_true(all(rows > 2L * lag), label = label)
    expect_true(all((rows + 2 * lag) * 8000 <= max(2^20, (4 * lag + 1) * 8000)), label = label)
  }
})

test_that("a raster without a coordinate system lags without a warning and does not wrap", {
  flat <- terra::rast(nrows = 18, ncols = 36, xmin = -180, xmax = 180, ymin = -90, ymax = 90, crs = "")
  terra::values(flat) <- terra::values(globe)
  expect_no_warning(out <- grid_lag(flat, 2L))
  expect_identical(bits(terra::values(out)), bits(whole_grid(flat, 2L)))
})

test_that("a file's bytes do not depend on GDAL's threads, which are GDAL's own again after the run", {
  dir <- local_dir()
  src <- file.path(dir, "src.tif")
  terra::writeRaster(ras, src)
  local_terra_options(memmax = 1e-5)
  before <- terra::getGDALconfig("GDAL_NUM_THREADS")
  on.exit(terra::setGDALconfig("GDAL_NUM_THREADS", before), add = TRUE)
  terra::setGDALconfig("GDAL_NUM_THREADS", "")
  files <- file.path(dir, c("one.tif", "three.tif", "users.tif"))
  with_threads(1L, grid_lag(terra::rast(src), 3L, filename = files[[1]]))
  with_threads(3L, grid_lag(terra::rast(src), 3L, filename = files[[2]]))
  expect_identical(unname(terra::getGDALconfig("GDAL_NUM_THREADS")), "")
  # A number the user set is theirs: used, and left as it was.
  terra::setGDALconfig("GDAL_NUM_THREADS", "2")
  with_threads(3L, grid_lag(terra::rast(src), 3L, filename = files[[3]]))
  expect_identical(unname(terra::getGDALconfig("GDAL_NUM_THREADS")), "2")
  bytes <- lapply(files, function(f) readBin(f, "raw", file.size(f)))
  expect_identical(bytes[[2]], bytes[[1]])
  expect_identical(bytes[[3]], bytes[[1]])
})

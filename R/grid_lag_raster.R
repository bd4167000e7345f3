#' @param filename For a `SpatRaster`: file to write the result to. With the
#'   default `""` the result stays in memory when terra would keep it there
#'   and goes to a temporary file in terra's `tempdir` otherwise.
#' @param overwrite For a `SpatRaster`: `TRUE` to replace an existing
#'   `filename`.
#' @param wopt For a `SpatRaster`: list of options for terra's writer, such as
#'   `datatype`, `filetype`, `gdal` and `names`.
#' @section Rasters:
#' A `SpatRaster` is lagged in blocks of rows: each block is read together
#' with the `lag` rows above and below it, so the result is the same, to the
#' bit, as lagging the whole grid at once, while the memory used follows
#' terra's options (`terra::terraOptions(memfrac = , memmax = )`) and stays
#' within a few hundred megabytes. A file named by `filename` appears only
#' when the run completes; an interrupted or failed run leaves nothing behind.
#' When a `future` plan other than sequential is set, the blocks are lagged by
#' the plan's workers (which need torvalen installed) and the parent writes
#' them in order; a GeoTIFF is then compressed in as many threads as the
#' machine has cores, unless `wopt$gdal` sets GDAL's `NUM_THREADS` (the file's
#' bytes are the same either way). In interactive sessions a progress bar is
#' shown for runs of more blocks than terra's `progress` option.
#' @rdname grid_lag
#' @export
grid_lag.SpatRaster <- function(x, lag = 1L, filename = "", # nolint: object_name_linter. terra's class name.
                                overwrite = FALSE, wopt = list(), ...) {
  call <- verb_call("grid_lag")
  need_package("terra", "Lagging a SpatRaster", call)
  n_layers <- terra::nlyr(x)
  if (terra::ncell(x) == 0 || n_layers == 0L) abort("bad_input", "'x' must not be empty.", call)
  categorical <- terra::is.factor(x)
  if (any(categorical)) {
    abort("bad_input", sprintf("Layer '%s' of 'x' is categorical: means of category codes mean nothing.",
                               names(x)[categorical][[1]]), call)
  }
  if (!all(terra::hasValues(x))) abort("bad_input", "'x' has no cell values.", call)
  lags <- check_lags(lag, n_layers, "layer", call, embed = n_layers == 1L)
  if (!is.character(filename) || length(filename) != 1L || is.na(filename)) {
    abort("bad_input", "'filename' must be one file name, or \"\" for none.", call)
  }
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite)) {
    abort("bad_input", "'overwrite' must be TRUE or FALSE.", call)
  }
  if (!is.list(wopt) || is.object(wopt) || (length(wopt) && (is.null(names(wopt)) || !all(nzchar(names(wopt)))))) {
    abort("bad_input", "'wopt' must be a list of named options for terra's writer.", call)
  }
  taken <- intersect(names(wopt), c("filename", "overwrite", "n", "sources"))
  if (length(taken)) {
    abort("bad_input", sprintf("'wopt' must not set '%s': it is an argument of grid_lag() or set by it.",
                               taken[[1]]), call)
  }
  filename <- path.expand(filename)
  if (nzchar(filename) && file.exists(filename) && !overwrite) {
    # terra's own wording, so both packages read alike.
    abort("bad_input", "file exists. You can use 'overwrite=TRUE' to overwrite it", call)
  }
  # One layer lagged several times: the layer is read once and repeated.
  repeat_layer <- n_layers == 1L && length(lags) > 1L
  if (repeat_layer) {
    out <- terra::rast(x, nlyrs = length(lags))
    names(out) <- paste0(names(x), "_lag", lags)
  } else {
    lags <- rep_len(lags, n_layers)
    out <- terra::rast(x)
  }
  lag_raster(x, out, lags, repeat_layer, filename, wopt, call)
}

# The engine: rows in blocks, each read with `halo` rows above and below,
# lagged, trimmed to its own rows and written in order. Whatever stops the run
# (an error, an interrupt), the handler on exit closes reader and writer and
# removes every file the run made.
lag_raster <- function(x, out, lags, repeat_layer, filename, wopt, call) {
  rows <- terra::nrow(x)
  cols <- terra::ncol(x)
  layers <- length(lags)
  # A lag of at least both dimensions puts every ring outside the grid.
  read <- any(lags < max(rows, cols))
  halo <- if (read) min(max(lags), rows - 1L) else 0L
  # A halo reaching every row makes each slab the whole grid: one block then.
  height <- if (read && halo == rows - 1L) rows else block_rows(x, cols, layers, halo)
  starts <- seq.int(1L, rows, by = height)
  sizes <- pmin(height, rows - starts + 1L)
  names_out <- if (is.null(wopt$names)) names(out) else wopt$names

  # GDAL keeps blocks read and written in a cache of 5% of RAM by default;
  # rows pass through once here, so a small cache does as well and keeps the
  # memory used near the blocks' own.
  cache <- terra::gdalCache()
  if (isTRUE(cache > gdal_cache_mb)) {
    terra::gdalCache(gdal_cache_mb)
    on.exit(terra::gdalCache(cache), add = TRUE)
  }

  on_workers <- read && length(starts) > 1L && workers_chosen()
  if (on_workers) wopt <- compress_in_threads(wopt, filename)

  run <- new.env(parent = emptyenv())
  run$files <- character()   # removed unless the run completes
  run$dirs <- character()
  target <- if (nzchar(filename)) part_name(filename) else ""
  on.exit(abandon(run, x, out), add = TRUE)

  terra_step(do.call(terra::writeStart, c(list(out, target, overwrite = TRUE), wopt)), call)
  run$writing <- TRUE
  # After writeStart, the file being written ("" when the result is kept in memory).
  written <- terra::sources(out)[[1]]
  if (nzchar(written)) run$files <- c(run$files, written)

  bar <- progress_bar(length(starts), wopt)
  hook <- getOption("torvalen.raster_block_hook")  # lets tests stop a run midway
  put <- function(i, v) {
    terra_step(terra::writeValues(out, v, starts[[i]], sizes[[i]]), call)
    if (!is.null(hook)) hook(i)
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = i)
  }
  if (!read) {
    for (i in seq_along(starts)) put(i, rep.int(NaN, sizes[[i]] * cols * layers))
  } else if (on_workers) {
    lag_on_workers(x, run, starts, sizes, lags, halo, repeat_layer, put, call)
  } else {
    terra_step(terra::readStart(x), call)
    run$reading <- TRUE
    for (i in seq_along(starts)) {
      put(i, lag_block(x, starts[[i]], sizes[[i]], lags, halo, repeat_layer, call))
    }
    terra::readStop(x)
    run$reading <- FALSE
  }
  run$writing <- FALSE
  res <- terra_step(terra::writeStop(out), call)
  if (nzchar(target)) {
    claim(target, filename, call)
    res <- terra::rast(filename)
  }
  # Renaming a raster held in memory copies its values: only when needed.
  if (!identical(names(res), names_out)) names(res) <- names_out
  run$files <- character()
  res
}

# GDAL's block cache (MB) while a raster is lagged.
gdal_cache_mb <- 64

# Lags the rows `row` .. `row + nrows - 1` of `x` (being read), read with up
# to `halo` rows on either side, and returns the block's own values, layer
# after layer, as terra's writer takes them.
lag_block <- function(x, row, nrows, lags, halo, repeat_layer, call) {
  cols <- terra::ncol(x)
  top <- max(1L, row - halo)
  bottom <- min(terra::nrow(x), row + nrows - 1L + halo)
  slab <- bottom - top + 1L
  v <- terra_step(terra::readValues(x, top, slab), call)
  if (repeat_layer) v <- rep.int(v, length(lags))
  dim(v) <- c(slab * cols, length(lags))
  v <- run_routine(`_torvalen_RcppGenGridLagMulti`, v, lags, slab, call = call)
  if (slab != nrows) v <- v[(row - top) * cols + seq_len(nrows * cols), , drop = FALSE]
  # terra's writer takes plain vectors: handed a matrix, it would copy it into
  # one. Dropping the dim of this fresh result copies nothing.
  dim(v) <- NULL
  v
}

# Rows of a block. The slab (block plus halo) is held about four times at
# once: read values, the routine's result, the block's share of it and the
# writer's copy. Preferred: about 2^20 cells (8 MB) a copy, large enough for
# the fixed cost of a block to be small, yet at least twenty times the halo,
# so that few rows are read and lagged twice. Never more than 3.5e6 cells
# (28 MB) a copy: glibc reuses freed buffers up to 32 MB and takes larger
# ones fresh from the system every time. Nor more than terra's memory
# allowance (terraOptions memfrac and memmax), which may force blocks of a
# single row. A halo that alone exceeds the allowance still has to be read;
# the block then matches the halo rather than adding to it.
block_rows <- function(x, cols, layers, halo) {
  utils::capture.output(info <- terra::mem_info(x, 1))
  per_row <- as.double(cols) * layers
  allowed <- floor(info[["available"]] * info[["memfrac"]] / (4 * per_row))
  slab <- min(max(floor(2^20 / per_row), 20 * halo), floor(3.5e6 / per_row), allowed)
  rows <- if (slab > 2 * halo) slab - 2 * halo else max(1, min(2 * halo + 1, allowed - 2 * halo))
  as.integer(min(rows, terra::nrow(x)))
}

# Runs a terra call; its error reaches the user as a torvalen error with
# terra's message and the verb's call.
terra_step <- function(expr, call) {
  tryCatch(expr, error = function(e) {
    abort("bad_input", sub("^\\[[^]]*\\] *", "", conditionMessage(e)), call)
  })
}

# A name beside `filename`, hidden and unique, with the same extension so that
# terra picks the same driver; the result is moved into place at the end.
part_name <- function(filename) {
  base <- basename(filename)
  ext <- regmatches(base, regexpr("\\.[^.]*$", base))
  stem <- substr(base, 1L, nchar(base) - nchar(ext))
  file.path(dirname(filename), paste0(".", stem, ".", basename(tempfile("part")), ext))
}

# Every file the driver wrote under the stem of `part` (the raster and any
# side files such as `.aux.xml`).
part_files <- function(part) {
  stem <- sub("\\.[^.]*$", "", basename(part))
  files <- list.files(dirname(part), all.files = TRUE, no.. = TRUE)
  file.path(dirname(part), files[startsWith(files, stem)])
}

# Moves the finished files of `part` to `filename`'s name, replacing the old
# file and its side files.
claim <- function(part, filename, call) {
  from <- part_files(part)
  stem <- sub("\\.[^.]*$", "", basename(part))
  final <- sub("\\.[^.]*$", "", basename(filename))
  to <- file.path(dirname(filename), paste0(final, substring(basename(from), nchar(stem) + 1L)))
  unlink(paste0(filename, ".aux.xml"))
  ok <- file.rename(from, to)
  if (!all(ok)) abort("bad_input", sprintf("Could not move the result to '%s'.", filename), call)
}

# Undoes an unfinished run: stops reading and writing, and removes what it
# wrote. Each step is tried on its own, so one failing does not keep the
# others from running.
abandon <- function(run, x, out) {
  if (isTRUE(run$reading)) try(terra::readStop(x), silent = TRUE)
  if (isTRUE(run$writing)) try(terra::writeStop(out), silent = TRUE)
  for (f in run$files) {
    unlink(c(f, paste0(f, ".aux.xml")))
    if (grepl("/\\.[^/]*\\.part[^/]*$", f)) unlink(part_files(f))
  }
  unlink(run$dirs, recursive = TRUE)
}

# A cli progress bar for interactive runs of more blocks than terra's
# `progress` option (0 turns it off); NULL otherwise.
progress_bar <- function(n, wopt) {
  if (!interactive() || !requireNamespace("cli", quietly = TRUE)) return(NULL)
  limit <- if (is.null(wopt$progress)) terra::terraOptions(print = FALSE)$progress else wopt$progress
  if (limit <= 0 || n <= limit) return(NULL)
  cli::cli_progress_bar("Lagging blocks", total = n, .envir = parent.frame())
}

# TRUE when the user has set a future plan other than sequential.
workers_chosen <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan(), "sequential")
}

# With workers lagging the blocks, writing them is what the parent does, and
# compressing them is most of that: a GeoTIFF (terra's choice for temporary
# files too) is compressed in as many threads as there are cores, unless the
# user said how many. No byte of the file changes.
compress_in_threads <- function(wopt, filename) {
  geotiff <- if (is.null(wopt$filetype)) !nzchar(filename) || grepl("\\.tiff?$", filename, ignore.case = TRUE)
             else identical(toupper(wopt$filetype), "GTIFF")
  if (geotiff && !any(grepl("^NUM_THREADS=", wopt$gdal, ignore.case = TRUE))) {
    wopt$gdal <- c(wopt$gdal, sprintf("NUM_THREADS=%d", parallelly::availableCores()))
  }
  wopt
}

# Lags the blocks on the future plan's workers: each worker opens the source
# itself, lags its slab and writes the block's values to a file of its own;
# the parent writes the blocks in order and removes their files, while the
# workers go on with the next blocks (as many in flight as there are
# workers, plus one).
lag_on_workers <- function(x, run, starts, sizes, lags, halo, repeat_layer, put, call) {
  dir <- tempfile("torvalen-blocks", tmpdir = terra::terraOptions(print = FALSE)$tempdir)
  dir.create(dir)
  run$dirs <- c(run$dirs, dir)
  src <- unique(terra::sources(x))
  # Workers open the source by its file name: a raster that is one whole file
  # as it stands; anything else (values in memory, several files, some of a
  # file's layers) is written to a temporary GeoTIFF of doubles first, which
  # keeps every value as it is.
  if (any(terra::inMemory(x)) || length(src) != 1L || !nzchar(src) ||
      terra::nlyr(terra::rast(src)) != terra::nlyr(x)) {
    src <- file.path(dir, "source.tif")
    terra_step(terra::writeRaster(x, src, datatype = "FLT8S"), call)
  }
  cells <- terra::ncol(x) * length(lags)
  n <- length(starts)
  # No random numbers are drawn (seed = NULL: none are set up or checked for).
  # The verb's call is not sent: the worker's error is raised again here with it.
  launch <- function(i) {
    future::future(lag_worker_block(i, src, starts, sizes, lags, halo, repeat_layer, dir),
                   seed = NULL, packages = "torvalen",
                   globals = list(lag_worker_block = lag_worker_block, i = i, src = src, starts = starts,
                                  sizes = sizes, lags = lags, halo = halo,
                                  repeat_layer = repeat_layer, dir = dir))
  }
  jobs <- vector("list", n)
  ahead <- max(1L, future::nbrOfWorkers()) + 1L
  launched <- 0L
  for (i in seq_len(n)) {
    while (launched < min(n, i + ahead - 1L)) {
      launched <- launched + 1L
      jobs[[launched]] <- launch(launched)
    }
    file <- tryCatch(future::value(jobs[[i]]), error = function(e) {
      if (!inherits(e, "torvalen_error")) abort("bad_input", conditionMessage(e), call)
      e$call <- call
      stop(e)
    })
    jobs[i] <- list(NULL)
    v <- readBin(file, "double", n = sizes[[i]] * cells)
    unlink(file)
    put(i, v)
  }
}

# On a worker: block i of the raster in file `src`, lagged and saved as raw
# doubles.
lag_worker_block <- function(i, src, starts, sizes, lags, halo, repeat_layer, dir) {
  cache <- terra::gdalCache()
  if (isTRUE(cache > gdal_cache_mb)) {
    terra::gdalCache(gdal_cache_mb)
    on.exit(terra::gdalCache(cache), add = TRUE)
  }
  x <- terra::rast(src)
  terra::readStart(x)
  on.exit(terra::readStop(x), add = TRUE)
  v <- lag_block(x, starts[[i]], sizes[[i]], lags, halo, repeat_layer, NULL)
  f <- file.path(dir, sprintf("block%07d.bin", i))
  writeBin(v, f)
  f
}

#' @param filename For a `SpatRaster`: file to write the result to. With the
#'   default `""` the result stays in memory when terra would keep it there
#'   and goes to a temporary file in terra's `tempdir` otherwise.
#' @param overwrite For a `SpatRaster`: `TRUE` to replace an existing
#'   `filename`. A source of `x` is never replaced.
#' @param wopt For a `SpatRaster`: list of options for terra's writer, such as
#'   `datatype`, `filetype`, `gdal`, `names` (one per result layer) and
#'   `progress`. An option the writer does not take is refused before
#'   anything is written (`torvalen_error_bad_input`, `arg = "wopt"`).
#' @param wrap `TRUE` to make the first and last columns neighbours, as on a
#'   globe that wraps at the date line; `FALSE` (the default for matrices,
#'   arrays and lists) not to. For a `SpatRaster`, `NULL` (the default) wraps
#'   global lon/lat rasters
#'   (`terra::is.lonlat(x, global = TRUE)`), as `terra::focal()` does. A ring
#'   wider than the globe (`2 * lag + 1` columns or more) meets some cells
#'   more than once and counts each meeting, as a window in `focal()` would;
#'   from `lag >= nrow` on, only its two vertical sides fall on the grid.
#' @section Rasters:
#' A `SpatRaster` is lagged in blocks of rows: each block is read together
#' with the `lag` rows above and below it, so the result is the same, to the
#' bit, as lagging the whole grid at once, while the memory used follows
#' terra's options (`terra::terraOptions(memfrac = , memmax = )`) and stays
#' within a few hundred megabytes.
#'
#' A file named by `filename` appears only when the run completes. Whatever
#' ends a run early (an error, an interrupt, a full disk, a lost worker, a
#' kill), the file holds exactly what it held before. The run writes a hidden
#' part file beside it, removed when the run stops in R; a process killed or
#' ended by a signal R does not handle (SIGTERM) leaves it, and on Linux and
#' other Unix-alikes the next run writing into that folder on the same
#' machine removes it (as it removes the workers' leftover block folders in
#' terra's `tempdir`).
#' Write errors that GDAL reports as warnings fail the run (class
#' `torvalen_error_io`, `arg = "filename"`), and so do read errors (a
#' truncated source: `arg = "x"`, the message names the file). A file that
#' is replaced loses its old side files (`.aux.xml`, `.ovr`, `.msk`), which
#' would describe the old values.
#'
#' @section Workers:
#' When a `future` plan other than sequential is set, the rows are lagged by
#' the plan's workers in a few large chunks, by default two per worker as
#' `future::nbrOfWorkers()` reports it, and the parent writes them in order.
#' `options(torvalen.raster_chunks = n)` sets the number of chunks (a whole
#' number >= 1; any other value is refused before the run starts, with
#' `arg = "torvalen.raster_chunks"`); a plan
#' with no bound on its workers (a cluster scheduler) takes twice the
#' machine's cores. A worker lags its chunk block by block and leaves each
#' block in a file in terra's `tempdir`, which the parent writes and removes
#' in order, so memory stays bounded however large the chunks. Each plan costs something
#' different per chunk: `future::multisession` and `future::cluster` workers
#' are R sessions started once per plan, so a chunk costs little more than its
#' work; with `future.batchtools` plans every chunk is a scheduler job, which
#' takes seconds to start with `batchtools_local` and may wait in a queue on a
#' cluster (future.batchtools keeps each job's logs and registry under
#' `.future/` in the working directory). Workers open the raster's files
#' themselves and leave blocks in terra's `tempdir`, so they must see both at
#' the same paths (on a cluster, set `terra::terraOptions(tempdir = )` to a
#' shared directory); a raster held in
#' memory or changed since it was read from its files (values, flags,
#' scaling) is first written to a temporary file in terra's `tempdir`. The
#' workers need torvalen installed, in the session's version; a worker that
#' cannot load it, has another version or is lost midway stops the run with a
#' classed error (`torvalen_error_missing_package`, `torvalen_error_workers`),
#' and a block a worker cannot save (a full disk) with a `torvalen_error_io`.
#' A GeoTIFF is compressed in as many threads as
#' the machine has cores while workers lag, unless `wopt$gdal` sets GDAL's
#' `NUM_THREADS` (the file's bytes are the same either way).
#'
#' In interactive sessions a progress bar is shown for runs of more blocks
#' than terra's `progress` option (or `wopt$progress`).
#' @rdname grid_lag
#' @export
grid_lag.SpatRaster <- function(x, lag = 1L, ..., filename = "", # nolint: object_name_linter. terra's class name.
                                overwrite = FALSE, wopt = list(), wrap = NULL) {
  call <- verb_call("grid_lag")
  check_dots(call, ..., hints = grid_hints)
  need_package("terra", "Lagging a SpatRaster", call)
  lag_spatraster(x, lag, filename, overwrite, wopt, wrap, call)
}

# The SpatRaster method's checks and run, which the stars method shares.
lag_spatraster <- function(x, lag, filename, overwrite, wopt, wrap, call) {
  settings <- raster_settings(call)
  n_layers <- terra::nlyr(x)
  if (terra::ncell(x) == 0 || n_layers == 0L) abort("bad_input", "'x' must not be empty.", call)
  categorical <- terra::is.factor(x)
  if (any(categorical)) {
    abort("bad_input", sprintf("Layer '%s' of 'x' is categorical: means of category codes mean nothing.",
                               names(x)[categorical][[1]]), call)
  }
  if (!all(terra::hasValues(x))) abort("bad_input", "'x' has no cell values.", call)
  sets <- lags_per_variable(lag, names(x), n_layers, "layer", call)
  check_path(filename, "filename", call)
  check_flag(overwrite, "overwrite", call)
  # A layer lagged several times is read once and repeated.
  lags <- unlist(sets)
  from <- if (reshaped(sets)) rep.int(seq_len(n_layers), lengths(sets))
  names_out <- layer_names(names(x), sets)
  wopt <- check_wopt(wopt, length(lags), call)
  if (!is.null(wopt$names)) names_out <- wopt$names
  wopt$names <- NULL
  filename <- path.expand(filename)
  if (nzchar(filename)) {
    if (!dir.exists(dirname(filename))) {
      abort("io", sprintf(paste("Cannot write '%s': its folder '%s' does not exist",
                                "(create it first, or give another 'filename')."), filename, dirname(filename)),
            call, "filename")
    }
    # terra's own wording, so both packages read alike.
    if (file.exists(filename) && !overwrite) {
      abort("bad_input", "file exists. You can use 'overwrite=TRUE' to overwrite it", call, "filename")
    }
    if (same_file(filename, terra::sources(x))) {
      abort("bad_input", "source and target filename cannot be the same", call, "filename")
    }
  }
  # A raster without a CRS is not lon/lat, and is not asked: terra 1.9 warns
  # of an unknown CRS where earlier releases said NA.
  if (is.null(wrap)) wrap <- nzchar(terra::crs(x)) && isTRUE(terra::is.lonlat(x, global = TRUE))
  check_flag(wrap, "wrap", call, hint = ", or NULL")
  lag_raster(x, lags, from, wrap, names_out, filename, wopt, settings, call)
}

# Writer options as a list of named options, of which grid_lag() itself takes
# `names` (one per result layer) and `progress` (one number >= 0).
check_wopt <- function(wopt, layers, call) {
  if (!is.list(wopt) || is.object(wopt) || (length(wopt) && (is.null(names(wopt)) || !all(nzchar(names(wopt)))))) {
    abort("bad_input", "'wopt' must be a list of named options for terra's writer.", call, "wopt")
  }
  taken <- intersect(names(wopt), c("filename", "overwrite", "n", "sources"))
  if (length(taken)) {
    abort("bad_input", sprintf("'wopt' must not set '%s': it is an argument of grid_lag() or set by it.",
                               taken[[1]]), call, "wopt")
  }
  if (!is.null(wopt$names) && (!is.character(wopt$names) || length(wopt$names) != layers ||
                               anyNA(wopt$names) || !all(nzchar(wopt$names)))) {
    abort("bad_input", sprintf("'wopt$names' must be %d layer name%s, one per result layer.",
                               layers, if (layers == 1L) "" else "s"), call, "wopt")
  }
  p <- wopt$progress
  if (!is.null(p) && (!is.numeric(p) || length(p) != 1L || is.na(p) || p < 0)) {
    abort("bad_input", "'wopt$progress' must be one number >= 0 (0 for no progress bar).", call, "wopt")
  }
  # The rest is for terra's writer to judge, which knows its own options:
  # they are given to it for a raster of one cell kept in memory, which
  # writes nothing, so that an option it refuses is the user's, not the file's.
  if (all(names(wopt) %in% c("names", "progress"))) return(wopt)
  probe <- c(list(terra::rast(nrows = 1, ncols = 1, vals = 0), "", overwrite = TRUE),
             wopt[names(wopt) != "names"], list(todisk = FALSE))
  tryCatch(suppressWarnings(do.call(terra::writeStart, probe)), error = function(e) {
    abort("bad_input", paste("terra's writer refuses 'wopt':", terra_message(e)), call, "wopt")
  })
  wopt
}

# The engine: rows in blocks, each read with `halo` rows above and below,
# lagged, trimmed to its own rows and written in order. Whatever stops the run
# (an error, an interrupt, a failed write), the handler on exit closes reader
# and writer and removes every file the run made.
lag_raster <- function(x, lags, from, wrap, names_out, filename, wopt, settings, call) {
  # Cells held in memory cost no reading: lagged here, small blocks keep each
  # copy in the processor's cache and reuse freed memory, not fresh pages.
  chosen <- workers_chosen()
  plan <- block_plan(x, lags, from, wrap, if (!chosen && all(terra::inMemory(x))) 2^16 else 2^20)
  small_gdal_cache()
  on_workers <- plan$read && length(plan$starts) > 1L && chosen
  if (on_workers) wopt <- compress_in_threads(wopt, filename)

  out <- terra::rast(x, nlyrs = length(lags))
  names(out) <- names_out
  target <- if (nzchar(filename)) part_name(filename) else ""
  if (nzchar(target)) sweep_leftovers(dirname(target), "^\\..*_part")
  run <- new_run(target)
  on.exit({
    abandon(run, x, out)
    # A writer that failed cannot be stopped (terra crashes): dropping it lets
    # the garbage collector close the file and free its space. Nothing else
    # may hold `out`, which is why `put` below is defined here.
    if (isTRUE(run$write_failed)) {
      rm(out)
      gc(verbose = FALSE)
    }
  }, add = TRUE)
  start_writing(run, out, target, wopt, call)

  starts <- plan$starts
  sizes <- plan$sizes
  bar <- progress_bar(length(starts), wopt)
  hook <- settings$block_hook
  step <- function(i) {
    if (!is.null(hook)) hook(i)
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = i)
  }
  put <- function(i, v) {
    # The block is read here, outside the write step, so that a failed read
    # is not taken for a failed write.
    force(v)
    write_step(run, terra::writeValues(out, v, starts[[i]], sizes[[i]]), call)
    step(i)
  }
  with_bar(bar, {
    if (!plan$read) {
      for (i in seq_along(starts)) put(i, rep.int(NaN, sizes[[i]] * terra::ncol(x) * length(lags)))
    } else if (on_workers) {
      cells <- terra::ncol(x) * length(lags)
      launch <- function(recipe, blocks, dir) {
        worker_future("lag_chunk", list(recipe, blocks, starts[blocks], sizes[blocks], plan$how, dir), call)
      }
      run_chunks(x, run, length(starts), launch, settings, call, take_block = function(i, f) {
        v <- readBin(f, "double", n = sizes[[i]] * cells)
        unlink(f)
        if (length(v) != sizes[[i]] * cells) {
          abort("io", sprintf("Block %d came back from its worker cut short (%d of %.0f values).", i, length(v),
                              sizes[[i]] * cells), call)
        }
        put(i, v)
      })
    } else {
      write_all <- if (!nzchar(target) && in_memory_result(x, length(lags))) {
        function(v) write_step(run, terra::writeValues(out, v, 1L, terra::nrow(x)), call)
      }
      lag_in_process(x, run, plan, put, call, write_all, step)
    }
    finish_run(run, out, target, filename, names_out, call)
  })
}

# How `x` is read for these lags: `how` (the lags as the kernel takes them,
# the halo rows read above and below a block, the layer of `x` each lag is
# taken of (`from`, given when layers are lagged several times), whether the
# columns wrap), whether any cell is read at all, and the blocks' first rows
# and sizes, of about `preferred` cells a copy.
block_plan <- function(x, lags, from, wrap, preferred = 2^20) {
  rows <- terra::nrow(x)
  cols <- terra::ncol(x)
  layers <- length(lags)
  if (wrap) {
    # Columns wrap: every lag meets cells.
    lags <- wrapped_lags(lags, rows, cols)
    reach <- lags
  } else {
    # A lag of at least both dimensions puts every ring outside the grid:
    # such layers read nothing, and the halo comes from the other lags.
    reach <- lags[lags < max(rows, cols)]
  }
  read <- length(reach) > 0L
  halo <- if (read) min(max(reach), rows - 1L) else 0L
  # A layer lagged several times is read once and lagged by each by the kernel.
  how <- list(lags = lags, halo = halo, from = if (is.null(from)) seq_len(layers) else from, wrap = wrap)
  # Wrapped rows are read padded with the largest lag's columns on either side.
  pad <- if (wrap) max(lags) else 0L
  # A halo reaching every row makes each slab the whole grid: one block then.
  height <- if (read && halo == rows - 1L) rows else block_rows(x, cols + 2L * pad, layers, halo, preferred)
  starts <- seq.int(1L, rows, by = height)
  list(how = how, read = read, starts = starts, sizes = pmin(height, rows - starts + 1L))
}

# Lags the blocks one after another in this process, each handed to `put`.
# With `write_all`, every block's means go into one vector of the whole
# result instead (`step` marks each block done), written by `write_all` at
# the end: terra's writer for a raster in memory grows its values block by
# block, about twice the result in fresh memory, but keeps a complete set of
# values as it is given.
lag_in_process <- function(x, run, plan, put, call, write_all = NULL, step = NULL) {
  read_step(x, terra::readStart(x), call)
  run$reading <- TRUE
  into <- if (!is.null(write_all)) kernel_grid_result(as.double(terra::ncell(x)) * length(plan$how$lags), call)
  # A block's means are handed on unnamed: bound to a name here, they would
  # stay alive while the next block is read and lagged, one block more at
  # the peak.
  for (i in seq_along(plan$starts)) {
    if (is.null(into)) {
      put(i, lag_block(x, plan$starts[[i]], plan$sizes[[i]], plan$how, call))
    } else {
      lag_block(x, plan$starts[[i]], plan$sizes[[i]], plan$how, call, into)
      step(i)
    }
  }
  terra::readStop(x)
  run$reading <- FALSE
  if (!is.null(into)) write_all(into)
}

# Whether the lags of a raster held in memory are kept in memory too, with
# room for the result twice over (its values gathered here, then terra's
# copy).
in_memory_result <- function(x, layers) {
  if (!all(terra::inMemory(x))) return(FALSE)
  3 * as.double(terra::ncell(x)) * layers <= memory_allowance(x)
}

# Lags the rows `row` .. `row + nrows - 1` of `x` (being read), read with up
# to `how$halo` rows on either side, and returns the block's own values, layer
# after layer, as terra's writer takes them. With `how$wrap` the columns
# wrap: the kernel reads each row with columns from its other end added on
# either side, which puts every ring position on a cell.
lag_block <- function(x, row, nrows, how, call, into = NULL) {
  top <- max(1L, row - how$halo)
  bottom <- min(terra::nrow(x), row + nrows - 1L + how$halo)
  v <- read_step(x, terra::readValues(x, top, bottom - top + 1L), call)
  if (!is.double(v)) storage.mode(v) <- "double"
  # Each layer read once, and lagged by each of its lags.
  kernel_grid_lag(v, bottom - top + 1L, terra::ncol(x), how$lags, how$from, how$wrap, by_row = TRUE,
                  block = c(row - top, nrows, if (!is.null(into)) row - 1L), into = into, call = call)
}

# On a worker: blocks `blocks` (starting at rows `starts`) of the raster a
# recipe describes, lagged one after another, each saved as raw doubles to its
# file in `dir`.
lag_chunk <- function(recipe, blocks, starts, sizes, how, dir) {
  small_gdal_cache()
  x <- reopen(recipe)
  read_step(x, terra::readStart(x), NULL)
  on.exit(terra::readStop(x), add = TRUE)
  for (b in seq_along(blocks)) {
    # The parent removes the folder to stop the run.
    if (!dir.exists(dir)) break
    # Handed on unnamed, as in lag_in_process().
    save_block(lag_block(x, starts[[b]], sizes[[b]], how, NULL), block_file(dir, blocks[[b]]))
  }
  invisible(length(blocks))
}

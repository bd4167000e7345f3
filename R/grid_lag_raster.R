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
grid_lag.SpatRaster <- function(x, lag = 1L, filename = "", # nolint: object_name_linter. terra's class name.
                                overwrite = FALSE, wopt = list(), wrap = NULL, ...) {
  call <- verb_call("grid_lag")
  check_dots(call, ...)
  need_package("terra", "Lagging a SpatRaster", call)
  settings <- raster_settings(call)
  n_layers <- terra::nlyr(x)
  if (terra::ncell(x) == 0 || n_layers == 0L) abort("bad_input", "'x' must not be empty.", call)
  categorical <- terra::is.factor(x)
  if (any(categorical)) {
    abort("bad_input", sprintf("Layer '%s' of 'x' is categorical: means of category codes mean nothing.",
                               names(x)[categorical][[1]]), call)
  }
  if (!all(terra::hasValues(x))) abort("bad_input", "'x' has no cell values.", call)
  sets <- layer_lags(lag, names(x), n_layers, call)
  if (!is.character(filename) || length(filename) != 1L || is.na(filename)) {
    abort("bad_input", "'filename' must be one file name, or \"\" for none.", call, "filename")
  }
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite)) {
    abort("bad_input", "'overwrite' must be TRUE or FALSE.", call, "overwrite")
  }
  # A layer lagged several times is read once and repeated.
  lags <- unlist(sets)
  from <- if (reshaped(sets)) rep.int(seq_len(n_layers), lengths(sets))
  names_out <- layer_names(names(x), sets)
  wopt <- check_wopt(wopt, length(lags), call)
  if (!is.null(wopt$names)) names_out <- wopt$names
  wopt$names <- NULL
  filename <- path.expand(filename)
  if (nzchar(filename)) {
    # terra's own wording, so both packages read alike.
    if (file.exists(filename) && !overwrite) {
      abort("bad_input", "file exists. You can use 'overwrite=TRUE' to overwrite it", call, "filename")
    }
    if (same_file(filename, terra::sources(x))) {
      abort("bad_input", "source and target filename cannot be the same", call, "filename")
    }
  }
  if (is.null(wrap)) wrap <- isTRUE(terra::is.lonlat(x, global = TRUE))
  if (!is.logical(wrap) || length(wrap) != 1L || is.na(wrap)) {
    abort("bad_input", "'wrap' must be TRUE, FALSE or NULL.", call, "wrap")
  }
  lag_raster(x, lags, from, wrap, names_out, filename, wopt, settings, call)
}

# The options the raster methods read, checked before any work: how many
# chunks workers take (`torvalen.raster_chunks`, NULL for the default) and
# the hooks that let tests follow or stop a run, called with the number of
# each block or chunk done.
raster_settings <- function(call) {
  chunks <- getOption("torvalen.raster_chunks")
  if (!is.null(chunks) && (!is.numeric(chunks) || length(chunks) != 1L || !is.finite(chunks) || chunks < 1 ||
                           chunks != round(chunks))) {
    abort("bad_input", paste("Option 'torvalen.raster_chunks' must be one whole number >= 1 (the chunks of blocks",
                             "for the workers), or NULL for two per worker."), call, "torvalen.raster_chunks")
  }
  hooks <- c(block_hook = "torvalen.raster_block_hook", chunk_hook = "torvalen.raster_chunk_hook")
  settings <- lapply(hooks, getOption)
  for (h in names(hooks)) {
    if (!is.null(settings[[h]]) && !is.function(settings[[h]])) {
      abort("bad_input", sprintf("Option '%s' must be a function or NULL.", hooks[[h]]), call, hooks[[h]])
    }
  }
  c(list(chunks = chunks), settings)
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

# TRUE when `filename` names one of the files in `sources`.
same_file <- function(filename, sources) {
  sources <- sources[nzchar(sources)]
  length(sources) > 0L &&
    normalizePath(filename, mustWork = FALSE) %in% normalizePath(sources, mustWork = FALSE)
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
  put <- function(i, v) {
    # The block is read here, outside the write step, so that a failed read
    # is not taken for a failed write.
    force(v)
    write_step(run, terra::writeValues(out, v, starts[[i]], sizes[[i]]), call)
    if (!is.null(hook)) hook(i)
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = i)
  }
  with_bar(bar, {
    if (!plan$read) {
      for (i in seq_along(starts)) put(i, rep.int(NaN, sizes[[i]] * terra::ncol(x) * length(lags)))
    } else if (on_workers) {
      lag_on_workers(x, run, starts, sizes, plan$how, put, settings, call)
    } else {
      lag_in_process(x, run, plan, put, call)
    }
    finish_run(run, out, target, filename, names_out, call)
  })
}

# How `x` is read for these lags: `how` (the lags as the kernel takes them,
# the halo rows read above and below a block, the layer of `x` each lag is
# taken of when layers are lagged several times (`from`, NULL when each layer
# has one lag, and when one layer is repeated for every lag, `repeat_layer`),
# the columns padded on either side when wrapping), whether any cell is read
# at all, and the blocks' first rows and sizes, of about `preferred` cells a
# copy.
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
  # One layer lagged several times is read once and repeated by the kernel.
  repeat_layer <- !is.null(from) && all(from == 1L)
  how <- list(lags = lags, halo = halo, from = if (!repeat_layer) from, repeat_layer = repeat_layer,
              pad = if (wrap) as.integer(max(lags)) else 0L)
  # A halo reaching every row makes each slab the whole grid: one block then.
  height <- if (read && halo == rows - 1L) rows else block_rows(x, cols + 2L * how$pad, layers, halo, preferred)
  starts <- seq.int(1L, rows, by = height)
  list(how = how, read = read, starts = starts, sizes = pmin(height, rows - starts + 1L))
}

# The state of a run, which the handler on exit reads: the files it made
# (removed unless the run completes) and whether it is reading, writing or
# failed to write. The part file is the run's from the moment the writer may
# create it.
new_run <- function(target) {
  run <- new.env(parent = emptyenv())
  run$files <- if (nzchar(target)) target else character()
  run
}

# Starts terra's writer on `out`; the file it writes ("" when the result is
# kept in memory) is the run's from then on.
start_writing <- function(run, out, target, wopt, call) {
  write_step(run, do.call(terra::writeStart, c(list(out, target, overwrite = TRUE), wopt)), call)
  run$writing <- TRUE
  written <- terra::sources(out)[[1]]
  if (nzchar(written)) run$files <- c(run$files, written)
}

# Lags the blocks one after another in this process, each handed to `put`.
lag_in_process <- function(x, run, plan, put, call) {
  read_step(x, terra::readStart(x), call)
  run$reading <- TRUE
  for (i in seq_along(plan$starts)) {
    put(i, lag_block(x, plan$starts[[i]], plan$sizes[[i]], plan$how, call))
  }
  terra::readStop(x)
  run$reading <- FALSE
}

# Stops the writer and, when writing to `filename`, puts the part file in its
# place; the result then reads that file. The run's files are its no longer.
finish_run <- function(run, out, target, filename, names_out, call) {
  run$writing <- FALSE
  res <- write_step(run, terra::writeStop(out), call)
  if (nzchar(target)) {
    claim(target, filename, call)
    res <- terra_step(terra::rast(filename), call)
  }
  run$files <- character()
  # Renaming a raster held in memory copies its values: only when needed.
  if (!identical(names(res), names_out)) names(res) <- names_out
  res
}

# GDAL's block cache (MB) while a raster is read or written, restored when the
# caller returns. GDAL keeps blocks read and written in a cache of 5% of RAM
# by default; rows pass through once here, so a small cache does as well and
# keeps the memory used near the blocks' own.
small_gdal_cache <- function(mb = 64, .env = parent.frame()) {
  cache <- terra::gdalCache()
  if (isTRUE(cache > mb)) {
    terra::gdalCache(mb)
    do.call(on.exit, list(bquote(terra::gdalCache(.(cache))), add = TRUE), envir = .env)
  }
}

# Lags the rows `row` .. `row + nrows - 1` of `x` (being read), read with up
# to `how$halo` rows on either side, and returns the block's own values, layer
# after layer, as terra's writer takes them. With `how$pad` > 0 the columns
# wrap: the kernel reads each row with `pad` columns from its other end added
# on either side, which puts every ring position on a cell.
lag_block <- function(x, row, nrows, how, call) {
  top <- max(1L, row - how$halo)
  bottom <- min(terra::nrow(x), row + nrows - 1L + how$halo)
  v <- read_step(x, terra::readValues(x, top, bottom - top + 1L), call)
  if (!is.double(v)) storage.mode(v) <- "double"
  slab <- (bottom - top + 1L) * terra::ncol(x)
  # Several layers lagged several times: each read layer once per its lags.
  if (!is.null(how$from)) v <- v[(rep(how$from, each = slab) - 1L) * slab + seq_len(slab)]
  shape <- as.integer(c(bottom - top + 1L, terra::ncol(x), how$pad, how$repeat_layer))
  run_kernel(tvk_grid_lag, v, shape, as.integer(how$lags), as.integer(c(row - top, nrows)), call = call)
}

# Rows of a block. The slab (block plus halo) is held about three times at
# once: read values, the block's means and the writer's copy, and all three
# (counted as four, for terra's own buffers) together stay within terra's memory allowance
# (terraOptions memfrac and memmax), which may force blocks of a single row.
# Within it: about `preferred` cells a copy (for lags from files 2^20, 8 MB,
# large enough for the fixed cost of a block to be small), yet at least
# twenty times the halo, so that few rows are read and lagged twice; and
# never more than 4e6 cells (32 MB) a copy, which keeps a run within a few
# hundred megabytes and lets freed blocks be reused rather than taken fresh
# from the system. A halo that alone exceeds
# the allowance still has to be read; the block then matches the halo rather
# than adding to it.
block_rows <- function(x, cols, layers, halo, preferred = 2^20) {
  per_row <- as.double(cols) * layers
  utils::capture.output(info <- terra::mem_info(x, 1))
  allowed <- floor(info[["available"]] * info[["memfrac"]] / (4 * per_row))
  slab <- min(max(floor(preferred / per_row), 20 * halo), floor(4e6 / per_row), allowed)
  rows <- if (slab > 2 * halo) slab - 2 * halo else max(1, min(2 * halo + 1, allowed - 2 * halo))
  as.integer(min(rows, terra::nrow(x)))
}

# Runs a terra call; its error reaches the user as a torvalen error with
# terra's message (through `explain`) and the verb's call (reading or writing
# a file: kind io). terra reports a Ctrl-C taken inside its reader or writer
# as an error "interrupted": it is raised again as the interrupt it is. A
# calling handler, not tryCatch(), so that the value read is held nowhere
# else and the caller can change it without a copy.
terra_step <- function(expr, call, kind = "io", arg = NULL, explain = identity) {
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, "torvalen_error")) return()  # already classed: passes on as it is
    msg <- terra_message(e)
    if (identical(msg, "interrupted")) interrupt()
    abort(kind, explain(msg), call, arg)
  })
}

# terra's message, without the name of its function in brackets.
terra_message <- function(cond) sub("^\\[[^]]*\\] *", "", conditionMessage(cond))

# A step of terra's reader on `x`. GDAL reports read errors (a truncated or
# damaged file) as warnings, and terra hands back the cells it could not read
# as missing values: here they fail the run, as terra's own errors do, with a
# message that names the files of `x`.
read_step <- function(x, expr, call) {
  explain <- function(msg) {
    files <- unique(terra::sources(x))
    files <- files[nzchar(files)]
    paste0("Reading ", if (length(files)) paste0("'", files, "'", collapse = ", ") else "'x'", " failed: ", msg)
  }
  withCallingHandlers(terra_step(expr, call, arg = "x", explain = explain), warning = function(w) {
    if (grepl("(GDAL error", conditionMessage(w), fixed = TRUE)) abort("io", explain(terra_message(w)), call, "x")
  })
}

# A step of terra's writer. GDAL reports write errors (a full disk among them)
# as warnings and terra passes them on as such: here they fail the run. After
# a failed write the writer is marked so that nothing stops it again.
write_step <- function(run, expr, call) {
  withCallingHandlers(
    withCallingHandlers(terra_step(expr, call, arg = "filename"), warning = function(w) {
      if (grepl("(GDAL error", conditionMessage(w), fixed = TRUE)) {
        run$write_failed <- TRUE
        abort("io", paste("Writing failed:", terra_message(w)), call, "filename")
      }
    }),
    condition = function(e) {
      if (inherits(e, c("error", "interrupt"))) run$write_failed <- TRUE
    }
  )
}

# Signals an interrupt, as a Ctrl-C does: handlers for "interrupt" see it,
# handlers for errors do not, and unhandled it returns to the top level.
interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  invokeRestart("abort")
}

# A name beside `filename`, hidden and unique, with the same extension (if
# any) so that terra picks the same driver; the result is moved into place at
# the end.
part_name <- function(filename) {
  base <- basename(filename)
  ext <- file_ext(base)
  file.path(dirname(filename), paste0(".", file_stem(base), "_part", run_tag(), ext))
}

# TRUE for the name of a part file.
is_part_name <- function(f) grepl("^\\..*_part[0-9a-f]{8}-[0-9]+-[0-9a-f]+(\\.[^.]*)?$", basename(f))

# A unique tag for a run's files naming the host and the process that made
# them ("<host>-<pid>-<random>"), so that a later run can tell the leftovers
# of a process that ended without running its handlers from the files of
# runs still going, in this process, another one or on another machine that
# shares the folder.
run_tag <- function() sprintf("%s-%d-%s", host_tag(), Sys.getpid(), basename(tempfile("")))

# The host as eight hex digits (a hash of its name).
host_tag <- function() {
  h <- 0
  for (b in utf8ToInt(Sys.info()[["nodename"]])) h <- (h * 31 + b) %% 2147483647
  sprintf("%08x", as.integer(h))
}

# Removes from `folder` the files and folders whose names match `pattern`
# followed by a run tag of this host and of a process that is gone: what a
# run killed midway left. Only where a process can be looked for without
# starting another: on Linux its /proc entry (any user's), on other
# Unix-alikes a signal 0 (which takes another user's process for gone, so
# their leftovers in a shared folder of the same machine could go too);
# elsewhere leftovers stay until removed by hand.
sweep_leftovers <- function(folder, pattern) {
  if (.Platform$OS.type != "unix") return(invisible())
  names <- list.files(folder, all.files = TRUE, no.. = TRUE)
  parts <- regmatches(names, regexec(paste0(pattern, "([0-9a-f]{8})-([0-9]+)-[0-9a-f]+"), names))
  for (k in which(lengths(parts) > 0L)) {
    # The host and the pid are the last two groups (`pattern` may hold some).
    m <- rev(parts[[k]])
    pid <- suppressWarnings(as.integer(m[[1]]))
    if (m[[2]] != host_tag() || is.na(pid) || pid == Sys.getpid()) next
    alive <- if (dir.exists("/proc/self")) dir.exists(file.path("/proc", pid)) else tools::pskill(pid, 0L)
    if (!alive) unlink(file.path(folder, names[[k]]), recursive = TRUE)
  }
}

# ".tif" for "a.tif", "" for a name without an extension; the stem is the rest.
file_ext <- function(base) {
  m <- regexpr("\\.[^.]*$", base)
  if (m > 1L) substring(base, m) else ""
}
file_stem <- function(base) substr(base, 1L, nchar(base) - nchar(file_ext(base)))

# Every file the driver wrote under the stem of `part` (the raster and any
# side files such as `.aux.xml`).
part_files <- function(part) {
  stem <- file_stem(basename(part))
  files <- list.files(dirname(part), all.files = TRUE, no.. = TRUE)
  file.path(dirname(part), files[startsWith(files, stem)])
}

# GDAL's side files of a raster file, which describe its values.
side_files <- function(filename) paste0(filename, c(".aux.xml", ".ovr", ".msk"))

# Moves the finished files of `part` to `filename`'s name. The raster itself
# moves first, in one rename that replaces the old file whole; then its side
# files follow, and the old file's side files, which would describe the old
# values, go.
claim <- function(part, filename, call) {
  if (!isTRUE(file.size(part) > 0)) abort("io", sprintf("Writing '%s' failed: the file is empty.", filename), call)
  from <- setdiff(part_files(part), part)
  if (!file.rename(part, filename)) {
    abort("io", sprintf("Could not move the result to '%s'.", filename), call, "filename")
  }
  # The part's own side files, under the final name.
  suffix <- substring(basename(from), nchar(file_stem(basename(part))) + 1L)
  to <- file.path(dirname(filename), paste0(file_stem(basename(filename)), suffix))[seq_along(from)]
  unlink(setdiff(side_files(filename), to))
  if (!all(file.rename(from, to))) {
    unlink(c(from, to))
    warning(sprintf("The side files of '%s' could not be moved beside it and were removed.", filename),
            call. = FALSE)
  }
}

# Undoes an unfinished run: stops reading and writing, and removes what it
# wrote. Each step is tried on its own, so one failing does not keep the
# others from running.
abandon <- function(run, x, out) {
  if (isTRUE(run$reading)) try(terra::readStop(x), silent = TRUE)
  if (isTRUE(run$writing) && !isTRUE(run$write_failed)) try(terra::writeStop(out), silent = TRUE)
  for (f in run$files) {
    unlink(c(f, side_files(f)))
    if (is_part_name(f)) unlink(part_files(f))
  }
  if (length(run$dirs)) unlink(run$dirs, recursive = TRUE)
}

# A cli progress bar for interactive runs of more blocks than terra's
# `progress` option (0 turns it off); NULL otherwise.
progress_bar <- function(n, wopt, what = "Lagging blocks") {
  if (!interactive() || !requireNamespace("cli", quietly = TRUE)) return(NULL)
  limit <- if (is.null(wopt$progress)) terra::terraOptions(print = FALSE)$progress else wopt$progress
  if (limit <= 0 || n <= limit) return(NULL)
  cli::cli_progress_bar(what, total = n, .envir = parent.frame())
}

# Runs `expr` with the progress bar `bar` (NULL for none) and takes the bar
# off the screen however `expr` ends. R prints an error's message, or the new
# line of a Ctrl-C, before it runs exit handlers: a bar cleared only on exit
# would stay on the line above. So an error or an interrupt clears the bar
# as it is signalled.
with_bar <- function(bar, expr) {
  if (is.null(bar)) return(expr)
  on.exit(cli::cli_progress_done(id = bar))
  stopped <- function(cond) cli::cli_progress_done(id = bar, result = "failed")
  withCallingHandlers(expr, error = stopped, interrupt = stopped)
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

# Lags the blocks on the future plan's workers, a chunk of consecutive blocks
# per future: each worker opens the raster itself and lags its blocks one
# after another, saving each to a file of its own in a directory the parent
# made; the parent takes the blocks in order as their files appear, writes
# them and removes their files. So neither side holds more than a block,
# however large a chunk, and a worker that finishes its chunk takes the next
# one while the parent is still writing.
lag_on_workers <- function(x, run, starts, sizes, how, put, settings, call) {
  recipe <- worker_recipe(x, run, call)
  dir <- file.path(terra::terraOptions(print = FALSE)$tempdir, paste0("torvalen-blocks", run_tag()))
  dir.create(dir)
  run$dirs <- c(run$dirs, dir)
  chunks <- chunk_blocks(length(sizes), settings$chunks)
  n <- length(chunks)
  launch <- function(k) {
    blocks <- chunks[[k]]
    worker_future("lag_chunk", list(recipe, blocks, starts[blocks], sizes[blocks], how, dir), call)
  }
  workers <- max(1, future::nbrOfWorkers())
  jobs <- vector("list", n)
  # On an error or an interrupt, chunks still running are told to stop by
  # the removal of their folder (a worker looks for it before each block)
  # and are awaited, so that no worker is left working once the run is over.
  on.exit({
    unlink(dir, recursive = TRUE)
    for (job in jobs) if (!is.null(job)) suppressWarnings(suppressMessages(try(future::value(job), silent = TRUE)))
  }, add = TRUE)
  launched <- 0L
  done <- function(k) worker_step(future::resolved(jobs[[k]]), call)
  # Keeps a chunk in the works for every worker whose last chunk is done.
  top_up <- function(first) {
    busy <- 0L
    for (k in seq(first, length.out = max(0L, launched - first + 1L))) {
      if (!done(k)) busy <- busy + 1L
    }
    while (launched < n && busy < workers) {
      launched <<- launched + 1L
      jobs[[launched]] <<- launch(launched)
      busy <- busy + 1L
    }
  }
  hook <- settings$chunk_hook
  cells <- terra::ncol(x) * length(how$lags)
  for (k in seq_len(n)) {
    top_up(k)
    for (i in chunks[[k]]) {
      f <- block_file(dir, i)
      # The wait between looks doubles while nothing arrives, up to a fifth of
      # a second: each look asks every outstanding future whether it is done,
      # which is file or network traffic for some plans.
      wait <- 0.005
      while (!file.exists(f)) {
        # A chunk that ended without the block failed: its value says why.
        if (done(k)) {
          worker_step(future::value(jobs[[k]]), call)
          if (!dir.exists(dir)) {
            abort("io", sprintf("The run's block folder '%s' was removed during the run.", dir), call)
          }
          if (!file.exists(f)) abort("internal", paste0("A worker returned without block ", i, ".", report_bug), call)
        }
        Sys.sleep(wait)
        wait <- min(2 * wait, 0.2)
        top_up(k)
      }
      v <- readBin(f, "double", n = sizes[[i]] * cells)
      unlink(f)
      if (length(v) != sizes[[i]] * cells) {
        abort("io", sprintf("Block %d came back from its worker cut short (%d of %.0f values).", i, length(v),
                            sizes[[i]] * cells), call)
      }
      put(i, v)
    }
    worker_step(future::value(jobs[[k]]), call)
    jobs[k] <- list(NULL)
    if (!is.null(hook)) hook(k)
  }
}

# Consecutive blocks grouped into chunks: `wanted` of them (the option
# `torvalen.raster_chunks`), by default two per worker (twice the machine's
# cores for a plan with no bound on its workers, such as a cluster
# scheduler's), about equal in rows.
chunk_blocks <- function(blocks, wanted) {
  if (is.null(wanted)) {
    workers <- future::nbrOfWorkers()
    wanted <- 2 * if (is.finite(workers)) workers else parallelly::availableCores()
  }
  n <- as.integer(min(blocks, max(1, wanted)))
  unname(split(seq_len(blocks), ceiling(seq_len(blocks) * n / blocks)))
}

# Where a worker leaves block i: written under another name, then renamed, so
# that a file that exists is complete.
block_file <- function(dir, i) file.path(dir, sprintf("block%07d.bin", i))

# Starts torvalen's function `task` on a worker of the future plan, with the
# arguments `args`. Until the worker has checked that its torvalen is this
# session's version, the future's expression uses base R alone and carries
# no function of torvalen's (reading one would load the package), so that a
# worker without torvalen, or with another version, stops with an error of
# torvalen's classes rather than a failure to read the task. No random
# numbers are drawn (seed = NULL: none are set up or checked for). The verb's
# call is not sent: worker_step() gives the worker's error the call again.
worker_future <- function(task, args, call) {
  version <- as.character(utils::packageVersion("torvalen"))
  worker_step(future::future({
    found <- tryCatch(as.character(utils::packageVersion("torvalen")), error = function(e) NULL)
    if (!identical(found, version)) {
      text <- if (is.null(found)) {
        paste0("The future plan's workers cannot load torvalen: install it in a library the workers use ",
               "(theirs are ", paste0("'", .libPaths(), "'", collapse = ", "),
               "), or set a plan whose workers have it.")
      } else {
        sprintf(paste("The future plan's workers have torvalen %s and this session has %s: install the same",
                      "version where the workers load it, or set a plan whose workers have it."), found, version)
      }
      kind <- if (is.null(found)) "missing_package" else "workers"
      stop(structure(class = c(paste0("torvalen_error_", kind), "torvalen_error", "error", "condition"),
                     list(message = text, call = NULL, arg = NULL)))
    }
    do.call(get(task, envir = asNamespace("torvalen")), args)
  }, seed = NULL, packages = character(), globals = list(task = task, args = args, version = version)), call)
}

# Runs a future call. Errors are told apart by class: a torvalen error (a
# worker's own, or from the check in worker_future()) comes back with the
# verb's call; a FutureError is a worker that could not start or was lost
# midway; R's error for a package it cannot find, a missing package; and any
# other error a worker raised stops the run with its message.
worker_step <- function(expr, call) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "torvalen_error")) {
      e$call <- call
      stop(e)
    }
    msg <- conditionMessage(e)
    if (inherits(e, "packageNotFoundError")) {
      abort("missing_package", paste0(
        "The future plan's workers cannot load a package they need (", msg, "): install it in a library the ",
        "workers use, or set a plan whose workers have it."
      ), call, parent = e)
    }
    if (inherits(e, "FutureError")) {
      abort("workers", paste0(
        "A future worker failed or was lost before it returned its part: ", msg,
        " Restart the workers (set the plan again, e.g. future::plan(future::multisession)) and run again."
      ), call, parent = e)
    }
    abort("workers", paste("A future worker stopped with an error:", msg), call, parent = e)
  })
}

# How a worker opens exactly `x`: the files and bands of its layers in order,
# with its missing-value flag and its scaling. A raster that this does not
# give back as it is (values held in memory, a window, or anything the
# check below finds changed) is first written to a temporary GeoTIFF of
# doubles, which keeps every value as `x` reads it.
worker_recipe <- function(x, run, call) {
  # Folders that runs killed midway left in terra's tempdir go first.
  sweep_leftovers(terra::terraOptions(print = FALSE)$tempdir, "^torvalen-(blocks|source)")
  recipe <- file_recipe(x)
  if (!is.null(recipe) && reopens_as(recipe, x)) return(recipe)
  dir <- file.path(terra::terraOptions(print = FALSE)$tempdir, paste0("torvalen-source", run_tag()))
  dir.create(dir)
  run$dirs <- c(run$dirs, dir)
  src <- file.path(dir, "source.tif")
  # Its own failure is not the main writer's, which can still be stopped.
  write_step(new.env(), terra::writeRaster(x, src, datatype = "FLT8S"), call)
  n <- terra::nlyr(x)
  list(source = rep(src, n), bands = seq_len(n), sid = rep(1L, n), naflag = NULL, scoff = NULL)
}

# Per layer: its file, band and source number; per source, its
# missing-value flag; per layer, its scaling.
file_recipe <- function(x) {
  if (any(terra::inMemory(x)) || any(terra::window(x))) return(NULL)
  s <- terra::sources(x, TRUE, TRUE)
  if (nrow(s) != terra::nlyr(x) || !all(nzchar(s$source))) return(NULL)
  list(source = s$source, bands = s$bands, sid = s$sid, naflag = terra::NAflag(x), scoff = terra::scoff(x))
}

# Opens the raster a recipe describes (on a worker, or in the parent to check
# it): each source's bands, with that source's flag, then every layer's
# scaling.
reopen <- function(recipe) {
  runs <- rle(recipe$sid)
  ends <- cumsum(runs$lengths)
  pieces <- lapply(seq_along(ends), function(k) {
    layers <- (ends[[k]] - runs$lengths[[k]] + 1L):ends[[k]]
    piece <- terra::rast(recipe$source[[layers[[1]]]], lyrs = recipe$bands[layers])
    flag <- recipe$naflag[runs$values[[k]]]
    if (length(flag) == 1L && !is.nan(flag)) terra::NAflag(piece) <- flag
    piece
  })
  r <- if (length(pieces) == 1L) pieces[[1L]] else do.call(c, pieces)
  if (!is.null(recipe$scoff)) terra::scoff(r) <- recipe$scoff
  r
}

# TRUE when the recipe opens a raster with the layers, geometry, flags and
# scaling of `x`.
reopens_as <- function(recipe, x) {
  r <- tryCatch(reopen(recipe), error = function(e) NULL)
  !is.null(r) && terra::nlyr(r) == terra::nlyr(x) &&
    isTRUE(terra::compareGeom(r, x, lyrs = TRUE, crs = TRUE, ext = TRUE, rowcol = TRUE, res = TRUE,
                              stopOnError = FALSE)) &&
    identical(terra::sources(r, TRUE, TRUE), terra::sources(x, TRUE, TRUE)) &&
    identical(terra::NAflag(r), terra::NAflag(x)) && identical(terra::scoff(r), terra::scoff(x))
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
    v <- lag_block(x, starts[[b]], sizes[[b]], how, NULL)
    save_block(v, block_file(dir, blocks[[b]]))
  }
  invisible(length(blocks))
}

# On a worker: saves block values `v` as file `f`, complete or not at all.
# A write that fails or falls short (a full disk, the folder gone) is an io
# error, not a lost worker.
save_block <- function(v, f) {
  part <- paste0(f, ".part")
  saved <- tryCatch(suppressWarnings({
    writeBin(v, part)
    isTRUE(file.size(part) == 8 * length(v)) && file.rename(part, f)
  }), error = function(e) FALSE)
  if (!saved) {
    unlink(part)
    abort("io", sprintf("A worker could not save block file '%s': is the disk full or the folder gone?", f))
  }
}

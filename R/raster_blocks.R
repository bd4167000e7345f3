# The raster engine, part one: reading and writing a SpatRaster in blocks of
# rows. How many rows a block holds, terra's calls made steps whose errors
# reach the user as the verb's, GDAL's cache and the progress bar. grid_lag()
# and joint_prob() plan their own blocks and call these.

# The options the raster methods read, checked before any work: how many
# chunks workers take (`torvalen.raster_chunks`, NULL for the default) and
# the hooks that let tests follow or stop a run, called with the number of
# each block or chunk done.
raster_settings <- function(call) {
  chunks <- getOption("torvalen.raster_chunks")
  if (!is.null(chunks)) {
    check_count(chunks, "torvalen.raster_chunks", call, least = 1,
                what = " (the chunks of blocks for the workers), or NULL for two per worker")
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

# Rows of a block. The slab (block plus halo) is held about three times at
# once: read values, the block's means and the writer's copy, and all three
# (counted as four, for terra's own buffers) together stay within terra's memory
# `allowance` (terraOptions memfrac and memmax, in values), which may force
# blocks of a single row. Within it: about `preferred` cells a copy, 2^20
# (8 MB) by default, large enough for the fixed cost of a block (a
# millisecond or so of terra's calls) to be small, and small enough for a
# slab to stay in the processor's cache from its reading through its lagging
# to its writing. Larger slabs cost more than the halo rows they save reading
# again: an 8000 x 8000 file at lag 20 took 4.5 s in slabs of 32 MB and 2.9 s
# in slabs of 8 MB, of which a third are halo rows. A block holds more rows
# than its two halos together, where the allowance lets it, so that no row
# is read more than twice; a halo that alone exceeds the allowance still has to
# be read, and the block then shrinks to a single row.
block_rows <- function(x, cols, layers, halo, allowance = memory_allowance(x), preferred = 2^20) {
  per_row <- as.double(cols) * layers
  allowed <- floor(allowance / (4 * per_row))
  slab <- min(floor(preferred / per_row), allowed)
  rows <- max(slab - 2 * halo, min(2 * halo + 1, allowed - 2 * halo), 1)
  as.integer(min(rows, terra::nrow(x)))
}

# The number of values terra lets a call on `x` hold in memory: the free
# memory it sees times its `memfrac` option (mem_info() prints as it tells).
# terra 1.7 reports memory in values, later releases in gigabytes; what it
# needs for one copy of `x` is its cells times its layers in either unit,
# which gives the scale.
memory_allowance <- function(x) {
  utils::capture.output(info <- terra::mem_info(x, 1))
  values_per_unit <- as.double(terra::ncell(x)) * terra::nlyr(x) / info[["needed"]]
  info[["available"]] * info[["memfrac"]] * values_per_unit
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

# GDAL's own threads (its option GDAL_NUM_THREADS) while a raster is read
# and written, unset again when the caller returns, unless the user has set
# it: a GeoTIFF's blocks are then decompressed on `threads` threads (an
# 8000 x 8000 file read in half the time on 7), to the same values. Not
# before terra 1.9: terra 1.7 hands GDAL's errors to R on the thread that
# met them, and a damaged file read on GDAL's threads stops or hangs R.
gdal_threads <- function(threads, .env = parent.frame()) {
  if (threads <= 1 || utils::packageVersion("terra") < "1.9" ||
      nzchar(terra::getGDALconfig("GDAL_NUM_THREADS"))) {
    return(invisible())
  }
  terra::setGDALconfig("GDAL_NUM_THREADS", as.character(threads))
  do.call(on.exit, list(quote(terra::setGDALconfig("GDAL_NUM_THREADS", "")), add = TRUE), envir = .env)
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
    # terra 1.9 says so when a source is gone; 1.7 says it cannot read it.
    msg <- sub("^file does not exist: (.*)$", "cannot read from \\1 (the file does not exist)", msg)
    files <- unique(terra::sources(x))
    files <- files[nzchar(files)]
    paste0("Reading ", if (length(files)) paste0("'", files, "'", collapse = ", ") else "'x'", " failed: ", msg)
  }
  withCallingHandlers(terra_step(expr, call, arg = "x", explain = explain), warning = function(w) {
    # "(GDAL error 1)" with terra 1.7, "(GDAL 1)" with terra 1.9.
    if (grepl("\\(GDAL (error )?[0-9]+\\)", conditionMessage(w))) abort("io", explain(terra_message(w)), call, "x")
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

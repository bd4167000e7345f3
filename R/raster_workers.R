# The raster engine, part three: workers. With a future plan other than
# sequential, chunks of consecutive blocks go to the plan's workers, each
# reopening the raster from a recipe; one scheduler keeps a chunk running on
# every worker, takes the blocks or values they return in order, and stops
# and awaits them all when the run ends, however it ends.

# TRUE when the user has set a future plan other than sequential.
workers_chosen <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan(), "sequential")
}

# Compressing the blocks is most of writing them: a GeoTIFF (terra's choice
# for temporary files too) is compressed in `threads` threads, unless the
# user said how many, while the next block is read and lagged. No byte of
# the file changes.
compress_in_threads <- function(wopt, filename, threads) {
  geotiff <- if (is.null(wopt$filetype)) !nzchar(filename) || grepl("\\.tiff?$", filename, ignore.case = TRUE)
             else identical(toupper(wopt$filetype), "GTIFF")
  if (threads > 1 && geotiff && !any(grepl("^NUM_THREADS=", wopt$gdal, ignore.case = TRUE))) {
    wopt$gdal <- c(wopt$gdal, sprintf("NUM_THREADS=%d", threads))
  }
  wopt
}

# Runs chunks of consecutive blocks on the future plan's workers, a chunk in
# the works for every worker, and takes their results in block order.
# `launch(recipe, blocks, dir)` starts a chunk: a worker task reopening the
# raster from `recipe` that stops before its next block once `dir` is gone.
# A task that saves each block in `dir` (block_file()) has it handed to
# `take_block(i, file)` as it arrives; the chunk's value then goes to
# `take_chunk(blocks, value)`. On an error or an interrupt the folder is
# removed and chunks still running are awaited, so no worker is left working
# once the run is over.
run_chunks <- function(x, run, n_blocks, launch, settings, call, take_block = NULL, take_chunk = NULL) {
  recipe <- worker_recipe(x, run, call)
  dir <- file.path(terra::terraOptions(print = FALSE)$tempdir, paste0("torvalen-blocks", run_tag()))
  dir.create(dir)
  run$dirs <- c(run$dirs, dir)
  chunks <- chunk_blocks(n_blocks, settings$chunks)
  n <- length(chunks)
  workers <- max(1, future::nbrOfWorkers())
  jobs <- vector("list", n)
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
      jobs[[launched]] <<- launch(recipe, chunks[[launched]], dir)
      busy <- busy + 1L
    }
  }
  # Waits until `arrived()`, looking again after a wait that doubles while
  # nothing arrives, up to a fifth of a second: each look asks every
  # outstanding future whether it is done, which is file or network traffic
  # for some plans. A chunk that ends first failed or lost its folder.
  await <- function(k, arrived, what) {
    wait <- 0.005
    while (!arrived()) {
      if (done(k)) {
        worker_step(future::value(jobs[[k]]), call)
        if (!dir.exists(dir)) {
          abort("io", sprintf("The run's block folder '%s' was removed during the run.", dir), call)
        }
        if (!arrived()) abort("internal", paste0("A worker returned without ", what, ".", report_bug), call)
      }
      Sys.sleep(wait)
      wait <- min(2 * wait, 0.2)
      top_up(k)
    }
  }
  hook <- settings$chunk_hook
  for (k in seq_len(n)) {
    top_up(k)
    if (!is.null(take_block)) {
      for (i in chunks[[k]]) {
        f <- block_file(dir, i)
        await(k, function() file.exists(f), paste("block", i))
        take_block(i, f)
      }
    } else {
      await(k, function() done(k), paste("chunk", k))
    }
    value <- worker_step(future::value(jobs[[k]]), call)
    jobs[k] <- list(NULL)
    if (!is.null(take_chunk)) take_chunk(chunks[[k]], value)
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

# On a worker: saves block values `v` as file `f`, complete or not at all.
# A write that fails or falls short (a full disk, the folder gone) is an io
# error, not a lost worker.
save_block <- function(v, f) {
  # The block is made here, outside the save, so that a failed read is not
  # taken for a failed save.
  force(v)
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

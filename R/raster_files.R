# The raster engine, part two: a run's files. A result written to a file is
# written to a part file beside it, named after the run (host, process,
# random tag), and put in its place only when complete; a run that fails or
# is interrupted removes its files, and the next run into a folder sweeps the
# part files of runs whose process is gone.

# TRUE when `filename` names one of the files in `sources`.
same_file <- function(filename, sources) {
  sources <- sources[nzchar(sources)]
  length(sources) > 0L &&
    normalizePath(filename, mustWork = FALSE) %in% normalizePath(sources, mustWork = FALSE)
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

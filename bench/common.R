# Shared timing helpers for the benchmarks. Every comparison times torvalen and
# its peer in this same R process and reports the ratio of median times. Rows
# are kept by the bench file that made them (`bench_rows$file`, set by run.R)
# and written to bench/results/<file>.csv by write_results().

# Wall-clock seconds of one call, at the resolution of bench's clock (a
# millisecond clock would round the fastest calls to 0 or 1 ms).
time_once <- function(f) {
  gc(FALSE)
  start <- bench::hires_time()
  f()
  bench::hires_time() - start
}

bench_rows <- new.env()
bench_rows$rows <- list()
bench_rows$file <- "unnamed"

# Column names of the results files; `ours_s` and `theirs_s` are seconds,
# except in rows made by record(), whose case names the unit.
csv_columns <- c("case", "peer", "ours_s", "theirs_s", "ratio", "goal", "met")

add_row <- function(row) {
  row$file <- bench_rows$file
  bench_rows$rows[[length(bench_rows$rows) + 1L]] <- row
}

# Times `ours` against each function in `peers` (a named list) and records one
# row per peer; `goals` is a named numeric vector of the largest acceptable
# ratio ours / peer. Runs are interleaved (ours, then each peer, repeated) so
# that a change in the machine's load hits both sides alike; medians are
# compared. One warm-up run each keeps lazy loading out of the figures.
compare <- function(case, ours, peers, goals = NULL, times = 7) {
  fs <- c(list(torvalen = ours), peers)
  for (f in fs) f()
  elapsed <- matrix(NA_real_, times, length(fs))
  for (i in seq_len(times)) for (j in seq_along(fs)) elapsed[i, j] <- time_once(fs[[j]])
  med <- apply(elapsed, 2, stats::median)
  t_ours <- med[[1]]
  for (k in seq_along(peers)) {
    peer <- names(peers)[[k]]
    t_peer <- med[[k + 1]]
    goal <- if (!is.null(goals) && peer %in% names(goals)) goals[[peer]] else NA_real_
    ratio <- t_ours / t_peer
    row <- data.frame(case = case, peer = peer,
                      ours_s = signif(t_ours, 3), theirs_s = signif(t_peer, 3),
                      ratio = signif(ratio, 3),
                      goal = if (is.na(goal)) "" else sprintf("<= %s", format(signif(goal, 3))),
                      met = if (is.na(goal)) "" else if (ratio <= goal) "yes" else "NO",
                      stringsAsFactors = FALSE)
    add_row(row)
    cat(sprintf("%-38s vs %-34s torvalen %8.4fs  peer %8.4fs  ratio %6.3f %s\n",
                case, peer, t_ours, t_peer, ratio, row$goal))
  }
}

# A peer that runs on threads of its own is timed at its default and on one
# thread: on_one_thread("data.table", f) is f with that package's thread
# setting at one for the call, put back after. collapse's functions timed
# here take no thread count (and its default is one), spdep's and sf's
# none at all.
on_one_thread <- function(package, f) {
  force(f)
  switch(package,
    data.table = function() {
      old <- data.table::setDTthreads(1L)
      on.exit(data.table::setDTthreads(old))
      f()
    },
    terra = function() {
      old <- terra::terraOptions(print = FALSE)$parallel
      invisible(terra::terraOptions(parallel = FALSE))
      on.exit(invisible(terra::terraOptions(parallel = old)))
      f()
    },
    stop("bench: no thread setting known for ", package)
  )
}

# The threads torvalen and each threaded peer among `packages` use by
# default, for the results files.
peer_threads <- function(packages) {
  said <- c(
    data.table = if ("data.table" %in% packages) {
      sprintf("data.table %d (getDTthreads())", data.table::getDTthreads())
    },
    terra = if ("terra" %in% packages) {
      o <- terra::terraOptions(print = FALSE)
      sprintf("terra parallel = %s, threads = %s, TBB %s", o$parallel, o$threads,
              if (isTRUE(terra::libVersion("all")$TBB)) "built in" else "not built in")
    }
  )
  paste(c(sprintf("torvalen %d (torvalen_threads())", torvalen::torvalen_threads()), said), collapse = "; ")
}

# Records a row measured otherwise than by time (memory, say): `ours` and
# `peer` in the same unit, and the largest acceptable ratio.
record <- function(case, peer, ours, theirs, goal) {
  ratio <- ours / theirs
  add_row(data.frame(
    case = case, peer = peer, ours_s = signif(ours, 3), theirs_s = signif(theirs, 3), ratio = signif(ratio, 3),
    goal = sprintf("<= %s", format(goal)), met = if (ratio <= goal) "yes" else "NO", stringsAsFactors = FALSE
  ))
  cat(sprintf("%-38s vs %-34s torvalen %8.1f   peer %8.1f   ratio %6.3f <= %s\n", case, peer, ours, theirs, ratio,
              format(goal)))
}

print_markdown <- function() {
  rows <- do.call(rbind, bench_rows$rows)
  cat("\n| case | peer | torvalen (s) | peer (s) | ratio | goal | met |\n")
  cat("|---|---|---|---|---|---|---|\n")
  for (i in seq_len(nrow(rows))) {
    r <- rows[i, ]
    cat(sprintf("| %s | %s | %s | %s | %s | %s | %s |\n", r$case, r$peer,
                r$ours_s, r$theirs_s, r$ratio, r$goal, r$met))
  }
}

# The packages a bench file names (`pkg::`, library(), requireNamespace()),
# base R's own left out: the peers whose versions its results carry.
packages_named <- function(file) {
  text <- paste(readLines(file, warn = FALSE), collapse = "\n")
  found <- c(
    regmatches(text, gregexpr("[A-Za-z][A-Za-z0-9.]*(?=::)", text, perl = TRUE))[[1]],
    gsub("^(library|requireNamespace)\\(\"?|\"?$", "",
         regmatches(text, gregexpr("(library|requireNamespace)\\(\"?[A-Za-z][A-Za-z0-9.]*\"?", text))[[1]])
  )
  base <- rownames(installed.packages(priority = "base"))
  # bench is the clock, not a peer.
  sort(setdiff(unique(found), c(base, "torvalen", "bench")))
}

# As the package's DESCRIPTION writes it ("1.9-50"; packageVersion() would
# print 1.9.50).
version_of <- function(pkg) {
  v <- suppressWarnings(utils::packageDescription(pkg, fields = "Version"))
  paste(pkg, if (is.na(v)) "not installed" else v)
}

# What a results file says of the run that made it, one "# key: value" line
# each: when, on what machine, with which versions.
run_facts <- function(made_by, packages) {
  cpu <- if (file.exists("/proc/cpuinfo")) grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  git <- function(...) {
    suppressWarnings(tryCatch(system2("git", c(...), stdout = TRUE, stderr = FALSE), error = function(e) character()))
  }
  commit <- git("rev-parse", "--short", "HEAD")
  # The package's own files changed since that commit make the figures another code's.
  if (length(git("status", "--porcelain", "--", "src", "R", "DESCRIPTION", "NAMESPACE"))) {
    commit <- paste(commit, "with uncommitted changes")
  }
  c(
    made_by = made_by,
    date = format(Sys.Date()),
    cores = as.character(parallel::detectCores()),
    cpu = if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[[1]]) else "unknown",
    R = R.version.string,
    torvalen = paste0(version_of("torvalen"), if (length(commit) == 1L) sprintf(" (git %s)", commit) else ""),
    peers = if (length(packages)) paste(vapply(packages, version_of, ""), collapse = ", ") else "none",
    threads = peer_threads(packages),
    # Where the peers came from: the current stack's library first, or Debian's.
    libraries = paste(local({
      here <- paste0(getwd(), "/")
      ifelse(startsWith(.libPaths(), here), substring(.libPaths(), nchar(here) + 1L), .libPaths())
    }), collapse = ", ")
  )
}

# One CSV per bench file, replacing the file's earlier results: its facts as
# header comments, then its rows under csv_columns.
write_results <- function(rows, path, facts) {
  con <- file(path, "w")
  on.exit(close(con))
  writeLines(sprintf("# %s: %s", names(facts), facts), con)
  utils::write.csv(rows[csv_columns], con, row.names = FALSE)
}

# Reads a results file back: its rows, with its facts as attribute "facts".
read_results <- function(path) {
  lines <- readLines(path)
  header <- cumsum(!startsWith(lines, "#")) == 0
  facts <- sub("^# [^:]+: ", "", lines[header])
  names(facts) <- sub("^# ([^:]+): .*", "\\1", lines[header])
  rows <- utils::read.csv(text = lines[!header], stringsAsFactors = FALSE, check.names = FALSE)
  if (!identical(names(rows), csv_columns)) stop(path, ": columns are not ", paste(csv_columns, collapse = ", "))
  structure(rows, facts = facts)
}

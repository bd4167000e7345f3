# `make bench-raster`: grid_lag writing rasters to file against terra, each
# run a process of its own timed by /usr/bin/time -v for its peak memory.
# Every side writes doubles (datatype FLT8S). Prints a markdown table. The
# joint table of the 20000^2 stack against reading it once is timed within
# one process (ratio.R), the two runs interleaved.
#
# Environment: BENCH_RASTER_DIR (inputs and outputs, default
# build/bench-raster; inputs are made once and kept), BENCH_RASTER_REPS (runs
# of each side, interleaved; medians are compared; default 1) and
# BENCH_RASTER_BIG (0 skips the 20000 x 20000 runs; the area and mutual
# information rows then run on the 3000 x 3000 stack).
here <- "bench/raster"
data <- Sys.getenv("BENCH_RASTER_DIR", "build/bench-raster")
reps <- as.integer(Sys.getenv("BENCH_RASTER_REPS", "1"))
big <- Sys.getenv("BENCH_RASTER_BIG", "1") != "0"
dir.create(data, recursive = TRUE, showWarnings = FALSE)

# An n x n input made once by `script` (make_input.R: a float32 surface;
# make_stack.R: three INT1U class layers).
input_of <- function(n, script = "make_input.R", stem = "input") {
  f <- file.path(data, sprintf("%s-%d.tif", stem, n))
  if (!file.exists(f)) {
    cat(sprintf("making %d x %d %s ...\n", n, n, stem))
    status <- system2("Rscript", c(file.path(here, script), n, n, f))
    if (status != 0) stop("could not make ", f)
  }
  f
}
stack_of <- function(n) input_of(n, "make_stack.R", "stack")

# Seconds of the call (as the run reports it; with `loop`, the median of
# that many calls in one process) and peak resident memory (MB).
run_side <- function(side, L, input, loop = 1L) {
  out <- file.path(data, sprintf("out-%s.tif", sub(":", "-", side)))
  unlink(out)
  log <- suppressWarnings(system2("/usr/bin/time", c("-v", "Rscript", file.path(here, "one.R"), side, L, input, out,
                                                     loop), stdout = TRUE, stderr = TRUE))
  unlink(out)
  secs <- grep("^seconds ", log, value = TRUE)
  rss <- grep("Maximum resident set size", log, value = TRUE)
  if (length(secs) != 1L || length(rss) != 1L) stop(side, " at lag ", L, " failed:\n", paste(log, collapse = "\n"))
  c(seconds = as.numeric(sub("^seconds ", "", secs)), rss_mb = as.numeric(sub(".*: *", "", rss)) / 1024)
}

# Runs the sides `reps` times, interleaved; medians of seconds, largest peaks.
run_sides <- function(sides, L, input, loop = 1L) {
  runs <- lapply(seq_len(reps), function(k) lapply(sides, function(s) run_side(s, L, input, loop)))
  out <- lapply(seq_along(sides), function(j) {
    m <- sapply(runs, function(r) r[[j]])
    c(seconds = stats::median(m["seconds", ]), rss_mb = max(m["rss_mb", ]))
  })
  names(out) <- sides
  for (s in sides) cat(sprintf("lag %2d %-24s %8.2f s %8.0f MB\n", L, s, out[[s]][["seconds"]], out[[s]][["rss_mb"]]))
  out
}

rows <- list()
add <- function(case, ours, peer, value, goal, met) {
  rows[[length(rows) + 1L]] <<- data.frame(case = case, torvalen = ours, peer = peer, value = value,
                                           goal = goal, met = if (met) "yes" else "NO")
}
secs <- function(x) sprintf("%.2f s", x[["seconds"]])
mb <- function(x) sprintf("%.0f MB", x[["rss_mb"]])

input <- input_of(8000L)
goals <- c(`1` = 0.75, `5` = 0.45, `20` = 0.2)
for (L in c(1L, 5L, 20L)) {
  r <- run_sides(c("grid_lag", "focal", "copy"), L, input)
  g <- r$grid_lag
  ratio <- g[["seconds"]] / r$focal[["seconds"]]
  add(sprintf("8000^2, lag %d: time vs focal", L), secs(g), secs(r$focal), sprintf("%.3f", ratio),
      sprintf("<= %s", goals[[as.character(L)]]), ratio <= goals[[as.character(L)]])
  ratio <- g[["seconds"]] / r$copy[["seconds"]]
  add(sprintf("8000^2, lag %d: time vs writeRaster copy", L), secs(g), secs(r$copy), sprintf("%.3f", ratio),
      "<= 1.3", ratio <= 1.3)
  add(sprintf("8000^2, lag %d: peak RSS vs focal", L), mb(g), mb(r$focal),
      sprintf("%.2f", g[["rss_mb"]] / r$focal[["rss_mb"]]), "<= 500 MB and <= 0.5",
      g[["rss_mb"]] <= 500 && g[["rss_mb"]] <= r$focal[["rss_mb"]] / 2)
}

# Called in a loop, after the first call has loaded what it needs.
for (L in c(5L, 20L)) {
  r <- run_sides(c("grid_lag", "copy"), L, input, loop = 3L)
  ratio <- r$grid_lag[["seconds"]] / r$copy[["seconds"]]
  add(sprintf("8000^2, lag %d, in a loop (median of 3): time vs writeRaster copy", L), secs(r$grid_lag),
      secs(r$copy), sprintf("%.3f", ratio), "<= 1.3", ratio <= 1.3)
}

# Seven workers: the parent writes every block through terra's writer.
r <- run_sides(c("grid_lag", "grid_lag_multisession:7"), 5L, input)
speedup <- r$grid_lag[["seconds"]] / r[["grid_lag_multisession:7"]][["seconds"]]
add("8000^2, lag 5: multisession(7) speed-up over sequential", secs(r[["grid_lag_multisession:7"]]),
    secs(r$grid_lag), sprintf("%.2fx", speedup), ">= 3x", speedup >= 3)

r <- run_sides(c("grid_lag", "grid_lag_multisession"), 20L, input)
speedup <- r$grid_lag[["seconds"]] / r$grid_lag_multisession[["seconds"]]
# Two workers on two cores share them with the parent, which writes: the
# goal is not to be slower than a sequential run.
add("8000^2, lag 20: multisession(2) speed-up over sequential", secs(r$grid_lag_multisession),
    secs(r$grid_lag), sprintf("%.2fx", speedup), ">= 1.0x", speedup >= 1.0)

# Joint tables of a stack of three INT1U layers of ten classes each.
r <- run_sides(c("joint_prob", "crosstab"), 0L, stack_of(3000L))
ratio <- r$joint_prob[["seconds"]] / r$crosstab[["seconds"]]
add("3000^2 x 3 INT1U: joint_prob time vs crosstab", secs(r$joint_prob), secs(r$crosstab),
    sprintf("%.3f", ratio), "<= 0.2", ratio <= 0.2)
add("3000^2 x 3 INT1U: joint_prob peak RSS", mb(r$joint_prob), mb(r$crosstab), mb(r$joint_prob), "<= 300 MB",
    r$joint_prob[["rss_mb"]] <= 300)

# joint_prob against reading the stack once, in one process (ratio.R), at
# least three runs of each, interleaved: the median of their ratios.
read_ratio <- function(input) {
  log <- system2("Rscript", c(file.path(here, "ratio.R"), input, max(3L, reps)), stdout = TRUE, stderr = TRUE)
  cat(grep("^run ", log, value = TRUE), sep = "\n")
  m <- regmatches(log, regexec("^median: read ([0-9.]+) s, joint_prob ([0-9.]+) s, ratio ([0-9.]+)$", log))
  m <- m[lengths(m) == 4L]
  if (length(m) != 1L) stop("ratio.R failed:\n", paste(log, collapse = "\n"))
  as.numeric(m[[1]][2:4])
}

if (big) {
  m <- read_ratio(stack_of(20000L))
  add("20000^2 x 3 INT1U: joint_prob time vs reading it once (one process)", sprintf("%.2f s", m[[2]]),
      sprintf("%.2f s", m[[1]]), sprintf("%.3f", m[[3]]), "<= 1.3", m[[3]] <= 1.3)
  r <- run_sides(c("joint_prob", "joint_prob_multisession"), 0L, stack_of(20000L))
  add("20000^2 x 3 INT1U: joint_prob peak RSS", mb(r$joint_prob), "", mb(r$joint_prob), "<= 500 MB",
      r$joint_prob[["rss_mb"]] <= 500)
  speedup <- r$joint_prob[["seconds"]] / r$joint_prob_multisession[["seconds"]]
  add("20000^2 x 3 INT1U: multisession(2) speed-up over sequential", secs(r$joint_prob_multisession),
      secs(r$joint_prob), sprintf("%.2fx", speedup), ">= 1.3x", speedup >= 1.3)
}

# Weighted by cell area against the unweighted call, and mutual information
# of two layers against their joint table, in one process (pair.R).
pair_ratio <- function(input, case) {
  log <- system2("Rscript", c(file.path(here, "pair.R"), input, case, max(3L, reps)), stdout = TRUE, stderr = TRUE)
  cat(grep("^run ", log, value = TRUE), sep = "\n")
  m <- regmatches(log, regexec("^median: ours ([0-9.]+) s, peer ([0-9.]+) s, ratio ([0-9.]+)$", log))
  m <- m[lengths(m) == 4L]
  if (length(m) != 1L) stop("pair.R failed:\n", paste(log, collapse = "\n"))
  as.numeric(m[[1]][2:4])
}
side <- if (big) 20000L else 3000L
m <- pair_ratio(stack_of(side), "area")
add(sprintf("%d^2 x 3 INT1U on file, lon/lat: joint_prob(w = \"area\") time vs unweighted", side),
    sprintf("%.2f s", m[[1]]), sprintf("%.2f s", m[[2]]), sprintf("%.3f", m[[3]]), "<= 1.3", m[[3]] <= 1.3)
m <- pair_ratio(stack_of(side), "mutual")
add(sprintf("%d^2 INT1U layers: mutual_info(r1, r2) time vs joint_prob of the two", side),
    sprintf("%.2f s", m[[1]]), sprintf("%.2f s", m[[2]]), sprintf("%.3f", m[[3]]), "<= 1.05", m[[3]] <= 1.05)

if (big) {
  input <- input_of(20000L)
  g <- run_sides("grid_lag", 5L, input)$grid_lag
  add("20000^2, lag 5: completes, peak RSS", sprintf("%s, %s", secs(g), mb(g)), "", mb(g), "<= 500 MB",
      g[["rss_mb"]] <= 500)
}

rows <- do.call(rbind, rows)
cat("\n| case | torvalen | peer | ratio / value | goal | met |\n|---|---|---|---|---|---|\n")
cat(sprintf("| %s | %s | %s | %s | %s | %s |\n", rows$case, rows$torvalen, rows$peer, rows$value, rows$goal, rows$met),
    sep = "")

# Memory R can see: every result is an ordinary R vector, so R's collector
# counts it and reuses its memory. Each side runs in a fresh R process: a
# 80 MB double vector is lagged 40 times, each result dropped, then once
# more; the row compares how far resident memory grew with how far it grows
# when the same results are ordinary R vectors made by R itself (`x + 0`).
# Sourced by bench/run.R (Linux: reads /proc).
growth_mb <- function(expr) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(torvalen))",
    "rss <- function() {",
    "  line <- grep('^VmRSS:', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', line)) / 1024",
    "}",
    "x <- rnorm(1e7)",
    "invisible(gc())",
    "before <- rss()",
    sprintf("for (i in 1:40) r <- %s", expr),
    sprintf("r <- %s", expr),
    "cat(rss() - before)"
  ), script)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE))
}

if (file.exists("/proc/self/status")) {
  ours <- growth_mb("ts_lag(x, 1)")
  ordinary <- growth_mb("x + 0")
  record("40 dropped 80 MB results, then one more: resident growth (MB)", "ordinary R vectors (x + 0)",
         ours, ordinary, 2)
}

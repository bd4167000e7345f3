# Peak memory of each verb on inputs of 1e7 cells, each case in a fresh R
# process run under /usr/bin/time -v. Inside it, the peak is reset just before
# the call (Linux: /proc/self/clear_refs), so the figure is what the call adds
# above its input; the bound is its output plus one copy of its input.
# Run after `make install`: R_LIBS=build/rlib Rscript bench/mem_verbs.R
rook <- function(k) {
  i <- seq_len(k * k)
  r <- (i - 1L) %% k
  c <- (i - 1L) %/% k
  lapply(i, function(u) c(if (r[u] > 0L) u - 1L, if (r[u] < k - 1L) u + 1L,
                          if (c[u] > 0L) u - k, if (c[u] < k - 1L) u + k))
}
cases <- list(
  "ts_lag(matrix), 1e6 x 10, lag 3" = function() {
    x <- matrix(rnorm(1e7), 1e6, 10)
    list(x = x, call = function() ts_lag(x, 3))
  },
  "ts_lag(data.frame), 1e6 x 10, lag 3" = function() {
    x <- as.data.frame(matrix(rnorm(1e7), 1e6, 10))
    list(x = x, call = function() ts_lag(x, 3))
  },
  "grid_lag(matrix), 3163 x 3163, lag 5" = function() {
    x <- matrix(rnorm(3163^2), 3163)
    list(x = x, call = function() grid_lag(x, 5))
  },
  "lattice_lag(matrix), 1000 x 1000 rook, 10 variables, lag 2" = function() {
    nb <- rook(1000L)
    x <- matrix(rnorm(1e7), 1e6, 10)
    list(x = x, call = function() lattice_lag(x, nb, 2))
  },
  "joint_prob(data.frame), 3.33e6 x 3 numeric" = function() {
    n <- 1e7 / 3
    x <- data.frame(a = sample(1:10, n, TRUE) + 0, b = sample(1:10, n, TRUE) + 0.5, c = sample(1:10, n, TRUE) + 0)
    list(x = x, call = function() joint_prob(x))
  },
  "joint_prob(data.frame), 3.33e6 x 3: number, factor, character" = function() {
    n <- 1e7 / 3
    x <- data.frame(a = sample(1:10, n, TRUE) + 0, b = factor(sample(letters, n, TRUE)),
                    c = sample(c("x", "y"), n, TRUE))
    list(x = x, call = function() joint_prob(x))
  }
)

script_path <- function() sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) {
  script <- script_path()
  cat("| call | input (MB) | output (MB) | added by the call (MB) | bound: output + input (MB) | within | process peak (MB) |\n")
  cat("|---|---|---|---|---|---|---|\n")
  for (case in names(cases)) {
    log <- tempfile()
    out <- system2("/usr/bin/time", c("-v", "-o", log, file.path(R.home("bin"), "Rscript"), script, shQuote(case)),
                   stdout = TRUE)
    rss <- grep("Maximum resident set size", readLines(log), value = TRUE)
    unlink(log)
    cat(sprintf("%s %.0f |\n", out, as.numeric(sub(".*: ", "", rss)) / 1024))
  }
  quit(save = "no")
}

suppressPackageStartupMessages(library(torvalen))
source(file.path(dirname(script_path()), "proc_memory.R"))
set.seed(1)
case <- cases[[args[[1]]]]()
before <- reset_peak_mb()
out <- case$call()
added <- status_mb("VmHWM") - before
input <- as.numeric(object.size(case$x)) / 2^20
output <- as.numeric(object.size(out)) / 2^20
# Within a megabyte of the bound counts as at it: R rounds allocations up.
cat(sprintf("| %s | %.0f | %.0f | %.0f | %.0f | %s |", args[[1]], input, output, added, input + output,
            if (added <= input + output + 1) "yes" else "NO"))

# Peak extra resident memory of one joint probability call, each case in a
# fresh R process so that memory freed earlier cannot hide new allocations.
# Linux only (reads /proc). Run after `make install`:
#   R_LIBS=build/rlib Rscript bench/mem_joint_prob.R
# The core reads the matrix in place and writes the table into the R result,
# so the bound is that one table and 1 MiB for the look-up tables (a few KiB
# here).
#
# The verbs' listings of many combinations: joint_prob(sparse = TRUE) and
# entropy() of three integer columns of 1e4 values at 2e7 rows (nearly every
# row a combination of its own). Their bound is the listing R holds (an
# integer per column and a double per combination) and, while it is made,
# the core's keys and counts (16 bytes a row): a sort of 8 bytes a row with
# nothing else of its length.
cases <- list(
  "1e6 x 3, 10 categories each" = function(n) cbind(sample(10, n, TRUE) + 0, sample(10, n, TRUE) + 0.5, sample(10, n, TRUE) + 0),
  "1e6 x 2, 3000 categories each" = function(n) cbind(sample(3000, n, TRUE) + 0, sample(3000, n, TRUE) + 0)
)
verbs <- list(
  "joint_prob(sparse = TRUE), 2e7 x 3" = function(x) joint_prob(x, sparse = TRUE),
  "entropy(), 2e7 x 3" = function(x) entropy(x)
)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) {
  for (case in c(names(cases), names(verbs))) system2(file.path(R.home("bin"), "Rscript"), c(script, shQuote(case)))
  quit(save = "no")
}
suppressPackageStartupMessages(library(torvalen))
source(file.path(dirname(script), "proc_memory.R"))
set.seed(1)
if (args[[1]] %in% names(verbs)) {
  n <- 2e7
  x <- data.frame(a = sample.int(1e4, n, TRUE), b = sample.int(1e4, n, TRUE), c = sample.int(1e4, n, TRUE))
  before <- reset_peak_mb()
  r <- verbs[[args[[1]]]](x)
  peak <- status_mb("VmHWM") - before
  listing <- (3 * 4 + 8) * n / 2^20
  bound <- listing + 16 * n / 2^20 + 1
  cat(sprintf("%-36s peak +%7.1f MB, bound %7.1f MB (listing %.1f) %s\n", args[[1]], peak, bound, listing,
              if (peak <= bound) "within" else "OVER"))
  quit(save = "no")
}
n <- 1e6
m <- cases[[args[[1]]]](n)
before <- reset_peak_mb()
r <- .Call("_torvalen_RcppDiscMat2PFM", m, 0, PACKAGE = "torvalen")
peak <- status_mb("VmHWM") - before
bound <- 8 * length(r) / 2^20 + 1
cat(sprintf("%-32s %8d cells: peak +%7.1f MB, bound %7.1f MB (table %.1f) %s\n",
            args[[1]], length(r), peak, bound, 8 * length(r) / 2^20,
            if (peak <= bound) "within" else "OVER"))

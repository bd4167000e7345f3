# Peak extra resident memory of one joint probability call, each case in a
# fresh R process so that memory freed earlier cannot hide new allocations.
# Linux only (reads /proc). Run after `make install`:
#   R_LIBS=build/rlib Rscript bench/mem_joint_prob.R
# The core reads the matrix in place and writes the table into the R result,
# so the bound is that one table and 1 MiB for the look-up tables (a few KiB
# here).
cases <- list(
  "1e6 x 3, 10 categories each" = function(n) cbind(sample(10, n, TRUE) + 0, sample(10, n, TRUE) + 0.5, sample(10, n, TRUE) + 0),
  "1e6 x 2, 3000 categories each" = function(n) cbind(sample(3000, n, TRUE) + 0, sample(3000, n, TRUE) + 0)
)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) {
  for (case in names(cases)) system2(file.path(R.home("bin"), "Rscript"), c(script, shQuote(case)))
  quit(save = "no")
}
suppressPackageStartupMessages(library(torvalen))
source(file.path(dirname(script), "proc_memory.R"))
set.seed(1)
n <- 1e6
m <- cases[[args[[1]]]](n)
before <- reset_peak_mb()
r <- .Call("_torvalen_RcppDiscMat2PFM", m, 0, PACKAGE = "torvalen")
peak <- status_mb("VmHWM") - before
bound <- 8 * length(r) / 2^20 + 1
cat(sprintf("%-32s %8d cells: peak +%7.1f MB, bound %7.1f MB (table %.1f) %s\n",
            args[[1]], length(r), peak, bound, 8 * length(r) / 2^20,
            if (peak <= bound) "within" else "OVER"))

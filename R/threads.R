#' The number of threads of torvalen's kernels
#'
#' `torvalen_threads()` returns the number of threads the verbs' compiled work
#' runs on; `torvalen_threads(n)` sets it and returns the previous number,
#' invisibly. Every result is the same, bit for bit, whatever the number:
#' the work is cut into pieces that do not depend on it, and merged in their
#' order. Small inputs stay on one thread, where starting others costs more
#' than it saves.
#'
#' When the package loads, the number is taken from the option
#' `torvalen.threads`, else from the environment variable
#' `TORVALEN_NUM_THREADS`, else it is half the logical cores this process may
#' use (at least one), no more than `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS`
#' where they are set, and at most 2 where `_R_CHECK_LIMIT_CORES_` is set (as
#' `R CMD check --as-cran` does). In a parallel worker (a PSOCK worker such as
#' future's multisession and cluster workers start) it is 1, and a forked
#' child (`parallel::mclapply()`, future's multicore) runs one thread: the
#' workers already share the cores. Call `torvalen_threads(n)` in a worker
#' to say otherwise. A build of the package without OpenMP runs one thread.
#'
#' The seven routines of the `torvalen` library (see [torvalen-package])
#' always run on the caller's thread.
#'
#' @param n `NULL` to ask, or the number of threads to use: one whole
#'   number, at least 1.
#' @return The number of threads in use; when setting, the previous number,
#'   invisibly.
#' @examples
#' old <- torvalen_threads(1)
#' torvalen_threads()
#' torvalen_threads(old)
#' @export
torvalen_threads <- function(n = NULL) {
  if (is.null(n)) return(kernel_threads()[[1L]])
  n <- check_count(n, "n", sys.call(), least = 1)
  invisible(kernel_threads(as.integer(min(n, .Machine$integer.max)))[[1L]])
}

# The number of threads the package starts with (see torvalen_threads()).
default_threads <- function(cores = kernel_threads()[[2L]]) {
  chosen <- getOption("torvalen.threads")
  if (is.null(chosen)) chosen <- threads_setting(Sys.getenv("TORVALEN_NUM_THREADS"))
  if (!is.null(chosen)) {
    return(check_count(chosen, "torvalen.threads", quote(torvalen_threads()), least = 1,
                       what = " (from the option torvalen.threads or TORVALEN_NUM_THREADS)"))
  }
  if (in_parallel_worker()) return(1)
  n <- max(1, cores %/% 2)
  for (limit in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    value <- threads_setting(Sys.getenv(limit))
    if (!is.null(value) && value >= 1) n <- min(n, value)
  }
  check_limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check_limit) && !identical(toupper(check_limit), "FALSE")) n <- min(n, 2)
  n
}

# The whole number an environment variable holds, NULL when it holds none
# (OMP_NUM_THREADS may list one count per nesting level: the first counts).
threads_setting <- function(value) {
  value <- suppressWarnings(as.numeric(strsplit(value, ",", fixed = TRUE)[[1L]][1L]))
  if (length(value) == 1L && !is.na(value)) value else NULL
}

# A PSOCK worker runs parallel's worker loop, named on its command line.
in_parallel_worker <- function() {
  any(grepl("workRSOCK", commandArgs(), fixed = TRUE))
}

.onLoad <- function(libname, pkgname) {
  kernel_threads(as.integer(min(default_threads(), .Machine$integer.max)))
  invisible()
}

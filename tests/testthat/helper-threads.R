# `expr` evaluated with the kernels on `n` threads, the count restored after.
with_threads <- function(n, expr) {
  old <- torvalen_threads(n)
  on.exit(torvalen_threads(old), add = TRUE)
  force(expr)
}

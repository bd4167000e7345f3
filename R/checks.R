# Argument checks shared by the verbs. Each names the user's own argument.

# Whole, non-negative lags without NA, of length 1 or `n`; returned as
# integers capped at the largest int (any larger lag gives the same result).
check_lags <- function(lag, n, what = "column", arg = "lag") {
  if (!(is.numeric(lag) || is.logical(lag)) || length(lag) == 0L) {
    stop(sprintf("'%s' must be whole numbers >= 0.", arg), call. = FALSE)
  }
  if (anyNA(lag) || any(lag < 0) || any(lag != trunc(lag))) {
    stop(sprintf("'%s' must be whole numbers >= 0, without NA.", arg), call. = FALSE)
  }
  if (length(lag) != 1L && length(lag) != n) {
    stop(sprintf("'%s' must have length 1 or one element per %s (%d), not %d.",
                 arg, what, n, length(lag)), call. = FALSE)
  }
  as.integer(pmin(lag, .Machine$integer.max))
}

# TRUE for a vector of plain numbers (double, integer or logical, no class
# such as factor or Date that gives the numbers another meaning).
is_plain_number <- function(x) {
  (is.double(x) || is.integer(x) || is.logical(x)) && !is.object(x)
}

# A data frame or matrix of numbers as a double or integer matrix of the same
# shape (the routines convert integer and logical values themselves).
as_number_matrix <- function(x, arg = "x") {
  if (is.data.frame(x)) {
    ok <- vapply(x, is_plain_number, logical(1))
    if (!all(ok)) {
      stop(sprintf("Column '%s' of '%s' is not numeric, integer or logical.",
                   names(x)[!ok][[1]], arg), call. = FALSE)
    }
    if (ncol(x) == 0L || nrow(x) == 0L) stop(sprintf("'%s' must not be empty.", arg), call. = FALSE)
    return(matrix(unlist(x, use.names = FALSE), nrow(x), ncol(x)))
  }
  if (!is.matrix(x) || !(is.double(x) || is.integer(x) || is.logical(x))) {
    stop(sprintf("'%s' must hold numeric, integer or logical values.", arg), call. = FALSE)
  }
  if (length(x) == 0L) stop(sprintf("'%s' must not be empty.", arg), call. = FALSE)
  x
}

# The columns of matrix `m` as a data frame of the same kind as `df` (names,
# row names and class kept).
columns_like <- function(m, df) {
  res <- lapply(seq_len(ncol(m)), function(j) m[, j])
  attrs <- attributes(df)
  attrs[[".internal.selfref"]] <- NULL
  attributes(res) <- attrs
  res
}

# Calls a registered routine by its R-facing name.
routine <- function(name, ...) {
  .Call(paste0("_torvalen_", name), ..., PACKAGE = "torvalen")
}

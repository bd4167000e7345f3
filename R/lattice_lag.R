#' Lattice lags over a neighbour list
#'
#' For each areal unit, the mean of the non-missing values over the units
#' first reached in exactly `lag` steps along the neighbour list (reachable in
#' `lag` steps, not in fewer). Neighbour lists are read as directed: element
#' `i` says who unit `i`'s neighbours are. A unit with no unit at that order,
#' or none with a value, gets `NaN` (which `is.na()` reports as missing).
#' Lag 0 returns the values themselves, with `NA` turned into `NaN`.
#'
#' @param x A numeric vector (one variable, one value per unit) or a matrix or
#'   data frame with one row per unit and one column per variable.
#' @param nb A list with one element per unit holding the 1-based numbers of
#'   that unit's neighbours; `0` or an empty vector for none. An spdep `nb`
#'   object works as it is.
#' @param lag Whole numbers `>= 0`: one lag for every variable, or one per column.
#' @return An object of the same shape as `x`, holding doubles, with names kept.
#' @examples
#' chain <- list(2, c(1, 3), c(2, 4), 3)
#' lattice_lag(c(10, 20, 30, 40), chain, 1)
#' lattice_lag(cbind(a = 1:4, b = c(4, 3, 2, 1)), chain, c(1, 2))
#' if (requireNamespace("spdep", quietly = TRUE) &&
#'     requireNamespace("spData", quietly = TRUE)) {
#'   nb <- spdep::read.gal(system.file("weights/columbus.gal", package = "spData"))
#'   e <- new.env()
#'   utils::data("columbus", package = "spData", envir = e)
#'   round(head(lattice_lag(e$columbus$CRIME, nb, 2)), 2)
#' }
#' @export
lattice_lag <- function(x, nb, lag = 1L) {
  if (is.data.frame(x) || is.matrix(x)) {
    m <- as_number_matrix(x)
    check_nb(nb, nrow(m))
    lags <- rep_len(check_lags(lag, ncol(m)), ncol(m))
    out <- routine("RcppGenLatticeLagMulti", m, nb, lags)
    if (is.data.frame(x)) return(columns_like(out, x))
    dimnames(out) <- dimnames(x)
    return(out)
  }
  if (!is_plain_number(x)) {
    stop("'x' must be a numeric vector, matrix or data frame.", call. = FALSE)
  }
  if (length(x) == 0L) stop("'x' must not be empty.", call. = FALSE)
  check_nb(nb, length(x))
  out <- routine("RcppGenLatticeLagUni", x, nb, check_lags(lag, 1L, what = "variable"))
  names(out) <- names(x)
  out
}

# One element of whole neighbour numbers per unit, each between 1 and the
# number of units; 0 marks a unit without neighbours.
check_nb <- function(nb, n_units) {
  if (!is.list(nb) || is.data.frame(nb)) {
    stop("'nb' must be a list with one element of neighbour numbers per unit.", call. = FALSE)
  }
  if (length(nb) != n_units) {
    stop(sprintf("'nb' must have one element per unit: it has %d, 'x' has %d units.",
                 length(nb), n_units), call. = FALSE)
  }
  numeric_el <- vapply(nb, function(e) is.numeric(e) && !is.object(e), logical(1))
  if (!all(numeric_el)) {
    stop(sprintf("Element %d of 'nb' is not a vector of neighbour numbers.",
                 which(!numeric_el)[[1]]), call. = FALSE)
  }
  all_nb <- unlist(nb, use.names = FALSE)
  bad <- is.na(all_nb) | all_nb < 0 | all_nb > n_units | all_nb != trunc(all_nb)
  if (any(bad)) {
    unit <- findInterval(which(bad)[[1]] - 1L, cumsum(lengths(nb))) + 1L
    stop(sprintf("Element %d of 'nb' holds %s: neighbour numbers must be whole numbers from 1 to %d (0 for none).",
                 unit, format(all_nb[which(bad)[[1]]]), n_units), call. = FALSE)
  }
}

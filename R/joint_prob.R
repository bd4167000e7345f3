#' Joint probability table of discrete variables
#'
#' Tabulates the combinations of categories of the columns of `x` and returns
#' their relative frequencies, as `prop.table(table(...))` does. Rows with a
#' missing value in any column are dropped. With a positive `floor`, every
#' cell at or below `floor` (counted in rows) is raised to it before the table
#' is normalised, so combinations that never occur get a small positive
#' probability.
#'
#' Categories are ordered as ascending values for numbers (`-0` and `0` are
#' one category, values are compared exactly), in level order for factors
#' (levels that occur in complete rows only) and sorted for characters.
#'
#' @param x A matrix or data frame of discrete variables: numeric, integer,
#'   logical, factor or character columns.
#' @param floor One number: the smallest count a cell is given before
#'   normalisation. 0 (the default) or less leaves the counts as they are.
#' @return An array of class `"table"`, one dimension per column of `x`, whose
#'   `dimnames` are named by the columns and hold the category labels.
#' @examples
#' joint_prob(mtcars[c("cyl", "gear", "am")])
#' joint_prob(data.frame(sex = c("f", "m", "f"), smoker = c(TRUE, TRUE, FALSE)), floor = 0.5)
#' @export
joint_prob <- function(x, floor = 0) {
  if (!(is.numeric(floor) || is.logical(floor)) || length(floor) != 1L || !is.finite(floor)) {
    stop("'floor' must be one finite number.", call. = FALSE)
  }
  # Columns of a matrix without names are called V1, V2, ...
  if (is.matrix(x)) x <- as.data.frame(x, stringsAsFactors = FALSE)
  if (!is.data.frame(x)) stop("'x' must be a matrix or data frame.", call. = FALSE)
  if (ncol(x) == 0L || nrow(x) == 0L) stop("'x' must not be empty.", call. = FALSE)
  columns <- lapply(seq_along(x), function(j) as_categories(x[[j]], names(x)[[j]]))
  codes <- matrix(unlist(lapply(columns, `[[`, "codes"), use.names = FALSE), nrow(x))
  complete <- !is.na(rowSums(codes))
  if (!any(complete)) stop("'x' has no row without a missing value.", call. = FALSE)
  labels <- lapply(columns, function(col) {
    present <- sort(unique(col$codes[complete]))
    col$label(present)
  })
  extents <- lengths(labels)
  if (prod(as.numeric(extents)) > .Machine$integer.max) {
    stop(sprintf("The joint table of 'x' would have %.0f cells, more than %d.",
                 prod(as.numeric(extents)), .Machine$integer.max), call. = FALSE)
  }
  probs <- routine("RcppDiscMat2PFM", codes, as.double(floor))
  names(labels) <- names(x)
  structure(array(probs, dim = extents, dimnames = labels), class = "table")
}

# Numeric codes whose ascending order is the category order, and a function
# that turns the codes present into labels.
as_categories <- function(v, name) {
  if (is.factor(v)) {
    lev <- levels(v)
    return(list(codes = as.double(unclass(v)), label = function(codes) lev[codes]))
  }
  if (is.character(v)) {
    values <- sort(unique(v[!is.na(v)]))
    return(list(codes = as.double(match(v, values)), label = function(codes) values[codes]))
  }
  if (is_plain_number(v)) {
    logical <- is.logical(v)
    return(list(codes = as.double(v), label = function(codes) {
      as.character(if (logical) as.logical(codes) else codes)
    }))
  }
  stop(sprintf("Column '%s' of 'x' must be numeric, integer, logical, factor or character.", name),
       call. = FALSE)
}

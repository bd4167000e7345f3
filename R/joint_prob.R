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
#' one category, values are compared exactly, `-Inf` and `Inf` are categories
#' like any other), in level order for factors (levels that occur in complete
#' rows only), sorted for characters, and as `table()` orders and labels them
#' for other classes such as `Date` and `POSIXct`. Number labels carry as many
#' digits as it takes to tell distinct categories apart.
#'
#' @param x A matrix or data frame of discrete variables: numeric, integer,
#'   logical, factor, character, `Date` or `POSIXct` columns.
#' @param floor One number: the smallest count a cell is given before
#'   normalisation. 0 (the default) or less leaves the counts as they are.
#' @param ... Passed to methods.
#' @return An array of class `"table"`, one dimension per column of `x`, whose
#'   `dimnames` are named by the columns and hold the category labels.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for `x` and `floor`, `torvalen_error_too_large` for a table of more than
#' 2^31 - 1 cells.
#' @examples
#' joint_prob(mtcars[c("cyl", "gear", "am")])
#' joint_prob(data.frame(sex = c("f", "m", "f"), smoker = c(TRUE, TRUE, FALSE)), floor = 0.5)
#' @export
joint_prob <- function(x, floor = 0, ...) UseMethod("joint_prob")

#' @rdname joint_prob
#' @export
joint_prob.default <- function(x, floor = 0, ...) {
  call <- verb_call("joint_prob")
  check_dots(call, ...)
  abort("bad_input", "'x' must be a matrix or data frame.", call)
}

#' @rdname joint_prob
#' @export
joint_prob.matrix <- function(x, floor = 0, ...) {
  call <- verb_call("joint_prob")
  check_dots(call, ...)
  check_dims(x, "x", call)
  # Columns of a matrix without names are called V1, V2, ...
  joint_prob_frame(as.data.frame(x, stringsAsFactors = FALSE), floor, call)
}

#' @rdname joint_prob
#' @export
joint_prob.data.frame <- function(x, floor = 0, ...) {
  call <- verb_call("joint_prob")
  check_dots(call, ...)
  joint_prob_frame(x, floor, call)
}

joint_prob_frame <- function(x, floor, call) {
  if (!(is.numeric(floor) || is.logical(floor)) || length(floor) != 1L || !is.finite(floor)) {
    abort("bad_input", "'floor' must be one finite number.", call, arg = "floor")
  }
  n <- nrow(x)
  if (length(x) == 0L || n == 0L) abort("bad_input", "'x' must not be empty.", call)
  columns <- lapply(seq_along(x), function(j) as_categories(.subset2(x, j), names(x)[[j]], call))
  codes <- lapply(columns, `[[`, "codes")
  # One double matrix of codes (numbers as they are): the routine's only
  # input. unlist() reads factors as their codes unless every element is a
  # factor, and gives doubles at once when one element is double.
  if (!any(vapply(codes, is.double, logical(1)))) codes[[1L]] <- as.double(codes[[1L]])
  codes <- unlist(codes, use.names = FALSE)
  dim(codes) <- c(n, length(x))
  # Factors, strings and logicals start from every category they can hold,
  # numbers from their values in whole columns; a column whose count in the
  # table falls short is looked at again, with the rows dropped for a missing
  # value left out.
  complete_rows <- function() if (anyNA(codes)) stats::complete.cases(codes)
  labels <- lapply(columns, function(col) if (is.null(col$all)) col$labels(NULL) else col$all)
  if (table_cells(labels) > .Machine$integer.max) labels <- lapply(columns, function(col) col$labels(NULL))
  if (table_cells(labels) > .Machine$integer.max && anyNA(codes)) {
    keep <- complete_rows()
    if (!any(keep)) abort("bad_input", "'x' has no row without a missing value.", call)
    labels <- lapply(columns, function(col) col$labels(keep))
  }
  cells <- table_cells(labels)
  if (cells > .Machine$integer.max) {
    abort("too_large", sprintf("The joint table of 'x' would have %.0f cells, more than %d.",
                               cells, .Machine$integer.max), call)
  }
  probs <- withCallingHandlers(
    run_routine(`_torvalen_RcppDiscMat2PFM`, codes, as.double(floor), call = call),
    torvalen_error = function(e) {
      if (grepl("no valid rows", conditionMessage(e), fixed = TRUE)) {
        abort("bad_input", "'x' has no row without a missing value.", call)
      }
    }
  )
  short <- which(lengths(labels) != dim(probs))
  if (length(short)) {
    keep <- complete_rows()
    for (j in short) labels[[j]] <- columns[[j]]$labels(keep)
  }
  names(labels) <- names(x)
  dimnames(probs) <- labels
  class(probs) <- "table"
  probs
}

table_cells <- function(labels) prod(as.numeric(lengths(labels)))

# A column as numeric codes whose ascending order is the category order, a
# function giving the labels of the categories present in the rows kept
# (`keep`, NULL for all rows) and, for a known set of categories, all of them.
as_categories <- function(v, name, call) {
  if (!is.null(dim(v))) {
    abort("bad_input", sprintf("Column '%s' of 'x' is a matrix: give each of its columns as a column of its own.",
                               name), call)
  }
  if (is.factor(v)) return(factor_categories(v, levels(v)))
  if (is.character(v)) return(character_categories(v))
  if (is.logical(v) && !is.object(v)) {
    return(list(codes = v, all = c("FALSE", "TRUE"), labels = function(keep) {
      kept <- if (is.null(keep)) v else v[keep]
      c("FALSE", "TRUE")[c(!all(kept, na.rm = TRUE), any(kept, na.rm = TRUE))]
    }))
  }
  if (is_plain_number(v)) {
    return(list(codes = v, labels = function(keep) {
      values <- unique(if (is.null(keep)) v else v[keep])
      values <- values[!is.na(values)]
      number_labels(values[order(values)])
    }))
  }
  # Dates, times and other classed vectors are categorised as table() does;
  # raw bytes have no order to sort categories by.
  if (is.atomic(v) && !is.null(v) && !is.raw(v)) {
    f <- factor(v)
    return(factor_categories(as.integer(f), levels(f)))
  }
  abort("bad_input", sprintf("Column '%s' of 'x' must be numeric, integer, logical, factor or character.", name),
        call)
}

# Codes of strings in sorted order. Few distinct strings usually all show up
# early, so the values seen in the first rows are tried first: one matching
# pass, and a full search for the values only when some string is left over.
character_categories <- function(v) {
  values <- sort(unique(v[seq_len(min(length(v), 1000L))]))
  codes <- match(v, values)
  if (anyNA(codes) && (!anyNA(v) || sum(is.na(codes)) != sum(is.na(v)))) {
    values <- sort(unique(v))
    codes <- match(v, values)
  }
  factor_categories(codes, values)
}

# Integer codes into `values`; the labels are the values whose codes occur.
factor_categories <- function(codes, values) {
  list(codes = codes, all = values, labels = function(keep) {
    present <- tabulate(if (is.null(keep)) codes else codes[keep], length(values)) > 0L
    values[present]
  })
}

# Labels of distinct sorted numbers: R's 15 significant digits, and for labels
# that would collide, the fewest digits (up to 17) that give the number back.
number_labels <- function(values) {
  labels <- as.character(values)
  if (anyDuplicated(labels)) {
    clash <- duplicated(labels) | duplicated(labels, fromLast = TRUE)
    labels[clash] <- vapply(values[clash], function(v) {
      for (digits in 15:17) {
        s <- sprintf("%.*g", digits, v)
        if (as.numeric(s) == v) break
      }
      s
    }, character(1))
  }
  labels
}

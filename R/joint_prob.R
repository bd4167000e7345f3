#' Joint probability table of discrete variables
#'
#' Tabulates the combinations of categories of the columns of `x` (or the
#' values of a vector) and returns their relative frequencies, as
#' `prop.table(table(...))` does, or with `counts = TRUE` how many rows fall
#' in each cell, as `table()` does. Rows with a missing value in any column
#' are dropped unless `useNA = "ifany"`. With a positive `floor`, every cell
#' at or below `floor` (counted in rows) is raised to it before the table is
#' normalised, so combinations that never occur get a small positive
#' probability.
#'
#' Categories are ordered as ascending values for numbers (`-0` and `0` are
#' one category, values are compared exactly, `-Inf` and `Inf` are categories
#' like any other), in level order for factors, sorted for characters, and as
#' `table()` orders and labels them for other classes such as `Date` and
#' `POSIXct`. Number labels carry as many digits as it takes to tell distinct
#' categories apart.
#'
#' @section Where it differs from `table()`:
#' The categories are those that occur in the rows used: a factor level that
#' no row used holds is not a cell (`table()` gives it a row of zeros), nor is
#' a value found only in rows dropped for a missing value elsewhere. The
#' result equals `prop.table(table(droplevels(x[complete.cases(x), ])))`.
#' With `useNA = "ifany"`, `NA` and `NaN` are one missing category (`table()`
#' keeps `NaN` apart).
#'
#' @param x A matrix or data frame of discrete variables: numeric, integer,
#'   logical, factor, character, `Date` or `POSIXct` columns; or one such
#'   vector, for a one-way table.
#' @param floor One number: the smallest count a cell is given before
#'   normalisation. 0 (the default) or less leaves the counts as they are.
#' @param ... Not used: any argument given here is refused with an error
#'   naming it, so that a misspelt one is not dropped.
#' @param counts `TRUE` to return the number of rows in each cell (at least
#'   `floor`) instead of probabilities: integers, as `table()` gives, unless
#'   `floor` is not a whole number.
#' @param useNA `"no"` (the default) drops rows with a missing value in any
#'   column; `"ifany"` keeps them, a missing value being a category of its
#'   own, the last one of its column, labelled `NA` (as `table()` with the
#'   same argument does).
#' @return An array of class `"table"`, one dimension per column of `x`, whose
#'   `dimnames` are named by the columns and hold the category labels. A
#'   vector gives a one-dimensional table named as `table()` names it.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for `x`, `floor`, `counts`, `useNA` and an argument that is not taken,
#' `torvalen_error_too_large` for a table of more than 2^31 - 1 cells.
#' @examples
#' joint_prob(mtcars[c("cyl", "gear", "am")])
#' joint_prob(mtcars[c("cyl", "gear")], counts = TRUE)
#' joint_prob(data.frame(sex = c("f", "m", "f"), smoker = c(TRUE, TRUE, FALSE)), floor = 0.5)
#' joint_prob(c("a", NA, "b", "a"), useNA = "ifany")
#' @export
joint_prob <- function(x, floor = 0, ..., counts = FALSE, useNA = "no") { # nolint: object_name_linter. table()'s name.
  UseMethod("joint_prob")
}

#' @rdname joint_prob
#' @export
joint_prob.default <- function(x, floor = 0, ..., counts = FALSE, useNA = "no") { # nolint: object_name_linter.
  call <- verb_call("joint_prob")
  check_dots(call, ...)
  # Raw bytes have no order to sort categories by.
  if (!is.atomic(x) || is.null(x) || is.raw(x) || !is.null(dim(x))) {
    abort("bad_input", "'x' must be a vector, matrix or data frame.", call)
  }
  # A one-way table is named as table() names it: after x when x is a variable.
  name <- substitute(x)
  name <- if (is.name(name)) as.character(name) else ""
  options <- check_table_options(floor, counts, useNA, call)
  joint_table_frame(list(x), name, options, call, length(x))
}

#' @rdname joint_prob
#' @export
joint_prob.matrix <- function(x, floor = 0, ..., counts = FALSE, useNA = "no") { # nolint: object_name_linter.
  call <- verb_call("joint_prob")
  check_dots(call, ...)
  check_dims(x, "x", call)
  options <- check_table_options(floor, counts, useNA, call)
  # Columns of a matrix without names are called V1, V2, ...
  names <- colnames(x)
  if (is.null(names)) names <- paste0("V", seq_len(ncol(x)))
  if (!is_plain_number(x) || length(x) == 0L) {
    return(joint_table_frame(as.data.frame(x, stringsAsFactors = FALSE, optional = TRUE), names, options, call))
  }
  # A matrix of numbers is counted as it lies, column by column.
  table <- run_kernel(tvk_joint_table, x, ncol(x), options$floor, options$counts, options$use_na, call = call)
  labels <- table_labels(table, rep(list(if (is.logical(x)) logical_labels else number_labels), ncol(x)), names)
  attr(table, "categories") <- NULL
  dimnames(table) <- labels
  class(table) <- "table"
  table
}

#' @rdname joint_prob
#' @export
joint_prob.data.frame <- function(x, floor = 0, ..., counts = FALSE, useNA = "no") { # nolint: object_name_linter.
  call <- verb_call("joint_prob")
  check_dots(call, ...)
  options <- check_table_options(floor, counts, useNA, call)
  joint_table_frame(x, names(x), options, call)
}

check_table_options <- function(floor, counts, use_na, call) {
  if (!(is.numeric(floor) || is.logical(floor)) || length(floor) != 1L || !is.finite(floor)) {
    abort("bad_input", "'floor' must be one finite number.", call, arg = "floor")
  }
  if (!is.logical(counts) || length(counts) != 1L || is.na(counts)) {
    abort("bad_input", "'counts' must be TRUE or FALSE.", call, arg = "counts")
  }
  if (!is.character(use_na) || length(use_na) != 1L || !use_na %in% c("no", "ifany")) {
    abort("bad_input", "'useNA' must be \"no\" (drop rows with a missing value) or \"ifany\" (keep them).",
          call, arg = "useNA")
  }
  list(floor = as.double(floor), counts = counts, use_na = use_na == "ifany")
}

# The table of the columns of `x` (a list), each coded by as_categories().
joint_table_frame <- function(x, names, options, call, n = nrow(x)) {
  if (length(x) == 0L || n == 0L) abort("bad_input", "'x' must not be empty.", call)
  columns <- lapply(seq_along(x), function(j) as_categories(.subset2(x, j), names[[j]], call))
  table <- run_kernel(tvk_joint_table, lapply(columns, `[[`, "codes"), NULL, options$floor, options$counts,
                      options$use_na, call = call)
  # The table's attributes are set here, where nothing else refers to it, so
  # that setting them copies nothing.
  labels <- table_labels(table, lapply(columns, `[[`, "label"), names)
  attr(table, "categories") <- NULL
  dimnames(table) <- labels
  class(table) <- "table"
  table
}

# The dimnames of a table from the kernels: each column's categories (the
# table's attribute "categories", ascending, NA last for missing values kept)
# labelled by its function in `labels`, named `names`.
table_labels <- function(table, labels, names) {
  categories <- attr(table, "categories")
  out <- lapply(seq_along(categories), function(j) {
    k <- categories[[j]]
    missing <- is.na(k)
    c(labels[[j]](k[!missing]), if (any(missing)) NA_character_)
  })
  names(out) <- names
  out
}

# A column as codes the kernel reads as they are (numbers, logicals, factor
# codes or codes of strings in sorted order) and the function that labels
# the categories it returns. Dates, times and other classed vectors are
# categorised as table() does, through factor().
as_categories <- function(v, name, call) {
  if (!is.null(dim(v))) {
    abort("bad_input", sprintf("Column '%s' of 'x' is a matrix: give each of its columns as a column of its own.",
                               name), call)
  }
  if (is.factor(v)) return(level_categories(v, levels(v)))
  if (is.character(v)) return(character_categories(v))
  if (is.logical(v) && !is.object(v)) return(list(codes = v, label = logical_labels))
  if (is_plain_number(v)) return(list(codes = v, label = number_labels))
  # Raw bytes have no order to sort categories by.
  if (is.atomic(v) && !is.null(v) && !is.raw(v)) {
    f <- factor(v)
    return(level_categories(f, levels(f)))
  }
  abort("bad_input", sprintf("Column '%s' of 'x' must be numeric, integer, logical, factor or character.", name),
        call)
}

# Integer codes into `levels`, labelled by them.
level_categories <- function(codes, levels) list(codes = codes, label = function(k) levels[k])

logical_labels <- function(k) c("FALSE", "TRUE")[k + 1L]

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
  level_categories(codes, values)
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

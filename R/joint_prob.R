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
  if (!is_plain_number(x) || length(x) == 0L || (options$use_na && anyNA(x))) {
    return(joint_table_frame(as.data.frame(x, stringsAsFactors = FALSE, optional = TRUE), names, options, call))
  }
  # A matrix of numbers is the routine's input as it is: its columns are read
  # for labels only where the first rows do not settle them.
  n <- nrow(x)
  columns <- lapply(seq_len(ncol(x)), function(j) {
    number_categories(NULL, function(rows) if (is.null(rows)) x[, j] else x[rows, j])
  })
  # A bound on each column's categories as for data frames (see
  # joint_table_frame()), from one copy of the values.
  at_most <- n
  if (as.numeric(n)^ncol(x) > .Machine$integer.max) {
    flat <- as.double(x)
    dim(flat) <- c(length(flat), 1L)
    at_most <- tryCatch(length(.Call(`_torvalen_RcppDiscMat2PFM`, flat, 0)), error = function(e) n)
  }
  codes <- if (is.double(x)) x else `storage.mode<-`(x, "double")
  joint_table(columns, codes, names, n, options, call, at_most)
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

joint_table_frame <- function(x, names, options, call, n = nrow(x)) {
  if (length(x) == 0L || n == 0L) abort("bad_input", "'x' must not be empty.", call)
  columns <- lapply(seq_along(x), function(j) as_categories(.subset2(x, j), names[[j]], options$use_na, call))
  codes <- lapply(columns, `[[`, "codes")
  # One double matrix of codes (numbers as they are): the routine's only
  # input. unlist() reads factors as their codes unless every element is a
  # factor, and gives doubles at once when one element is double: an empty
  # one is enough, and no column is converted on its own first.
  codes <- unlist(c(list(numeric(0)), codes), use.names = FALSE)
  # Where a number column could hold a category per row, the table could be
  # too large to ask for. The routine run on every code as one column counts
  # the distinct values of all columns together, which no column has more
  # of: one pass in C++ that usually settles it, where finding each column's
  # values in R takes a hash pass per column. Codes all missing bound
  # nothing; the table's own run then says why. The codes are this
  # function's own vector, so giving it a dim copies nothing; passing it to a
  # closure would make the next dim a copy.
  known <- lengths(lapply(columns, `[[`, "all"))
  known[vapply(columns, function(col) is.null(col$all), logical(1))] <- n
  at_most <- n
  if (prod(as.numeric(known)) > .Machine$integer.max) {
    dim(codes) <- c(length(codes), 1L)
    at_most <- tryCatch(length(.Call(`_torvalen_RcppDiscMat2PFM`, codes, 0)), error = function(e) n)
  }
  dim(codes) <- c(n, length(x))
  joint_table(columns, codes, names, n, options, call, at_most)
}


# The table of the categories `columns` over the code matrix `codes` (n rows).
joint_table <- function(columns, codes, names, n, options, call, at_most = n) {
  keep <- NULL
  keep_known <- FALSE
  # Rows without a missing value (NULL for all rows), found once when needed.
  complete_rows <- function() {
    if (!keep_known) {
      keep <<- if (anyNA(codes)) stats::complete.cases(codes)
      keep_known <<- TRUE
    }
    keep
  }
  # Numbers get a first guess at their categories from the complete rows
  # among the first ones: it is exact when it has as many categories as the
  # routine finds, as in most data.
  head_rows <- seq_len(min(n, 1000L))
  head_codes <- codes[head_rows, , drop = FALSE]
  head_keep <- if (anyNA(head_codes)) head_rows[stats::complete.cases(head_codes)] else head_rows
  for (j in seq_along(columns)) {
    if (!is.null(columns[[j]]$guess)) columns[[j]]$guess <- columns[[j]]$guess(head_keep)
  }

  # No table of more than .Machine$integer.max cells is asked of the routine.
  # Factors, strings and logicals start from every category they can hold;
  # a number column can hold no more categories than `at_most` (rows, or
  # fewer when known), and its values are searched for (a hash pass over the
  # column) only while that bound leaves the table possibly too large, the
  # columns with fewest values in their first rows first.
  labels <- lapply(columns, `[[`, "all")
  numbers <- which(vapply(labels, is.null, logical(1)))
  numbers <- numbers[order(lengths(lapply(columns[numbers], `[[`, "guess")))]
  bound <- function() prod(ifelse(vapply(labels, is.null, logical(1)), at_most, lengths(labels)))
  for (j in numbers) {
    if (bound() <= .Machine$integer.max) break
    labels[[j]] <- columns[[j]]$labels(NULL)
  }
  if (bound() > .Machine$integer.max) {
    labels <- lapply(columns, function(col) col$labels(NULL))
    if (table_cells(labels) > .Machine$integer.max && !is.null(complete_rows())) {
      if (!any(keep)) abort("bad_input", "'x' has no row without a missing value.", call)
      labels <- lapply(columns, function(col) col$labels(keep))
    }
    cells <- table_cells(labels)
    if (cells > .Machine$integer.max) {
      abort("too_large", sprintf("The joint table of 'x' would have %.0f cells, more than %d.",
                                 cells, .Machine$integer.max), call)
    }
  }

  # Counts come from the probabilities of floor 0: each is count / rows used,
  # correctly rounded, and multiplying back is off by less than count * 2^-52,
  # far below one half for any count R can hold, so rounding gives the count
  # exactly (tested against table()). The floor is then a plain maximum.
  probs <- withCallingHandlers(
    run_routine(`_torvalen_RcppDiscMat2PFM`, codes, if (options$counts) 0 else options$floor, call = call),
    torvalen_error = function(e) {
      if (grepl("no valid rows", conditionMessage(e), fixed = TRUE)) {
        abort("bad_input", "'x' has no row without a missing value.", call)
      }
    }
  )
  # Labels whose count matches the routine's are its categories, in its
  # ascending order, because each column's labels so far are a superset or a
  # subset of the routine's set, never neither: `all` and values searched for
  # in every row hold every code of the complete rows the routine counts, and
  # a guess holds only values of complete rows. A column not searched yet has
  # no labels, so its count never matches.
  dims <- dim(probs)
  for (j in which(lengths(labels) != dims)) {
    guess <- columns[[j]]$guess
    labels[[j]] <- if (length(guess) == dims[[j]]) guess else columns[[j]]$labels(complete_rows())
  }
  if (options$counts) {
    used <- if (is.null(complete_rows())) n else sum(keep)
    probs <- round(probs * used)
    floor <- options$floor
    if (floor > 0) probs[probs < floor] <- floor
    # Whole counts are integers, as table()'s are.
    if (floor == trunc(floor) && floor <= .Machine$integer.max) storage.mode(probs) <- "integer"
  }
  names(labels) <- names
  dimnames(probs) <- labels
  class(probs) <- "table"
  probs
}

table_cells <- function(labels) prod(as.numeric(lengths(labels)))

# A column as numeric codes whose ascending order is the category order, a
# function giving the labels of the categories present in the rows kept
# (`keep`, NULL for all rows) and, for a known set of categories, all of them
# (`all`); numbers give instead a function guessing their labels from some
# rows (`guess`). With `use_na`, a missing value is a category of its own,
# the last one, labelled NA; NA and NaN are one category.
as_categories <- function(v, name, use_na, call) {
  if (!is.null(dim(v))) {
    abort("bad_input", sprintf("Column '%s' of 'x' is a matrix: give each of its columns as a column of its own.",
                               name), call)
  }
  if (is.factor(v)) return(na_category(factor_categories(v, levels(v)), use_na))
  if (is.character(v)) return(na_category(character_categories(v), use_na))
  if (is.logical(v) && !is.object(v)) {
    if (use_na && anyNA(v)) return(na_category(factor_categories(v + 1L, c("FALSE", "TRUE")), TRUE))
    return(list(codes = v, all = c("FALSE", "TRUE"), labels = function(keep) {
      kept <- if (is.null(keep)) v else v[keep]
      c("FALSE", "TRUE")[c(!all(kept, na.rm = TRUE), any(kept, na.rm = TRUE))]
    }))
  }
  if (is_plain_number(v)) {
    if (use_na && anyNA(v)) {
      values <- sort(unique(v))
      return(na_category(factor_categories(match(v, values), number_labels(values)), TRUE))
    }
    return(number_categories(v, function(rows) if (is.null(rows)) v else v[rows]))
  }
  # Dates, times and other classed vectors are categorised as table() does;
  # raw bytes have no order to sort categories by.
  if (is.atomic(v) && !is.null(v) && !is.raw(v)) {
    f <- factor(v)
    return(na_category(factor_categories(as.integer(f), levels(f)), use_na))
  }
  abort("bad_input", sprintf("Column '%s' of 'x' must be numeric, integer, logical, factor or character.", name),
        call)
}

# Numbers are their own codes; `read(rows)` gives the values in `rows` (NULL
# for all of them) without holding a copy of the column.
number_categories <- function(codes, read) {
  labels <- function(keep) {
    values <- unique(read(keep))
    values <- values[!is.na(values)]
    number_labels(values[order(values)])
  }
  list(codes = codes, labels = labels, guess = labels)
}

# Factor-style categories with missing values coded past the last category,
# labelled NA, when `use_na` and there are any.
na_category <- function(cat, use_na) {
  if (!use_na || !anyNA(cat$codes)) return(cat)
  missing <- is.na(cat$codes)
  codes <- as.integer(cat$codes)
  codes[missing] <- length(cat$all) + 1L
  factor_categories(codes, c(cat$all, NA_character_))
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

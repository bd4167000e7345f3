#' Joint probability table of discrete variables
#'
#' Tabulates the combinations of categories of the columns of `x` (or of
#' several vectors given as arguments, as `table()` takes them) and returns
#' their relative frequencies, as `prop.table(table(...))` does, or with
#' `counts = TRUE` how many rows fall in each cell, as `table()` does. With
#' weights `w`, each row counts its weight: probabilities are shares of the
#' total weight and counts are sums of weights, as `xtabs(w ~ a + b)` gives.
#' Rows with a missing value in any variable are dropped (with their weight)
#' unless `useNA` keeps them. With a positive `floor`, every cell at or below
#' `floor` (counted in rows, or in weight) is raised to it before the table is
#' normalised, so combinations that never occur get a small positive
#' probability.
#'
#' The cells are every combination of categories, as in `table()`: a factor
#' level that no row holds is a cell of 0 (of the floor, with one), unless
#' `drop = TRUE` keeps only the levels of the rows used, as
#' `xtabs(drop.unused.levels = TRUE)` does. Input without rows gives the
#' table `table()` gives: a factor's levels as cells of 0 (or of the floor),
#' no cell for other variables. Its probabilities exist when it has no cell
#' (an empty table, as `prop.table(table())` gives) or a positive `floor`;
#' cells that are all 0 hold none (0 / 0), an error.
#'
#' Categories are ordered as ascending values for numbers (`-0` and `0` are
#' one category, values are compared exactly, `-Inf` and `Inf` are categories
#' like any other), in level order for factors, sorted for characters, and as
#' `table()` orders and labels them for other classes such as `Date` and
#' `POSIXct`. Number labels carry as many digits as it takes to tell distinct
#' categories apart.
#'
#' @section Where it differs from `table()`:
#' The categories of a variable that is not a factor are the values of the
#' rows used: a value found only in rows dropped for a missing value
#' elsewhere is not one (`table()` gives it cells of 0). The result equals
#' `prop.table(table(x[complete.cases(x), ]))`, and with `drop = TRUE`
#' `prop.table(table(droplevels(x[complete.cases(x), ])))`.
#' With `useNA = "ifany"`, `NA` and `NaN` are one missing category (`table()`
#' keeps `NaN` apart). A row of weight 0 is used: its categories are
#' categories of the table, with a cell of weight 0.
#'
#' @section Sparse tables:
#' A dense table has a cell for every combination of categories, so its size
#' is the product of the numbers of categories: four variables of 10000
#' categories each make 10^16 cells, however few rows there are. Dense tables
#' are limited to 2^28 cells (2 GiB of doubles). `sparse = TRUE` lists the
#' combinations that occur instead, in a data frame with one row per
#' combination, as many rows as there are distinct combinations at most, and
#' no limit on the dense table's size. Its rows come in the order of the dense
#' table's cells (the first variable varying fastest), each variable is a
#' factor whose levels are the dense table's labels (its missing category,
#' with `useNA`, is `NA`, as in `as.data.frame()` of a table), and the last
#' column is `p` (the probability the dense table holds in that cell) or,
#' with `counts = TRUE`, `n`. The floor applies to the cells of the dense table:
#' a listed combination holds its dense value (at least the floor), and
#' every cell that is not listed holds the floor's share, the same in each,
#' so the probabilities listed sum to less than 1 when the floor is
#' positive. Listing the cells that the floor raises would be listing the
#' dense table.
#'
#' @param x A matrix or data frame of discrete variables: numeric, integer,
#'   logical, factor, character, `Date` or `POSIXct` columns; or such a
#'   vector, with further ones in `...`.
#' @param ... For a vector `x`, further variables: vectors or factors of the
#'   length of `x`, named as `table()` names them (by the argument's name, or
#'   the variable's own name). For a data frame, matrix, raster or
#'   database table, no
#'   variable: an unnamed number right after `x` is the floor. In every
#'   case `weights =` is taken as `w` (as `wtd.table()` users give it). Any
#'   other named argument that is not a variable is refused with an error
#'   naming it, so that a misspelt one is not dropped; so are the arguments
#'   of other tabulating functions (`dnn`, `exclude`, `unit`, ...), each
#'   with what to give instead.
#' @param floor One number: the smallest count a cell is given before
#'   normalisation. 0 (the default) or less leaves the counts as they are.
#' @param counts `TRUE` to return the number of rows in each cell (at least
#'   `floor`) instead of probabilities: integers, as `table()` gives, unless
#'   `floor` is not a whole number or there are weights (sums of weights are
#'   doubles).
#' @param useNA `"no"` (the default) drops rows with a missing value in any
#'   variable; `"ifany"` keeps them, a missing value being a category of its
#'   own, the last one of its variable, labelled `NA`; `"always"` also gives
#'   every variable that category when no row holds it (its cells are empty),
#'   as `table()` does with the same argument.
#' @param w `NULL` (each row counts 1) or case weights: a numeric vector of
#'   finite weights of 0 or more, one per row; for a data frame also the name
#'   of a column of `x` holding them, which is then not a variable (for a
#'   database table, only that). For a
#'   raster, `"area"` weights each cell by its area in square metres (as
#'   `terra::cellSize(x, mask = FALSE, unit = "m")` gives it).
#' @param sparse `TRUE` to list the combinations that occur in a data frame
#'   instead of the dense table (see section Sparse tables).
#' @param drop `TRUE` to drop the factor levels (and a raster's categories)
#'   that no row used holds; `FALSE` (the default) keeps them as cells, as
#'   `table()` does.
#' @return An array of class `"table"`, one dimension per variable, whose
#'   `dimnames` are named by the variables and hold the category labels;
#'   variables given without a name have the name `""`, as in `table()`. With
#'   `sparse = TRUE`, a data frame (see section Sparse tables; variables
#'   without a name are called `Var1`, `Var2`, ...).
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for `x` (probabilities of empty cells of input without rows included),
#' variables of different lengths, `floor`, `counts`, `useNA`, `w`,
#' `sparse`, `drop` and an argument that is not taken (`weights` given with
#' `w` too), `torvalen_error_too_large` for
#' a dense table of more than 2^28 cells (the message names
#' `sparse = TRUE`).
#' @seealso [entropy()] and [mutual_info()] on the same counts.
#' @examples
#' joint_prob(mtcars[c("cyl", "gear", "am")])
#' joint_prob(mtcars$cyl, mtcars$am)                # vectors, as table() takes them
#' joint_prob(cyl = mtcars$cyl, am = mtcars$am, counts = TRUE)
#' joint_prob(mtcars[c("cyl", "gear")], w = mtcars$wt)   # weighted: shares of weight
#' joint_prob(mtcars[c("cyl", "gear")], sparse = TRUE)   # the combinations that occur
#' joint_prob(data.frame(sex = c("f", "m", "f"), smoker = c(TRUE, TRUE, FALSE)), floor = 0.5)
#' joint_prob(c("a", NA, "b", "a"), useNA = "ifany")
#' size <- factor(c("S", "L", "S"), levels = c("S", "M", "L"))
#' joint_prob(size, counts = TRUE)               # "M" is a cell of 0, as in table()
#' joint_prob(size, counts = TRUE, drop = TRUE)  # the levels rows hold
#' @export
joint_prob <- function(x, ..., floor = 0, counts = FALSE, useNA = "no", # nolint: object_name_linter. table()'s name.
                       w = NULL, sparse = FALSE, drop = FALSE) {
  UseMethod("joint_prob")
}

#' @rdname joint_prob
#' @export
joint_prob.default <- function(x, ..., floor = 0, counts = FALSE, useNA = "no", w = NULL, # nolint: object_name_linter.
                               sparse = FALSE, drop = FALSE) {
  call <- verb_call("joint_prob")
  # Variables may all be named, as table() takes them: the first is x then.
  if (missing(x)) {
    vars <- list(...)
    names <- variable_names(substitute(list(...)), FALSE)
    given <- names(vars)
  } else {
    vars <- c(list(x), list(...))
    names <- variable_names(substitute(list(x, ...)), "x" %in% names(call))
    given <- names(vars)
    if (length(given)) given[[1L]] <- ""
  }
  if (is.null(given)) given <- character(length(vars))
  # Raw bytes have no order to sort categories by.
  if (length(vars) == 0L || !is_variable(vars[[1L]])) {
    abort("bad_input", "'x' must be a vector, matrix or data frame.", call)
  }
  x <- vars[[1L]]
  n <- length(x)
  dots <- table_dots(`names<-`(vars[-1L], given[-1L]), call, w, missing(w), variables = TRUE, n = n)
  for (j in seq_along(vars)[-1L]) {
    if (is_variable(vars[[j]])) next
    abort("bad_input", sprintf(paste("Argument %d of joint_prob() is not a vector or factor: give further variables",
                                     "as vectors and name every other argument."), j), call, arg = "...")
  }
  keep <- c(TRUE, dots$keep)
  vars <- vars[keep]
  names <- names[keep]
  lengths <- lengths(vars)
  if (any(lengths != n)) {
    hint <- if (lengths[[2L]] == 1L && is.numeric(vars[[2L]]) && !nzchar(names[[2L]])) {
      " A floor is given as 'floor = '."
    } else {
      ""
    }
    abort("bad_input", sprintf("The variables must have one length, not %s.%s", paste(lengths, collapse = ", "), hint),
          call, arg = "...")
  }
  options <- check_table_options(floor, counts, useNA, sparse, call, drop)
  weights <- check_weights(dots$w, n, options, call)
  joint_table_frame(vars, names, options, call, n, weights)
}

#' @rdname joint_prob
#' @export
joint_prob.matrix <- function(x, ..., floor = 0, counts = FALSE, useNA = "no", w = NULL, # nolint: object_name_linter.
                              sparse = FALSE, drop = FALSE) {
  call <- verb_call("joint_prob")
  args <- dots_floor(call, floor, missing(floor), w, missing(w), ...)
  check_dims(x, "x", call)
  options <- check_table_options(args$floor, counts, useNA, sparse, call, drop)
  weights <- check_weights(args$w, nrow(x), options, call)
  # Columns of a matrix without names are called V1, V2, ...
  names <- colnames(x)
  if (is.null(names)) names <- paste0("V", seq_len(ncol(x)))
  if (!is_plain_number(x) || length(x) == 0L) {
    return(joint_table_frame(as.data.frame(x, stringsAsFactors = FALSE, optional = TRUE), names, options, call,
                             weights = weights))
  }
  # A matrix of numbers is counted as it lies, column by column.
  joint_kernel(kernel_joint_table, x = x, width = ncol(x), weights = weights, floor = options$floor,
               counts = options$counts, use_na = options$use_na, sparse = options$sparse,
               labels = rep(list(if (is.logical(x)) logical_labels else number_labels), ncol(x)), names = names,
               options = options, call = call)
}

#' @rdname joint_prob
#' @export
joint_prob.data.frame <- function(x, ..., floor = 0, counts = FALSE, # nolint: object_name_linter.
                                  useNA = "no", w = NULL, sparse = FALSE, drop = FALSE) { # nolint: object_name_linter.
  call <- verb_call("joint_prob")
  args <- dots_floor(call, floor, missing(floor), w, missing(w), ...)
  w <- args$w
  options <- check_table_options(args$floor, counts, useNA, sparse, call, drop)
  # A weight column named by `w` is not a variable.
  if (is.character(w)) {
    column <- frame_columns(x, w, "w", call, one = TRUE)
    at <- match(column, names(x))
    w <- .subset2(x, at)
    x <- .subset(x, -at)
    if (length(x) == 0L) abort("bad_input", "'x' must hold a variable besides the weights 'w'.", call)
    weights <- check_weights(w, length(w), options, call)
    return(joint_table_frame(x, names(x), options, call, length(w), weights))
  }
  weights <- check_weights(w, nrow(x), options, call)
  joint_table_frame(x, names(x), options, call, weights = weights)
}

# An atomic vector whose values can be categories: not raw bytes, not a
# matrix (its columns are variables of their own).
is_variable <- function(v) is.atomic(v) && !is.null(v) && !is.raw(v) && is.null(dim(v))

# Names of variables given as arguments, as table() names them: a name the
# call gives, else the variable's own name when it is one, else "". `exprs`
# is the call list(x, ...) of their expressions; `x_named` whether the call
# gave x by name.
variable_names <- function(exprs, x_named) {
  exprs <- as.list(exprs)[-1L]
  given <- names(exprs)
  if (is.null(given)) given <- character(length(exprs))
  if (x_named) given[[1L]] <- "x"
  vapply(seq_along(exprs), function(j) {
    if (nzchar(given[[j]])) return(given[[j]])
    if (is.name(exprs[[j]])) as.character(exprs[[j]]) else ""
  }, character(1))
}

# For a data frame, matrix or raster, an unnamed argument right after `x`
# is the floor, as `floor` came second once. The rest of `...`
# is taken as table_dots() takes it: `weights` is `w`, anything else is
# refused. Returns the floor and the weights.
dots_floor <- function(call, floor, floor_missing, w, w_missing, ...) {
  args <- list(...)
  if (floor_missing && length(args) && !nzchar(c(names(args), "")[[1L]])) {
    floor <- args[[1L]]
    args <- args[-1L]
  }
  list(floor = floor, w = table_dots(args, call, w, w_missing)$w)
}

check_table_options <- function(floor, counts, use_na, sparse, call, drop = FALSE) {
  use_na <- check_choice(use_na, c("no", "ifany", "always"), "useNA", call, hints = c(
    "drop rows with a missing value", "keep them", "keep them, with a missing category in every variable"
  ))
  list(floor = check_number(floor, "floor", call, "one finite number", logical = TRUE),
       counts = check_flag(counts, "counts", call), use_na = use_na - 1L, sparse = check_flag(sparse, "sparse", call),
       drop = check_flag(drop, "drop", call))
}

# Row weights as the kernels read them: NULL, or `n` finite doubles of 0 or
# more. Probabilities need weights that do not all vanish.
check_weights <- function(w, n, options, call) {
  if (is.null(w)) return(NULL)
  if (!(is.double(w) || is.integer(w)) || is.object(w) || !is.null(dim(w))) {
    abort("bad_input", "'w' must be a numeric vector of weights, one per row (or for a data frame, a column name).",
          call, arg = "w")
  }
  if (length(w) != n) {
    abort("bad_input", sprintf("'w' must hold one weight per row (%s), not %s.", format(n), format(length(w))),
          call, arg = "w")
  }
  # min() and max() make no vector of the weights' length.
  if (anyNA(w) || (n > 0L && (min(w) < 0 || max(w) == Inf))) {
    abort("bad_input", "'w' must hold finite weights of 0 or more, without NA.", call, arg = "w")
  }
  w <- as.double(w)
  total <- sum(w)
  if (!is.finite(total)) abort("bad_input", "The weights 'w' sum past the largest number.", call, arg = "w")
  if (n > 0L && total == 0 && !options$counts && options$floor <= 0) {
    abort("bad_input", "The weights 'w' are all 0: there are no probabilities to give.", call, arg = "w")
  }
  w
}

# The table of the columns of `x` (a list), each coded by as_categories().
joint_table_frame <- function(x, names, options, call, n = nrow(x), weights = NULL) {
  classing_memory({
    if (length(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
    columns <- lapply(seq_along(x), function(j) as_categories(.subset2(x, j), names[[j]], call, options$drop))
    levels <- vapply(columns, `[[`, integer(1), "levels")
    labels <- lapply(columns, `[[`, "label")
    if (n == 0L) return(joint_kernel(empty_table, levels = levels, settings = options, weighted = !is.null(weights),
                                     labels = labels, names = names, options = options, call = call))
    joint_kernel(kernel_joint_table, x = lapply(columns, `[[`, "codes"), weights = weights, floor = options$floor,
                 counts = options$counts, use_na = options$use_na, sparse = options$sparse,
                 levels = if (any(levels > 0L)) levels, labels = labels, names = names, options = options, call = call)
  }, call)
}

# The table of no rows, as the kernels would give it: each column's levels
# are its categories (with the missing one for useNA = "always"), every cell
# empty, or at the floor. Probabilities exist only where there is no cell
# (an empty table, as prop.table(table()) gives) or a floor fills them.
# `settings` are the table's options (joint_kernel() takes `options` itself).
empty_table <- function(levels, settings, weighted, call) {
  options <- settings
  categories <- lapply(levels, function(k) c(seq_len(k), if (options$use_na == 2L) NA_integer_))
  cells <- prod(lengths(categories))
  floor <- max(options$floor, 0)
  if (!options$counts && cells > 0 && floor == 0) {
    abort("bad_input", paste("'x' has no rows: the table's cells are all empty and hold no probabilities",
                             "(counts = TRUE counts them, a positive 'floor' gives each cell a share)."), call)
  }
  integers <- options$counts && !weighted && options$floor == trunc(options$floor) &&
    options$floor <= .Machine$integer.max
  value <- if (!options$counts) 1 / cells else if (integers) as.integer(floor) else floor
  if (options$sparse) {
    table <- c(rep(list(integer()), length(levels)), list(value[0L]))
  } else {
    table <- rep(value, cells)
    dim(table) <- lengths(categories)
  }
  attr(table, "categories") <- categories
  table
}

# Runs joint kernel wrapper `kernel` (from kernels.R) on the named arguments
# `...` and labels its table (see
# src/kernels/joint.cpp), each variable's categories by its function in
# `labels`, named `names`: a dense "table", or with `options$sparse` a data
# frame of the combinations that occur, each variable a factor with the
# dense table's levels (the missing category is NA, as in
# as.data.frame(<table>)), then `n` or `p`. The table's attributes are set here,
# where nothing else refers to it, so that setting them copies nothing.
joint_kernel <- function(kernel, ..., labels, names, options, call) {
  classing_memory({
    table <- kernel(..., call = call)
    # Passing the table itself to a function would mark it shared.
    labels <- table_labels(attr(table, "categories"), labels, names)
    attr(table, "categories") <- NULL
    if (!options$sparse) {
      dimnames(table) <- labels
      class(table) <- "table"
      return(table)
    }
    d <- length(labels)
    for (j in seq_len(d)) {
      attr(table[[j]], "levels") <- labels[[j]][!is.na(labels[[j]])]
      class(table[[j]]) <- "factor"
    }
    names <- names(labels)
    unnamed <- !nzchar(names)
    names[unnamed] <- paste0("Var", seq_len(d)[unnamed])
    names(table) <- c(names, if (options$counts) "n" else "p")
    attr(table, "row.names") <- .set_row_names(length(table[[d + 1L]])) # nolint: object_name_linter. R's own.
    class(table) <- "data.frame"
    table
  }, call)
}

# The dimnames of a table from the kernels: each column's categories (the
# table's attribute "categories", ascending, NA last for missing values kept)
# labelled by its function in `labels`, named `names`.
table_labels <- function(categories, labels, names) {
  out <- lapply(seq_along(categories), function(j) {
    k <- categories[[j]]
    missing <- is.na(k)
    c(labels[[j]](k[!missing]), if (any(missing)) NA_character_)
  })
  names(out) <- names
  out
}

# A column as codes the kernel reads as they are (numbers, logicals, factor
# codes or codes of strings in sorted order), the function that labels the
# categories it returns and how many levels are categories whether rows hold
# them or not (a factor's, unless `drop`; else 0). Dates, times and other
# classed vectors are categorised as table() does, through factor(), their
# values met only.
as_categories <- function(v, name, call, drop = FALSE) {
  if (!is.null(dim(v))) {
    abort("bad_input", sprintf("Column '%s' of 'x' is a matrix: give each of its columns as a column of its own.",
                               name), call)
  }
  if (is.factor(v)) return(level_categories(v, levels(v), if (drop) 0L else nlevels(v)))
  if (is.character(v)) return(character_categories(v, call))
  if (is.logical(v) && !is.object(v)) return(list(codes = v, label = logical_labels, levels = 0L))
  if (is_plain_number(v)) return(list(codes = v, label = number_labels, levels = 0L))
  # Raw bytes have no order to sort categories by.
  if (is.atomic(v) && !is.null(v) && !is.raw(v)) {
    f <- factor(v)
    return(level_categories(f, levels(f)))
  }
  abort("bad_input", sprintf("Column '%s' of 'x' must be numeric, integer, logical, factor or character.", name),
        call)
}

# Integer codes into `levels`, labelled by them; the first `every` levels
# are categories whether a row holds them or not.
level_categories <- function(codes, levels, every = 0L) {
  list(codes = codes, label = function(k) levels[k], levels = every)
}

logical_labels <- function(k) c("FALSE", "TRUE")[k + 1L]

# Codes of strings in sorted order, as match(v, sort(unique(v))) gives them:
# the kernel tells strings apart by R's cached CHARSXPs. Strings marked as
# bytes, which it leaves to R, and classed strings, which sort by their
# methods, are matched here.
character_categories <- function(v, call) {
  coded <- if (!is.object(v)) kernel_string_codes(v, call)
  if (!is.null(coded)) return(level_categories(coded$codes, coded$values))
  values <- sort(unique(v))
  level_categories(match(v, values), values)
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

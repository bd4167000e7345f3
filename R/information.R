#' Entropy and mutual information of discrete variables
#'
#' `entropy()` is the Shannon entropy of the joint distribution of its
#' variables, \eqn{H(X) = -\sum p \log p}{H(X) = -sum(p log p)}; with
#' `given`, the conditional entropy
#' \eqn{H(X \mid Z) = H(X, Z) - H(Z)}{H(X | Z) = H(X, Z) - H(Z)}.
#' `mutual_info()` is the mutual information
#' \eqn{I(X; Y) = H(X) + H(Y) - H(X, Y)}{I(X; Y) = H(X) + H(Y) - H(X, Y)} of
#' `x` and `y`; with `given`, the conditional mutual information
#' \eqn{I(X; Y \mid Z) = H(X, Z) + H(Y, Z) - H(X, Y, Z) - H(Z)}{I(X; Y | Z) =
#' H(X, Z) + H(Y, Z) - H(X, Y, Z) - H(Z)}.
#'
#' The probabilities are those of [joint_prob()] on all the variables
#' together (`x`, `y` and `given`), with its `floor`, `w`, `useNA` and
#' `drop`: a factor level that no row holds is a cell, which adds nothing
#' without a floor and gets the floor's share with one. Input without rows
#' has an entropy only with a positive floor (each cell its share). The
#' floor raises every cell of that joint table at or below it, then each
#' entropy is taken of a marginal of the raised table. The rows are counted
#' once, into the combinations that occur, as `joint_prob(sparse = TRUE)`
#' counts them, so the joint table is never made: variables with many
#' categories cost no more than the combinations met, even with a floor (the
#' cells the floor raises are accounted for together). A raster stack is read
#' once, block by block, as [joint_prob()] reads it.
#'
#' A joint table given as `x` (the result of [joint_prob()], or of
#' `table()`) is taken as it is: its cells (counts or probabilities) are
#' raised to `floor` when at or below it and normalised, and `y` and `given`
#' name or number its dimensions.
#'
#' A lazy table of a database (a dbplyr `tbl_lazy`) is counted in the
#' database, as [joint_prob()] counts one: a `GROUP BY` query returns the
#' combinations that occur with their rows (or weights), and the entropy is
#' taken from those counts, as of the same rows in memory. A database table
#' has no row order to match another by, so `y` and `given` name columns of
#' `x`; its other columns (but the weights `w`) are the variables `x`.
#'
#' These are plain functions, not S3 generics: they take the kinds of
#' variables listed under `x` and no others, whatever methods
#' [joint_prob()] has.
#'
#' @param x The variables: a data frame or matrix (its columns), a vector
#'   or factor, a terra `SpatRaster` (its layers), a joint table, or a
#'   lazy table of a database (its columns).
#' @param ... For `entropy()` of a vector, further vectors or factors of its
#'   length, as [joint_prob()] takes them; no variable otherwise. As in
#'   [joint_prob()], `weights =` is taken as `w`, and any other named
#'   argument that is not a variable is refused naming it (`unit = "log2"`
#'   with what to give instead: `base = 2`).
#' @param y The second variables, of the same kind as `x` (rows or cells
#'   alike). For a joint table `x`, the names or numbers of its dimensions
#'   that are `y` (the rest but `given` are `x`); a two-way table may leave
#'   it out: its first dimension is `x`, its second `y`. For a database
#'   table `x`, the names of its columns that are `y`.
#' @param given `NULL`, or the variables conditioned on, as `y`.
#' @param floor One number: the smallest count a cell of the joint table is
#'   given (see [joint_prob()]). 0 (the default) leaves the counts as they
#'   are.
#' @param base The base of the logarithm: 2 (the default) gives bits,
#'   `exp(1)` nats.
#' @param w `NULL`, or weights as [joint_prob()] takes them: one per row,
#'   `"area"` for a raster, or the name of a column of a data frame among
#'   the variables (`x`, `y` or `given`) that holds them: that column is the
#'   weights, not a variable.
#' @param useNA As in [joint_prob()]: whether a missing value is a category.
#' @param drop As in [joint_prob()]: `TRUE` to drop the factor levels that no
#'   row holds, which matters only with a floor.
#' @return One number.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for the variables (of different lengths, or of a kind [joint_prob()] does
#' not take, or `NULL`), input without rows and without a floor, a
#' dimension that a joint table does not have, `w` or `drop = TRUE` for a
#' joint table, `floor`, `base`, `w`, `useNA`, `drop` and an argument that
#' is not taken.
#' @examples
#' entropy(mtcars$cyl)                          # bits
#' entropy(mtcars$cyl, given = mtcars$am)       # H(cyl | am)
#' mutual_info(mtcars$cyl, mtcars$gear)
#' mutual_info(mtcars$cyl, mtcars$gear, given = mtcars$am)
#' mutual_info(joint_prob(mtcars[c("cyl", "gear")]))   # from a joint table
#' entropy(mtcars[c("cyl", "gear")], floor = 0.5, base = exp(1))
#' @export
entropy <- function(x, ..., given = NULL, floor = 0, base = 2, w = NULL,
                    useNA = "no", drop = FALSE) { # nolint: object_name_linter. table()'s name.
  call <- verb_call("entropy")
  if (!missing(x) && is_db_table(x)) {
    return(db_information(x, list(...), NULL, given, floor, base, w, missing(w), useNA, drop, call, mutual = FALSE))
  }
  check_variables(if (!missing(x)) x, call)
  vector <- is_variable(x)
  args <- list(...)
  dots <- table_dots(args, call, w, missing(w), variables = vector, n = length(x))
  if (is.table(x)) return(table_information(x, NULL, given, floor, base, call, mutual = FALSE, drop, dots$w))
  if (vector && any(dots$keep)) {
    vars <- args[dots$keep]
    if (!all(vapply(vars, is_variable, logical(1)))) {
      abort("bad_input", "The arguments in '...' must be vectors or factors.", call, arg = "...")
    }
    x <- c(list(x), vars)
    if (any(lengths(x) != length(x[[1L]]))) {
      abort("bad_input", sprintf("The variables must have one length, not %s.", paste(lengths(x), collapse = ", ")),
            call, arg = "...")
    }
    names(x) <- paste0("V", seq_along(x))
    x <- structure(x, class = "data.frame", row.names = .set_row_names(length(x[[1L]])))
  }
  information(list(x = x, given = given), floor, base, dots$w, useNA, call, mutual = FALSE, drop)
}

#' @rdname entropy
#' @export
mutual_info <- function(x, y = NULL, given = NULL, floor = 0, base = 2, w = NULL,
                        useNA = "no", drop = FALSE, ...) { # nolint: object_name_linter. table()'s name.
  call <- verb_call("mutual_info")
  if (!missing(x) && is_db_table(x)) {
    return(db_information(x, list(...), y, given, floor, base, w, missing(w), useNA, drop, call, mutual = TRUE))
  }
  w <- table_dots(list(...), call, w, missing(w))$w
  check_variables(if (!missing(x)) x, call)
  if (is.table(x)) return(table_information(x, y, given, floor, base, call, mutual = TRUE, drop, w))
  if (is.null(y)) abort("bad_input", "'y' is missing: give the second variables.", call, arg = "y")
  information(list(x = x, y = y, given = given), floor, base, w, useNA, call, mutual = TRUE, drop)
}

# `x` given, and not NULL: list(x = NULL) would lose it.
check_variables <- function(x, call) {
  if (is.null(x)) {
    abort("bad_input", "'x' must be variables (a vector, factor, matrix, data frame or SpatRaster) or a joint table.",
          call)
  }
}

# The entropy (or mutual information, with `mutual`) of the variables in
# `parts` (x, y when mutual, given): all of them counted together into the
# combinations that occur, then the entropies of the marginals of their
# joint table, floored, taken from that listing.
information <- function(parts, floor, base, w, use_na, call, mutual, drop) {
  classing_memory({
    base <- check_base(base, call)
    options <- check_table_options(floor, TRUE, use_na, TRUE, call, drop)
    # The rows are counted as they are; the floor is applied to the marginals.
    floor <- options$floor
    options$floor <- 0
    parts <- parts[!vapply(parts, is.null, logical(1))]
    if (inherits(parts$x, "SpatRaster")) {
      need_package("terra", "The entropy of a SpatRaster", call)
      for (arg in names(parts)) {
        if (!inherits(parts[[arg]], "SpatRaster")) {
          abort("bad_input", sprintf("'%s' must be a SpatRaster, as 'x' is.", arg), call, arg = arg)
        }
      }
      widths <- vapply(parts, terra::nlyr, numeric(1))
      stack <- one_source(terra_step(terra::rast(unname(parts)), call, "bad_input", "x"))
      listed <- raster_table(stack, options, w, call)
    } else {
      if (is.character(w)) {
        named <- weight_column(parts, w, call)
        parts <- named$parts
        w <- named$w
      }
      frames <- lapply(names(parts), function(arg) variable_frame(parts[[arg]], arg, call))
      widths <- lengths(frames)
      rows <- vapply(frames, function(f) length(f[[1L]]), numeric(1))
      if (any(rows != rows[[1L]])) {
        abort("bad_input", sprintf("The variables must have one length, not %s.", paste(rows, collapse = ", ")), call,
              arg = names(parts)[[match(TRUE, rows != rows[[1L]])]])
      }
      columns <- unlist(frames, recursive = FALSE, use.names = FALSE)
      weights <- check_weights(w, rows[[1L]], options, call)
      listed <- joint_table_frame(columns, paste0("V", seq_along(columns)), options, call, rows[[1L]], weights)
    }
    sets <- split(seq_len(sum(widths)), rep(names(parts), widths))
    width <- length(listed) - 1L
    sizes <- vapply(seq_len(width), function(j) {
      codes <- listed[[j]]
      nlevels(codes) + (options$use_na == 2L || (options$use_na == 1L && anyNA(codes)))
    }, numeric(1))
    if (length(listed[[1L]]) == 0L && !(floor > 0 && prod(sizes) > 0)) {
      abort("bad_input", "'x' has no rows: there is no distribution (a positive 'floor' gives each cell a share).",
            call)
    }
    h <- function(set) marginal_entropy(listed, sizes, set, floor, call)
    if (mutual) {
      z <- sets$given
      return(max(h(c(sets$x, z)) + h(c(sets$y, z)) - h(seq_len(width)) - h(z), 0) / log(base))
    }
    # Sums in another order can leave a difference a rounding below 0.
    max(h(seq_len(width)) - h(sets$given), 0) / log(base)
  }, call)
}

# The weights that `w` names: a column of one of the data frames among the
# variables `parts` (x, y, given), taken out of its frame, as joint_prob()
# takes a data frame's weight column: the weights are no variable. Returns
# the parts without it and the weights.
weight_column <- function(parts, w, call) {
  if (length(w) != 1L || is.na(w)) abort("bad_input", "'w' must name one column.", call, arg = "w")
  frames <- names(parts)[vapply(parts, is.data.frame, logical(1))]
  holder <- frames[vapply(frames, function(arg) w %in% names(parts[[arg]]), logical(1))]
  if (length(holder) == 0L) {
    abort("bad_input", sprintf("'w' names no column '%s' of a data frame among the variables.", w), call, arg = "w")
  }
  if (length(holder) > 1L) {
    abort("bad_input", sprintf("'w' names a column '%s' of %s: it must name the weights in one data frame.", w,
                               paste0("'", holder, "'", collapse = " and ")), call, arg = "w")
  }
  frame <- parts[[holder]]
  at <- match(w, names(frame))
  weights <- .subset2(frame, at)
  parts[[holder]] <- frame[-at]
  if (length(parts[[holder]]) == 0L) {
    abort("bad_input", sprintf("'%s' must hold a variable besides the weights 'w'.", holder), call, arg = holder)
  }
  list(parts = parts, w = weights)
}

# Layers of one file given apart (r[[1]] and r[[2]]) as one source, as the
# file holds them: a source of each reads every block of the file again. The
# stack as it is when its layers cannot be read so (in memory, or sources of
# one file with different missing-value flags).
one_source <- function(stack) {
  recipe <- file_recipe(stack)
  if (is.null(recipe)) return(stack)
  file <- match(recipe$source, unique(recipe$source))
  if (max(file) == max(recipe$sid)) return(stack)
  flags <- recipe$naflag[recipe$sid]
  flag <- vapply(split(flags, file), function(f) if (length(unique(f)) == 1L) f[[1L]] else NA_real_, numeric(1))
  if (anyNA(flag) && !all(is.nan(flag[is.na(flag)]))) return(stack)
  recipe$naflag <- flag
  recipe$sid <- file
  r <- tryCatch(reopen(recipe), error = function(e) NULL)
  if (is.null(r) || terra::nlyr(r) != terra::nlyr(stack)) return(stack)
  names(r) <- names(stack)
  levels(r) <- terra::levels(stack)
  r
}

# A variable argument as a list of columns: a data frame's or matrix's
# columns, or one vector or factor.
variable_frame <- function(v, arg, call) {
  if (is.data.frame(v)) return(as.list(v))
  if (is.matrix(v)) {
    check_dims(v, arg, call)
    return(lapply(seq_len(ncol(v)), function(j) v[, j]))
  }
  if (!is_variable(v)) {
    abort("bad_input", sprintf("'%s' must be a vector, factor, matrix, data frame or SpatRaster.", arg), call,
          arg = arg)
  }
  list(v)
}

check_base <- function(base, call) {
  check_number(base, "base", call, "one finite number above 0, other than 1", function(b) {
    is.finite(b) && b > 0 && b != 1
  })
}

# The entropy (in nats) of the marginal over the variables `set` of the
# joint table that `listed` (joint_prob(sparse = TRUE, counts = TRUE) of
# every variable, categories of sizes `sizes`) lists, each cell at or below
# `floor` raised to it. Occurring groups of `set` are summed by the joint
# kernel (the cells listed, weighted by their raised counts); a group's
# cells that are not listed, and the groups that hold none, each hold the
# floor.
marginal_entropy <- function(listed, sizes, set, floor, call) {
  if (length(set) == 0L) return(0)
  width <- length(sizes)
  counts <- listed[[width + 1L]]
  empty <- max(floor, 0)
  if (length(set) == width) {
    # The whole table's terms are summed by a kernel, without a vector the
    # length of the listing.
    absent <- prod(sizes) - length(counts)
    terms <- kernel_entropy(counts, floor, absent * empty, call)
    total <- terms[[2L]]
    if (!(total > 0)) abort("bad_input", "The weights 'w' of the rows used sum to 0: there is no distribution.", call,
                            arg = "w")
    q0 <- 1 * empty / total
    return(terms[[1L]] - if (absent > 0 && q0 > 0) absent * q0 * log(q0) else 0)
  }
  mass <- pmax(as.double(counts), floor)
  total <- sum(mass) + (prod(sizes) - length(mass)) * empty
  if (!(total > 0)) abort("bad_input", "The weights 'w' of the rows used sum to 0: there is no distribution.", call,
                          arg = "w")
  codes <- .subset(listed, set)
  group <- function(weights) {
    if (length(counts) == 0L) return(numeric())
    g <- kernel_joint_table(codes, weights = weights, counts = TRUE, use_na = 1L, sparse = TRUE, call = call)
    g[[length(set) + 1L]]
  }
  sums <- group(mass)
  rest <- prod(sizes[-set])
  if (empty > 0) sums <- sums + (rest - group(NULL)) * empty
  absent <- prod(sizes[set]) - length(sums)
  q <- sums[sums > 0] / total
  q0 <- rest * empty / total
  -sum(q * log(q)) - if (absent > 0 && q0 > 0) absent * q0 * log(q0) else 0
}

# The entropy or mutual information of a joint table's dimensions: `y` and
# `given` name or number them.
table_information <- function(x, y, given, floor, base, call, mutual, drop, w) {
  classing_memory({
    base <- check_base(base, call)
    if (!is.null(w)) abort("bad_input", "A joint table 'x' takes no weights 'w': its cells hold them.", call, arg = "w")
    if (check_flag(drop, "drop", call)) {
      abort("bad_input", "A joint table 'x' is taken as it is: 'drop' is for variables.", call, arg = "drop")
    }
    floor <- check_table_options(floor, FALSE, "no", FALSE, call)$floor
    d <- length(dim(x))
    dims <- function(v, arg) {
      if (is.null(v)) return(integer())
      at <- if (is.character(v)) match(v, names(dimnames(x))) else if (is.numeric(v)) match(v, seq_len(d))
      if (length(at) == 0L || anyNA(at)) {
        abort("bad_input", sprintf("'%s' must name or number dimensions of the table 'x'.", arg), call, arg = arg)
      }
      unique(at)
    }
    z <- dims(given, "given")
    if (mutual) {
      if (is.null(y) && d == 2L && length(z) == 0L) y <- 2L
      ys <- dims(y, "y")
      xs <- setdiff(seq_len(d), c(ys, z))
      if (length(ys) == 0L || length(xs) == 0L || length(intersect(ys, z))) {
        abort("bad_input", "'y' must name dimensions of 'x' apart from 'given', leaving some for x.", call, arg = "y")
      }
    }
    cells <- as.double(x)
    if (anyNA(cells) || any(cells < 0)) abort("bad_input", "The table 'x' must hold counts or probabilities.", call)
    cells[floor >= cells] <- floor
    total <- sum(cells)
    if (!(total > 0)) abort("bad_input", "The table 'x' holds nothing to take the entropy of.", call)
    p <- array(cells / total, dim(x))
    h <- function(set) {
      if (length(set) == 0L) return(0)
      q <- as.vector(marginSums(p, set))
      q <- q[q > 0]
      -sum(q * log(q))
    }
    if (mutual) return(max(h(c(xs, z)) + h(c(ys, z)) - h(seq_len(d)) - h(z), 0) / log(base))
    max(h(seq_len(d)) - h(z), 0) / log(base)
  }, call)
}

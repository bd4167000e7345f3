#' Lattice lags over a neighbour list
#'
#' For each areal unit, the mean of the non-missing values over the units
#' first reached in exactly `lag` steps along the neighbour list (reachable in
#' `lag` steps, not in fewer), or with `cumulative = TRUE` over every unit
#' reached in 1 to `lag` steps. Neighbour lists are read as directed: element
#' `i` says who unit `i`'s neighbours are. A unit with no unit at that order,
#' or none with a value, gets `NaN` (which `is.na()` reports as missing).
#' Lag 0 returns the values themselves, with `NA` turned into `NaN`.
#' Categories (`modal`) give the most common category instead of a mean.
#'
#' At lag 1 this is the neighbour mean, `spdep::lag.listw()` with binary
#' row-standardised weights (`spdep::nb2listw(nb, style = "W")`). Several
#' lags lag every variable by each: a variable with several lags gives one
#' column per lag in its place (`lag1`, `lag2`, ... for a vector,
#' `<name>_lag<k>` for a column; columns of a matrix without names are called
#' `V1`, `V2`, ...), all lags of the first variable, then the second, all from
#' one breadth-first walk per unit, whatever the number of lags. A named
#' `lag` (`c(CRIME = 1, HOVAL = 2)`, or a list such as `list(CRIME = 1:3)`)
#' gives the columns it names their own lags; the other columns of a data
#' frame come back unchanged, those of a matrix at lag 0.
#'
#' @param x A numeric vector (one variable, one value per unit), a matrix or
#'   data frame with one row per unit and one column per variable (a
#'   `data.table` or tibble stays one), or an `sf` data frame, whose numeric
#'   columns (or those in `cols`) are lagged while its geometry and other
#'   columns are kept. With `modal`, categories: see the section below.
#' @param nb The neighbours: a list with one element per unit holding the
#'   1-based numbers of that unit's neighbours (`0` or an empty vector for
#'   none), such as an spdep `nb` object or one from [lattice_nb()], or a
#'   binary row-standardised spdep `listw` (`spdep::nb2listw(nb, style =
#'   "W")`), whose neighbours are used.
#'   A `listw` of another style or with weights of its own (general weights
#'   from a `glist` or `spdep::mat2listw()`, distance weights from
#'   `spdep::nb2listwdist()`, whatever their style) is refused: its
#'   `spdep::lag.listw()` is a weighted sum, not a mean; give `lw$neighbours`
#'   for the unweighted means over its neighbours. For an `sf` `x` of non-empty
#'   polygons it may be left out: queen contiguity from [lattice_nb()] is
#'   used, found anew on every call, which a message says once per session
#'   (keep `nb <- lattice_nb(x)` for repeated calls). Points need a list, such
#'   as `spdep::knn2nb(spdep::knearneigh(x, k = 4))`. The list is checked on
#'   every call, so one changed in place (by data.table's `:=`, say) is
#'   checked again. The lists of every order that `spdep::nblag()` gives are
#'   not needed: give the first-order list and the order as `lag`.
#' @param lag Whole numbers `>= 0`: every variable is lagged by each. A
#'   named vector or list gives the columns it names their own lags.
#' @param ... Not used: any argument given here is refused with an error
#'   naming it, so that a misspelt one is not dropped (spdep's `zero.policy`
#'   and `NAOK` with what to do instead).
#' @param cols For a data frame or `sf`, the names of the columns to lag; the
#'   others (an ID such as North Carolina's `CNTY_ID`, say) come back
#'   unchanged, whatever their type. By default every column of a data frame,
#'   and every numeric column of an `sf`. A column with several lags becomes
#'   one column per lag in its place (`SID79_lag1`, `SID79_lag2`, ...).
#' @param cumulative `FALSE` for the units first reached in exactly `lag`
#'   steps; `TRUE` for every unit reached in 1 to `lag` steps, the unit itself
#'   left out (as `spdep::nblag_cumul()` gathers them, but right on directed
#'   lists too). Lag 0 is the unit itself either way.
#' @param counts `TRUE` to add attribute `"counts"` to the result: an integer
#'   matrix with one row per unit and one column per distinct lag asked for,
#'   in ascending order (`lag1`, `lag2`, ...), holding the number of units in
#'   each unit's set of that order, whatever their values. It comes from the
#'   same walk as the result. `0` marks a unit with nothing at that order.
#' @param modal For a vector or matrix, `TRUE` to take `x` as categories; for
#'   a data frame or `sf`, the names of the columns to lag as categories (they
#'   are lagged whether or not `cols` names them).
#' @param ties For categories: which of several equally common categories to
#'   give. `"first"` gives the first in the order of a factor's levels (for
#'   other values, their sorted order, `FALSE` before `TRUE`), `"random"` one
#'   drawn at random with R's random number generator (`set.seed()`
#'   reproduces the draws; there is no draw where there is no tie), `"na"`
#'   gives `NA`.
#' @return An object of the same shape as `x`, holding doubles (columns not
#'   lagged keep theirs), with names kept; a variable with several lags gives
#'   a column per lag in its place (a matrix, or a data frame, for a
#'   vector). A `data.table`'s key and indices are kept only as far as their
#'   columns are returned untouched (an `sf`'s geometry and other columns that
#'   are not lagged), as data.table's `:=` would leave them.
#'   With `counts = TRUE`, attribute `"counts"` as described there.
#' @section Categories:
#' With `modal`, a factor, character, logical or number vector (or a
#' character, logical or number matrix) is lagged as categories: each unit
#' gets the most common category among its units of that order (exact or
#' cumulative), missing values left out, and `NA` where there is none. The
#' result keeps the kind of `x`: a factor with the same levels (an ordered
#' factor stays ordered), characters, logicals or numbers. A vector with
#' several lags gives a data frame with one column per lag.
#' @section Islands and `zero.policy`:
#' There is no `zero.policy` argument: an island (a unit without neighbours)
#' and a unit with no unit at the order asked for get `NaN` at that lag, with
#' no warning (where `spdep::lag.listw(zero.policy = TRUE)` gives 0), as do
#' units whose neighbours at that order all lack a value; such a unit's
#' category is `NA`. `is.na()` finds them, and `counts = TRUE` tells the two
#' cases apart: a count of 0 means no unit at that order.
#' @section Long walks:
#' The work grows with the number of units times the units each reaches. A
#' walk large enough to gain runs on [torvalen_threads()] threads, each
#' walking its own units: the results, and the draws of `ties = "random"`,
#' are the same for every number of threads. In an interactive session a progress bar (from cli) shows walks that take a
#' few seconds or more, and Ctrl-C stops the walk within a fraction of a
#' second, returning nothing. R's time limits (`setTimeLimit()`) stop it in
#' the same way, with R's error, which `tryCatch(error = )` catches.
#' @section Errors:
#' Errors have class `torvalen_error` and a kind: `torvalen_error_bad_input`
#' for `x` and for an argument that is not taken or not valid (its name in the
#' error's `arg`), `torvalen_error_bad_nb` for `nb`, `torvalen_error_bad_lag` for
#' `lag`.
#' @examples
#' chain <- list(2, c(1, 3), c(2, 4), 3)
#' lattice_lag(c(10, 20, 30, 40), chain, 1)
#' lattice_lag(c(10, 20, 30, 40), chain, 1:3)     # columns lag1, lag2, lag3
#' lattice_lag(c(10, 20, 30, 40), chain, 2, cumulative = TRUE, counts = TRUE)
#' lattice_lag(cbind(a = 1:4, b = c(4, 3, 2, 1)), chain, c(a = 1, b = 2))
#' land <- factor(c("wood", "field", "field", "water"))
#' lattice_lag(land, chain, 1:2, modal = TRUE)
#' lattice_lag(land, chain, 1, modal = TRUE, ties = "na")
#' if (requireNamespace("spdep", quietly = TRUE) &&
#'     requireNamespace("spData", quietly = TRUE)) {
#'   nb <- spdep::read.gal(system.file("weights/columbus.gal", package = "spData"))
#'   e <- new.env()
#'   utils::data("columbus", package = "spData", envir = e)
#'   print(round(head(lattice_lag(e$columbus$CRIME, nb, 2)), 2))   # lag 2
#'   # a listw works too: its neighbours are used
#'   lw <- spdep::nb2listw(nb)
#'   print(round(head(lattice_lag(e$columbus[c("CRIME", "HOVAL")], lw, 1)), 2))
#' }
#' if (requireNamespace("sf", quietly = TRUE)) {
#'   nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#'   nb <- lattice_nb(nc)                       # queen contiguity, kept
#'   print(head(lattice_lag(nc["SID79"], nb, 1)))
#' }
#' @export
lattice_lag <- function(x, nb, lag = 1L, ...) UseMethod("lattice_lag")

#' @rdname lattice_lag
#' @export
lattice_lag.default <- function(x, nb, lag = 1L, ..., cumulative = FALSE, counts = FALSE, modal = FALSE,
                                ties = "first") {
  call <- verb_call("lattice_lag")
  classing_memory({
    check_dots(call, ..., elsewhere = frame_only, hints = lattice_hints)
    opts <- lattice_options(cumulative, counts, ties, call)
    modal <- modal_flag(modal, !missing(ties), call)
    check_values(x, modal, call, "be a vector of categories (factor, character, logical or numbers)", paste(
      "be a numeric vector, matrix or data frame (or, with modal = TRUE, categories: a factor, character or logical",
      "vector)"
    ))
    if (missing(nb)) abort("bad_nb", "'nb' is missing: give a neighbour list.", call)
    nb <- check_nb(nb, length(x), call)
    if (!is.null(names(lag)) || is.list(lag)) {
      abort("bad_lag", "'x' is a single variable: 'lag' must be whole numbers >= 0 without names.", call)
    }
    lags <- check_lags(lag, 1L, "variable", call, embed = TRUE, size = length(x))
    if (modal) {
      coded <- category_codes(x)
      out <- lattice_run(list(coded$codes), nb, lags, coded$levels, opts, call)
      counted <- attr(out, "counts")
      values <- lapply(out, category_values, coded = coded, x = x)
      if (length(lags) == 1L) {
        out <- values[[1L]]
        if (!is.null(names(x))) names(out) <- names(x)
      } else {
        out <- structure(values, names = lag_names(lags), class = "data.frame",
                         row.names = if (is.null(names(x))) .set_row_names(length(x)) else names(x))
      }
      return(with_counts(out, counted))
    }
    if (length(lags) > 1L) return(lattice_lag_embed(x, nb, lags, NULL, names(x), opts, call))
    lattice_run(x, nb, lags, 0L, opts, call, names = names(x))
  }, call)
}

#' @rdname lattice_lag
#' @export
lattice_lag.matrix <- function(x, nb, lag = 1L, ..., cumulative = FALSE, counts = FALSE, modal = FALSE,
                               ties = "first") {
  call <- verb_call("lattice_lag")
  classing_memory({
    check_dots(call, ..., elsewhere = frame_only, hints = lattice_hints)
    opts <- lattice_options(cumulative, counts, ties, call)
    modal <- modal_flag(modal, !missing(ties), call)
    check_dims(x, "x", call)
    check_values(x, modal, call, "hold categories (character, logical or numbers)",
                 "hold numeric, integer or logical values")
    if (missing(nb)) abort("bad_nb", "'nb' is missing: give a neighbour list.", call)
    nb <- check_nb(nb, nrow(x), call)
    sets <- lags_per_variable(lag, colnames(x), ncol(x), "column", call, size = nrow(x))
    lags <- unlist(sets)
    embed <- ncol(x) == 1L && length(lags) > 1L
    names_out <- if (reshaped(sets)) list(rownames(x), lattice_names(colnames(x), sets)) else dimnames(x)
    if (!modal && embed) return(lattice_lag_embed(x, nb, lags, colnames(x), rownames(x), opts, call))
    if (!modal && !reshaped(sets)) return(lattice_run(x, nb, lags, 0L, opts, call, dimnames = dimnames(x)))
    coded <- if (modal) category_codes(x)
    values <- if (modal) coded$codes else x
    # Columns lagged several times: each column once per lag, as list elements
    # that share its values, for one walk per unit.
    levels <- if (modal) coded$levels else 0L
    if (reshaped(sets) && !embed) {
      values <- matrix_columns(values)[rep.int(seq_len(ncol(x)), lengths(sets))]
      levels <- rep.int(levels, length(values))
    }
    out <- lattice_run(values, nb, lags, levels, opts, call)
    counted <- attr(out, "counts")
    if (is.list(out)) out <- unlist(out, use.names = FALSE)
    if (modal) out <- category_values(out, coded, x)
    dim(out) <- c(nrow(x), length(out) %/% nrow(x))
    dimnames(out) <- names_out
    with_counts(out, counted)
  }, call)
}

# The result's column names for columns `vars` lagged by `sets`; columns
# without names are called V1, V2, ... in the names of their lags.
lattice_names <- function(vars, sets) {
  if (is.null(vars)) vars <- if (length(sets) == 1L) "" else paste0("V", seq_along(sets))
  lagged_names(vars, sets, lag_names)
}

#' @rdname lattice_lag
#' @export
lattice_lag.data.frame <- function(x, nb, lag = 1L, ..., cols = NULL, cumulative = FALSE, counts = FALSE,
                                   modal = NULL, ties = "first") {
  call <- verb_call("lattice_lag")
  classing_memory({
    check_dots(call, ..., hints = lattice_hints)
    opts <- lattice_options(cumulative, counts, ties, call)
    if (ncol(x) == 0L || nrow(x) == 0L) refuse_empty(nrow(x), call)
    modal <- modal_columns(x, modal, call)
    check_ties_use(!missing(ties), length(modal) > 0L, call)
    lagged <- if (is.null(cols)) seq_along(x) else chosen_columns(x, cols, call)
    lagged <- sort(union(lagged, modal))
    check_lagged_columns(x, lagged, modal, call, if (is.null(cols)) " Name the columns to lag in 'cols'." else "")
    if (missing(nb)) abort("bad_nb", "'nb' is missing: give a neighbour list.", call)
    nb <- check_nb(nb, nrow(x), call)
    lattice_lag_frame(x, lagged, modal, nb, lag, "column", opts, call)
  }, call)
}

#' @rdname lattice_lag
#' @export
lattice_lag.sf <- function(x, nb = NULL, lag = 1L, ..., cols = NULL, cumulative = FALSE, counts = FALSE,
                           modal = NULL, ties = "first") {
  call <- verb_call("lattice_lag")
  classing_memory({
    check_dots(call, ..., hints = lattice_hints)
    opts <- lattice_options(cumulative, counts, ties, call)
    need_package("sf", "Lagging an sf data frame", call)
    if (nrow(x) == 0L) refuse_empty(0L, call)
    geometry <- attr(x, "sf_column")
    modal <- modal_columns(x, modal, call)
    check_ties_use(!missing(ties), length(modal) > 0L, call)
    if (geometry %in% names(x)[modal]) {
      abort("bad_input", sprintf("Column '%s' is the geometry of 'x': it cannot be lagged.", geometry),
            call, arg = "modal")
    }
    if (is.null(cols)) {
      lagged <- which(vapply(x, is_plain_number, logical(1)) & names(x) != geometry)
      lagged <- sort(union(lagged, modal))
      if (length(lagged) == 0L) abort("bad_input", "'x' has no numeric column to lag.", call)
    } else {
      lagged <- chosen_columns(x, cols, call)
      if (geometry %in% names(x)[lagged]) {
        abort("bad_input", sprintf("Column '%s' is the geometry of 'x': it cannot be lagged.", geometry),
              call, arg = "cols")
      }
      lagged <- sort(union(lagged, modal))
      check_lagged_columns(x, lagged, modal, call)
    }
    if (is.null(nb)) nb <- queen_neighbours(x, call)
    nb <- check_nb(nb, nrow(x), call)
    lattice_lag_frame(x, lagged, modal, nb, lag, if (is.null(cols)) "numeric column" else "column", opts, call)
  }, call)
}

# Positions of the columns `cols` names, at least one.
chosen_columns <- function(x, cols, call) {
  lagged <- match(frame_columns(x, cols, "cols", call), names(x))
  if (length(lagged) == 0L) abort("bad_input", "'cols' names no column to lag.", call, arg = "cols")
  lagged
}

# Positions of the columns `modal` names (NULL or character(0) for none).
modal_columns <- function(x, modal, call) {
  if (is.null(modal)) return(integer())
  if (!is.character(modal)) {
    abort("bad_input", "'modal' must be the names of the columns to lag as categories (a character vector).",
          call, arg = "modal")
  }
  match(frame_columns(x, modal, "modal", call), names(x))
}

# The lagged columns are numbers, or categories where `modal` names them.
check_lagged_columns <- function(x, lagged, modal, call, hint = "") {
  check_number_columns(x, "x", call, setdiff(lagged, modal), paste0(
    hint, if (length(modal) == 0L) " For its most common value nearby, name it in 'modal'." else ""
  ))
  for (j in modal) {
    col <- .subset2(x, j)
    if (!is.null(dim(col)) || !is_category_vector(col)) {
      abort("bad_input", sprintf(
        "Column '%s' of 'x' is not a vector of categories (factor, character, logical or numbers).", names(x)[[j]]
      ), call, arg = "modal")
    }
  }
}

# The columns at positions `lagged` of data frame `x` lagged (those at
# positions `modal` as categories), the others returned as they are. Every
# lag applies to every lagged column, unless named lags give columns their
# own (the columns they leave out are returned as they are). A column with
# several lags becomes one column per lag in its place ("v_lag1", "v_lag2",
# ...).
lattice_lag_frame <- function(x, lagged, modal, nb, lag, what, opts, call) {
  sets <- variable_lags(lag, names(x)[lagged], length(lagged), what,
                        function(l) check_lags(l, 1L, what, call, embed = TRUE, size = nrow(x)), call)
  lagged <- lagged[!vapply(sets, is.null, logical(1))]
  sets <- sets[!vapply(sets, is.null, logical(1))]
  check_result_size(sum(lengths(sets)), nrow(x), call)
  out <- result_columns(x, lagged)
  kept <- names(x)[-lagged]
  # Each column once per lag, as list elements that share its values, for
  # one walk per unit.
  from <- rep.int(seq_along(lagged), lengths(sets))
  lags <- unlist(sets)
  coded <- lapply(lagged, function(j) if (j %in% modal) category_codes(.subset2(x, j)))
  columns <- lapply(seq_along(lagged), function(k) {
    if (is.null(coded[[k]])) .subset2(x, lagged[[k]]) else coded[[k]]$codes
  })
  levels <- vapply(coded, function(cd) if (is.null(cd)) 0L else cd$levels, integer(1))
  res <- lattice_run(columns[from], nb, lags, levels[from], opts, call)
  counted <- attr(res, "counts")
  decode <- function(v, k) {
    if (is.null(coded[[k]])) v else category_values(v, coded[[k]], .subset2(x, lagged[[k]]))
  }
  res <- Map(decode, res, from)
  if (!reshaped(sets)) {
    for (k in seq_along(lagged)) out[[lagged[[k]]]] <- res[[k]]
    return(with_counts(frame_like(unname(out), x, kept = kept), counted))
  }
  pieces <- lapply(out, list)
  new_names <- as.list(names(x))
  for (k in seq_along(lagged)) {
    j <- lagged[[k]]
    pieces[[j]] <- res[from == k]
    new_names[[j]] <- lagged_names(names(x)[[j]], sets[k], lag_names)
  }
  out <- unlist(pieces, recursive = FALSE, use.names = FALSE)
  with_counts(with_sf_columns(frame_like(out, x, unlist(new_names), kept), x), counted)
}

# An sf data frame keeps one attribute-geometry relationship per column other
# than its geometry: columns new by name get none (NA).
with_sf_columns <- function(out, x) {
  agr <- attr(x, "agr")
  if (!inherits(x, "sf") || is.null(agr)) return(out)
  columns <- setdiff(names(out), attr(x, "sf_column"))
  attr(out, "agr") <- structure(agr[columns], names = columns)
  out
}

# Arguments only data frames take, for check_dots().
frame_only <- c(cols = "data frames and sf data frames")

# What to use instead of the arguments of spdep's lag.listw(), for
# check_dots().
lattice_hints <- c(
  zero.policy = paste("islands (units without neighbours) always get NaN, which is.na() finds;",
                      "counts = TRUE tells them apart (a count of 0)"),
  NAOK = "missing values are always left out of each mean"
)

# One variable at several lags: one kernel call, so a single walk per unit
# serves every lag.
lattice_lag_embed <- function(x, nb, lags, name, rows, opts, call) {
  lattice_run(x, nb, lags, 0L, opts, call, dimnames = list(rows, lag_names(lags, name)))
}

# The options every method takes, checked, as the kernel takes them.
lattice_options <- function(cumulative, counts, ties, call) {
  list(cumulative = check_flag(cumulative, "cumulative", call), counts = check_flag(counts, "counts", call),
       ties = check_choice(ties, c("first", "random", "na"), "ties", call) - 1L)
}

# The values of a vector or matrix `x`: categories with `modal`, else plain
# numbers (the message says `x` must `categories` or `numbers`), and some.
check_values <- function(x, modal, call, categories, numbers) {
  if (!(if (modal) is_category_vector(x) else is_plain_number(x))) {
    abort("bad_input", sprintf("'x' must %s.", if (modal) categories else numbers), call)
  }
  if (length(x) == 0L) refuse_empty(NROW(x), call)
}

# An `x` without units (or without a variable) is refused, as spdep refuses
# a neighbour list of no units: there is nothing to walk.
refuse_empty <- function(units, call) {
  abort("bad_input", paste("'x' must not be empty.", if (units == 0L) {
    "It has no units, and lattice lags need at least one, as spdep's neighbour lists do."
  } else {
    "It has no variable to lag."
  }), call)
}

# `modal` of a vector or matrix, checked with the use of 'ties' it allows.
modal_flag <- function(modal, ties_given, call) {
  modal <- check_flag(modal, "modal", call, " (for a data frame, the names of its columns to lag as categories)")
  check_ties_use(ties_given, modal, call)
  modal
}

# 'ties' settles ties between categories: given without any, it would be
# dropped without a word.
check_ties_use <- function(given, categories, call) {
  if (given && !categories) {
    abort("bad_input", "'ties' is for categories: give 'modal' too, or leave 'ties' out.", call, arg = "ties")
  }
}

# Values that can be told apart as categories: a factor, or a plain
# character, logical or number vector (or matrix).
is_category_vector <- function(x) {
  is.factor(x) || ((is.character(x) || is.logical(x) || is.numeric(x)) && !is.object(x))
}

# Categories as the kernel reads them: codes 1 .. levels, NA for none. A
# factor's codes are its own; other values are numbered in sorted order, as
# factor() numbers its levels, FALSE before TRUE.
category_codes <- function(x) {
  if (is.factor(x)) return(list(codes = x, levels = nlevels(x)))
  if (is.logical(x)) {
    codes <- as.integer(x) + 1L
    dim(codes) <- dim(x)
    return(list(codes = codes, levels = 2L))
  }
  values <- sort(unique(as.vector(x)))
  codes <- match(x, values)
  dim(codes) <- dim(x)
  list(codes = codes, levels = length(values), values = values)
}

# Codes from the kernel as values of the kind `x` holds.
category_values <- function(codes, coded, x) {
  if (is.factor(x)) {
    kept <- attributes(x)
    kept$names <- NULL
    attributes(codes) <- kept
    return(codes)
  }
  if (is.logical(x)) return(as.vector(codes) == 2L)
  coded$values[as.vector(codes)]
}

# `out` with the counts of each set as its attribute "counts", when asked.
with_counts <- function(out, counted) {
  if (!is.null(counted)) attr(out, "counts") <- counted
  out
}

# The one kernel call of every method: `x` a number vector or matrix, or a
# list of columns; `levels` 0 for numbers, else the number of categories
# (one for a vector or matrix, one per column of a list). In an interactive
# session a progress bar shows walks that take a while, and Ctrl-C stops the
# walk within a fraction of a second: the kernel gives up its work and raises
# the interrupt again, as it does R's time limit, with nothing returned.
lattice_run <- function(x, nb, lags, levels, opts, call, names = NULL, dimnames = NULL) {
  bar <- lattice_bar(length(nb))
  # Without a bar the kernel's result is held nowhere else, so the names set
  # on it later do not copy it.
  out <- if (is.null(bar)) {
    kernel_lattice_lag(x, nb, lags, cumulative = opts$cumulative, counts = opts$counts, ties = opts$ties,
                       levels = as.integer(levels), call = call)
  } else {
    with_bar(bar, kernel_lattice_lag(x, nb, lags, cumulative = opts$cumulative, counts = opts$counts,
                                     ties = opts$ties, levels = as.integer(levels), progress = bar_progress(bar),
                                     call = call))
  }
  if (!is.null(names)) names(out) <- names
  if (!is.null(dimnames)) dimnames(out) <- dimnames
  if (opts$counts) colnames(attr(out, "counts")) <- lag_names(sort(unique(lags)))
  out
}

# The function the kernel calls with the units done, for bar `bar` (none
# without a bar).
bar_progress <- function(bar) {
  if (is.null(bar)) return(NULL)
  function(done) cli::cli_progress_update(id = bar, set = done)
}

# A progress bar for an interactive session (cli shows it only once a walk
# has run for a few seconds); NULL elsewhere.
lattice_bar <- function(units, envir = parent.frame()) {
  if (!interactive() || !requireNamespace("cli", quietly = TRUE)) return(NULL)
  cli::cli_progress_bar("Walking the lattice", total = units, .envir = envir)
}

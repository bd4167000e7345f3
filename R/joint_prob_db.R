#' @section Tables in a database:
#' A lazy table of a database (a dbplyr `tbl_lazy`, such as
#' `dplyr::tbl(con, "sales")`, on any DBI backend dbplyr translates for, with
#' its `filter()`, `select()` and `mutate()` steps) is counted where it lies:
#' one `GROUP BY` query over its columns counts the rows of each combination
#' (with `w`, sums their weights) in the database, and only those counts come
#' back to R, never the rows. The variables are the table's columns, as for a
#' data frame (`select()` them first), and `w` names the column of weights.
#' The table, its categories and labels are then made from the counts as
#' for the same rows in memory: the result equals `joint_prob()` on
#' `dplyr::collect(x)`, the same bits for counts. A database has no factors:
#' the categories of a column are the values its rows hold (`drop` changes
#' nothing). Nothing is written to the database.
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE) && requireNamespace("dbplyr", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(con, "cars", mtcars)
#'   cars <- dplyr::select(dplyr::tbl(con, "cars"), cyl, gear)
#'   print(joint_prob(cars, counts = TRUE))  # counted in the database
#'   print(mutual_info(cars, y = "gear"))
#'   DBI::dbDisconnect(con)
#' }
#' @rdname joint_prob
#' @export
joint_prob.tbl_lazy <- function(x, ..., floor = 0, counts = FALSE, # nolint: object_name_linter. dbplyr's class name.
                                useNA = "no", w = NULL, sparse = FALSE, drop = FALSE) { # nolint: object_name_linter.
  call <- verb_call("joint_prob")
  args <- dots_floor(call, floor, missing(floor), w, missing(w), ...)
  options <- check_table_options(args$floor, counts, useNA, sparse, call, drop)
  columns <- db_table_columns(x, call)
  w <- db_weight_column(args$w, columns, call)
  vars <- setdiff(columns, w)
  if (length(vars) == 0L) {
    message <- if (is.null(w)) "'x' must not be empty." else "'x' must hold a variable besides the weights 'w'."
    abort("bad_input", message, call)
  }
  counted <- db_joint_counts(x, vars, w, options, call)
  table <- joint_table_frame(counted$groups, vars, options, call, length(counted$counts), counted$weights)
  if (is.null(w) && options$counts) table <- row_count_storage(table, options)
  table
}

# The entropy (or mutual information, with `mutual`) of the columns of lazy
# table `x`: `y` and `given` name columns of it (those of `x` are the rest,
# but the weights `w`). Each combination's rows are counted in the
# database, and the counts go through information() as the weights of their
# combinations, which gives the listing it makes of the rows themselves.
db_information <- function(x, args, y, given, floor, base, w, w_missing, use_na, drop, call, mutual) {
  w <- table_dots(args, call, w, w_missing)$w
  check_base(base, call)
  options <- check_table_options(floor, TRUE, use_na, TRUE, call, drop)
  columns <- db_table_columns(x, call)
  w <- db_weight_column(w, columns, call)
  if (mutual && is.null(y)) {
    abort("bad_input", "'y' is missing: name the columns of 'x' that are the second variables.", call, arg = "y")
  }
  ys <- db_named_columns(y, "y", columns, w, call)
  zs <- db_named_columns(given, "given", columns, w, call)
  if (length(intersect(ys, zs))) {
    abort("bad_input", "'y' and 'given' must name different columns of 'x'.", call, arg = "given")
  }
  xs <- setdiff(columns, c(ys, zs, w))
  if (length(xs) == 0L) {
    abort("bad_input", "'x' must hold variables besides the columns that 'y', 'given' and 'w' name.", call)
  }
  counted <- db_joint_counts(x, c(xs, ys, zs), w, options, call)
  part <- function(vars) if (length(vars)) counted$groups[vars]
  information(list(x = part(xs), y = part(ys), given = part(zs)), floor, base, counted$weights, use_na, call,
              mutual, drop)
}

# TRUE for a dbplyr lazy table (a query on a database connection).
is_db_table <- function(x) inherits(x, "tbl_lazy")

# The columns of lazy table `x` (dbplyr knows them without a query). A
# lazy frame of dbplyr's simulated connections has no database to count in.
db_table_columns <- function(x, call) {
  need_package("dbplyr", "Tabulating a database table", call)
  if (!inherits(x, "tbl_sql")) {
    abort("bad_input", "'x' must be a table of a database connection (dplyr::tbl(con, ...)).", call)
  }
  colnames(x)
}

# The weight column that `w` names among `columns` (NULL for none).
db_weight_column <- function(w, columns, call) {
  if (is.null(w)) return(NULL)
  if (!is.character(w)) {
    abort("bad_input", "For a database table 'x', 'w' must name the column of 'x' holding the weights.", call,
          arg = "w")
  }
  frame_columns(db_column_stand_in(columns), w, "w", call, one = TRUE)
}

# The columns that `v` (`y` or `given`) names: NULL, or names of `columns`
# other than the weights `w`.
db_named_columns <- function(v, arg, columns, w, call) {
  if (is.null(v)) return(character())
  if (!is.character(v) || length(v) == 0L) {
    abort("bad_input", sprintf("For a database table 'x', '%s' must name columns of 'x'.", arg), call, arg = arg)
  }
  v <- frame_columns(db_column_stand_in(columns), v, arg, call)
  if (!is.null(w) && w %in% v) {
    abort("bad_input", sprintf("'%s' names the weights 'w': a weight column is not a variable.", arg), call,
          arg = arg)
  }
  v
}

# A list named by `columns`, for the checks that look up names in a data
# frame's.
db_column_stand_in <- function(columns) stats::setNames(vector("list", length(columns)), columns)

# The combinations of columns `vars` of lazy table `x` that occur, counted in
# the database by one GROUP BY query whose identifiers dbplyr quotes: a data
# frame `groups` of the combinations as the database returns them (one row
# each, a missing value as NA), the rows of each (or with a weight column `w`,
# the sum of its weights) as doubles in `counts`, and the weights to give the
# in-memory table for them (`counts`, or NULL for no rows without weights).
# Weights are checked as check_weights() checks a vector of them, from each
# group's least and largest weight and its missing ones.
db_joint_counts <- function(x, vars, w, options, call) {
  need_package("dplyr", "Tabulating a database table", call)
  if (!is.null(w)) db_check_weight_type(x, w, call)
  slot <- db_fresh_names(c(n = "n", sum = "w_sum", least = "w_least", most = "w_most", missing = "w_missing"), vars)
  if (is.null(w)) {
    aggregates <- list(quote(n()))
  } else {
    weight <- call("[[", quote(.data), w)
    aggregates <- list(call("sum", weight, na.rm = TRUE), call("min", weight, na.rm = TRUE),
                       call("max", weight, na.rm = TRUE),
                       call("sum", call("if_else", call("is.na", weight), 1L, 0L), na.rm = TRUE))
  }
  names(aggregates) <- if (is.null(w)) slot[["n"]] else slot[c("sum", "least", "most", "missing")]
  query <- dplyr::group_by(dplyr::ungroup(x), dplyr::across(dplyr::all_of(vars)))
  query <- do.call(dplyr::summarise, c(list(query), aggregates, list(.groups = "drop")))
  groups <- tryCatch(dplyr::collect(query), error = function(e) {
    abort("io", sprintf("The database could not count the rows of 'x': %s", conditionMessage(e)), call, parent = e)
  })
  # A count of rows may come back as a 64-bit integer (integer64), summed here as doubles.
  counts <- if (is.null(w)) as.double(groups[[slot[["n"]]]]) else db_group_weights(groups, slot, options, call)
  groups <- groups[vars]
  weights <- if (!is.null(w) || length(counts)) counts
  list(groups = groups, counts = counts, weights = weights)
}

# A weight column must hold numbers. SQLite gives a computed column of no
# declared type as logical in a result without rows; its values tell then.
db_check_weight_type <- function(x, w, call) {
  proto <- tryCatch(dplyr::collect(utils::head(dplyr::select(dplyr::ungroup(x), dplyr::all_of(w)), 0L)),
                    error = function(e) {
                      abort("io", sprintf("The database could not read the columns of 'x': %s", conditionMessage(e)),
                            call, parent = e)
                    })[[1L]]
  numbers <- is.double(proto) || is.integer(proto) || inherits(proto, "integer64")
  unknown <- is.logical(proto) && inherits(dbplyr::remote_con(x), "SQLiteConnection")
  if (!(numbers && (!is.object(proto) || inherits(proto, "integer64")) || unknown)) {
    abort("bad_input", sprintf("'w' must name a column of numbers, not of class %s.", class(proto)[[1L]]), call,
          arg = "w")
  }
}

# The sum of the weights of each group, checked: finite weights of 0 or
# more without missing ones, and a finite total.
db_group_weights <- function(groups, slot, options, call) {
  least <- groups[[slot[["least"]]]]
  most <- groups[[slot[["most"]]]]
  if (length(least) && !(is.numeric(least) || inherits(least, "integer64") || all(is.na(least)))) {
    abort("bad_input", "'w' must name a column of numbers.", call, arg = "w")
  }
  sums <- as.double(groups[[slot[["sum"]]]])
  missing <- as.double(groups[[slot[["missing"]]]])
  least <- as.double(least)
  most <- as.double(most)
  if (any(missing > 0) || anyNA(sums) || anyNA(least) || anyNA(most) ||
      (length(sums) && (min(least) < 0 || max(most) == Inf))) {
    abort("bad_input", "'w' must hold finite weights of 0 or more, without NA.", call, arg = "w")
  }
  if (any(sums == Inf)) abort("bad_input", "The weights 'w' sum past the largest number.", call, arg = "w")
  check_weights(sums, length(sums), options, call)
}

# `wanted` names for the query's aggregates, each made apart from the
# variables' names `taken` (compared without case: some engines fold it).
db_fresh_names <- function(wanted, taken) {
  for (k in seq_along(wanted)) {
    while (tolower(wanted[[k]]) %in% tolower(c(taken, wanted[-k]))) wanted[[k]] <- paste0(wanted[[k]], "_")
  }
  wanted
}

# A table of counts of rows made from counts given as weights holds
# doubles; the same table of the rows themselves holds integers when the
# floor is whole and every cell fits in one, as the kernels give it.
row_count_storage <- function(table, options) {
  values <- if (options$sparse) table[[length(table)]] else table
  fits <- options$floor == trunc(options$floor) && options$floor <= .Machine$integer.max &&
    (length(values) == 0L || max(values) <= .Machine$integer.max)
  if (!is.double(values) || !fits) return(table)
  if (options$sparse) {
    table[[length(table)]] <- as.integer(values)
  } else {
    storage.mode(table) <- "integer"
  }
  table
}

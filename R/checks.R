# Argument checks shared by the verbs. Each names the user's own argument and
# raises a classed error carrying the verb's call.

# Scalar options. Each takes the argument's value, its name (the error's
# `arg`, quoted in the message) and the verb's call, and returns the value as
# the code reads it; every error is bad_input.

# TRUE or FALSE, nothing else; `hint` follows the message's rule.
check_flag <- function(value, arg, call, hint = "") {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    abort("bad_input", sprintf("'%s' must be TRUE or FALSE%s.", arg, hint), call, arg = arg)
  }
  value
}

# One of the strings `choices`, returned as its position. The message lists
# them, each followed by its element of `hints` in parentheses when given,
# after "one of" when `one_of`.
check_choice <- function(value, choices, arg, call, hints = NULL, one_of = length(choices) > 2L && is.null(hints)) {
  at <- if (is.character(value) && length(value) == 1L) match(value, choices) else NA_integer_
  if (is.na(at)) {
    quoted <- paste0("\"", choices, "\"", if (!is.null(hints)) paste0(" (", hints, ")"))
    listed <- paste(paste(quoted[-length(quoted)], collapse = ", "), "or", quoted[[length(quoted)]])
    abort("bad_input", sprintf("'%s' must be %s%s.", arg, if (one_of) "one of " else "", listed), call, arg = arg)
  }
  at
}

# One number (not NA, without a class) for which `ok` is TRUE, as a double;
# `must` says which in the message ("one positive number"). Logical values
# count as numbers when `logical` is TRUE.
check_number <- function(value, arg, call, must, ok = is.finite, logical = FALSE) {
  if (!(is.numeric(value) || (logical && is.logical(value))) || is.object(value) || length(value) != 1L ||
        is.na(value) || !ok(value)) {
    abort("bad_input", sprintf("'%s' must be %s.", arg, must), call, arg = arg)
  }
  as.double(value)
}

# One whole number >= `least` (or Inf, when `infinite`), as a double; `what`
# follows the rule in the message.
check_count <- function(value, arg, call, least = 0, infinite = FALSE, what = "") {
  must <- sprintf("one whole number >= %s%s%s", format(least), if (infinite) ", or Inf" else "", what)
  check_number(value, arg, call, must, function(v) {
    v >= least && (if (is.finite(v)) v == trunc(v) else infinite)
  })
}

# One file name, "" for none.
check_path <- function(value, arg, call) {
  if (!is.character(value) || length(value) != 1L || is.na(value)) {
    abort("bad_input", sprintf("'%s' must be one file name, or \"\" for none.", arg), call, arg = arg)
  }
  value
}

# Whole, non-negative lags without NA, of length 1 or `n` (any length when
# `embed` is TRUE: one variable lagged several times); returned as integers
# capped at the largest int (any larger lag gives the same result). `size`
# is the number of values each lag gives the result: a lag vector whose
# result could not be held is refused by its length before anything reads
# it, and a long one is read in pieces, so that checking it allocates little.
check_lags <- function(lag, n, what = "column", call = NULL, embed = FALSE, size = 1) {
  if (!(is.numeric(lag) || is.logical(lag)) || is.object(lag) || length(lag) == 0L) {
    abort("bad_lag", "'lag' must be whole numbers >= 0.", call)
  }
  check_result_size(length(lag), size, call)
  piece <- 65536
  for (from in if (length(lag) > piece) seq(1, length(lag), by = piece) else 1) {
    part <- if (length(lag) <= piece) lag else lag[from:min(from + piece - 1, length(lag))]
    if (anyNA(part) || any(part < 0) || any(part != trunc(part))) {
      abort("bad_lag", "'lag' must be whole numbers >= 0, without NA.", call)
    }
  }
  if (!embed && length(lag) != 1L && length(lag) != n) {
    abort("bad_lag", sprintf("'lag' must have length 1 or one element per %s (%s), not %d.",
                             what, format(n), length(lag)), call)
  }
  if (is.integer(lag) && is.null(attributes(lag))) return(lag)
  as.integer(pmin(lag, .Machine$integer.max))
}

# A result of `columns` columns (or layers) of `size` values each, one name
# per column when there are several, is refused when it could not exist: as
# too large past the columns a matrix or data frame can have, as out of
# memory past the memory of this machine. Bytes are counted low: 8 per
# value, and 144 per name (two strings of 64 bytes and their pointers: the
# lag's number, then its name, as paste0() makes it).
check_result_size <- function(columns, size, call) {
  if (columns > .Machine$integer.max) {
    abort("too_large", sprintf("'lag' asks for %s result columns: a result holds at most %d.",
                               format(columns), .Machine$integer.max), call, arg = "lag")
  }
  bytes <- columns * (8 * size + if (columns > 1) 144 else 0)
  if (bytes > 2^30 && bytes > memory_bytes()) {
    each <- if (size > 1) sprintf(" of %s values each", format(size)) else ""
    abort("memory", sprintf(paste(
      "Out of memory: 'lag' asks for %s result columns%s, which need at least %s, more than the %s of memory",
      "R can have here."
    ), format(columns), each, format_bytes(bytes), format_bytes(memory_bytes())), call, arg = "lag")
  }
}

# TRUE for a vector of plain numbers (double, integer or logical, no class
# such as factor or Date that gives the numbers another meaning).
is_plain_number <- function(x) {
  (is.double(x) || is.integer(x) || is.logical(x)) && !is.object(x)
}

# An object whose dim does not account for its length (a damaged object) is
# refused before anything reads it by its dim.
check_dims <- function(x, arg, call) {
  d <- dim(x)
  if (!is.null(d) && (anyNA(d) || length(x) != prod(as.numeric(d)))) {
    abort("bad_input", sprintf("'%s' is damaged: its dim (%s) does not match its length (%s).",
                               arg, paste(d, collapse = " x "), format(length(x))), call)
  }
}

# The data frame's columns are plain numbers, one series or variable each.
check_number_columns <- function(x, arg, call, cols = seq_along(x), hint = "") {
  if (ncol(x) == 0L || nrow(x) == 0L) abort("bad_input", sprintf("'%s' must not be empty.", arg), call)
  for (j in cols) {
    col <- .subset2(x, j)
    if (!is.null(dim(col))) {
      abort("bad_input", sprintf("Column '%s' of '%s' is a matrix: give each of its columns as a column of its own.",
                                 names(x)[[j]], arg), call)
    }
    if (!is_plain_number(col)) {
      abort("bad_input", sprintf("Column '%s' of '%s' is not numeric, integer or logical.%s",
                                 names(x)[[j]], arg, hint), call)
    }
  }
}

# The columns of data frame `x` as a list for a result: those at positions
# `lagged` (about to be replaced) as they are, every other one copied.
# data.table's `:=` and set() change a column in place, on a data.frame or
# tibble too, so a column the result shared with `x` would let a change to
# one reach the other.
result_columns <- function(x, lagged) {
  out <- lapply(seq_along(x), function(j) {
    col <- .subset2(x, j)
    if (j %in% lagged) col else copy_column(col)
  })
  names(out) <- names(x)
  out
}

# A new copy of a column, attributes kept (a list column is copied one level
# deep: its elements are replaced, not changed in place, by reference tools).
copy_column <- function(col) `attributes<-`(.subset(col), attributes(col))

# A list of result columns dressed as the data frame `x` it came from: names
# (or `names`), row names and class kept; a data.table is made a working
# data.table again. `kept` names the columns of `x` that `cols` holds
# untouched; every other one may have changed.
frame_like <- function(cols, x, names = NULL, kept = character()) {
  attrs <- without_stale_keys(attributes(x), kept)
  attrs[[".internal.selfref"]] <- NULL
  if (!is.null(names)) attrs$names <- names
  # Automatic row names stay in their compact form (tibble prints others).
  attrs$row.names <- .row_names_info(x, 0L)
  attributes(cols) <- attrs
  if (inherits(cols, "data.table")) cols <- data.table::setalloccol(cols)
  cols
}

# A data.table's key (attribute "sorted": the columns its rows are sorted by)
# and indices (the orders held by attribute "index", one per set of columns,
# named "__a__b") describe the values of their columns: kept over a column
# that changed, they make joins and subsets return wrong rows. As data.table's
# own `:=` does, the key is cut before its first changed column and indices on
# a changed column are dropped.
without_stale_keys <- function(attrs, kept) {
  key <- attrs[["sorted"]]
  still_sorted <- match(FALSE, key %in% kept, nomatch = length(key) + 1L) - 1L
  attrs[["sorted"]] <- if (still_sorted > 0L) key[seq_len(still_sorted)]
  index <- attrs[["index"]]
  if (!is.null(index) && !"data.table" %in% attrs[["class"]]) {
    # plm's panel index shares the name: it describes the rows, which stay.
    # data.table's set() clears an "index" attribute in place, so the result
    # holds a copy of its own.
    attrs[["index"]] <- copy_column(index)
  } else if (!is.null(index)) {
    orders <- attributes(index)
    on <- strsplit(sub("^__", "", names(orders)), "__", fixed = TRUE)
    orders <- orders[vapply(on, function(cols) all(cols %in% kept), logical(1))]
    attributes(index) <- orders
    attrs[["index"]] <- if (length(orders)) index
  }
  attrs
}

# The columns of matrix `m` as a list of plain vectors.
matrix_columns <- function(m) {
  lapply(seq_len(ncol(m)), function(j) m[, j])
}

# Names for one variable lagged several times: "lag1", or "x_lag1" after a name.
lag_names <- function(lags, name = NULL) after_name(paste0("lag", lags), name)

# Names `base` after names `name` (one, or one each): "x_lag1", or "lag1"
# alone after an empty name or none.
after_name <- function(base, name) {
  if (is.null(name)) return(base)
  out <- paste0(name, "_", base)
  if (all(nzchar(name))) return(out)
  blank <- rep_len(!nzchar(name), length(out))
  out[blank] <- base[blank]
  out
}

# Each variable's lags, as a list with one element per variable of `vars`
# (their names, NULL when they have none). Unnamed lags apply to every
# variable. Named lags (a named vector, or a named list whose elements are
# each a variable's lags) apply to the variables they name; the others get
# NULL and are left as they are. `check` checks and converts one variable's
# lags; `what` is the word for a variable in messages. Lags common to every
# variable are also attribute "common" of the list, for the fast paths of
# its readers.
variable_lags <- function(lag, vars, n, what, check, call) {
  given <- names(lag)
  if (is.null(given)) {
    if (is.list(lag)) abort("bad_lag", sprintf("'lag' as a list must name the %s each element lags.", what), call)
    common <- check(lag)
    return(structure(rep(list(common), n), common = common))
  }
  if (anyNA(given) || !all(nzchar(given))) {
    abort("bad_lag", sprintf("'lag' must name every element (a %s of 'x') or none.", what), call)
  }
  if (is.null(vars) || all(!nzchar(vars))) {
    abort("bad_lag", sprintf("'lag' names %ss, but those of 'x' have no names.", what), call)
  }
  unknown <- setdiff(given, vars)
  if (length(unknown)) abort("bad_lag", sprintf("'lag' names no %s '%s' of 'x' to lag.", what, unknown[[1]]), call)
  out <- vector("list", n)
  for (name in unique(given)) {
    mine <- lag[given == name]
    if (is.list(mine)) {
      if (!all(vapply(mine, is.atomic, logical(1)))) {
        abort("bad_lag", sprintf("'lag' must give %s '%s' whole numbers.", what, name), call)
      }
      # One element is taken as it is: a long one is not copied.
      mine <- if (length(mine) == 1L) mine[[1L]] else unlist(mine, use.names = FALSE)
    }
    out[vars == name] <- list(check(unname(mine)))
  }
  out
}

# Each variable's lags from `lag` (see variable_lags()) for the variables
# named `vars` of a lattice or grid, whole numbers >= 0, any number per
# variable; a variable that named lags leave out is taken at lag 0. `what`
# is the word for a variable in messages, `size` the number of values a
# variable gives per lag: the whole result, lags shared by every variable
# included, is checked against the memory there is before a kernel makes it.
lags_per_variable <- function(lag, vars, n, what, call, size = 1) {
  sets <- variable_lags(lag, vars, n, what, function(l) check_lags(l, 1L, what, call, embed = TRUE, size), call)
  check_result_size(sum(pmax(lengths(sets), 1L)), size, call)
  lapply(sets, function(l) if (is.null(l)) 0L else l)
}

# TRUE when some variable is lagged several times, so that the result has
# more columns (or layers) than `x`.
reshaped <- function(sets) any(lengths(sets) > 1L)

# The names of the result columns (or layers) of variables `vars` lagged by
# `sets` (each one's lags, NULL for none): a variable lagged once, or not at
# all, keeps its name; one lagged several times gives "<name>_lag<k>" (and
# "<name>_lead<k>" for leads) per lag. `namer` writes those names.
lagged_names <- function(vars, sets, namer) {
  common <- attr(sets, "common")
  # The lags' own names once, then after each variable's name.
  if (length(common) > 1L) {
    return(after_name(rep.int(namer(common, NULL), length(vars)), rep(vars, each = length(common))))
  }
  unlist(lapply(seq_along(sets), function(j) {
    if (length(sets[[j]]) <= 1L) vars[[j]] else namer(sets[[j]], vars[[j]])
  }))
}

# Refuses what a method's `...` caught: an argument the method does not take
# would otherwise be dropped without a word. `elsewhere` names, for arguments
# another method takes, the kind of `x` that takes them; `hints`, for other
# packages' names of the verb's arguments, what to give instead.
check_dots <- function(call, ..., elsewhere = character(), hints = character()) {
  if (...length() == 0L) return(invisible())
  given <- names(substitute(list(...)))[-1L]
  name <- if (is.null(given)) "" else given[[1L]]
  verb <- as.character(call[[1L]])
  if (!nzchar(name)) {
    abort("bad_input", sprintf("%s() takes no further unnamed argument: name each argument.", verb), call,
          arg = "...")
  }
  where <- if (name %in% names(hints)) sprintf(": %s", hints[[name]]) else
    if (name %in% names(elsewhere)) sprintf(" ('%s' is for %s)", name, elsewhere[[name]]) else ""
  abort("bad_input", sprintf("%s() does not take an argument '%s' for this 'x'%s.", verb, name, where), call,
        arg = name)
}

# What to use instead of the arguments of terra's focal(), for grid_lag()'s
# check_dots().
grid_hints <- c(
  w = "use lag = L for the mean over the ring of cells at distance L (focal()'s window w = 2L + 1 holds rings 0 to L)"
)

# Names of columns of data frame `x`, checked.
frame_columns <- function(x, names, arg, call, one = FALSE) {
  if (one && length(names) != 1L) abort("bad_input", sprintf("'%s' must name one column.", arg), call, arg = arg)
  if (!is.character(names) || anyNA(names)) {
    abort("bad_input", sprintf("'%s' must be column names (a character vector).", arg), call, arg = arg)
  }
  unknown <- setdiff(names, names(x))
  if (length(unknown)) {
    abort("bad_input", sprintf("'%s' names no column '%s' of 'x'.", arg, unknown[[1]]), call, arg = arg)
  }
  unique(names)
}

# The arguments `args` (a list, named as given) that a tabulating verb
# (joint_prob(), entropy(), mutual_info()) found in its `...`, where only
# variables go: unnamed ones, and with `variables` named vectors or factors
# of the variables' length `n` too (joint_prob() names its dimensions by
# them). A name that other tabulating functions give an argument is never a
# variable: `weights` (wtd.table(), survey) is the weights `w`, given once,
# and the others are refused with what to use instead; so are a name that
# abbreviates one of the verb's own arguments (`bas`, `count`) and any other
# named argument that is not a variable. Returns the positions of the
# variables among `args` and the weights.
table_dots <- function(args, call, w, w_missing, variables = FALSE, n = NULL) {
  verb <- as.character(call[[1L]])
  given <- names(args)
  if (is.null(given)) given <- character(length(args))
  keep <- rep(TRUE, length(args))
  own <- setdiff(names(formals(get(verb, mode = "function"))), c("x", "..."))
  for (j in seq_along(args)) {
    name <- given[[j]]
    if (!nzchar(name)) {
      if (variables) next
      abort("bad_input", sprintf("%s() takes no further unnamed argument: name each argument.", verb), call,
            arg = "...")
    }
    if (name == "weights") {
      if (!w_missing) {
        abort("bad_input", "Give the weights once: 'weights' is taken as 'w', and 'w' is given too.", call,
              arg = "w")
      }
      w <- args[[j]]
      w_missing <- FALSE
      keep[[j]] <- FALSE
      next
    }
    refused <- sprintf("%s() does not take an argument '%s' for this 'x'.", verb, name)
    if (name %in% names(peer_table_arguments)) {
      abort("bad_input", paste(refused, peer_table_arguments[[name]]), call, arg = name)
    }
    meant <- own[nchar(name) >= 3L & startsWith(own, name)]
    if (length(meant)) abort("bad_input", sprintf("%s Did you mean '%s = '?", refused, meant[[1L]]), call, arg = name)
    if (variables && is_variable(args[[j]]) && length(args[[j]]) == n) next
    further <- if (variables) sprintf(" Further variables are vectors or factors of the length of 'x' (%s).", n)
    abort("bad_input", paste0(refused, further), call, arg = name)
  }
  list(keep = keep, w = w)
}

# Arguments of other tabulating functions, and what the verbs take instead.
peer_table_arguments <- c(
  dnn = "Name the variables as arguments instead: a = x, b = y.",
  deparse.level = "Variables are named by their arguments' names, or their own.",
  exclude = "Missing values are dropped or kept by 'useNA'.",
  addNA = "useNA = \"ifany\" keeps missing values as a category.",
  na.rm = "Rows with a missing value are dropped unless 'useNA' keeps them.",
  drop.unused.levels = "Factor levels that no row holds are dropped with drop = TRUE.",
  weight = "The weights are given as 'w' (or 'weights').",
  unit = "The logarithm's base is given as 'base': base = 2 for bits, exp(1) for nats, 10 for digits.",
  method = "The entropy is the one of the table's probabilities; 'floor' raises its empty cells.",
  data = "Give a data frame's columns as 'x': x = data[c(\"a\", \"b\")]."
)

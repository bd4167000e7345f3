# ts_lag()'s values: series and columns checked, each column's lags and
# fill, the result's names, and the shifts and gathers that move the values
# (kernel_shift(), kernel_gather()). The methods are in ts_lag.R, groups and
# times in ts_lag_time.R.

# Plain (or, for a time series, classed) numbers whose dim, if any, is
# sound; an empty series gives an empty result, as the peers give one.
check_series <- function(x, call, classed = FALSE) {
  check_dims(x, "x", call)
  if (!(is.double(x) || is.integer(x) || is.logical(x)) || (!classed && is.object(x))) {
    abort("bad_input", "'x' must be a numeric, integer or logical matrix, array or time series.", call)
  }
}

# Types whose values a shift moves and whose missing value fills the holes
# (raw has no missing value).
lag_types <- c("logical", "integer", "double", "complex", "character")

# Checked with scalar tests only: inside a grouped data.table, this runs once
# per group, and match() or %in% would cost more than lagging a short group.
# An empty vector is lagged into an empty one, as inside mutate() over an
# empty group.
check_vector <- function(x, call) {
  if (!is.null(dim(x))) {
    check_dims(x, "x", call)
  } else if (is.atomic(x) && !is.raw(x) && !is.null(x)) {
    return(invisible())
  }
  abort("bad_input", "'x' must be an atomic vector (not raw), a matrix, a data frame or a time series.", call)
}

check_column <- function(col, name, call) {
  if (!is.null(dim(col))) {
    abort("bad_input", sprintf("Column '%s' of 'x' is a matrix: give each of its columns as a column of its own.",
                               name), call)
  }
  if (!is.atomic(col) || !typeof(col) %in% lag_types) {
    abort("bad_input", sprintf("Column '%s' of 'x' is not an atomic vector (raw columns have no missing value).",
                               name), call)
  }
}

# Whole lags without NA (negative ones are leads), as integers within
# +-.Machine$integer.max (any longer lag gives the same result).
check_ts_lags <- function(lag, call = NULL) {
  # The usual single lag, without the vector checks below (see check_vector()).
  if (length(lag) == 1L && (is.double(lag) || is.integer(lag)) && !is.object(lag) && !is.na(lag) &&
        lag == trunc(lag) && abs(lag) <= .Machine$integer.max) {
    return(as.integer(lag))
  }
  if (!(is.numeric(lag) || is.logical(lag)) || is.object(lag) || length(lag) == 0L || anyNA(lag)) {
    abort("bad_lag", "'lag' must be whole numbers without NA (negative for leads).", call)
  }
  # Integers are whole and within range: a sequence such as 1:1e9 is passed
  # on as it is, unexpanded. Doubles are checked in slices, so the check
  # allocates little however long they are; an allocation that fails
  # nonetheless is out of memory.
  if (!is.double(lag)) return(as.integer(lag))
  big <- .Machine$integer.max
  classing_memory({
    for (start in seq(1, length(lag), by = 2^16)) {
      part <- lag[start:min(length(lag), start + 2^16 - 1)]
      if (any(part != trunc(part))) {
        abort("bad_lag", "'lag' must be whole numbers without NA (negative for leads).", call)
      }
    }
    # Clamped without pmin()/pmax(), whose checks cost more than a short
    # series' whole lag.
    if (max(lag) > big || min(lag) < -big) lag[abs(lag) > big] <- sign(lag[abs(lag) > big]) * big
    as.integer(lag)
  }, call, arg = "lag")
}

# Refuses lags whose result cannot be made, before they are read element by
# element (see check_result_size()), and results of more values than a
# vector can index. `rows` and `series` are those of `x`; named lags add
# their columns to those left as they are.
check_lag_size <- function(lag, rows, series, call) {
  count <- if (is.list(lag)) sum(as.double(lengths(lag))) else as.double(length(lag))
  if (count <= 1) return(invisible())
  columns <- if (is.null(names(lag))) series * count else series + count
  if (columns * rows > 2^52) {
    abort("too_large", sprintf("'lag' asks for %s result columns of %s rows: more than R can hold in one object.",
                               format(columns), format(rows)), call, arg = "lag")
  }
  check_result_size(columns, rows, call)
}

# `x` (a vector, attributes kept) lagged by `k`, in one allocation: a
# single series is shifted, and groups and times gather each row's source
# row.
shift_vector <- function(x, k, plan, fill, call) {
  if (is.null(plan$src)) return(kernel_shift(x, rows = as.double(plan$n), lags = k, fill = fill, call = call))
  kernel_gather(x, plan$src[match(k, plan$lags)], fill = fill, call = call)
}

# One vector `x` of `n` rows lagged several times, `cols` each lag's result:
# a data frame with a column per lag, each what that one lag gives (type,
# class, names and other attributes kept), so that data.table's `:=` spreads
# it into columns and mutate() splices it (or, through across(), packs it).
# The vector's names are also its row names when they can be (none missing
# or repeated).
lag_data_frame <- function(x, lags, cols, n) {
  names <- names(x)
  rows <- if (!is.null(names) && !anyNA(names) && !anyDuplicated(names)) names else .set_row_names(n)
  structure(cols, names = ts_lag_names(lags), row.names = rows, class = "data.frame")
}

# Each column's lags from `lag` (see variable_lags()), for the columns named
# `vars` of a series, matrix or data frame of `rows` rows.
column_lags <- function(lag, vars, n, rows, call) {
  check_lag_size(lag, rows, n, call)
  variable_lags(lag, vars, n, "column", function(l) check_ts_lags(l, call), call)
}

# The result's column names for columns `vars` lagged by `sets`; columns
# without names are called V1, V2, ... in the names of their lags (a
# single one by its lags alone).
column_names <- function(vars, sets) {
  if (is.null(vars)) vars <- if (length(sets) == 1L) "" else paste0("V", seq_along(sets))
  lagged_names(vars, sets, ts_lag_names)
}

# A numeric matrix's values as doubles, its dim kept.
as_double_matrix <- function(m) {
  if (is.double(m)) m else with_attributes(as.double(m), list(dim = dim(m)))
}

# The values of the columns of matrix `m` (of any atomic type) lagged by
# `sets`, each column's lags (NULL leaves it as it is), in rows or, with
# `time` (checked), in those times: one vector of the result columns, each column's lags
# in its place. When each column is lagged once, the result has `m`'s
# shape.
lag_columns <- function(m, sets, fill, time, call) {
  n <- nrow(m)
  if (length(sets) == 0L) return(vector(typeof(m)))
  common <- attr(sets, "common")
  if (!is.null(common)) {
    lags <- rep.int(common, length(sets))
    from <- if (length(common) > 1L) rep(seq_along(sets), each = length(common))
  } else {
    lags <- unlist(lapply(sets, function(l) if (is.null(l)) 0L else l))
    from <- if (reshaped(sets)) rep.int(seq_along(sets), pmax(lengths(sets), 1L))
  }
  if (is.null(time)) {
    if (is.null(from) && all(lags == lags[[1]])) lags <- lags[[1]]
    return(kernel_shift(m, rows = as.double(n), lags = lags, fill = fill, from = from, call = call))
  }
  if (is.null(from)) from <- seq_along(sets)
  if (length(m) > .Machine$integer.max) {
    abort("too_large", "Lags in time index at most 2^31 - 1 values of 'x'.", call)
  }
  plan <- lag_plan(n, NULL, time, unique(lags), call)
  # Each result column gathers from its own column: its source rows offset by
  # the rows before that column.
  src <- lapply(seq_along(lags), function(i) plan$src[[match(lags[[i]], plan$lags)]] + (from[[i]] - 1L) * n)
  kernel_gather(m, src, fill = fill, call = call)
}

# Names for one series lagged several times: "lead1", "lag0", "lag1", or
# "x_lead1" after a name.
ts_lag_names <- function(lags, name = NULL) {
  after_name(paste0(c("lag", "lead")[(lags < 0L) + 1L], abs(lags)), name)
}

# `x` with attributes `attrs`. The routines' results are referenced twice
# when they reach R, and `attributes(x) <- ` in byte code copies such a
# vector; called as a function it wraps the values instead of copying them.
with_attributes <- function(x, attrs) `attributes<-`(x, attrs)

# `fill` as one value of the type (and class) of `col`, described by `what`
# in messages; NULL stays NULL: the kernels fill with the type's missing
# value (integer64's included).
fill_for <- function(fill, col, what, call) {
  if (is.null(fill)) return(NULL)
  if (!is.atomic(fill) || length(fill) != 1L) {
    abort("bad_input", "'fill' must be a single value.", call, arg = "fill")
  }
  misfit <- function(...) {
    abort("bad_input", sprintf("'fill' (%s) does not fit %s, of type %s.", format(fill), what,
                               paste(class(col), collapse = "/")), call, arg = "fill")
  }
  if (!is.object(col)) {
    value <- suppressWarnings(as.vector(unclass(fill), typeof(col)))
    same <- is.na(value) == is.na(fill) && (is.na(fill) || isTRUE(value == unclass(fill)))
    if (is.object(fill) || !same) misfit()
    return(value)
  }
  # Classed values take the fill through their own `[<-` method; a warning
  # means it did not fit.
  first <- col[1L]
  probe <- tryCatch(withCallingHandlers(`[<-`(first, 1L, value = fill), warning = misfit), error = misfit)
  if (!identical(typeof(probe), typeof(col)) || !identical(attributes(probe), attributes(first))) misfit()
  .subset2(probe, 1L)
}

# Calls a registered routine by name, as the package's R code does.
routine <- function(name, ...) .Call(paste0("_torvalen_", name), ..., PACKAGE = "torvalen")

# The condition a routine call raises (NULL when it succeeds).
routine_error <- function(name, ...) {
  tryCatch({
    routine(name, ...)
    NULL
  }, error = function(e) e)
}

# Bit patterns of doubles, so NA, NaN and -0 can be told apart.
bits <- function(x) {
  raw <- writeBin(as.double(x), raw(), size = 8, endian = "little")
  apply(matrix(as.integer(raw), nrow = 8), 2, function(b) paste(sprintf("%02x", rev(b)), collapse = ""))
}
quiet_nan_bits <- "7ff8000000000000"

# A data.table takes a new column by reference without a word. Run from the
# global environment, which data.table treats as aware of its syntax.
expect_working_data_table <- function(dt) {
  env <- new.env(parent = globalenv())
  env$dt <- dt
  expect_silent(evalq(dt[, c := a + b], env))
  expect_identical(names(env$dt), c("a", "b", "c"))
}

# Evaluates the quoted `expr`, data.table syntax on `dt`, from the global
# environment, which data.table treats as aware of its syntax.
data_table_eval <- function(expr, dt) {
  env <- new.env(parent = globalenv())
  env$dt <- dt
  eval(expr, env)
}

# The routines' fixed messages (or their fixed beginnings) and what each means
# for a caller: its kind. The first match counts. The routines' other errors
# are told apart by class, not text: std::bad_alloc is out of memory,
# std::length_error a result too large to exist, another C++ error a
# conversion of an argument that does not fit its type (bad input), and an R
# error (no C++ class) R's failure to allocate inside the routine, in whatever
# language R speaks.
routine_failures <- data.frame(
  start = c(
    "Input matrix 'mat' must not be empty.",
    "Input matrix 'vecs' must not be empty.",
    "RcppDiscMat2PFM: input matrix must have positive dimensions.",
    "Input matrix 'mat' is damaged",
    "Input matrix 'vecs' is damaged",
    "lagNum must be non-negative.",
    "All elements of 'lagNums' must be non-negative.",
    "Length of 'lagNums' must match the number of columns",
    "Output vector size mismatch for variable",
    "RcppDiscMat2PFM: Exception: std::bad_alloc",
    "RcppDiscMat2PFM: Exception: DiscMat2PFM: no valid rows after removing NaNs.",
    "RcppDiscMat2PFM: Exception: DiscMat2PFM: joint table is too large",
    "RcppDiscMat2PFM: Exception: DiscMat2PFM: joint table exceeds the address space.",
    "RcppDiscMat2PFM: Exception: DiscMat2PFM: variable has zero unique categories.",
    "RcppDiscMat2PFM: Exception: DiscMat2PFM: total joint state space size is zero.",
    "RcppDiscMat2PFM: Exception: DiscMat2PFM: invalid histogram sum.",
    "Parameter 'nrow' must be positive.",
    "Parameter 'nrow' does not evenly divide the number of rows in 'mat'."
  ),
  kind = c("bad_input", "bad_input", "bad_input", "bad_input", "bad_input",
           "bad_lag", "bad_lag", "bad_lag", "bad_lag",
           "memory", "bad_input", "too_large", "too_large",
           "internal", "internal", "internal", "internal", "internal")
)

# The kind of a routine's error.
routine_kind <- function(e) {
  if (inherits(e, "std::bad_alloc")) return("memory")
  if (inherits(e, "std::length_error")) return("too_large")
  hit <- which(startsWith(conditionMessage(e), routine_failures$start))
  if (length(hit)) return(routine_failures$kind[[hit[[1]]]])
  if (inherits(e, "C++Error")) "bad_input" else "memory"
}

# Runs a registered routine as a compiled caller's glue would: an error it
# raises keeps its message and its own classes and gains the torvalen
# classes, the caller's call and its kind (the argument a kind concerns as
# the package's errors name it).
run_routine <- function(routine, ..., call) {
  withCallingHandlers(.Call(routine, ...), error = function(e) {
    kind <- routine_kind(e)
    msg <- conditionMessage(e)
    if (kind == "internal") {
      msg <- paste0(msg, " This is a bug in torvalen: please report it with the call that raised it.")
    }
    stop(structure(
      class = unique(c(paste0("torvalen_error_", kind), "torvalen_error", class(e))),
      list(message = msg, call = call, arg = torvalen:::kind_arg[[kind]])
    ))
  })
}

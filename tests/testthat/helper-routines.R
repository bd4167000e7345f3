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

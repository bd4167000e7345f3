# Errors raised by the verbs. Every one has the classes
# c("torvalen_error_<kind>", "torvalen_error", "error", "condition") and the
# verb's call, so handlers can pick a kind and the console names the verb.
# Kinds: bad_input (x or another argument), bad_lag, bad_nb, too_large,
# missing_package.

abort <- function(kind, message, call = NULL) {
  stop(structure(
    class = c(paste0("torvalen_error_", kind), "torvalen_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# Runs a registered routine; an error it raises keeps its message and its own
# classes and gains the torvalen classes and the verb's call. A table or
# result too large to allocate is a `too_large` error. A calling handler, not
# tryCatch(), so that the result is not held elsewhere and setting its
# attributes afterwards does not copy it.
run_routine <- function(routine, ..., call) {
  withCallingHandlers(.Call(routine, ...), error = function(e) {
    msg <- conditionMessage(e)
    kind <- if (inherits(e, c("std::length_error", "std::bad_alloc")) ||
                grepl("too large|cannot allocate", msg)) "too_large" else "bad_input"
    stop(structure(
      class = unique(c(paste0("torvalen_error_", kind), "torvalen_error", class(e))),
      list(message = msg, call = call)
    ))
  })
}

# Loads a suggested package or stops saying which one is needed.
need_package <- function(pkg, what, call) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    abort("missing_package", sprintf("%s needs the %s package.", what, pkg), call)
  }
}

# The call of the verb as the user wrote it, named after the verb rather than
# the method that S3 dispatch ran (call it from the method itself).
verb_call <- function(verb) {
  call <- sys.call(-1L)
  call[[1L]] <- as.name(verb)
  call
}

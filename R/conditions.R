# Errors raised by the verbs. Every one has the classes
# c("torvalen_error_<kind>", "torvalen_error", "error", "condition"), the
# verb's call, so the console names the verb, and the name of the argument at
# fault as field `arg` (of the option, for an option such as
# `torvalen.raster_chunks`; NULL when no one argument is), so handlers can
# pick a kind and an argument without reading the message.
# Kinds: bad_input (x or another argument), bad_lag, bad_nb, too_large,
# memory (an allocation failed), missing_package, io (reading or writing a file), workers (a future worker
# that could not start or was lost) and internal (a guard that should never
# fire).

abort <- function(kind, message, call = NULL, arg = kind_arg[[kind]], parent = NULL) {
  stop(structure(
    class = c(paste0("torvalen_error_", kind), "torvalen_error", "error", "condition"),
    list(message = message, call = call, arg = arg, parent = parent)
  ))
}

# The argument a kind usually concerns; errors about another one name it.
kind_arg <- list(bad_input = "x", bad_lag = "lag", bad_nb = "nb", too_large = "x", memory = NULL, io = NULL,
                 missing_package = NULL, workers = NULL, internal = NULL)

# Appended to every internal error.
report_bug <- " This is a bug in torvalen: please report it with the call that raised it."

# Loads a suggested package or stops saying which one is needed.
need_package <- function(pkg, what, call) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    abort("missing_package", sprintf("%s needs the %s package.", what, pkg), call)
  }
}

# The call of the verb as the user wrote it, named after the verb rather than
# the method that S3 dispatch ran (call it from the method itself, or give
# it to a function as an argument, which makes the call only if that
# function needs it: it is the call of the frame that it was written in).
verb_call <- function(verb) {
  call <- sys.call(sys.parent())
  call[[1L]] <- as.name(verb)
  call
}

# An interrupt caught by a kernel or a reader, raised again as R raises one:
# handlers of class "interrupt" see it, then R returns to the top level.
interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  invokeRestart("abort")
}

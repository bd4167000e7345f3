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

# An interrupt that a reader reported as an error (terra's "interrupted"),
# raised again as R raises one: handlers of class "interrupt" see it, then R
# returns to the top level.
interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  invokeRestart("abort")
}

# TRUE for R's own error when it could not allocate (R's C code raises it
# unclassed, with no call, in the language R speaks): its message is matched
# against R's messages for that, translated as R translates them.
allocation_failure <- function(e) {
  if (!inherits(e, "simpleError") || !is.null(conditionCall(e))) return(FALSE)
  templates <- c(
    "cannot allocate vector of size %0.1f Gb", "cannot allocate vector of size %0.1f Mb",
    "cannot allocate vector of size %0.f Kb", "cannot allocate memory block of size %0.1f Gb",
    "cannot allocate memory block of size %0.f Tb", "cannot allocate vector of length %d",
    "vector memory exhausted (limit reached?)", "cons memory exhausted (limit reached?)",
    "memory exhausted (limit reached?)", "'R_Calloc' could not allocate memory (%.0f of %u bytes)",
    "'R_Realloc' could not re-allocate memory (%.0f bytes)"
  )
  msg <- conditionMessage(e)
  for (template in unique(c(templates, vapply(templates, gettext, "", domain = "R", USE.NAMES = FALSE)))) {
    literal <- regmatches(template, gregexpr("%[0-9.]*[a-z]", template), invert = TRUE)[[1]]
    literal <- gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", literal)
    if (grepl(paste0("^", paste(literal, collapse = "[0-9.e+]+"), "$"), msg)) return(TRUE)
  }
  FALSE
}

# Evaluates `expr`, in which R's failure to allocate (see
# allocation_failure()) is raised as an error of kind memory for `call`;
# other conditions pass on as they are.
classing_memory <- function(expr, call, arg = NULL) {
  withCallingHandlers(expr, error = function(e) raise_if_allocation(e, call, arg))
}

# R's failure to allocate (see allocation_failure()) raised again as an error
# of kind memory for `call`, naming `arg`; any other error is left alone.
raise_if_allocation <- function(e, call, arg = NULL) {
  if (allocation_failure(e)) abort("memory", paste("Out of memory:", conditionMessage(e)), call, arg = arg, parent = e)
}

# The bytes of memory R can have here: the machine's memory and swap where
# the system tells them (Linux), or R's own limit (mem.maxVSize()) when that
# is lower; Inf when neither is known. Read once a session.
memory_bytes <- local({
  known <- NULL
  function() {
    if (is.null(known)) {
      info <- if (file.exists("/proc/meminfo")) readLines("/proc/meminfo", warn = FALSE) else character()
      kb <- as.numeric(sub("^[A-Za-z]+: *([0-9]+) kB$", "\\1", grep("^(MemTotal|SwapTotal):", info, value = TRUE)))
      known <<- min(if (length(kb) && !anyNA(kb)) sum(kb) * 1024 else Inf, mem.maxVSize() * 2^20)
    }
    known
  }
})

# A number of bytes for a message ("22.4 GB").
format_bytes <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto", standard = "SI")

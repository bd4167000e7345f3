# Tests whose work runs in other R processes (future workers, child R
# sessions) are skipped under valgrind (tools/valgrind_check.sh sets
# TORVALEN_VALGRIND): valgrind watches only this process, where these tests
# mostly wait, many times slower than without it.
skip_under_valgrind <- function() {
  testthat::skip_if(nzchar(Sys.getenv("TORVALEN_VALGRIND")), "the work runs in R processes valgrind does not watch")
}

# What starts an R process that finds every package installed here except
# `hidden`: "NAME=value" settings to put before Rscript (as
# parallelly::makeClusterPSOCK(rscript = c(settings, "*")) does, unquoted).
# Leaving libraries off the path is not enough: R_LIBS, R_LIBS_USER and
# R_LIBS_SITE are inherited, and Debian's Renviron.site puts the site library
# (where `R CMD INSTALL` of a tarball goes) first whatever R_LIBS_SITE says. So
# the three variables name one library of links, under `dir`, to every
# package on this session's path but `hidden`, and the site and user Renviron
# files are replaced by an empty one, so that neither adds a library. R's own
# library (.Library) is always searched: a package there is not hidden.
library_without <- function(hidden, dir) {
  links <- file.path(dir, "library")
  dir.create(links)
  found <- unlist(lapply(setdiff(.libPaths(), .Library), list.files, full.names = TRUE))
  found <- found[file.exists(file.path(found, "DESCRIPTION")) & basename(found) != hidden]
  found <- found[!duplicated(basename(found))]  # the one this session loads
  file.symlink(found, file.path(links, basename(found)))
  empty <- file.path(dir, "Renviron")
  file.create(empty)
  c(paste0(c("R_LIBS", "R_LIBS_USER", "R_LIBS_SITE"), "=", shQuote(links)),
    paste0(c("R_ENVIRON", "R_ENVIRON_USER"), "=", shQuote(empty)))
}

# Runs `code` in a child Rscript with torvalen attached, under an address
# space limit of `limit_kb` (Linux's ulimit -v) when given, and returns what
# it printed. R speaks German there, so an error's kind cannot come from its
# English message.
run_child <- function(code, limit_kb = NULL) {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)), "LANGUAGE=de")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(torvalen))", code), script)
  cmd <- paste(shQuote(rscript), shQuote(script))
  if (!is.null(limit_kb)) cmd <- sprintf("ulimit -v %.0f && exec %s", limit_kb, cmd)
  system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE, env = env)
}

# The address space (kB) of a child that has just attached torvalen.
child_base_kb <- function() {
  status <- run_child('cat(grep("^VmSize:", readLines("/proc/self/status"), value = TRUE), "\\n")')
  as.numeric(gsub("\\D", "", grep("^VmSize:", status, value = TRUE)))
}

# The words after `name` on the child's line that starts with it.
child_field <- function(out, name) {
  line <- grep(paste0("^", name, " "), out, value = TRUE)
  if (length(line) == 0L) return(NA_character_)
  strsplit(trimws(sub(paste0("^", name, " "), "", line[[1]])), " ")[[1]]
}

# The current stack: the latest releases of the peers the tests and benchmarks
# compare with, a current Rcpp, and every package they depend on (Depends,
# Imports, LinkingTo, recursively) whose version in Debian's libraries is older
# than the latest release, installed from the R session's configured
# repositories into a library of their own, .cran/current. Debian's packages
# stay the fast test stack; this one is what a user installs today.
#
# `Rscript tools/setup_current.R` (run by tools/setup.sh) resolves the stack
# once and records it in .cran/current/STACK; later runs only compare that
# record with what is installed, without network, and print the versions.
# `Rscript tools/setup_current.R --update` (`make update-current`) resolves it
# again against the repositories and installs what has moved on.
# With the database packages the verbs on database tables are tested with:
# RPostgres brings current vctrs, which Debian's dplyr and dbplyr predate.
peers <- c("terra", "data.table", "collapse", "spdep", "sf", "xts", "zoo", "stars", "RPostgres", "RSQLite", "dbplyr",
           "dplyr", "Rcpp")

lib <- file.path(".cran", "current")
record <- file.path(lib, "STACK")
update <- "--update" %in% commandArgs(trailingOnly = TRUE)
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
lib <- normalizePath(lib)
# Debian's libraries only: a user's own library or R_LIBS must not decide what
# counts as installed, nor leak into the builds.
debian <- c(.Library.site, .Library)
.libPaths(c(lib, debian))

installed_versions <- function(libs) {
  inst <- installed.packages(lib.loc = libs, fields = character())
  # The highest of each package's copies, as its DESCRIPTION writes it (the
  # repositories' form, "1.4-8", which package_version() would turn to dots).
  v <- tapply(inst[, "Version"], inst[, "Package"], function(x) x[order(package_version(x), decreasing = TRUE)][[1]])
  setNames(as.character(v), names(v))
}

say_stack <- function(stack, resolved) {
  shown <- stack[match(peers, stack$Package), ]
  cat(sprintf("setup: current stack in .cran/current (resolved %s; `make update-current` refreshes it): %s\n",
              resolved, paste(shown$Package, shown$Version, collapse = ", ")))
  others <- setdiff(stack$Package, peers)
  if (length(others)) {
    cat(sprintf("setup: with %d newer dependencies: %s\n", length(others),
                paste(others, stack$Version[match(others, stack$Package)], collapse = ", ")))
  }
}

# The recorded stack is reused when it names the same peers and each of its
# packages is installed at its recorded version.
if (!update && file.exists(record) && file.exists(file.path(lib, "STACK.info"))) {
  stack <- as.data.frame(read.dcf(record, fields = c("Package", "Version")), stringsAsFactors = FALSE)
  meta <- read.dcf(file.path(lib, "STACK.info"))
  have <- installed_versions(lib)
  if (identical(sort(strsplit(meta[1, "Peers"], " ")[[1]]), sort(peers)) &&
      all(!is.na(have[stack$Package]) & have[stack$Package] == stack$Version)) {
    say_stack(stack, meta[1, "Resolved"])
    quit(status = 0)
  }
  cat("setup: the current stack in .cran/current is incomplete or names other peers: resolving it again\n")
}

# One install at a time: a second make started meanwhile stops here rather
# than installing into the same library.
lock <- file.path(dirname(lib), "installing")
if (!dir.create(lock, showWarnings = FALSE)) {
  holder <- suppressWarnings(as.integer(readLines(file.path(lock, "pid"), warn = FALSE)))
  if (length(holder) == 1L && !is.na(holder) && tools::pskill(holder, 0L)) {
    stop("setup: another run (process ", holder, ") is installing the current stack; try again when it ends")
  }
}
writeLines(as.character(Sys.getpid()), file.path(lock, "pid"))

install_stack <- function() {
  repos <- getOption("repos")
  if (!length(repos) || any(repos == "@CRAN@")) {
    stop("setup: no package repository is configured for R: set options(repos = ...) in an R profile")
  }
  cat("setup: resolving the current stack against R's configured repositories\n")
  ap <- available.packages()
  missing <- setdiff(peers, rownames(ap))
  if (length(missing)) stop("setup: the repositories do not offer ", paste(missing, collapse = ", "))
  deps <- tools::package_dependencies(peers, db = ap, which = c("Depends", "Imports", "LinkingTo"), recursive = TRUE)
  wanted <- unique(c(peers, unlist(deps, use.names = FALSE)))
  wanted <- setdiff(wanted, rownames(installed.packages(priority = "base")))
  unknown <- setdiff(wanted, rownames(ap))
  if (length(unknown)) stop("setup: the repositories do not offer the dependencies ", paste(unknown, collapse = ", "))
  latest <- ap[wanted, "Version"]

  debian_has <- installed_versions(debian)[wanted]
  newer <- is.na(debian_has) | package_version(ifelse(is.na(debian_has), "0.0", debian_has)) < package_version(latest)
  stack <- data.frame(Package = wanted[newer], Version = unname(latest[newer]), stringsAsFactors = FALSE)
  stack <- stack[order(stack$Package), ]

  have <- installed_versions(lib)
  todo <- stack$Package[is.na(have[stack$Package]) | have[stack$Package] != stack$Version]
  # A package left in the library that the stack no longer needs (Debian caught
  # up) would hide Debian's copy; so would an interrupted install's lock.
  stale <- setdiff(names(have), stack$Package)
  unlink(file.path(lib, c(stale, "STACK", "STACK.info", list.files(lib, pattern = "^00LOCK"))), recursive = TRUE)

  if (length(todo)) {
    # The cores this process may run on (its affinity), not all the machine's.
    cores <- length(parallel::mcaffinity())
    if (!cores) cores <- max(1L, parallel::detectCores(), na.rm = TRUE)
    # Packages build in parallel (Ncpus), and so do a few files of each one: the
    # longest compile, terra's, then does not end on one core alone, and many
    # cores do not multiply into hundreds of compilers. install.packages clears
    # MAKEFLAGS for each package and runs MAKE as one word, so the jobs go in a
    # one-line make of our own.
    make <- Sys.which(Sys.getenv("MAKE", "make"))
    if (nzchar(make)) {
      jobs_make <- file.path(tempdir(), "make")
      writeLines(c("#!/bin/sh", sprintf("exec %s -j%d \"$@\"", shQuote(make), min(cores, 4L))), jobs_make)
      Sys.chmod(jobs_make, "755")
      Sys.setenv(MAKE = jobs_make)
    }
    cat(sprintf("setup: installing %d packages on %d cores: %s\n", length(todo), cores, paste(todo, collapse = ", ")))
    started <- Sys.time()
    install.packages(todo, lib = lib, Ncpus = cores, dependencies = FALSE, quiet = TRUE)
    cat(sprintf("setup: installed in %.1f min\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))
  }

  have <- installed_versions(lib)
  failed <- stack$Package[is.na(have[stack$Package]) | have[stack$Package] != stack$Version]
  if (length(failed)) {
    stop("setup: these packages of the current stack did not install: ", paste(failed, collapse = ", "),
         " (the output above says why; a system library missing from tools/setup.sh, perhaps)")
  }
  # Written last: an interrupted run leaves no record and is resolved again.
  write.dcf(data.frame(Resolved = format(Sys.Date()), Peers = paste(peers, collapse = " ")),
            file.path(lib, "STACK.info"))
  write.dcf(stack, record)
  say_stack(stack, format(Sys.Date()))
}
tryCatch(install_stack(), finally = unlink(lock, recursive = TRUE))

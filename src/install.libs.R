# Installs both libraries: torvalen (the seven registered routines) and
# torvalen_kernels (the verbs' own compiled work).
libs <- c(paste0("torvalen", SHLIB_EXT), paste0("torvalen_kernels", SHLIB_EXT))
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
if (!all(file.copy(libs, dest, overwrite = TRUE))) stop("could not install ", paste(libs, collapse = " and "))
# Strip as R strips the libraries it installs itself.
if (nzchar(Sys.getenv("_R_SHLIB_STRIP_")) && isTRUE(as.logical(Sys.getenv("_R_SHLIB_STRIP_")))) {
  strip <- Sys.getenv("R_STRIP_SHARED_LIB")
  if (nzchar(strip)) for (lib in file.path(dest, libs)) system(paste(strip, shQuote(lib)))
}
if (file.exists("symbols.rds")) file.copy("symbols.rds", dest, overwrite = TRUE)

# Resident memory of this R process from /proc (Linux only), and a reset of
# its peak, so a benchmark can tell what one call adds.
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Resets the peak to the current size and returns that size in MB. Reading
# /proc once beforehand keeps the reader's own first-use memory out of the
# peak that follows.
reset_peak_mb <- function() {
  invisible(status_mb("VmHWM"))
  invisible(gc(FALSE))
  writeLines("5", "/proc/self/clear_refs")
  status_mb("VmRSS")
}

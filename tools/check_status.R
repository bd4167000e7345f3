# Fails when R CMD check reported an error or a warning; prints the status line.
args <- commandArgs(trailingOnly = TRUE)
log <- readLines(args[[1]])
status <- grep("^Status:", log, value = TRUE)
cat("R CMD check", status, "\n")
if (length(status) != 1 || grepl("ERROR|WARNING", status)) {
  cat(log, sep = "\n")
  quit(status = 1)
}

# `make bench`: runs every bench/bench_*.R against its peers and prints the
# ratios, then one markdown table of all of them (as shown in the README).
suppressPackageStartupMessages(library(torvalen))
here <- "bench"
source(file.path(here, "common.R"))
files <- sort(list.files(here, pattern = "^bench_.*\\.R$", full.names = TRUE))
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) files <- files[grepl(paste(args, collapse = "|"), basename(files))]
for (f in files) {
  cat("\n##", basename(f), "\n")
  source(f, local = new.env())
}
print_markdown()

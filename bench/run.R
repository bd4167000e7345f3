# `make bench`: runs every bench/bench_*.R against its peers and prints the
# ratios, then one markdown table of all of them. Each file's rows go to
# bench/results/<file>.csv (the files of benches not run are left as they
# are); `Rscript bench/readme_table.R` builds the README's table from them.
# `Rscript bench/run.R ts_lag grid` runs the files whose names match.
suppressPackageStartupMessages(library(torvalen))
here <- "bench"
source(file.path(here, "common.R"))
files <- sort(list.files(here, pattern = "^bench_.*\\.R$", full.names = TRUE))
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) files <- files[grepl(paste(args, collapse = "|"), basename(files))]
results <- file.path(here, "results")
dir.create(results, showWarnings = FALSE)
for (f in files) {
  cat("\n##", basename(f), "\n")
  stem <- sub("\\.R$", "", basename(f))
  bench_rows$file <- stem
  source(f, local = new.env())
  rows <- do.call(rbind, Filter(function(r) identical(r$file, stem), bench_rows$rows))
  if (!is.null(rows)) {
    out <- file.path(results, paste0(stem, ".csv"))
    write_results(rows, out, run_facts(sprintf("Rscript bench/run.R (%s)", basename(f)), packages_named(f)))
    cat("wrote", out, "\n")
  }
}
print_markdown()

# Rebuilds the README's table "How fast, against the usual tools" from the
# results files in bench/results/: the part of README.md between
# <!-- bench:start --> and <!-- bench:end --> is replaced, each row's figure
# read from its file, and the machines, dates and versions of those files
# listed under it. A case missing from its file stops the script, so a
# renamed bench row is noticed here. `make bench` runs it at its end; on its
# own: `Rscript bench/readme_table.R` from the package's folder.
source(file.path("bench", "common.R"))
results <- file.path("bench", "results")
readme <- "README.md"

loaded <- list()
rows_of <- function(file) {
  if (is.null(loaded[[file]])) loaded[[file]] <<- read_results(file.path(results, paste0(file, ".csv")))
  loaded[[file]]
}
row_of <- function(file, case, peer) {
  rows <- rows_of(file)
  hit <- rows[rows$case == case & rows$peer == peer, ]
  if (nrow(hit) != 1L) stop(sprintf("%s.csv: no single row for case '%s', peer '%s'", file, case, peer))
  hit
}
# Ratios of one case against several peers, as "0.086 / 0.68".
ratios <- function(file, case, peers) {
  paste(vapply(peers, function(p) format(signif(row_of(file, case, p)$ratio, 2)), ""), collapse = " / ")
}
item <- function(task, peer, file, figure) list(task = task, peer = peer, file = file, figure = figure)

headline <- list(
  item("lag 3 of a 1e6 x 10 matrix", "`collapse::flag` / `data.table::shift`", "bench_ts_lag",
       function(f) ratios(f, "ts_lag(matrix) lag 3, 1e6 x 10, common lag", c("collapse::flag", "data.table::shift"))),
  item("lag 1 of a 1e6-row vector in 1e4 groups (`by`)", "`collapse::flag` with times (the same result)",
       "bench_ts_lag",
       function(f) ratios(f, "ts_lag(v, 1, by = g), 1e6 rows, 1e4 groups", "collapse::flag, t = row in group")),
  item("lag 1 with gaps in time (`by`, `time`), 1e6 rows", "`collapse::flag(v, 1, g, t)`", "bench_ts_lag",
       function(f) ratios(f, "ts_lag(v, 1, by = g, time = t), gaps, integer ids", "collapse::flag")),
  item("lag 1 of a 1e7 vector of doubles / integers", "`collapse::flag`", "bench_ts_lag",
       function(f) {
         paste(ratios(f, "ts_lag(vector), lag 1, 1e7 doubles", "collapse::flag"),
               ratios(f, "ts_lag(vector), lag 1, 1e7 integers", "collapse::flag"), sep = " / ")
       }),
  item("ring lag 5 of a 1000 x 1000 grid", "`terra::focal` (ring window, mean)", "bench_grid_lag",
       function(f) ratios(f, "grid lag 5, 1000 x 1000", "terra::focal")),
  item("ring lag 20 of a 4000 x 4000 `SpatRaster` in memory", "`terra::focal` (ring window, mean)",
       "bench_grid_lag_raster", function(f) ratios(f, "raster lag 20, 4000 x 4000 in memory", "terra::focal")),
  item("ring lag 5 of an 8000 x 8000 GeoTIFF, to file", "`terra::focal`", "bench_raster",
       function(f) {
         peak <- row_of(f, "8000^2, lag 5: peak RSS (MB) vs focal", "terra::focal")
         sprintf("%s in time; %s MB against %s MB of peak memory",
                 ratios(f, "8000^2, lag 5: time vs focal", "terra::focal"), peak$ours_s, peak$theirs_s)
       }),
  item("lattice lag 2 on a 100 x 100 rook lattice", "`spdep::nblag` + mean", "bench_lattice_lag",
       function(f) ratios(f, "lattice lag 2, 100 x 100 rook", "spdep::nblag + mean")),
  item("neighbour mean on a 300 x 300 queen lattice", "`spdep::lag.listw(nb2listw(nb))`", "bench_lattice_lag",
       function(f) ratios(f, "lattice_lag(vector), lag 1, 300 x 300 queen", "spdep::lag.listw(nb2listw(nb))")),
  item("joint table of 1e6 x 3 numbers", "`prop.table(table())` / `collapse::qtab() / n`", "bench_joint_prob",
       function(f) {
         ratios(f, "joint_prob(data.frame), 1e6 x 3 numeric", c("prop.table(table(df))", "collapse::qtab() / n"))
       }),
  item("joint table of 1e7 rows of three factors", "`collapse::qtab() / n`", "bench_joint_prob",
       function(f) ratios(f, "joint_prob(df), 1e7 x 3 factors", "collapse::qtab() / n")),
  item("joint table of a 3000² x 3 INT1U raster stack", "`terra::crosstab`", "bench_raster",
       function(f) ratios(f, "3000^2 x 3 INT1U: joint_prob time vs crosstab", "terra::crosstab")),
  item("sparse listing of 1e7 rows of four factors of 1e4 levels", "`data.table` `dt[, .N, by = cols]`",
       "bench_joint_prob",
       function(f) {
         peer <- "data.table dt[, .N, by = cols]"
         sprintf("%s in time; %s in peak memory",
                 ratios(f, "joint_prob(df, sparse = TRUE), 1e7 x 4 factors of 1e4 levels", peer),
                 ratios(f, "joint_prob(df, sparse = TRUE), 1e7 x 4 factors: peak MB", peer))
       }),
  item("joint table of two factor vectors of 1e7", "`collapse::qtab(a, b) / n`", "bench_joint_prob",
       function(f) ratios(f, "joint_prob(a, b), 1e7 factor pairs", "collapse::qtab(a, b) / n"))
)

# The raster files come from `make bench-raster`, the others from `make bench`.
command_of <- function(file) if (startsWith(file, "bench_raster")) "make bench-raster" else "make bench"

table_lines <- c(
  "| task | peer | torvalen / peer | measured by |",
  "|---|---|---|---|",
  vapply(headline, function(h) {
    sprintf("| %s | %s | %s | `%s` (`%s.csv`) |", h$task, h$peer, h$figure(h$file), command_of(h$file), h$file)
  }, "")
)
used <- unique(vapply(headline, `[[`, "", "file"))
source_lines <- vapply(used, function(file) {
  facts <- attr(rows_of(file), "facts")
  sprintf("- `%s.csv`: %s, %s cores, %s, %s; peers: %s.", file, facts[["date"]], facts[["cores"]], facts[["R"]],
          facts[["torvalen"]], facts[["peers"]])
}, "")

# The peers' versions the figures were measured against, each package once;
# a package measured at different versions in different files (an older
# `make bench-raster`, say) names the files of each version, and a file that
# did not record its peers' versions is named as such.
peer_lists <- lapply(used, function(file) strsplit(attr(rows_of(file), "facts")[["peers"]], ", ", fixed = TRUE)[[1]])
named <- lapply(peer_lists, function(peers) grepl("^\\S+ [0-9]", peers))
unrecorded <- used[vapply(seq_along(used), function(i) !all(named[[i]]) && peer_lists[[i]][[1]] != "none", NA)]
listed <- do.call(rbind, lapply(seq_along(used), function(i) {
  peers <- peer_lists[[i]][named[[i]]]
  data.frame(file = rep(used[[i]], length(peers)), package = sub(" .*", "", peers), version = sub("^\\S+ ", "", peers))
}))
version_lines <- vapply(sort(unique(listed$package)), function(pkg) {
  mine <- listed[listed$package == pkg, ]
  versions <- unique(mine$version)
  if (length(versions) == 1L) return(paste(pkg, versions))
  paste(pkg, paste(vapply(versions, function(v) {
    sprintf("%s (%s)", v, paste0("`", mine$file[mine$version == v], ".csv`", collapse = ", "))
  }, ""), collapse = " and "))
}, "")

block <- c(
  "<!-- bench:start -->",
  "<!-- Written by `Rscript bench/readme_table.R` from bench/results/; edit that script, not this table. -->",
  "",
  table_lines,
  "",
  paste0("Peers' versions: ", paste(version_lines, collapse = ", "),
         if (length(unrecorded)) sprintf("; not recorded in %s", paste0("`", unrecorded, ".csv`", collapse = ", ")),
         "."),
  "",
  "The files the figures come from (date, machine's cores, R, torvalen, peers):",
  "",
  source_lines,
  "<!-- bench:end -->"
)

text <- readLines(readme)
start <- which(text == "<!-- bench:start -->")
end <- which(text == "<!-- bench:end -->")
if (length(start) != 1L || length(end) != 1L || end < start) {
  stop(readme, " must hold one <!-- bench:start --> line and one <!-- bench:end --> line after it")
}
writeLines(c(text[seq_len(start - 1L)], block, text[-seq_len(end)]), readme)
cat("readme_table:", readme, "rebuilt from", length(used), "results files\n")

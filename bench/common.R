# Shared timing helpers for the benchmarks. Every comparison times torvalen and
# its peer in this same R process and reports the ratio of median times.

median_seconds <- function(f, times) {
  f()  # warm-up: first-touch page faults and lazy loading are not measured
  elapsed <- vapply(seq_len(times), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, numeric(1))
  stats::median(elapsed)
}

bench_rows <- new.env()
bench_rows$rows <- list()

# Times `ours` against each function in `peers` (a named list) and records one
# row per peer; `goals` is a named numeric vector of the largest acceptable
# ratio ours / peer (NA for none).
compare <- function(case, ours, peers, goals = NULL, times = 5) {
  t_ours <- median_seconds(ours, times)
  for (peer in names(peers)) {
    t_peer <- median_seconds(peers[[peer]], times)
    goal <- if (!is.null(goals) && peer %in% names(goals)) goals[[peer]] else NA_real_
    ratio <- t_ours / t_peer
    row <- data.frame(case = case, peer = peer,
                      torvalen_s = signif(t_ours, 3), peer_s = signif(t_peer, 3),
                      ratio = signif(ratio, 3),
                      goal = if (is.na(goal)) "" else sprintf("<= %s", format(goal)),
                      met = if (is.na(goal)) "" else if (ratio <= goal) "yes" else "NO",
                      stringsAsFactors = FALSE)
    bench_rows$rows[[length(bench_rows$rows) + 1L]] <- row
    cat(sprintf("%-40s vs %-18s torvalen %8.4fs  peer %8.4fs  ratio %6.3f %s\n",
                case, peer, t_ours, t_peer, ratio, row$goal))
  }
}

print_markdown <- function() {
  rows <- do.call(rbind, bench_rows$rows)
  cat("\n| case | peer | torvalen (s) | peer (s) | ratio | goal | met |\n")
  cat("|---|---|---|---|---|---|---|\n")
  for (i in seq_len(nrow(rows))) {
    r <- rows[i, ]
    cat(sprintf("| %s | %s | %s | %s | %s | %s | %s |\n", r$case, r$peer,
                r$torvalen_s, r$peer_s, r$ratio, r$goal, r$met))
  }
}

# Shared timing helpers for the benchmarks. Every comparison times torvalen and
# its peer in this same R process and reports the ratio of median times.

# Wall-clock seconds of one call, at the resolution of bench's clock (a
# millisecond clock would round the fastest calls to 0 or 1 ms).
time_once <- function(f) {
  gc(FALSE)
  start <- bench::hires_time()
  f()
  bench::hires_time() - start
}

bench_rows <- new.env()
bench_rows$rows <- list()

# Times `ours` against each function in `peers` (a named list) and records one
# row per peer; `goals` is a named numeric vector of the largest acceptable
# ratio ours / peer. Runs are interleaved (ours, then each peer, repeated) so
# that a change in the machine's load hits both sides alike; medians are
# compared. One warm-up run each keeps lazy loading out of the figures.
compare <- function(case, ours, peers, goals = NULL, times = 7) {
  fs <- c(list(torvalen = ours), peers)
  for (f in fs) f()
  elapsed <- matrix(NA_real_, times, length(fs))
  for (i in seq_len(times)) for (j in seq_along(fs)) elapsed[i, j] <- time_once(fs[[j]])
  med <- apply(elapsed, 2, stats::median)
  t_ours <- med[[1]]
  for (k in seq_along(peers)) {
    peer <- names(peers)[[k]]
    t_peer <- med[[k + 1]]
    goal <- if (!is.null(goals) && peer %in% names(goals)) goals[[peer]] else NA_real_
    ratio <- t_ours / t_peer
    row <- data.frame(case = case, peer = peer,
                      torvalen_s = signif(t_ours, 3), peer_s = signif(t_peer, 3),
                      ratio = signif(ratio, 3),
                      goal = if (is.na(goal)) "" else sprintf("<= %s", format(signif(goal, 3))),
                      met = if (is.na(goal)) "" else if (ratio <= goal) "yes" else "NO",
                      stringsAsFactors = FALSE)
    bench_rows$rows[[length(bench_rows$rows) + 1L]] <- row
    cat(sprintf("%-38s vs %-34s torvalen %8.4fs  peer %8.4fs  ratio %6.3f %s\n",
                case, peer, t_ours, t_peer, ratio, row$goal))
  }
}

# Records a row measured otherwise than by time (memory, say): `ours` and
# `peer` in the same unit, and the largest acceptable ratio.
record <- function(case, peer, ours, theirs, goal) {
  ratio <- ours / theirs
  bench_rows$rows[[length(bench_rows$rows) + 1L]] <- data.frame(
    case = case, peer = peer, torvalen_s = signif(ours, 3), peer_s = signif(theirs, 3), ratio = signif(ratio, 3),
    goal = sprintf("<= %s", format(goal)), met = if (ratio <= goal) "yes" else "NO", stringsAsFactors = FALSE
  )
  cat(sprintf("%-38s vs %-34s torvalen %8.1f   peer %8.1f   ratio %6.3f <= %s\n", case, peer, ours, theirs, ratio,
              format(goal)))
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

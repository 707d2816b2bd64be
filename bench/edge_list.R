# Edge-list speed: fast_edge_list on the real CDR3s, n = 10^4, all of them and 10^5, metrics
# hamming, levenshtein and damerau at thresholds 1 and 2, plus nw at 10^4, at 1 thread and all
# cores, against stringdist::stringdistmatrix over all pairs where n^2 fits in memory, whose
# pair sets must equal the routine's. Each case runs in a child Rscript (see run.R) with its
# own peak memory.

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

stringdist_method <- c(hamming = "hamming", levenshtein = "lv", damerau = "dl")
# The nw distance is 5 x the longer length minus the score, at least 4 x the length with the
# default matrix, so this absolute limit keeps only pairs of at most 12 residues, the shorter
# the looser: the figure is the time of the all-pairs alignment, not a useful network.
nw_threshold <- 50

# Pairs as sorted keys min * n + max over 0-based positions, with their distances.
pair_set <- function(i, k, dist, n) {
  lo <- pmin(i, k)
  hi <- pmax(i, k)
  key <- as.numeric(lo) * n + hi
  o <- order(key)
  list(key = key[o], dist = as.numeric(dist[o]))
}

quorvel_case <- function(case, seqs) {
  fun <- function() {
    Quorvel:::with_threads(case$threads, Quorvel::fast_edge_list(
      seqs, case$threshold, NULL, NULL, FALSE, FALSE, case$metric, "none", NULL, -10L, -1L, "all"
    ))
  }
  rss <- start_measuring()
  timing <- time_reps(fun, case$reps)
  edges <- timing$value
  list(seconds = timing$median, reps = timing$reps, busy = timing$busy, rss_mb = rss,
       timed_peak_mb = proc_status_mb("VmHWM"), frame = edges,
       pairs = pair_set(edges$i, edges$k, edges$dist, length(seqs)))
}

# stringdist over all pairs once, then the pairs within each threshold taken out of it; the
# peer's time for a threshold is the matrix's plus that extraction's.
stringdist_case <- function(case, seqs) {
  n <- length(seqs)
  fun <- function() stringdist::stringdistmatrix(seqs, method = case$method, nthread = case$threads)
  rss <- start_measuring()
  timing <- time_reps(fun, case$reps)
  d <- timing$value
  column_start <- n * (0:(n - 2)) - (0:(n - 2)) * (1:(n - 1)) / 2 + 1 # dist stores columns
  per_threshold <- lapply(case$thresholds, function(t) {
    t0 <- Sys.time()
    at <- which(d <= t)
    col <- findInterval(at, column_start)
    row <- at - column_start[col] + col + 1
    pairs <- pair_set(col - 1, row - 1, d[at], n)
    list(extract_s = as.numeric(difftime(Sys.time(), t0, units = "secs")), pairs = pairs)
  })
  list(seconds = timing$median, reps = timing$reps, rss_mb = rss,
       timed_peak_mb = proc_status_mb("VmHWM"), per_threshold = per_threshold)
}

edge_case <- function(case) {
  loadNamespace("Quorvel")
  seqs <- readRDS(case$input)
  if (case$impl == "quorvel") quorvel_case(case, seqs) else stringdist_case(case, seqs)
}

compare_pairs <- function(a, b) {
  if (is.null(a) || is.null(b)) return("-")
  if (!identical(a$key, b$key)) {
    return(sprintf("DIFFERENT (%s vs %s pairs)", format_count(length(a$key)),
                   format_count(length(b$key))))
  }
  if (!isTRUE(all(a$dist == b$dist))) return("DIFFERENT distances")
  sprintf("same %s pairs", format_count(length(a$key)))
}

main <- function() {
  quick <- bench_quick()
  reps <- if (quick) 1L else 3L
  pool <- load_sequences()
  sizes <- if (quick) 2000L else c(10000L, length(pool), 100000L)
  thresholds <- c(1, 2)
  threads <- thread_counts()
  bench_header("SIMILARITY EDGE LIST: fast_edge_list", attr(pool, "source"), sprintf(paste(
    "n = %s; hamming, levenshtein and damerau at thresholds 1 and 2, nw at the first size;",
    "threads %s, stringdist beside at the same counts; normalize \"none\", link_mode all pairs,",
    "no labels; nw with the default matrix, gap_open -10, gap_extend -1, threshold %g; median",
    "of up to %d runs (fewer once a case has taken %d s)"),
    paste(format_count(sizes), collapse = ", "), paste(threads, collapse = " and "),
    nw_threshold, reps, max_case_seconds))
  bench_note("stringdist counts characters and Quorvel bytes: the same here, the data is ASCII")
  rows <- list()
  for (n in sizes) {
    seqs <- draw_sequences(pool, n, seed = 3L)
    input <- save_input(seqs, sprintf("edges-%d", n))
    size_label <- sprintf("%s (%s)", format_count(n), attr(seqs, "how"))
    cat(sprintf("\nn = %s: %s distinct sequences\n", size_label,
                format_count(length(unique(seqs)))))
    all_pairs <- n * (n - 1) / 2
    sd_fits <- all_pairs * 8 * 3 / 2^20 < 0.5 * mem_available_mb()
    have_peer <- requireNamespace("stringdist", quietly = TRUE)
    metrics <- c("hamming", "levenshtein", "damerau")
    peer <- list()
    if (sd_fits && have_peer) {
      for (metric in metrics) {
        peer[[metric]] <- lapply(threads, function(t) {
          run_case(list(input = input, impl = "stringdist", threads = t, reps = reps,
                        method = stringdist_method[[metric]], thresholds = thresholds))
        })
      }
    }
    cases <- expand.grid(threshold = thresholds, metric = metrics, stringsAsFactors = FALSE)
    if (n == sizes[1]) cases <- rbind(cases, data.frame(threshold = nw_threshold, metric = "nw"))
    for (c in seq_len(nrow(cases))) {
      metric <- cases$metric[c]
      threshold <- cases$threshold[c]
      q <- lapply(threads, function(t) {
        run_case(list(input = input, impl = "quorvel", metric = metric,
                      threshold = threshold, threads = t, reps = reps))
      })
      q_secs <- vapply(q, function(x) x$seconds %||% NA_real_, 0)
      edges <- if (is.null(q[[1]]$error)) nrow(q[[1]]$frame) else NA_real_
      t_index <- match(threshold, thresholds)
      sd <- if (metric %in% names(peer)) peer[[metric]] else NULL
      sd_secs <- if (is.null(sd)) rep(NA_real_, length(threads)) else {
        vapply(sd, function(x) {
          if (is.null(x$error)) x$seconds + x$per_threshold[[t_index]]$extract_s else NA_real_
        }, 0)
      }
      versus <- if (metric == "nw") {
        "no peer"
      } else if (!sd_fits) {
        "skipped (n^2 too large)"
      } else if (!have_peer) {
        "skipped (stringdist not installed)"
      } else {
        vapply(seq_along(threads), function(r) {
          if (!is.null(q[[r]]$error)) return(paste("FAILED:", q[[r]]$error))
          if (!is.null(sd[[r]]$error)) return(paste("stringdist FAILED:", sd[[r]]$error))
          compare_pairs(q[[r]]$pairs, sd[[r]]$per_threshold[[t_index]]$pairs)
        }, "")
      }
      same_frame <- vapply(seq_along(threads), function(r) {
        if (!is.null(q[[r]]$error)) return(paste("FAILED:", q[[r]]$error))
        if (identical(q[[r]]$frame, q[[1]]$frame)) "yes" else "NO"
      }, "")
      for (r in seq_along(threads)) {
        rows[[length(rows) + 1]] <- data.frame(
          n = format_count(n), metric = metric, threshold = threshold, threads = threads[r],
          runs = q[[r]]$reps %||% 0L, quorvel_s = format_num(q_secs[r]),
          all_vs_1_thread = if (r == 1) "-" else format_ratio(q_secs[1] / q_secs[r]),
          busy_cores = format_num(q[[r]]$busy %||% NA_real_, 2),
          stringdist_s = format_num(sd_secs[r]),
          sd_runs = if (is.null(sd)) "-" else as.character(sd[[r]]$reps %||% 0L),
          speedup = format_ratio(sd_secs[r] / q_secs[r]),
          edges = format_count(edges),
          peak_MB = format_mb(q[[r]]$timed_peak_mb %||% NA_real_),
          sd_peak_MB = if (is.null(sd)) "-" else format_mb(sd[[r]]$timed_peak_mb %||% NA),
          same_as_1_thread = same_frame[r],
          pairs_vs_stringdist = versus[min(r, length(versus))])
      }
    }
  }
  print_table(do.call(rbind, rows), paste(
    "Edge list, one row per thread count (stringdist_s = stringdistmatrix over all pairs plus",
    "taking out the pairs within the threshold, at the same thread count; speedup = stringdist_s",
    "/ quorvel_s; busy_cores = CPU time over wall time of the routine's timed runs; peak_MB =",
    "the case's child process during the timed runs; pairs compared as unordered position",
    "pairs with their distances)"))
  bench_footer()
}

bench_entry(edge_case, main)

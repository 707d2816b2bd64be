# Edge-list speed: fast_edge_list on the real CDR3s, n = 10^4, all of them and 10^5, metrics
# hamming, levenshtein and damerau at thresholds 1 and 2, plus nw at 10^4, at 1 thread and all
# cores, against stringdist::stringdistmatrix over all pairs where n^2 fits in memory, whose
# pair sets must equal the routine's. The candidate pairs the index hands to the pair check are
# counted here from the index rules by a small counter compiled in this run, since the routine
# does not report them. Each case runs in a child Rscript (see run.R) with its own peak memory.

local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dir <- if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1]))) else "bench"
  source(file.path(dir, "run.R"))
})

stringdist_method <- c(hamming = "hamming", levenshtein = "lv", damerau = "dl")
# The nw distance is 5 x the longer length minus the score, at least 4 x the length with the
# default matrix, so this absolute limit keeps only pairs of at most 12 residues, the shorter
# the looser: the figure is the time of the all-pairs alignment, not a useful network.
nw_threshold <- 50

# The routine's candidate rules for one group of distinct sequences (uid = position), as its
# index is built: the Hamming segment index per length bucket; for the edit metrics the
# deletion index (budget at most 3; the size test counts two deletions per damerau edit, the
# neighbourhoods hold one per edit) or else the length buckets n - e to n + e; all pairs for the
# alignment metrics. Counts the distinct candidate pairs (u, v), u < v, and, for the edit
# metrics, those left after the routine's residue-composition screen (half the L1 distance of
# byte counts, bytes folded by & 31, is a lower bound of the distance), which reach the DP.
candidate_counter <- '
#include <Rcpp.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

static int budget(double threshold, int length) {
  if (threshold >= 1.0) return static_cast<int>(std::trunc(threshold));
  return static_cast<int>(std::trunc(threshold * length + 1e-9));
}

static void add_deletion_variants(const std::string &q, int d,
                                  std::unordered_set<std::string> &set) {
  if (d == 0 || q.empty()) return;
  for (std::size_t i = 0; i < q.size(); ++i) {
    std::string v = q.substr(0, i) + q.substr(i + 1);
    if (set.insert(v).second) add_deletion_variants(v, d - 1, set);
  }
}

// [[Rcpp::export]]
Rcpp::List count_candidates(const Rcpp::CharacterVector &unique_sequences, std::string metric,
                            double threshold) {
  const int n = unique_sequences.size();
  std::vector<std::string> seqs(n);
  std::vector<std::array<int, 32>> profile(n);
  std::map<int, std::vector<int>> buckets;
  int longest = 0;
  for (int u = 0; u < n; ++u) {
    seqs[u] = Rcpp::as<std::string>(unique_sequences[u]);
    const int len = static_cast<int>(seqs[u].size());
    buckets[len].push_back(u);
    longest = std::max(longest, len);
    profile[u].fill(0);
    for (unsigned char c : seqs[u]) ++profile[u][c & 31];
  }
  const bool edit = metric != "hamming" && metric != "nw" && metric != "sw";
  double total = 0, screened = 0;
  auto consider = [&](int u, int v) {
    ++total;
    if (!edit) return;
    const int la = static_cast<int>(seqs[u].size()), lb = static_cast<int>(seqs[v].size());
    int l1 = 0;
    for (int j = 0; j < 32; ++j) l1 += std::abs(profile[u][j] - profile[v][j]);
    if ((l1 + 1) / 2 <= budget(threshold, std::max(la, lb))) ++screened;
  };
  auto result = [&](std::string rule) {
    return Rcpp::List::create(Rcpp::Named("pairs") = total,
                              Rcpp::Named("screened") = edit ? screened : total,
                              Rcpp::Named("rule") = rule);
  };
  if (metric == "nw" || metric == "sw") {
    total = n * (n - 1.0) / 2.0;
    return result("all pairs, no index");
  }

  std::vector<int> seen(n, -1); // seen[v] == u: v already counted as a partner of u
  auto consider_list = [&](int u, const std::vector<int> &list) {
    for (int v : list)
      if (v > u && seen[v] != u) {
        seen[v] = u;
        consider(u, v);
      }
  };

  if (metric == "hamming") {
    for (const auto &bucket : buckets) {
      const int len = bucket.first;
      const std::vector<int> &uids = bucket.second;
      const double m = static_cast<double>(uids.size());
      if (len == 0 || m < 2) continue;
      const int k = budget(threshold, len);
      if (len <= k) {
        total += m * (m - 1) / 2;
        continue;
      }
      if (k < 0) continue;
      const int segments = k + 1;
      std::vector<int> start(segments), width(segments);
      for (int s = 0, at = 0; s < segments; ++s) {
        start[s] = at;
        width[s] = len / segments + (s < len % segments ? 1 : 0);
        at += width[s];
      }
      auto key = [&](int u, int s) {
        return std::string(1, static_cast<char>(s + 1)) + seqs[u].substr(start[s], width[s]);
      };
      std::unordered_map<std::string, std::vector<int>> keys;
      for (int u : uids)
        for (int s = 0; s < segments; ++s) keys[key(u, s)].push_back(u);
      for (int u : uids)
        for (int s = 0; s < segments; ++s) consider_list(u, keys[key(u, s)]);
    }
    return result("segment index per length bucket");
  }

  const int e = budget(threshold, longest);
  const int tested = metric == "damerau" ? 2 * e : e;
  bool indexed = e >= 0 && e <= 3;
  if (indexed && tested > 0) { // 1 + C(m, 1) + ... + C(m, tested), m the longest length
    std::int64_t c = 1, bound = 1;
    for (int j = 1; j <= tested && indexed; ++j) {
      c = c * (longest - j + 1) / j;
      bound += c;
      if (bound > 1000000) indexed = false;
    }
    if (bound > 4096) indexed = false;
  }
  if (!indexed) {
    if (e < 0) return result("none (negative budget)");
    for (auto a = buckets.begin(); a != buckets.end(); ++a)
      for (auto b = a; b != buckets.end() && b->first - a->first <= e; ++b)
        for (int u : a->second)
          for (int v : b->second)
            if (a != b || v > u) consider(std::min(u, v), std::max(u, v));
    return result("length buckets +-" + std::to_string(e) + " (deletion index off)");
  }
  const int d = e;
  std::unordered_map<std::string, std::vector<int>> variants;
  std::unordered_set<std::string> hood;
  auto neighbourhood = [&](int u) {
    hood.clear();
    hood.insert(seqs[u]);
    add_deletion_variants(seqs[u], d, hood);
  };
  for (int u = 0; u < n; ++u) {
    neighbourhood(u);
    for (const auto &v : hood) variants[v].push_back(u);
  }
  for (int u = 0; u < n; ++u) {
    neighbourhood(u);
    for (const auto &v : hood) consider_list(u, variants[v]);
  }
  return result("deletion index, d = " + std::to_string(d));
}
'

# Pairs as sorted keys min * n + max over 0-based positions, with their distances.
pair_set <- function(i, k, dist, n) {
  lo <- pmin(i, k)
  hi <- pmax(i, k)
  key <- as.numeric(lo) * n + hi
  o <- order(key)
  list(key = key[o], dist = as.numeric(dist[o]))
}

quorvel_case <- function(spec, seqs) {
  Quorvel::calculateMotif_cpp("A", 1L, FALSE, "X", spec$threads) # sets the team size
  fun <- function() {
    Quorvel::fast_edge_list(seqs, spec$threshold, NULL, NULL, FALSE, FALSE, spec$metric,
                             "none", NULL, -10L, -1L, "all")
  }
  rss <- start_measuring()
  timing <- time_reps(fun, spec$reps)
  edges <- timing$value
  list(seconds = timing$median, reps = timing$reps, rss_mb = rss,
       timed_peak_mb = proc_status_mb("VmHWM"), frame = edges,
       pairs = pair_set(edges$i, edges$k, edges$dist, length(seqs)))
}

# stringdist over all pairs once, then the pairs within each threshold taken out of it; the
# peer's time for a threshold is the matrix's plus that extraction's.
stringdist_case <- function(spec, seqs) {
  n <- length(seqs)
  fun <- function() stringdist::stringdistmatrix(seqs, method = spec$method, nthread = spec$threads)
  rss <- start_measuring()
  timing <- time_reps(fun, spec$reps)
  d <- timing$value
  column_start <- n * (0:(n - 2)) - (0:(n - 2)) * (1:(n - 1)) / 2 + 1 # dist stores columns
  per_threshold <- lapply(spec$thresholds, function(t) {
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

edge_case <- function(spec) {
  loadNamespace("Quorvel")
  seqs <- readRDS(spec$input)
  if (spec$impl == "quorvel") quorvel_case(spec, seqs) else stringdist_case(spec, seqs)
}

per_edge <- function(x, edges) if (is.na(edges) || edges == 0) NA_real_ else x / edges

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
  if (!skip_unless_built("fast_edge_list")) return(invisible())
  quick <- bench_quick()
  reps <- if (quick) 1L else 3L
  pool <- load_sequences()
  sizes <- if (quick) 2000L else c(10000L, length(pool), 100000L)
  thresholds <- c(1, 2)
  threads <- thread_counts()
  bench_header("SIMILARITY EDGE LIST: fast_edge_list", attr(pool, "source"))
  cat(sprintf(paste("normalize \"none\", link_mode all pairs, no labels; nw with the default",
                    "matrix, gap_open -10, gap_extend -1, threshold %g; median of up to %d runs",
                    "(fewer once a case has taken %d s)\n"), nw_threshold, reps, max_case_seconds))
  cat("stringdist counts characters and Quorvel bytes: the same here, the data is ASCII\n")
  cache <- file.path(work_dir(), "rcpp-cache")
  Rcpp::sourceCpp(code = candidate_counter, cacheDir = cache)

  rows <- list()
  candidates <- list()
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
          run_case(bench_file, list(input = input, impl = "stringdist", threads = t, reps = reps,
                                    method = stringdist_method[[metric]],
                                    thresholds = thresholds))
        })
      }
    }
    cases <- expand.grid(threshold = thresholds, metric = metrics, stringsAsFactors = FALSE)
    if (n == sizes[1]) cases <- rbind(cases, data.frame(threshold = nw_threshold, metric = "nw"))
    uniq <- unique(seqs)
    repeated <- length(unique(seqs[duplicated(seqs)]))
    uid <- match(seqs, uniq)
    for (c in seq_len(nrow(cases))) {
      metric <- cases$metric[c]
      threshold <- cases$threshold[c]
      q <- lapply(threads, function(t) {
        run_case(bench_file, list(input = input, impl = "quorvel", metric = metric,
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
      t0 <- Sys.time()
      count <- count_candidates(uniq, metric, threshold)
      count_s <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
      checks <- count$pairs + repeated
      dp_checks <- count$screened + repeated
      # Distinct pairs of unique entries among the rows, a copy linked to its own entry
      # included: the pair checks that accepted.
      accepted <- if (is.na(edges)) NA_real_ else {
        a <- uid[q[[1]]$frame$i + 1L]
        b <- uid[q[[1]]$frame$k + 1L]
        length(unique(pmin(a, b) * (length(uniq) + 1) + pmax(a, b)))
      }
      for (r in seq_along(threads)) {
        rows[[length(rows) + 1]] <- data.frame(
          n = format_count(n), metric = metric, threshold = threshold, threads = threads[r],
          runs = q[[r]]$reps %||% 0L, quorvel_s = format_num(q_secs[r]),
          all_vs_1_thread = if (r == 1) "-" else format_ratio(q_secs[1] / q_secs[r]),
          stringdist_s = format_num(sd_secs[r]),
          sd_runs = if (is.null(sd)) "-" else as.character(sd[[r]]$reps %||% 0L),
          speedup = format_ratio(sd_secs[r] / q_secs[r]),
          edges = format_count(edges),
          peak_MB = format_mb(q[[r]]$timed_peak_mb %||% NA_real_),
          sd_peak_MB = if (is.null(sd)) "-" else format_mb(sd[[r]]$timed_peak_mb %||% NA),
          same_as_1_thread = same_frame[r],
          pairs_vs_stringdist = versus[min(r, length(versus))])
      }
      candidates[[length(candidates) + 1]] <- data.frame(
        n = format_count(n), metric = metric, threshold = threshold, index_rule = count$rule,
        candidate_pairs = format_count(count$pairs), self_checks = format_count(repeated),
        reach_dp = format_count(dp_checks), accepted = format_count(accepted),
        edges = format_count(edges), checks_per_edge = format_num(per_edge(checks, edges)),
        checks_per_accepted = format_num(per_edge(checks, accepted)),
        all_pairs_per_edge = format_num(per_edge(all_pairs, edges)),
        counted_in_s = format_num(count_s, 2))
    }
  }
  print_table(do.call(rbind, rows), paste(
    "Edge list, one row per thread count (stringdist_s = stringdistmatrix over all pairs plus",
    "taking out the pairs within the threshold, at the same thread count; speedup = stringdist_s",
    "/ quorvel_s; peak_MB = the case's child process during the timed runs; pairs compared as",
    "unordered position pairs with their distances)"))
  print_table(do.call(rbind, candidates), paste(
    "Pair checks per edge, counted from the index rules (candidate_pairs = distinct pairs of",
    "distinct sequences the index proposes; self_checks = sequences that occur more than once;",
    "checks = their sum; reach_dp = checks left after the routine's residue-composition screen",
    "(edit metrics); accepted = checks that gave an edge; edges = rows, every pair of positions;",
    "all_pairs_per_edge = n(n-1)/2 / edges)"))
  bench_footer()
}

bench_file <- file.path(bench_dir, "edge_list.R")
if (is_child()) child_main(edge_case) else main()

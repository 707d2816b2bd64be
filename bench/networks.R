# Similarity networks through the R functions. Query against target: 10^4 queries (real CDR3s,
# half of them with one substitution) against all of the real set, and 10^5 synthetic queries
# against 10^6 synthetic targets (generate.R, two seeds), under Levenshtein 1 and 2, each beside
# the one-set call on the union of the two sets, which must cost at least as much; the file
# variant reads the synthetic sets natively. Clusters of the 10^6 Levenshtein-1 network beside
# igraph::components on the same pairs. The per-call cost of 100-sequence calls. Every case runs
# in a child Rscript of its own: busy cores = CPU time / wall time of the call, peak = VmHWM.
#
# QUORVEL_NETWORK_THREADS  the many-thread count (default: all cores, at most 8, as the machine
#                          is shared)
# QUORVEL_NETWORK_REPS     runs per case, median reported (default 1; the 100-sequence calls
#                          are timed by bench::mark)

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

many_threads <- function() {
  as.integer(Sys.getenv("QUORVEL_NETWORK_THREADS", min(8L, all_cores())))
}

# The call of one case, timed in the child; `what` picks the function and its inputs.
network_case <- function(case) {
  suppressPackageStartupMessages(library(Quorvel))
  inputs <- readRDS(case$inputs)
  x <- inputs$x
  y <- inputs$y
  call <- switch(case$what,
    cross = function() sequence_pairs(x, y, max_distance = case$d, nthreads = case$threads),
    union = function() sequence_pairs(c(x, y), max_distance = case$d, nthreads = case$threads),
    cross_files = function() {
      sequence_pairs(file = inputs$x_file, y_file = inputs$y_file, max_distance = case$d,
                     nthreads = case$threads)
    },
    clusters = function() sequence_clusters(x, max_distance = case$d, nthreads = case$threads),
    pairs = function() sequence_pairs(x, max_distance = case$d, nthreads = case$threads)
  )
  start_measuring()
  timing <- time_reps(call, case$reps, max_seconds = Inf)
  value <- timing$value
  report <- list(call_s = timing$median, busy = timing$busy, rows = nrow(value))
  if (case$what == "pairs" && requireNamespace("igraph", quietly = TRUE)) {
    report <- c(report, components_beside_igraph(length(x), value))
  }
  report
}

# Union-find over the pairs (the clusters' own step) and igraph's components on the same pairs,
# timed apart from the search; the two partitions must be the same.
components_beside_igraph <- function(n, pairs) {
  t0 <- proc.time()[["elapsed"]]
  ours <- Quorvel:::cluster_components(n, pairs$from, pairs$to)
  ours_s <- proc.time()[["elapsed"]] - t0
  t0 <- proc.time()[["elapsed"]]
  g <- igraph::make_graph(rbind(pairs$from, pairs$to), n = n, directed = FALSE)
  theirs <- igraph::components(g)$membership
  igraph_s <- proc.time()[["elapsed"]] - t0
  same <- identical(ours$membership, match(theirs, unique(theirs)))
  list(union_find_s = ours_s, igraph_s = igraph_s, same_partition = same,
       clusters = length(ours$sizes))
}

# Half of the sequences get one substitution inside the anchors, so queries hit and miss.
mutate_half <- function(seqs, seed) {
  set.seed(seed)
  aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  pick <- which(stats::runif(length(seqs)) < 0.5 & nchar(seqs) > 2)
  at <- 1L + vapply(nchar(seqs[pick]) - 2L, function(m) sample.int(m, 1L), 0L)
  substr(seqs[pick], at, at) <- sample(aa, length(pick), replace = TRUE)
  seqs
}

query_target_inputs <- function() {
  sets <- list()
  real <- load_sequences()
  queries <- mutate_half(as.vector(draw_sequences(real, 1e4, seed = 91L)), seed = 92L)
  sets$real <- list(label = sprintf("10,000 queries vs %s real", format_count(length(real))),
                    path = save_input(list(x = queries, y = as.vector(real)), "real"))
  if (!bench_quick()) {
    x_file <- synthetic_set(1e5, seed = 20240613L)
    y_file <- synthetic_set(1e6)
    read <- function(path) Quorvel::read_sequences(path, nthreads = 4)$junction_aa
    sets$synthetic <- list(label = "100,000 vs 1,000,000 synthetic",
                           path = save_input(list(x = read(x_file), y = read(y_file),
                                                  x_file = x_file, y_file = y_file),
                                             "synthetic"))
  }
  sets
}

run_network_case <- function(case) {
  result <- run_case(case)
  if (!is.null(result$error)) cat("  failed:", result$error, "\n")
  result
}

cell <- function(result, field) result[[field]] %||% NA

query_target_table <- function(sets, threads, reps) {
  rows <- list()
  for (name in names(sets)) for (d in 1:2) for (t in threads) {
    whats <- c("cross", "union", if (name == "synthetic") "cross_files")
    res <- lapply(whats, function(what) {
      run_network_case(list(what = what, inputs = sets[[name]]$path, d = d, threads = t,
                            reps = reps))
    })
    names(res) <- whats
    cat(sprintf("  %s, Levenshtein %d, %d thread(s): cross %.2f s, union %.2f s\n",
                sets[[name]]$label, d, t, cell(res$cross, "call_s"), cell(res$union, "call_s")))
    rows[[length(rows) + 1L]] <- data.frame(
      set = sets[[name]]$label, metric = sprintf("Levenshtein %d", d), threads = t,
      `cross s` = format_num(cell(res$cross, "call_s")),
      `cross busy` = format_num(cell(res$cross, "busy"), 2),
      `cross MB` = format_mb(cell(res$cross, "peak_mb")),
      `cross rows` = format_count(cell(res$cross, "rows")),
      `from files s` = format_num(if (is.null(res$cross_files)) NA
                                  else cell(res$cross_files, "call_s")),
      `union s` = format_num(cell(res$union, "call_s")),
      `union busy` = format_num(cell(res$union, "busy"), 2),
      `union MB` = format_mb(cell(res$union, "peak_mb")),
      `union / cross` = format_ratio(cell(res$union, "call_s") / cell(res$cross, "call_s")),
      check.names = FALSE)
  }
  do.call(rbind, rows)
}

clusters_table <- function(threads, reps) {
  n <- if (bench_quick()) 1e5 else 1e6
  x <- Quorvel::read_sequences(synthetic_set(n), nthreads = 4)$junction_aa
  path <- save_input(list(x = x), "clusters")
  rows <- list()
  for (t in threads) {
    cl <- run_network_case(list(what = "clusters", inputs = path, d = 1, threads = t,
                                reps = reps))
    pairs <- run_network_case(list(what = "pairs", inputs = path, d = 1, threads = t,
                                   reps = reps))
    rows[[length(rows) + 1L]] <- data.frame(
      n = format_count(n), threads = t, `clusters s` = format_num(cell(cl, "call_s")),
      `clusters busy` = format_num(cell(cl, "busy"), 2),
      `clusters MB` = format_mb(cell(cl, "peak_mb")), `pairs s` = format_num(cell(pairs, "call_s")),
      `pairs busy` = format_num(cell(pairs, "busy"), 2),
      `pair rows` = format_count(cell(pairs, "rows")),
      `union-find s` = format_num(cell(pairs, "union_find_s")),
      `igraph::components s` = format_num(cell(pairs, "igraph_s")),
      `igraph / union-find` = format_ratio(cell(pairs, "igraph_s") / cell(pairs, "union_find_s")),
      clusters = format_count(cell(pairs, "clusters")),
      `same partition` = as.character(cell(pairs, "same_partition")), check.names = FALSE)
  }
  do.call(rbind, rows)
}

# Medians by bench::mark of calls on 100 sequences (one set, and 100 against 100).
small_call_table <- function(threads) {
  real <- load_sequences()
  x <- as.vector(draw_sequences(real, 100, seed = 94L))
  y <- as.vector(draw_sequences(real, 100, seed = 95L))
  rows <- list()
  for (t in threads) {
    marks <- bench::mark(
      one_set = sequence_pairs(x, nthreads = t),
      cross = sequence_pairs(x, y, nthreads = t),
      check = FALSE, min_iterations = 50, time_unit = "ms")
    rows[[length(rows) + 1L]] <- data.frame(
      threads = t, `one set ms` = format_num(as.numeric(marks$median[1])),
      `100 vs 100 ms` = format_num(as.numeric(marks$median[2])), check.names = FALSE)
  }
  do.call(rbind, rows)
}

main <- function() {
  suppressPackageStartupMessages(library(Quorvel))
  threads <- unique(c(1L, many_threads()))
  reps <- as.integer(Sys.getenv("QUORVEL_NETWORK_REPS", "1"))
  bench_header("NETWORKS: sequence_pairs() query against target, clusters, small calls",
               attr(load_sequences(), "source"), sprintf(paste(
    "query against target: 10,000 real%s, Levenshtein 1 and 2; clusters of %s synthetic at",
    "Levenshtein 1; 100-sequence calls; threads 1 and %d (all cores capped at 8 on the shared",
    "machine); %d run(s) per case, median; link \"all\", no labels"),
    if (bench_quick()) "" else " and 100,000 vs 1,000,000 synthetic",
    if (bench_quick()) "100,000" else "1,000,000", many_threads(), reps))
  sets <- query_target_inputs()
  print_table(query_target_table(sets, threads, reps), paste(
    "Query against target beside the one-set search of the union (its rows include the pairs",
    "within each set). cross/union s: the call; busy: CPU time / wall time; MB: peak of the",
    "child process; from files: the same cross search reading both TSV files natively"))
  print_table(clusters_table(threads, reps), paste(
    "sequence_clusters() at Levenshtein 1, and on the pairs of sequence_pairs() (link \"all\"):",
    "our union-find beside igraph's make_graph + components, the same partition; busy: CPU",
    "time / wall time of the call; MB: peak of the child process"))
  print_table(small_call_table(threads), "Per-call cost on 100 sequences (bench::mark medians)")
  bench_footer()
}

bench_entry(network_case, main)

# Quorvel beside a peer tool of the field (CompAIRR, built from the source in ../shared/peers by
# its build script, run as a command-line program only) on the same synthetic files: the pairs
# of one set at Hamming 1 and Levenshtein 1, 10^5 queries against the 10^6 set, and clusters.
# Each job runs both tools in turn, interleaved rep by rep, each as a whole process under
# /usr/bin/time -v: seconds (median), busy cores (CPU time / wall time) and peak memory. Both
# must report the same number of pairs or clusters. Not part of `make bench`: run it with
# `make bench-peers`; it is skipped with a message where the peers folder is missing.
#
# QUORVEL_PEERS          the peers folder (default: ../shared/peers beside the repository)
# QUORVEL_PEERS_THREADS  threads of both tools (default 4, as the machine is shared)
# QUORVEL_PEERS_REPS     runs per job and tool, median reported (default 1)
# QUORVEL_PEERS_N        rows of the one-set files (default 10^6; 10^5 under BENCH_QUICK)
# QUORVEL_PEERS_QUERIES  rows of the query file (default a tenth of QUORVEL_PEERS_N)
# QUORVEL_PEERS_KINDS    of pairs, cross, clusters, pairs2 (one set, distance 2; Levenshtein
#                        only) (default pairs,cross,clusters)

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

peers_dir <- function() {
  dir <- Sys.getenv("QUORVEL_PEERS")
  if (!nzchar(dir)) dir <- file.path(repo_root, "..", "shared", "peers")
  dir
}

env_number <- function(name, default) {
  value <- suppressWarnings(as.numeric(Sys.getenv(name, "")))
  if (is.na(value)) default else value
}

# The peer's binary, built once into its cache folder by the peers' own script.
build_peer <- function() {
  out <- suppressWarnings(system2("bash", shQuote(file.path(peers_dir(), "build-compairr.sh")),
                                  stdout = TRUE))
  if (!is.null(attr(out, "status")) || !length(out)) stop("the peer's build script failed")
  bin <- utils::tail(out, 1)
  if (!file.exists(bin)) stop("the peer's build script gave no binary: ", bin)
  bin
}

# A synthetic set of generate.R as a file both tools read: an AIRR TSV with sequence_id and
# junction_aa, cached beside the set it is made from.
peer_file <- function(n, seed = 20240612L) {
  source_path <- synthetic_set(n, seed)
  path <- sub("\\.tsv$", "-airr.tsv", source_path)
  if (!file.exists(path)) {
    x <- Quorvel::read_sequences(source_path, nthreads = 4)$junction_aa
    tmp <- paste0(path, ".part")
    writeLines(c("sequence_id\tjunction_aa", paste0("s", seq_along(x), "\t", x)), tmp)
    file.rename(tmp, path)
  }
  path
}

# The Quorvel call of a job, run by a child Rscript, which writes the count it found.
quorvel_child <- function() {
  args <- commandArgs(TRUE)
  job <- readRDS(args[2])
  suppressPackageStartupMessages(library(Quorvel))
  cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
  before <- proc.time()
  started <- before[["elapsed"]]
  count <- if (job$kind == "clusters") {
    length(attr(sequence_clusters(file = job$x, max_distance = job$d, metric = job$metric,
                                  nthreads = job$threads), "sizes"))
  } else {
    nrow(sequence_pairs(file = job$x, y_file = job$y, max_distance = job$d, metric = job$metric,
                        columns = FALSE, nthreads = job$threads))
  }
  after <- proc.time()
  writeLines(c(format(count, scientific = FALSE), format(after[["elapsed"]] - started),
               format(cpu(after) - cpu(before))), args[3])
}

# One timed process: its /usr/bin/time -v figures, or an error with the end of its log.
timed_process <- function(command, args, dir) {
  time_file <- file.path(dir, "time.txt")
  log_file <- file.path(dir, "log.txt")
  rc <- system2("/usr/bin/time", c("-v", "-o", shQuote(time_file), command, args),
                stdout = log_file, stderr = log_file)
  if (rc != 0) {
    log <- if (file.exists(log_file)) readLines(log_file, warn = FALSE) else character()
    return(list(error = paste(utils::tail(log, 3), collapse = " | ")))
  }
  time_report(readLines(time_file))
}

run_quorvel <- function(job) {
  dir <- tempfile("quorvel-", work_dir())
  dir.create(dir)
  job_file <- file.path(dir, "job.rds")
  count_file <- file.path(dir, "count.txt")
  saveRDS(job, job_file)
  out <- timed_process(rscript, c(shQuote(script_file), "--quorvel", shQuote(job_file),
                                  shQuote(count_file)), dir)
  if (is.null(out$error)) {
    found <- as.numeric(readLines(count_file))
    out$count <- found[1]
    out$call_s <- found[2]
    out$call_busy <- found[3] / max(found[2], 1e-9)
  }
  out
}

# Lines of a file, and the largest number in its first column (the peer numbers its clusters
# from 1).
count_lines <- function(path) {
  as.numeric(sub("^\\s*([0-9]+).*$", "\\1", system2("wc", c("-l", shQuote(path)), stdout = TRUE)))
}
largest_first_field <- function(path) {
  first <- sub("\t.*$", "", readLines(path)[-1])
  max(0, as.numeric(first[!startsWith(first, "#")]))
}

# The peer on the same files, in its own words: -i allows indels (Levenshtein), -g ignores
# genes, -f counts; its one-set pairs hold each unordered pair twice and each row once with
# itself.
run_peer <- function(bin, job) {
  # The peer allows indels at distance 1 only.
  if (job$metric == "levenshtein" && job$d > 1) return(list(error = NULL, no_mode = TRUE))
  dir <- tempfile("peer-", work_dir())
  dir.create(dir)
  common <- c("-d", job$d, if (job$metric == "levenshtein") "-i", "-g", "-f", "-t",
              job$threads, "-l", shQuote(file.path(dir, "peer.log")))
  pairs <- file.path(dir, "pairs.tsv")
  clusters <- file.path(dir, "clusters.tsv")
  args <- switch(job$kind,
    clusters = c("-c", shQuote(job$x), common, "-o", shQuote(clusters)),
    c("-m", shQuote(job$x), shQuote(job$y %||% job$x), common, "--no-matrix", "-p",
      shQuote(pairs), "-o", shQuote(file.path(dir, "matrix.tsv"))))
  out <- timed_process(bin, args, dir)
  if (is.null(out$error)) {
    out$count <- switch(job$kind,
      clusters = largest_first_field(clusters),
      cross = count_lines(pairs) - 1,
      (count_lines(pairs) - 1 - job$n) / 2)
  }
  unlink(c(pairs, clusters))
  out
}

jobs_for <- function(n, threads, queries_n = n / 10, kinds = c("pairs", "cross", "clusters")) {
  one <- peer_file(n)
  queries <- if ("cross" %in% kinds) peer_file(queries_n, seed = 20240613L)
  jobs <- list()
  add <- function(...) jobs[[length(jobs) + 1L]] <<- list(...)
  for (metric in c("hamming", "levenshtein")) {
    if ("pairs" %in% kinds) {
      add(kind = "pairs", metric = metric, d = 1, x = one, y = NULL, n = n,
          label = sprintf("pairs, one set, %s 1", metric))
    }
    if ("cross" %in% kinds) {
      add(kind = "cross", metric = metric, d = 1, x = queries, y = one, n = n,
          label = sprintf("%s queries vs target, %s 1", format_count(queries_n), metric))
    }
    if ("clusters" %in% kinds) {
      add(kind = "clusters", metric = metric, d = 1, x = one, y = NULL, n = n,
          label = sprintf("clusters, %s 1", metric))
    }
  }
  if ("pairs2" %in% kinds) {
    add(kind = "pairs", metric = "levenshtein", d = 2, x = one, y = NULL, n = n,
        label = "pairs, one set, levenshtein 2")
  }
  lapply(jobs, function(job) c(job, threads = threads))
}

median_of <- function(runs, field) {
  values <- vapply(runs, function(r) if (is.null(r$error)) r[[field]] else NA_real_, 0)
  if (all(is.na(values))) NA_real_ else stats::median(values, na.rm = TRUE)
}

main <- function() {
  title <- "PEERS: Quorvel beside CompAIRR on the same files"
  if (!dir.exists(peers_dir())) {
    cat("bench/peers.R: no peers folder at", peers_dir(), "(set QUORVEL_PEERS); skipped\n")
    return(bench_skip(title, paste("no peers folder at", peers_dir())))
  }
  threads <- as.integer(env_number("QUORVEL_PEERS_THREADS", 4))
  reps <- as.integer(env_number("QUORVEL_PEERS_REPS", 1))
  n <- env_number("QUORVEL_PEERS_N", if (bench_quick()) 1e5 else 1e6)
  queries_n <- env_number("QUORVEL_PEERS_QUERIES", n / 10)
  kinds <- strsplit(Sys.getenv("QUORVEL_PEERS_KINDS", "pairs,cross,clusters"), ",")[[1]]
  bin <- build_peer()
  jobs <- jobs_for(n, threads, queries_n, kinds)
  bench_header(title, sprintf("synthetic sets of bench/generate.R (%s rows; %s queries of another seed)",
                              format_count(n), format_count(queries_n)), sprintf(paste(
    "%d threads for both tools; %d run(s) per job and tool, interleaved, median; whole",
    "processes under /usr/bin/time -v (R's start and the file reading included); link",
    "\"all\", no labels"), threads, reps))
  rows <- list()
  mismatches <- character()
  for (job in jobs) {
    ours <- theirs <- list()
    for (r in seq_len(reps)) {
      ours[[r]] <- run_quorvel(job)
      theirs[[r]] <- run_peer(bin, job)
    }
    no_mode <- isTRUE(theirs[[1]]$no_mode)
    if (no_mode) theirs <- list()
    for (run in c(ours, theirs)) if (!is.null(run$error)) cat("  failed:", run$error, "\n")
    q_s <- median_of(ours, "process_s")
    p_s <- median_of(theirs, "process_s")
    q_count <- median_of(ours, "count")
    p_count <- median_of(theirs, "count")
    same <- isTRUE(q_count == p_count)
    if (!same && !no_mode) mismatches <- c(mismatches, job$label)
    cat(sprintf("  %s: Quorvel %.2f s, peer %.2f s, counts %s / %s\n", job$label, q_s, p_s,
                format_count(q_count), format_count(p_count)))
    rows[[length(rows) + 1L]] <- data.frame(
      job = job$label, n = format_count(job$n), `Quorvel s` = format_num(q_s),
      `peer s` = format_num(p_s), ratio = format_ratio(q_s / p_s),
      `Quorvel call s` = format_num(median_of(ours, "call_s")),
      `call busy` = format_num(median_of(ours, "call_busy"), 2),
      `busy cores` = sprintf("%s / %s", format_num(median_of(ours, "busy_cores"), 2),
                             format_num(median_of(theirs, "busy_cores"), 2)),
      `Quorvel MB` = format_mb(median_of(ours, "peak_mb")),
      `peer MB` = format_mb(median_of(theirs, "peak_mb")),
      count = format_count(q_count),
      same = if (no_mode) "(no such mode)" else if (same) "yes" else "NO", check.names = FALSE)
  }
  print_table(do.call(rbind, rows), paste(
    "Whole-process seconds of each tool on the same file; ratio: Quorvel / peer; Quorvel call",
    "s: the call alone, without R's start and loading the package, and call busy its CPU time",
    "over its wall time (threads that wait for work spin a little, and count); busy cores:",
    "CPU time / wall time of the whole processes, Quorvel / peer; MB: peak resident memory;",
    "count: the pairs (link",
    "\"all\", copies included) or the clusters (singletons included) Quorvel found, and",
    "whether the peer found as many"))
  if (length(mismatches)) {
    bench_note("COUNTS DIFFER for: ", paste(mismatches, collapse = "; "))
  }
  bench_footer()
  if (length(mismatches)) quit(status = 1)
}

if (identical(commandArgs(TRUE)[1], "--quorvel")) {
  quorvel_child()
} else if (sys.nframe() == 0L) {
  main()
}

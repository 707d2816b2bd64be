# Synthetic CDR3-like repertoires for the scale benchmarks: "CAS", 6 to 14 residues drawn with
# skewed frequencies, "F"; 15% of the rows exact copies of other rows and 20% one- or
# two-point mutants of them, with V and J calls, in a TSV with the columns junction_aa, v_call
# and j_call. Sets are generated once per size and seed, vectorised, and cached outside the
# repository in ${QUORVEL_BENCH_CACHE:-$HOME/.cache/quorvel-bench}. Sourced, it defines
# synthetic_set(n); run as `Rscript bench/generate.R 1e5 1e6 ...`, it makes those sets.
# `Rscript bench/generate.R --shard-file 3e7 [folder]` streams the gzip TSV that bench/shards.R
# reads from QUORVEL_BENCH_SHARD_CACHE (cdr3-like-3e+07.tsv.gz: junction_aa, v_call), a million
# rows at a time in bounded memory (bench/stream_rows.cpp), instead of making all of its
# sequences first.

generator_version <- "v1"
residues <- strsplit("GSATNEQYDLRPKVHFWIMC", "")[[1]]
residue_weights <- 0.85^(seq_along(residues) - 1) # G commonest, C rarest, as in CDR3 cores
v_genes <- sprintf("TRBV%d*01", 1:30)
j_genes <- sprintf("TRBJ%d-%d*01", rep(1:2, c(6, 7)), c(1:6, 1:7))

bench_cache_dir <- function() {
  dir <- Sys.getenv("QUORVEL_BENCH_CACHE")
  if (!nzchar(dir)) dir <- file.path(path.expand("~"), ".cache", "quorvel-bench")
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  normalizePath(dir)
}

synthetic_path <- function(n, seed) {
  file.path(bench_cache_dir(), sprintf("cdr3-synthetic-%s-n%.0f-seed%d.tsv", generator_version,
                                       n, seed))
}

# n random middles of 6 to 14 residues, built one length at a time: a matrix of residues per
# length, pasted column-wise, so no R function runs once per sequence.
random_middles <- function(n) {
  len <- sample(6:14, n, replace = TRUE, prob = stats::dbinom(0:8, 8, 0.45))
  out <- character(n)
  for (m in unique(len)) {
    at <- which(len == m)
    picks <- matrix(residues[sample.int(20L, length(at) * m, TRUE, residue_weights)], ncol = m)
    out[at] <- do.call(paste0, lapply(seq_len(m), function(j) picks[, j]))
  }
  out
}

# One residue of each middle replaced by a different one, at a random position.
point_mutate <- function(middles) {
  at <- 1L + as.integer(stats::runif(length(middles)) * nchar(middles))
  old <- match(substr(middles, at, at), residues)
  new <- residues[(old - 1L + sample.int(19L, length(middles), TRUE)) %% 20L + 1L]
  substr(middles, at, at) <- new
  middles
}

generate_synthetic <- function(n, seed, path) {
  set.seed(seed)
  n_copies <- round(0.15 * n)
  n_mutants <- round(0.20 * n)
  n_base <- n - n_copies - n_mutants
  middles <- random_middles(n_base)
  v <- sample.int(length(v_genes), n_base, TRUE, 0.9^seq_along(v_genes))
  j <- sample.int(length(j_genes), n_base, TRUE, 0.85^seq_along(j_genes))
  copied <- sample.int(n_base, n_copies, TRUE)
  mutated <- sample.int(n_base, n_mutants, TRUE)
  mutants <- point_mutate(middles[mutated])
  twice <- stats::runif(n_mutants) < 0.5
  mutants[twice] <- point_mutate(mutants[twice])
  middles <- c(middles, middles[copied], mutants)
  v <- c(v, v[copied], v[mutated])
  j <- c(j, j[copied], j[mutated])
  order <- sample.int(n) # copies and mutants scattered among the rest
  tmp <- paste0(path, ".part")
  con <- file(tmp, "w")
  writeLines("junction_aa\tv_call\tj_call", con)
  for (start in seq(1, n, by = 1e6)) {
    rows <- order[start:min(n, start + 1e6 - 1)]
    writeLines(paste0("CAS", middles[rows], "F\t", v_genes[v[rows]], "\t", j_genes[j[rows]]),
               con)
  }
  close(con)
  file.rename(tmp, path)
  path
}

# The path of the cached set of n rows, generated first when it is missing.
synthetic_set <- function(n, seed = 20240612L) {
  path <- synthetic_path(n, seed)
  if (!file.exists(path)) {
    t0 <- proc.time()[["elapsed"]]
    generate_synthetic(n, seed, path)
    cat(sprintf("generated %s synthetic sequences in %.0f s: %s\n",
                formatC(n, format = "d", big.mark = ","), proc.time()[["elapsed"]] - t0, path))
  }
  path
}

# CDR3-like rows for bench/shards.R's file cases, of the shape its own generator gives them:
# "CAS", 6 to 14 residues (mostly 8 to 11) and "F", half the rows copies of other rows and half
# of those copies mutated once (a substitution, insertion or deletion after the "CAS"), with a
# V call of TRBV1 to TRBV30. Written `chunk` rows at a time by stream_rows.cpp, gzip level 1:
# copies are drawn from the chunk and a reservoir of `chunk` earlier rows, so memory stays that
# of two chunks whatever `n`. The rows differ from those bench/shards.R would make, not their
# shape.
stream_shard_file <- function(n, dir, seed = 13L, chunk = 1e6) {
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  path <- file.path(dir, sprintf("cdr3-like-%g.tsv.gz", n))
  if (file.exists(path)) return(path)
  code <- new.env()
  Rcpp::sourceCpp(file.path(bench_script_dir(), "stream_rows.cpp"), env = code)
  code$stream_rows_reset()
  set.seed(seed)
  tmp <- paste0(path, ".part")
  con <- gzfile(tmp, "wb", compression = 1L)
  writeLines("junction_aa\tv_call", con)
  for (start in seq(1, n, by = chunk)) {
    m <- min(chunk, n - start + 1)
    middle <- sample(6:14, m, replace = TRUE, prob = stats::dnorm(6:14, 9.5, 1.8))
    writeBin(code$stream_rows(middle, as.integer(chunk)), con)
  }
  close(con)
  file.rename(tmp, path)
  path
}

# The folder of this script, run or sourced.
bench_script_dir <- function() {
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(arg)) dirname(normalizePath(arg[1])) else normalizePath("bench")
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  if (length(args) && args[1] == "--shard-file") {
    dir <- if (length(args) >= 3) args[3] else Sys.getenv("QUORVEL_BENCH_SHARD_CACHE")
    if (!nzchar(dir)) stop("Give the folder, or set QUORVEL_BENCH_SHARD_CACHE.")
    t0 <- proc.time()[["elapsed"]]
    path <- stream_shard_file(as.numeric(args[2]), dir)
    cat(sprintf("%s in %.0f s\n", path, proc.time()[["elapsed"]] - t0))
  } else {
    for (n in as.numeric(args)) cat(synthetic_set(n), "\n")
  }
}

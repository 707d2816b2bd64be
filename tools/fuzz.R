# Differential fuzzing: random inputs for fast_edge_list, calculateMotif_cpp and
# encodeSequences_cpp, each result compared with the brute-force oracle of
# tests/testthat/helper-oracle.R (and every edge list also with its own one-thread run).
# FUZZ_CASES sets the number of cases (default 2000), FUZZ_SEED the seed (default 1).
# The first mismatch is shrunk by dropping sequences while it persists, printed as a call
# that reproduces it, and ends the run with a non-zero status.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- if (length(script) == 1) file.path(dirname(script), "..") else "."
source(file.path(root, "tests", "testthat", "helper-oracle.R"))
source(file.path(root, "tests", "testthat", "helper-routines.R"))
oracle_caching <- FALSE # every case brings new sequences
suppressPackageStartupMessages(library(Quorvel))

env_int <- function(name, default) {
  value <- suppressWarnings(as.integer(Sys.getenv(name, "")))
  if (is.na(value)) default else value
}
cases <- env_int("FUZZ_CASES", 2000L)
seed <- env_int("FUZZ_SEED", 1L)
set.seed(seed)

one_of <- function(x, prob = NULL) x[[sample.int(length(x), 1, prob = prob)]]

alphabets <- list(
  two = c("A", "C"),
  three = c("A", "C", "D"),
  amino = oracle_amino_acids,
  full = c(oracle_amino_acids, "a", "c", "\x1f", "\u00e9", "-")
)

# The all-pairs oracle costs about n^2 x length^2 cells, so n is bounded by the length and a
# case stays at a few tens of milliseconds.
random_input <- function(max_n = 60L) {
  max_length <- one_of(c(3L, 6L, 12L, 24L, 40L))
  n_cap <- max(2L, min(max_n, floor(1200 / max_length)))
  random_sequences(one_of(2:n_cap), alphabets[[one_of(names(alphabets))]],
                   seed = sample.int(1e9, 1), max_length = max_length,
                   p_repeat = stats::runif(1, 0, 0.3), p_near = stats::runif(1, 0.1, 0.6))
}

random_matrix <- function() {
  names <- unique(sample(c(oracle_amino_acids, "a", "c", "\x1f", "Ala", "Cys", "Asp", ""),
                         one_of(1:12)))
  n <- length(names)
  extra <- one_of(c(0L, 0L, 0L, 1L, 3L))
  values <- round(stats::runif(n * (n + extra), -6, 6), one_of(c(0, 1, 2)))
  matrix(values, n, n + extra, dimnames = list(names, NULL))
}

random_gap <- function() {
  one_of(c(-10L, -1L, -3L, -5L, 0L, 2L, NA, -2147483647L),
         prob = c(4, 4, 3, 2, 1, 1, 0.3, 0.3))
}

edge_case <- function() {
  sequences <- random_input()
  n <- length(sequences)
  metric <- one_of(c("hamming", "levenshtein", "damerau", "nw", "sw", "Hamming"),
                   prob = c(3, 3, 3, 2, 2, 0.5))
  threshold <- one_of(c(0, 0.29, 1, 2.5, 3, 4, -1, -0.3, 0.1, 0.5, 0.999, 1.5, 2, 6, 12,
                        round(stats::runif(1), 3), 2^31, Inf, -Inf))
  args <- list(sequences = sequences, threshold = threshold,
               group1_labels = NULL, group2_labels = NULL,
               match_group1 = FALSE, match_group2 = FALSE,
               metric = metric, normalize = one_of(c("none", "maxlen", "length", "Length")),
               subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
               link_mode = one_of(c("star", "all", "Star")))
  if (stats::runif(1) < 0.35) {
    labels <- c("", "a", "b", "a\x1f", "\x1f", "\x1fa", NA, "NA")
    extra <- one_of(c(0L, 0L, 2L))
    args$group1_labels <- sample(labels, n + extra, replace = TRUE)
    args$group2_labels <- sample(labels, n + extra, replace = TRUE)
    flags <- one_of(list(c(TRUE, FALSE), c(FALSE, TRUE), c(TRUE, TRUE)))
    args$match_group1 <- flags[1]
    args$match_group2 <- flags[2]
  }
  if (metric %in% c("nw", "sw")) {
    if (stats::runif(1) < 0.5) args["subst_matrix"] <- list(random_matrix())
    args$gap_open <- random_gap()
    args$gap_extend <- random_gap()
  }
  list(routine = "fast_edge_list", args = args, threads = one_of(1:4))
}

motif_case <- function() {
  args <- list(sequences = random_input(),
               motif_lengths = sample(c(-1L, 0L, NA, 1:12), one_of(1:4), replace = TRUE),
               masked_variants = one_of(c(TRUE, FALSE, NA)),
               mask_symbol = one_of(c("X", "", "A", NA, "\u00e9", "\x1f")))
  list(routine = "calculateMotif_cpp", args = args, threads = one_of(1:4))
}

encode_case <- function() {
  list(routine = "encodeSequences_cpp", args = random_encode_args(), threads = one_of(1:4))
}

run_routine <- function(case, threads) call_routine(case$routine, case$args, threads)

# NULL when the routine agrees with its oracle, otherwise a description of the difference.
check_case <- function(case) {
  got <- tryCatch(run_routine(case, case$threads), error = function(e) e)
  if (inherits(got, "error")) return(paste("the routine failed:", conditionMessage(got)))
  if (case$routine == "fast_edge_list") {
    want <- do.call(oracle_edge_list, case$args)
    if (!is.data.frame(got) || !identical(names(got), c("i", "k", "dist")) ||
        !is.integer(got$i) || !is.integer(got$k) || !is.double(got$dist) ||
        !identical(.row_names_info(got), -nrow(got))) {
      return("the result is not a data frame of i (integer), k (integer), dist (double)")
    }
    if (!same_rows(got, want)) return(format_row_diff(got, want))
    if (case$threads > 1) {
      single <- run_routine(case, 1L)
      if (!identical(got, single)) {
        return(sprintf("rows differ from the one-thread run (%d against %d rows, or order)",
                       nrow(got), nrow(single)))
      }
    }
  } else if (case$routine == "calculateMotif_cpp") {
    want <- do.call(oracle_motif, case$args)
    if (!identical(got, want)) {
      return(paste(c("motif rows differ; oracle:", utils::capture.output(utils::str(want)),
                     "routine:", utils::capture.output(utils::str(got))), collapse = "\n"))
    }
  } else {
    return(encode_difference(got, do.call(oracle_encode, case$args), case$threads))
  }
  NULL
}

drop_sequence <- function(case, j) {
  args <- case$args
  args$sequences <- args$sequences[-j]
  for (labels in c("group1_labels", "group2_labels")) {
    if (!is.null(args[[labels]]) && length(args[[labels]]) >= j) {
      args[[labels]] <- args[[labels]][-j]
    }
  }
  case$args <- args
  case
}

# Drops sequences one at a time while the mismatch persists, then tries one thread.
shrink <- function(case) {
  fewest <- if (case$routine == "fast_edge_list") 2L else 1L
  repeat {
    smaller <- NULL
    for (j in seq_along(case$args$sequences)) {
      if (length(case$args$sequences) <= fewest) break
      trial <- drop_sequence(case, j)
      if (!is.null(check_case(trial))) {
        smaller <- trial
        break
      }
    }
    if (is.null(smaller)) break
    case <- smaller
  }
  if (case$threads > 1) {
    trial <- case
    trial$threads <- 1L
    if (!is.null(check_case(trial))) case <- trial
  }
  case
}

reproducer <- function(case) {
  control <- c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")
  if (case$routine == "fast_edge_list") {
    body <- call(":::", quote(Quorvel), quote(with_threads))
    body <- as.call(list(body, case$threads, as.call(c(list(as.name(case$routine)), case$args))))
  } else {
    body <- as.call(c(list(as.name(case$routine)), case$args, list(nthreads = case$threads)))
  }
  paste(c("library(Quorvel)", deparse(body, width.cutoff = 90, control = control)),
        collapse = "\n")
}

makers <- list(fast_edge_list = edge_case, calculateMotif_cpp = motif_case,
               encodeSequences_cpp = encode_case)
weights <- c(fast_edge_list = 0.75, calculateMotif_cpp = 0.125, encodeSequences_cpp = 0.125)
started <- proc.time()[["elapsed"]]
passed <- 0L
tally <- setNames(integer(length(weights)), names(weights))
for (index in seq_len(cases)) {
  case <- makers[[one_of(names(weights), prob = weights)]]()
  problem <- check_case(case)
  if (!is.null(problem)) {
    case <- shrink(case)
    cat(sprintf("Mismatch in case %d (FUZZ_SEED=%d) of %s; smallest failing call:\n\n",
                index, seed, case$routine))
    cat(reproducer(case), "\n\n")
    cat(check_case(case), "\n\n")
    cat(sprintf("%d passed, 1 failed\n", passed))
    quit(status = 1)
  }
  passed <- passed + 1L
  tally[case$routine] <- tally[case$routine] + 1L
  if (passed %% 10000L == 0L) message(sprintf("%d cases passed so far", passed))
}
cat(sprintf("%d cases (%s) in %.1f s, FUZZ_SEED=%d\n", passed,
            paste(sprintf("%s %d", names(tally), tally), collapse = ", "),
            proc.time()[["elapsed"]] - started, seed))
cat(sprintf("%d passed, 0 failed\n", passed))

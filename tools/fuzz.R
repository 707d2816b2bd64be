# Differential fuzzing: random inputs for fast_edge_list, calculateMotif_cpp and
# encodeSequences_cpp, each result compared with the brute-force oracle of
# tests/testthat/helper-oracle.R (and every edge list also with its own one-thread run); then,
# for every other routine of the harness table (tests/testthat/helper-routine-table.R), the
# row's random inputs, each result compared with the routine's one-thread run and with a
# reference where a cheap one exists: the oracles for pairs, one-hot columns and motif counts,
# the values a file was written from, and components by relabelling.
# FUZZ_CASES sets the number of cases (default 2000), FUZZ_SEED the seed (default 1).
# The first mismatch is shrunk by dropping sequences while it persists (for the three original
# routines), printed as a call that reproduces it, and ends the run with a non-zero status.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- if (length(script) == 1) file.path(dirname(script), "..") else "."
source(file.path(root, "tests", "testthat", "helper-oracle.R"))
source(file.path(root, "tests", "testthat", "helper-routines.R"))
source(file.path(root, "tests", "testthat", "helper-routine-table.R"))
source(file.path(root, "tests", "testthat", "helper-field-oracle.R"))
oracle_caching <- FALSE # every case brings new sequences
suppressPackageStartupMessages(library(Quorvel))
# Small inputs run on the threads they ask for, as in the tests, or every run is a 1-thread run.
options(Quorvel.team_by_work = FALSE)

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

originals <- c("fast_edge_list", "calculateMotif_cpp", "encodeSequences_cpp")

# Rows of sequence_pairs_cpp as data.frame(i, k, dist) for row_diff(); in one set each pair
# as (min, max), since the engine's order within a pair is its own.
pair_frame <- function(from, to, distance, one_set) {
  if (one_set) {
    low <- pmin(from, to)
    to <- pmax(from, to)
    from <- low
  }
  data.frame(i = as.integer(from), k = as.integer(to), dist = as.numeric(distance))
}

# Every pair of sequence_pairs_cpp: one set through the edge-list oracle, two sets by comparing
# every query with every target that shares its labels; with `star`, only first copies (same
# text and labels) take part.
oracle_pairs <- function(x, y, threshold, metric, subst_matrix, gap_open, gap_extend, star,
                         max_rows, progress, metric_options = NULL) {
  if (metric %in% c("tcrdist", "alignment")) {
    return(oracle_field_rows(x, y, threshold, metric, subst_matrix, gap_open, gap_extend, star,
                             metric_options))
  }
  label <- function(set, j) if (length(set$labels) >= j) set$labels[[j]]
  if (is.null(y)) {
    if (length(x$sequences) < 2) return(pair_frame(integer(), integer(), numeric(), TRUE))
    rows <- oracle_edge_list(x$sequences, threshold, label(x, 1), label(x, 2),
                             length(x$labels) >= 1, length(x$labels) >= 2, metric, "none",
                             subst_matrix, gap_open, gap_extend, if (star) "star" else "all")
    return(pair_frame(rows$i + 1, rows$k + 1, rows$dist, TRUE))
  }
  table <- if (metric %in% c("nw", "sw")) oracle_score_table(subst_matrix, gap_open, gap_extend)
  tx <- oracle_texts(x$sequences)
  ty <- oracle_texts(y$sequences)
  identity <- function(set, texts) {
    vapply(seq_along(texts), function(p) {
      paste(c(oracle_hex(texts[[p]]), vapply(set$labels, `[`, "", p)), collapse = "|")
    }, "")
  }
  first_x <- !duplicated(identity(x, tx))
  first_y <- !duplicated(identity(y, ty))
  rows <- list()
  for (p in seq_along(tx)) {
    if (star && !first_x[p]) next
    for (q in seq_along(ty)) {
      if (star && !first_y[q]) next
      if (!all(vapply(seq_along(x$labels), function(j) x$labels[[j]][p] == y$labels[[j]][q],
                      NA))) next
      r <- oracle_pair(tx[[p]], ty[[q]], threshold, metric, "none", table)
      if (!is.null(r)) rows[[length(rows) + 1L]] <- c(p, q, r)
    }
  }
  rows <- matrix(as.numeric(unlist(rows)), ncol = 3, byrow = TRUE)
  pair_frame(rows[, 1], rows[, 2], rows[, 3], FALSE)
}

# The pairs of TCRdist and the alignment distance by brute force, in one set (each pair once)
# or query against target, between sequences with equal labels. With `star`, copies (same text
# and labels) take part through their first copy, and in one set the first copy is linked to
# its other copies; two empty sequences never pair. The engine's matrix without subst_matrix
# is +1 / -1 over the 20 amino acids.
oracle_field_rows <- function(x, y, threshold, metric, subst_matrix, gap_open, gap_extend, star,
                              metric_options) {
  m <- if (is.null(subst_matrix)) oracle_default_matrix() else subst_matrix
  distance <- if (metric == "tcrdist") {
    function(a, b) do.call(oracle_tcrdist, c(list(a, b), metric_options, list(m = m)))
  } else {
    function(a, b) oracle_alignment(a, b, m, gap_open, gap_extend)
  }
  one_set <- is.null(y)
  if (one_set) y <- x
  key <- function(set) {
    vapply(seq_along(set$sequences), function(p) {
      paste(c(set$sequences[p], vapply(set$labels, `[`, "", p)), collapse = "\x1e")
    }, "")
  }
  kx <- key(x)
  ky <- key(y)
  first_x <- !duplicated(kx)
  first_y <- !duplicated(ky)
  rows <- list()
  for (p in seq_along(x$sequences)) for (q in seq_along(y$sequences)) {
    if (one_set && q <= p) next
    same_labels <- all(vapply(seq_along(x$labels),
                              function(j) x$labels[[j]][p] == y$labels[[j]][q], NA))
    if (!same_labels) next
    a <- x$sequences[p]
    b <- y$sequences[q]
    if (!nzchar(a) && !nzchar(b)) next
    if (star) {
      copies <- one_set && kx[p] == ky[q]
      if (copies && !first_x[p]) next
      if (!copies && !(first_x[p] && first_y[q])) next
    }
    d <- distance(a, b)
    if (d <= threshold) rows[[length(rows) + 1L]] <- c(p, q, d)
  }
  rows <- matrix(as.numeric(unlist(rows)), ncol = 3, byrow = TRUE)
  pair_frame(rows[, 1], rows[, 2], rows[, 3], one_set)
}

# The dense matrix of a dgCMatrix, from its slots.
dense_of <- function(m) {
  out <- matrix(0, m@Dim[1], m@Dim[2])
  out[cbind(m@i + 1L, rep(seq_len(m@Dim[2]), diff(m@p)))] <- m@x
  out
}

# sparse_onehot's columns through the encoding oracle: each text first placed in its window of
# `length` bytes (padding bytes where it has none), as the routine places it by `side`.
oracle_sparse <- function(sequences, alphabet, padding, length, side) {
  width <- length
  pad <- charToRaw(padding)[1]
  placed <- vapply(sequences, function(s) {
    b <- oracle_bytes(s)
    n <- base::length(b)
    left <- switch(side + 1L, 0L, width - n, as.integer((width - n) / 2))
    at <- seq_len(width) - 1L - left
    inside <- at >= 0 & at < n
    out <- rep(pad, width)
    out[inside] <- b[at[inside] + 1L]
    rawToChar(out)
  }, "", USE.NAMES = FALSE)
  oracle_encode(placed, "onehot", alphabet, NULL, padding, "none", width)$flattened
}

# tally_motifs_by_group's columns through the motif oracle, group by group, each group's rows
# by length and then in byte order.
oracle_tally <- function(sequences, group, n_groups, lengths, masked, mask) {
  parts <- lapply(seq_len(n_groups), function(g) {
    counted <- oracle_motif(sequences[group == g], lengths, masked, mask)
    o <- order(nchar(counted$motif, type = "bytes"), counted$motif, method = "radix")
    list(group = rep(g, base::length(o)), motif = counted$motif[o],
         count = counted$frequency[o])
  })
  column <- function(name) unlist(lapply(parts, `[[`, name))
  list(group = as.integer(column("group")), motif = as.character(column("motif")),
       count = as.integer(column("count")))
}

# Components by relabelling: each edge gives both of its classes the smaller label.
oracle_components <- function(vertex_count, from, to) {
  label <- seq_len(vertex_count)
  for (e in seq_along(from)) {
    a <- label[from[e]]
    b <- label[to[e]]
    label[label == a | label == b] <- min(a, b)
  }
  membership <- match(label, unique(label))
  list(membership = membership, sizes = tabulate(membership))
}

# thread_setting gives back the default it found, and a count of 1 or more becomes the default,
# bounded only where the machine or OMP_THREAD_LIMIT bounds it.
thread_setting_difference <- function(nthreads) {
  before <- Quorvel:::thread_setting(0L)
  on.exit(Quorvel:::thread_setting(before))
  returned <- Quorvel:::thread_setting(nthreads)
  after <- Quorvel:::thread_setting(0L)
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  exact <- min(parallel::detectCores(), if (is.na(limit)) Inf else limit)
  if (!identical(returned, before)) return("it did not return the default it found")
  if (is.na(nthreads) || nthreads < 1) {
    if (after != before) return("a count below 1 changed the default")
  } else if (after < 1 || after > nthreads || (nthreads <= exact && after != nthreads)) {
    return(sprintf("asked for %d, the default became %d", nthreads, after))
  }
  NULL
}

# The bytes of the part files as R pastes their lines (a header, then a line per position of each
# set, a text that holds a tab, a line end or a quote quoted with its quotes doubled); each
# digest that of the file's bytes, or without `write` that of the parts written. NULL when
# every part agrees.
part_files_difference <- function(args, got) {
  if (any(!is.na(got$error))) return(paste("a part failed:", got$error[!is.na(got$error)][1]))
  quoted <- function(v) {
    ifelse(grepl("[\t\r\n\"]", v), paste0("\"", gsub("\"", "\"\"", v, fixed = TRUE), "\""), v)
  }
  written <- got
  if (!args$write) {
    paths <- vapply(args$paths, function(p) tempfile(fileext = ".tsv"), "", USE.NAMES = FALSE)
    on.exit(unlink(paths))
    written <- Quorvel:::write_text_parts_cpp(paths, args$names, args$parts, TRUE, 1L)
    if (!identical(written$digest, got$digest)) return("the digests differ from the parts written")
    args$paths <- paths
  }
  for (k in seq_along(args$paths)) {
    rows <- unlist(lapply(args$parts[[k]], function(set) {
      if (!length(set$positions)) return(character())
      fields <- lapply(set$columns, function(v) quoted(as.character(v)[set$positions]))
      do.call(paste, c(list(set$positions), fields, sep = "\t"))
    }))
    want <- charToRaw(paste0(paste(c(paste(c("position", args$names), collapse = "\t"), rows),
                                   collapse = "\n"), "\n"))
    bytes <- readBin(args$paths[k], "raw", file.size(args$paths[k]) + 1)
    if (!identical(bytes, want)) return(sprintf("part %d holds other bytes than its rows", k))
    if (!identical(written$digest[k], Quorvel:::file_digests_cpp(args$paths[k], 1L))) {
      return(sprintf("the digest of part %d is not that of its file", k))
    }
  }
  NULL
}

metric_reference <- Quorvel:::metric_table_cpp()

# NULL when a routine of the table beyond the three originals agrees with its reference and its
# one-thread run, otherwise a description of the difference.
table_difference <- function(case, got) {
  args <- case$args
  written <- attr(args, "written")
  describe <- function(what, want) {
    paste(c(what, "; expected:", utils::capture.output(utils::str(want)), "routine:",
            utils::capture.output(utils::str(got))), collapse = "\n")
  }
  problem <- switch(case$routine,
    sequence_pairs_cpp = {
      got_rows <- pair_frame(got$pairs$from, got$pairs$to, got$pairs$distance, is.null(args$y))
      want <- do.call(oracle_pairs, args)
      if (!same_rows(got_rows, want)) format_row_diff(got_rows, want)
    },
    sparse_onehot = {
      valid <- methods::validObject(got, test = TRUE)
      if (!isTRUE(valid)) {
        paste("not a valid dgCMatrix:", valid)
      } else if (!all(got@x == 1) ||
                 base::length(got@i) != base::length(args$sequences) * args$length) {
        "not one 1 per sequence and position"
      } else if (base::length(args$sequences) <= 200) {
        want <- do.call(oracle_sparse, args)
        if (!identical(dense_of(got), want)) "the one-hot columns differ from the oracle"
      }
    },
    tally_motifs_by_group = {
      want <- do.call(oracle_tally, args)
      if (!identical(got, want)) describe("motif rows differ", want)
    },
    cluster_components = {
      want <- do.call(oracle_components, args)
      if (!identical(got, want)) describe("components differ", want)
    },
    write_text_parts_cpp = part_files_difference(args, got),
    file_digests_cpp = {
      size <- file.size(args$paths)
      if (!identical(is.na(got), is.na(size)) ||
          !identical(as.numeric(sub("-.*", "", got[!is.na(size)])), size[!is.na(size)])) {
        describe("digests are not NA exactly for the missing files, or name other sizes", size)
      }
    },
    read_tsv_header_cpp = if (!identical(got, written)) describe("header differs", written),
    read_tsv_columns_cpp = if (!identical(got, written)) describe("columns differ", written),
    metric_table_cpp = {
      if (!identical(got, metric_reference) ||
          !setequal(got$metrics$name, Quorvel:::metric_names())) {
        "the metric table changed or does not name the metrics the R functions offer"
      }
    },
    thread_setting = thread_setting_difference(args$nthreads),
    NULL
  )
  if (!is.null(problem)) return(problem)
  row <- routine_table[[case$routine]]
  if ((!is.na(row$thread_arg) || row$omp_default) && case$threads > 1) {
    single <- run_routine(case, 1L)
    if (!table_same(case$routine, got, single)) return("differs from the one-thread run")
  }
  NULL
}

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
  } else if (case$routine == "encodeSequences_cpp") {
    return(encode_difference(got, do.call(oracle_encode, case$args), case$threads))
  } else {
    return(table_difference(case, got))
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
  if (case$routine %in% originals) {
    if (case$routine == "fast_edge_list") {
      body <- call(":::", quote(Quorvel), quote(with_threads))
      body <- as.call(list(body, case$threads,
                           as.call(c(list(as.name(case$routine)), case$args))))
    } else {
      body <- as.call(c(list(as.name(case$routine)), case$args, list(nthreads = case$threads)))
    }
    return(paste(c("library(Quorvel)", deparse(body, width.cutoff = 90, control = control)),
                 collapse = "\n"))
  }
  row <- routine_table[[case$routine]]
  args <- case$args
  attributes(args) <- list(names = names(args))
  setup <- character()
  if (!is.null(args$path)) {
    # The file is written again from its bytes, as the temporary one is gone with the run.
    bytes <- readBin(args$path, "raw", file.size(args$path))
    setup <- c("path <- tempfile()",
               paste0("writeBin(as.raw(c(", paste0("0x", bytes, collapse = ", "), ")), path)"))
    args["path"] <- list(quote(path))
  }
  if (!is.na(row$thread_arg)) args[[row$thread_arg]] <- case$threads
  body <- as.call(c(list(call(":::", quote(Quorvel), as.name(case$routine))), args))
  if (row$omp_default) {
    body <- as.call(list(call(":::", quote(Quorvel), quote(with_threads)), case$threads, body))
  }
  needs <- vapply(row$needs, function(p) sprintf("loadNamespace(%s)", deparse(p)), "")
  paste(c("library(Quorvel)", needs, setup,
          deparse(body, width.cutoff = 90, control = control)), collapse = "\n")
}

# The three original routines keep their share of cases among themselves; every other row of
# the table draws its own inputs, a routine without a share of its own here taking 1%.
makers <- list(fast_edge_list = edge_case, calculateMotif_cpp = motif_case,
               encodeSequences_cpp = encode_case)
weights <- c(fast_edge_list = 0.6, calculateMotif_cpp = 0.1, encodeSequences_cpp = 0.1,
             sequence_pairs_cpp = 0.07, sparse_onehot = 0.03, tally_motifs_by_group = 0.03,
             read_tsv_columns_cpp = 0.03, read_tsv_header_cpp = 0.01, cluster_components = 0.02,
             thread_setting = 0.005, metric_table_cpp = 0.005)
for (name in setdiff(names(routine_table), originals)) {
  makers[[name]] <- local({
    routine <- name
    function() list(routine = routine, args = routine_table[[routine]]$random(),
                    threads = one_of(1:4))
  })
  if (is.na(weights[name])) weights[name] <- 0.01
}
weights <- weights[names(routine_table)]
started <- proc.time()[["elapsed"]]
passed <- 0L
tally <- setNames(integer(length(weights)), names(weights))
for (index in seq_len(cases)) {
  case <- makers[[one_of(names(weights), prob = weights)]]()
  problem <- check_case(case)
  if (!is.null(problem)) {
    if (case$routine %in% originals) case <- shrink(case)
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

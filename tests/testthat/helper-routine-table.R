# One row for every .Call routine the package registers: how to call it small and large (its
# arguments built from a seed), how its thread count reaches it, how its failure paths are
# reached and how two of its results are compared. The child-process tests, tools/leak-check.R
# and tools/fuzz.R walk these rows, and test-boundary.R fails while a registered routine has no
# row, so a new routine is covered as soon as it has one. Base R and Quorvel only (and Matrix
# for the sparse encoding): child processes and the tools source this file on its own.
#
# A row's fields:
#   thread_arg   the argument that carries the thread count, or NA when there is none;
#   omp_default  whether the routine's regions run on the OpenMP default, which
#                Quorvel:::with_threads() sets for one call (as the R functions do);
#   needs        packages whose namespaces the routine's result needs loaded;
#   small(seed)  arguments but the thread count of a call that takes milliseconds and whose
#                result stays a few MB, well inside the 20 MB the soak leaves R's heap;
#   large(seed)  arguments of a call that runs for seconds on 2 threads;
#   interrupt    seconds before Ctrl-C reaches the large call, or why it is not interrupted;
#   cap          address-space cap (KB) of a child running the large call, NA for none;
#   too_big(seed), too_big_message
#                arguments of a call whose result, 40 MB or more, R cannot allocate once only
#                20 MB of its heap are free (cap_heap()), and the pattern of that error; or
#                why there are none;
#   bad(seed), bad_message
#                arguments that the conversions or the routine's own checks refuse, and the
#                exact message (a function of the arguments where it names a temporary file);
#                or why there are none;
#   same(a, b)   whether two results (of different thread counts) are the same, identical()
#                unless row order is not defined; check(result, threads) a further check of
#                a result at a thread count;
#   random()     random arguments for tools/fuzz.R from the caller's random state; NULL for
#                the three original routines, which tools/fuzz.R draws against their oracles.

table_residues <- c("A", "C", "D", "E", "F", "G", "H", "I", "K", "L", "M", "N", "P", "Q", "R",
                    "S", "T", "V", "W", "Y")
table_aa <- paste(table_residues, collapse = "")
table_missing_file <- "/nonexistent/quorvel.tsv"

# Evaluates `expr` after set.seed(seed) and puts back the caller's random state.
seeded <- function(seed, expr) {
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    saved <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
  } else {
    on.exit(rm(".Random.seed", envir = globalenv()))
  }
  set.seed(seed)
  expr
}

# n random sequences of `width` residues, where a share `near` are copies of an earlier
# sequence with one residue changed and a share `copies` exact copies: searches then find pairs
# and motif tables meet the same keys from many sequences. Uses the caller's random state.
table_sequences <- function(n, width, near = 0.3, copies = 0.05) {
  x <- vapply(seq_len(n), function(i) paste(sample(table_residues, width, TRUE), collapse = ""),
              "")
  if (n < 2) return(x)
  later <- 2:n
  varied <- later[stats::runif(n - 1) < near]
  parent <- floor(stats::runif(length(varied)) * (varied - 1)) + 1
  x[varied] <- x[parent]
  at <- sample.int(width, length(varied), TRUE)
  substr(x[varied], at, at) <- sample(table_residues, length(varied), TRUE)
  copied <- later[stats::runif(n - 1) < copies]
  x[copied] <- x[floor(stats::runif(length(copied)) * (copied - 1)) + 1]
  x
}

# A tab-separated file of `columns` (a named list of character vectors), a header first and
# LF line ends; ".gz" paths are gzip-compressed.
table_write_tsv <- function(columns, path = tempfile(fileext = ".tsv")) {
  con <- if (grepl("\\.gz$", path)) gzfile(path, "wb") else file(path, "wb")
  on.exit(close(con))
  writeLines(c(paste(names(columns), collapse = "\t"), do.call(paste, c(columns, sep = "\t"))),
             con)
  path
}

# `x` as a text column of the reader, written to a file and read back (a text holding a tab,
# a line end or a quote is quoted as the reader reads it).
table_text_column <- function(x) {
  quoted <- grepl("[\t\r\n\"]", x)
  x[quoted] <- paste0("\"", gsub("\"", "\"\"", x[quoted], fixed = TRUE), "\"")
  path <- tempfile(fileext = ".tsv")
  on.exit(unlink(path))
  # A line of one empty field would be blank, which the reader skips: a second column keeps it.
  table_write_tsv(list(x = x, n = seq_along(x)), path)
  Quorvel:::read_tsv_columns_cpp(path, "x", 1L, 0)$x
}

# A file of one record under a header of `n` column names, distinct ones (written a block at a
# time, so that R never holds them all) or `n` times "x".
table_wide_file <- function(n, distinct = TRUE, path = tempfile(fileext = ".tsv")) {
  con <- file(path, "wb")
  on.exit(close(con))
  if (distinct) {
    for (from in seq(1, n, by = 1e5)) {
      names <- sprintf("c%d", from:min(n, from + 1e5 - 1))
      cat(if (from > 1) "\t", paste(names, collapse = "\t"), file = con, sep = "")
    }
  } else {
    cat(strrep("x\t", n - 1), "x", file = con, sep = "")
  }
  cat("\n", strrep("x\t", n - 1), "x\n", file = con, sep = "")
  path
}

# A gzip file whose column `cdr3` holds `lines` repeated to `rows` rows, then all of that
# `times` times over, beside a column `filler` of that many bytes when `filler` is above 0: one
# compressed member written `times` times (zlib reads the members as one stream), so that the
# file stays small however many rows it holds.
table_gzip_rows <- function(lines, rows, times, filler = 0,
                            path = tempfile(fileext = ".tsv.gz")) {
  member <- tempfile(fileext = ".gz")
  on.exit(unlink(member))
  block <- rep_len(lines, rows)
  if (filler > 0) block <- paste0(block, "\t", strrep("A", filler))
  con <- gzfile(member, "wb")
  writeLines(block, con)
  close(con)
  table_write_tsv(if (filler > 0) list(cdr3 = character(), filler = character())
                  else list(cdr3 = character()), path)
  bytes <- readBin(member, "raw", file.size(member))
  con <- file(path, "ab")
  for (r in seq_len(times)) writeBin(bytes, con)
  close(con)
  path
}

# Arguments of fast_edge_list and of sequence_pairs_cpp, the scoring and the rest as the R
# functions give them by default.
edge_args <- function(sequences, threshold = 1, metric = "levenshtein", link_mode = "all",
                      group1_labels = NULL) {
  list(sequences = sequences, threshold = threshold, group1_labels = group1_labels,
       group2_labels = NULL, match_group1 = !is.null(group1_labels), match_group2 = FALSE,
       metric = metric, normalize = "none", subst_matrix = NULL, gap_open = -10L,
       gap_extend = -1L, link_mode = link_mode)
}

pair_args <- function(x, y = NULL, threshold = 1, metric = "levenshtein", star = FALSE) {
  list(x = x, y = y, threshold = threshold, metric = metric, subst_matrix = NULL,
       gap_open = -10L, gap_extend = -1L, star = star, max_rows = .Machine$integer.max,
       progress = FALSE, metric_options = NULL)
}

# The pairs of sequence_pairs_cpp in one order: the engine's order of one-set rows is not
# defined (the R functions sort them), so rows are compared as a set.
pair_rows_sorted <- function(result) {
  p <- result$pairs
  o <- order(p$from, p$to, p$distance, method = "radix")
  result$pairs <- lapply(p, `[`, o)
  result
}

# R's own message when an allocation fails inside a routine that lets R's error jump out of it,
# or the routine's message where it catches the failure.
allocation_failure <- "^(vector memory exhausted|.+ could not (build|allocate) its result)"

routine_table <- list(
  calculateMotif_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, list(
      sequences = table_sequences(100, 20), motif_lengths = 1:9, masked_variants = TRUE,
      mask_symbol = "X")),
    large = function(seed) list(sequences = rep(strrep(table_aa, 5000), 600),
                                motif_lengths = rep(6L, 40), masked_variants = TRUE,
                                mask_symbol = "X"),
    interrupt = 1.5, cap = NA,
    too_big = function(seed) seeded(seed, list(
      sequences = table_sequences(10000, 12, near = 0, copies = 0), motif_lengths = 5:7,
      masked_variants = TRUE, mask_symbol = "X")),
    too_big_message = "^calculateMotif_cpp could not build its result of [0-9]+ motifs: ",
    bad = function(seed) seeded(seed, list(
      sequences = table_sequences(1000, 12), motif_lengths = "two", masked_variants = TRUE,
      mask_symbol = "X")),
    bad_message = "Not compatible with requested type: [type=character; target=integer].",
    random = NULL
  ),
  encodeSequences_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, list(
      sequences = table_sequences(200, 20), mode = "onehot", alphabet = table_residues,
      prop_mat = NULL, padding_symbol = "-", summary = "none", max_length = 0L)),
    # 2 GB of output: the child's address space is capped, so a regression that runs on
    # fails there instead of taking the machine's memory.
    large = function(seed) list(sequences = rep(strrep(table_aa, 2), 1.5e4), mode = "onehot",
                                alphabet = table_residues, prop_mat = NULL,
                                padding_symbol = "-", summary = "none", max_length = 400L),
    interrupt = 0.5, cap = 3000000,
    too_big = function(seed) list(sequences = rep(strrep("ACDEFGHIKL", 10), 1e5), mode = "onehot",
                                  alphabet = table_residues, prop_mat = NULL,
                                  padding_symbol = "-", summary = "none", max_length = 0L),
    too_big_message = paste0("^encodeSequences_cpp could not allocate its result \\(2 arrays ",
                             "of 210000000 doubles\\): "),
    bad = function(seed) seeded(seed, list(
      sequences = table_sequences(1000, 12), mode = "property", alphabet = table_residues,
      prop_mat = NULL, padding_symbol = "-", summary = "none", max_length = 0L)),
    bad_message = "`prop_mat` is required when mode == \"property\".",
    # The result echoes the thread count as asked, whatever team ran.
    same = function(a, b) identical(a[names(a) != "threads"], b[names(b) != "threads"]),
    check = function(result, threads) identical(result$threads, as.integer(threads)),
    random = NULL
  ),
  fast_edge_list = list(
    thread_arg = NA, omp_default = TRUE,
    small = function(seed) seeded(seed, edge_args(table_sequences(300, 12))),
    large = function(seed) seeded(seed, edge_args(table_sequences(30000, 15, 0, 0), 60, "nw")),
    interrupt = 1.5, cap = NA,
    too_big = function(seed) edge_args(rep("CASSLGQ", 6000)),
    too_big_message = "^fast_edge_list could not build its result of 17997000 rows: ",
    bad = function(seed) seeded(seed, {
      x <- table_sequences(1000, 12)
      edge_args(x, link_mode = "star", group1_labels = x[1:5])
    }),
    bad_message = "`group1_labels` has 5 elements but `sequences` has 1000.",
    random = NULL
  ),
  cluster_components = list(
    thread_arg = NA, omp_default = FALSE,
    small = function(seed) seeded(seed, list(vertex_count = 2000L,
                                             from = sample.int(2000L, 3000L, TRUE),
                                             to = sample.int(2000L, 3000L, TRUE))),
    large = function(seed) seeded(seed, list(vertex_count = 2000000L,
                                             from = sample.int(2000000L, 4000000L, TRUE),
                                             to = sample.int(2000000L, 4000000L, TRUE))),
    interrupt = paste("one union-find pass on R's thread, which never polls for Ctrl-C:",
                      "4 million edges take half a second"),
    cap = NA,
    too_big = function(seed) list(vertex_count = 10000000L, from = 1L, to = 2L),
    too_big_message = allocation_failure,
    bad = function(seed) list(vertex_count = 3L, from = "a", to = 1L),
    bad_message = "Not compatible with requested type: [type=character; target=integer].",
    random = function() {
      n <- sample(c(1:12, 40L), 1)
      edges <- sample(0:(2 * n), 1)
      list(vertex_count = n, from = sample.int(n, edges, TRUE), to = sample.int(n, edges, TRUE))
    }
  ),
  metric_table_cpp = list(
    thread_arg = NA, omp_default = FALSE,
    small = function(seed) list(),
    large = function(seed) list(),
    interrupt = "takes no input: the table is built from constants",
    cap = NA,
    too_big = "its result is a table of five rows",
    bad = "takes no arguments",
    random = function() list()
  ),
  read_tsv_header_cpp = list(
    thread_arg = NA, omp_default = FALSE,
    small = function(seed) seeded(seed, list(path = table_write_tsv(list(
      cdr3 = table_sequences(20, 12), v_gene = sample(c("TRBV7", "TRBV19"), 20, TRUE))))),
    large = function(seed) list(path = table_wide_file(1e5)),
    interrupt = "reads the first line only: 100,000 column names take milliseconds",
    cap = NA,
    # A header longer than 1 MB is refused before any R object is made.
    too_big = "its header is at most 1 MB, a few MB of R strings at most",
    bad = function(seed) list(path = table_missing_file),
    bad_message = paste0("Cannot open ", table_missing_file, ": No such file or directory."),
    random = NULL # filled in below, with read_tsv_columns_cpp's
  ),
  read_tsv_columns_cpp = list(
    thread_arg = "threads", omp_default = FALSE,
    # Blocks of 4 kB split the file into many pieces, parsed by the whole team.
    small = function(seed) seeded(seed, list(
      path = table_write_tsv(list(cdr3 = table_sequences(3000, 14),
                                  v_gene = sample(sprintf("TRBV%d", 1:30), 3000, TRUE),
                                  j_gene = sample(sprintf("TRBJ%d", 1:13), 3000, TRUE))),
      names = c("v_gene", "cdr3"), block_bytes = 4096)),
    # 1.6 GB of text in a 1.6 MB file: reading it takes seconds, and only the short first
    # column is kept.
    large = function(seed) list(path = table_gzip_rows(sprintf("CASSLGQ%04d", 1:4000), 16000,
                                                       50, filler = 2000),
                                names = "cdr3", block_bytes = 0),
    interrupt = 1.5, cap = NA,
    # The columns come back as vectors that make their strings on access: R's heap holds a
    # pointer per column whatever the file's size.
    too_big = "its result is a few R objects per column, its texts in native buffers",
    bad = function(seed) {
      path <- table_write_tsv(list(cdr3 = c("CASS", "CATS"), v_gene = c("TRBV7", "TRBV19")))
      cat("CASR\n", file = path, append = TRUE)
      list(path = path, names = "cdr3", block_bytes = 0)
    },
    bad_message = function(args) {
      paste0("Line 4 of ", args$path, " has 1 field; the header has 2.")
    },
    random = NULL # filled in below
  ),
  sequence_pairs_cpp = list(
    thread_arg = "threads", omp_default = TRUE,
    # Queries from a file (read on the team) against a target vector, both labelled.
    small = function(seed) seeded(seed, {
      x <- table_sequences(300, 12)
      genes <- sample(c("TRBV7", "TRBV19", "TRBV28"), 300, TRUE)
      y <- c(x[sample.int(300, 100)], table_sequences(100, 12))
      substr(y, 5, 5) <- sample(table_residues, 200, TRUE)
      path <- table_write_tsv(list(cdr3 = x, v_gene = genes))
      c(pair_args(list(path = path, columns = c("cdr3", "v_gene"), labels = 1L,
                       give_back = TRUE),
                  list(sequences = y, labels = list(sample(c("TRBV7", "TRBV19"), 200, TRUE)))),
        # The pairs, without the stage profile (the clusters have tests of their own).
        list(components = FALSE, profile = FALSE))
    }),
    large = function(seed) seeded(seed, pair_args(
      list(sequences = table_sequences(30000, 15, 0, 0), labels = list()), NULL, 60, "nw")),
    interrupt = 1.5, cap = NA,
    too_big = function(seed) pair_args(list(sequences = rep("CASSLGQ", 3000), labels = list())),
    too_big_message = allocation_failure,
    # The queries are copied before the target's file turns out to be missing.
    bad = function(seed) seeded(seed, pair_args(
      list(sequences = table_sequences(1000, 12), labels = list()),
      list(path = table_missing_file, columns = "cdr3", labels = 0L, give_back = FALSE))),
    bad_message = paste0("Cannot open ", table_missing_file, ": No such file or directory."),
    same = function(a, b) identical(pair_rows_sorted(a), pair_rows_sorted(b)),
    random = NULL # filled in below
  ),
  pair_distances_cpp = list(
    thread_arg = "threads", omp_default = FALSE,
    # TCRdist of near pairs of one set, and of pairs from x to y.
    small = function(seed) seeded(seed, {
      a <- table_sequences(400, 14)
      list(a = a, b = NULL, from = sample.int(400, 3000, TRUE), to = sample.int(400, 3000, TRUE),
           threshold = 24, metric = "tcrdist", subst_matrix = NULL, gap_open = -10L,
           gap_extend = -1L, metric_options = NULL)
    }),
    # Ten million alignments of 15 residues without a limit: seconds on 2 threads.
    large = function(seed) seeded(seed, list(
      a = table_sequences(3000, 15), b = table_sequences(3000, 15),
      from = sample.int(3000, 1e7, TRUE), to = sample.int(3000, 1e7, TRUE), threshold = Inf,
      metric = "alignment", subst_matrix = NULL, gap_open = -11L, gap_extend = -11L,
      metric_options = NULL)),
    interrupt = 0.5, cap = NA,
    too_big = function(seed) list(a = "CASS", b = NULL, from = rep(1L, 6e6), to = rep(1L, 6e6),
                                  threshold = 1, metric = "levenshtein", subst_matrix = NULL,
                                  gap_open = -10L, gap_extend = -1L, metric_options = NULL),
    too_big_message = allocation_failure,
    bad = function(seed) list(a = c("CASS", "CATS"), b = NULL, from = 1:2, to = c(1L, 3L),
                              threshold = 1, metric = "levenshtein", subst_matrix = NULL,
                              gap_open = -10L, gap_extend = -1L, metric_options = NULL),
    bad_message = "Pair 2 names a position outside its set.",
    random = NULL # filled in below
  ),
  sparse_onehot = list(
    thread_arg = "nthreads", omp_default = FALSE, needs = "Matrix",
    # 20,000 sequences make four blocks of 4,096 or more, one for each thread of a team of 4.
    small = function(seed) seeded(seed, list(
      sequences = table_sequences(20000, 10), alphabet = table_residues, padding = "-",
      length = 12L, side = 2L)),
    # 1.2 * 10^8 non-zeros, 1.4 GB: little work for each of them.
    large = function(seed) seeded(seed, list(
      sequences = rep(table_sequences(1000, 10), 3000), alphabet = table_residues,
      padding = "-", length = 40L, side = 0L)),
    interrupt = 0.5, cap = 3000000,
    too_big = function(seed) list(sequences = rep("CASSLGQETQYF", 5e5), alphabet = c("A", "C"),
                                  padding = "-", length = 12L, side = 0L),
    too_big_message = allocation_failure,
    bad = function(seed) list(sequences = "CASS", alphabet = "A", padding = character(),
                              length = 4L, side = 0L),
    bad_message = "Expecting a single string value: [type=character; extent=0].",
    random = NULL # filled in below
  ),
  dense_onehot = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, list(
      sequences = table_sequences(2000, 10), alphabet = table_residues, padding = "-",
      length = 12L, side = 2L, matrix = TRUE, array = TRUE, matrix_names = NULL,
      array_names = NULL)),
    # 2 GB of integers in the matrix and the array: the child's address space is capped, so
    # the call cannot grow, and on a quick machine it ends about half a second in: the signal
    # comes sooner.
    large = function(seed) list(sequences = rep(strrep(table_aa, 2), 3e4),
                                alphabet = table_residues, padding = "-", length = 400L,
                                side = 0L, matrix = TRUE, array = TRUE, matrix_names = NULL,
                                array_names = NULL),
    interrupt = 0.2, cap = 3000000,
    too_big = function(seed) list(sequences = rep("CASSLGQETQYF", 5e5), alphabet = c("A", "C"),
                                  padding = "-", length = 12L, side = 0L, matrix = TRUE,
                                  array = TRUE, matrix_names = NULL, array_names = NULL),
    too_big_message = allocation_failure,
    bad = function(seed) list(sequences = "CASS", alphabet = "A", padding = character(),
                              length = 4L, side = 0L, matrix = TRUE, array = FALSE,
                              matrix_names = NULL, array_names = NULL),
    bad_message = "Expecting a single string value: [type=character; extent=0].",
    random = NULL # filled in below
  ),
  motif_counts_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, list(
      sequences = table_sequences(100, 20), k = 1:9, masked = TRUE, mask = "X")),
    large = function(seed) list(sequences = rep(strrep(table_aa, 5000), 600), k = rep(6L, 40),
                                masked = TRUE, mask = "X"),
    interrupt = 1.5, cap = NA,
    too_big = function(seed) seeded(seed, list(
      sequences = table_sequences(10000, 12, near = 0, copies = 0), k = 5:7, masked = TRUE,
      mask = "X")),
    too_big_message = "^motif_counts\\(\\) could not build its result of [0-9]+ motifs: ",
    bad = function(seed) seeded(seed, list(
      sequences = table_sequences(1000, 12), k = "two", masked = TRUE, mask = "X")),
    bad_message = "Not compatible with requested type: [type=character; target=integer].",
    random = NULL # filled in below
  ),
  tally_motifs_by_group = list(
    thread_arg = "nthreads", omp_default = FALSE,
    # More groups than any team, one of them empty, and a length beyond the packed keys.
    small = function(seed) seeded(seed, list(
      sequences = table_sequences(2000, 10), group = c(sample.int(299L, 1999L, TRUE), 301L),
      n_groups = 301L, lengths = c(2L, 3L, 8L), masked = TRUE, mask = "X")),
    # Groups of 20,000 CDR3-length sequences, copies of 50, so that the tables stay small.
    large = function(seed) seeded(seed, list(
      sequences = rep(table_sequences(50, 15), 40000), group = rep(1:100, each = 20000L),
      n_groups = 100L, lengths = c(2L, 6L, 9L), masked = TRUE, mask = "X")),
    interrupt = 1.5, cap = NA,
    too_big = function(seed) seeded(seed, list(
      sequences = table_sequences(10000, 12, 0, 0), group = rep(1:4, 2500), n_groups = 4L,
      lengths = 5:7, masked = TRUE, mask = "X")),
    too_big_message = allocation_failure,
    bad = function(seed) list(sequences = "CASS", group = 1L, n_groups = 1L, lengths = 2L,
                              masked = TRUE, mask = NULL),
    bad_message = "Expecting a single string value: [type=NULL; extent=0].",
    random = NULL # filled in below
  ),
  text_column_made_cpp = list(
    thread_arg = NA, omp_default = FALSE,
    small = function(seed) seeded(seed, list(x = table_text_column(table_sequences(50, 12)))),
    large = function(seed) seeded(seed, list(x = table_text_column(table_sequences(2000, 12)))),
    interrupt = "reads the state of one vector, a count over its made strings",
    cap = NA,
    too_big = "its result is one number",
    bad = "takes any R object: a vector that is no text column counts -1",
    random = function() {
      x <- fuzz_texts(sample(0:30, 1), table_residues, 6)
      list(x = if (stats::runif(1) < 0.5) x else table_text_column(x))
    }
  ),
  text_keys_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, list(
      x = table_text_column(c(table_sequences(300, 12), "", "", "CASS-Q")),
      alphabet = table_aa, identities = TRUE)),
    large = function(seed) seeded(seed, list(x = rep(table_sequences(1000, 15), 3000),
                                             alphabet = table_aa, identities = TRUE)),
    interrupt = "two passes over the texts on a team: 3 million take a second on one thread",
    cap = NA,
    too_big = "its result is three integer vectors, smaller than the strings it reads",
    bad = "its R callers hand it character vectors and an alphabet of one string, or NULL",
    random = function() {
      x <- fuzz_texts(sample(c(0:20, 200L), 1), c(table_residues, "a", "-"), 6)
      list(x = if (stats::runif(1) < 0.5) x else table_text_column(x),
           alphabet = if (stats::runif(1) < 0.5) table_aa, identities = stats::runif(1) < 0.5)
    }
  ),
  join_pair_runs_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, {
      runs <- lapply(c(300, 0, 120, 41), function(n) {
        o <- order(from <- sample.int(500L, n, TRUE), to <- sample.int(500L, n, TRUE))
        list(from = from[o], to = to[o], distance = sample(0:2, n, TRUE))
      })
      runs[[4]]$from <- rev(runs[[4]]$from)
      list(from = lapply(runs, `[[`, "from"), to = lapply(runs, `[[`, "to"),
           distance = lapply(runs, `[[`, "distance"))
    }),
    large = function(seed) seeded(seed, {
      runs <- lapply(1:4, function(k) {
        from <- sort(sample.int(1e7L, 1e6L, TRUE))
        list(from = from, to = from + k, distance = rep(1L, 1e6))
      })
      list(from = lapply(runs, `[[`, "from"), to = lapply(runs, `[[`, "to"),
           distance = lapply(runs, `[[`, "distance"))
    }),
    interrupt = "one merge on a team: 4 million rows take a tenth of a second",
    cap = NA,
    too_big = "its rows are those of its runs, already in R's heap",
    bad = function(seed) list(from = list(1:2), to = list(1:2), distance = list(1)),
    bad_message = "Each run of pairs must be three integer vectors of one length.",
    random = function() {
      runs <- lapply(seq_len(sample(0:4, 1)), function(k) {
        n <- sample(0:30, 1)
        list(from = sample.int(20L, n, TRUE), to = sample.int(20L, n, TRUE),
             distance = sample(0:3, n, TRUE))
      })
      list(from = lapply(runs, `[[`, "from"), to = lapply(runs, `[[`, "to"),
           distance = lapply(runs, `[[`, "distance"))
    }
  ),
  length_positions_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, list(lengths = sample(c(0:20, 40L), 5000, TRUE),
                                             wanted = stats::runif(22) < 0.5)),
    large = function(seed) seeded(seed, list(lengths = sample(8:20, 3e7, TRUE),
                                             wanted = c(rep(FALSE, 10), rep(TRUE, 6)))),
    interrupt = "two passes over the lengths on a team: 3 x 10^7 take a tenth of a second",
    cap = NA,
    too_big = "its result is at most as long as its lengths, already in R's heap",
    bad = function(seed) list(lengths = "12", wanted = TRUE),
    bad_message = "Not compatible with requested type: [type=character; target=integer].",
    random = function() {
      list(lengths = sample(0:30, sample(0:200, 1), TRUE),
           wanted = stats::runif(sample(0:32, 1)) < 0.5)
    }
  ),
  text_length_counts_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, list(
      x = table_text_column(c(table_sequences(300, 12), "", "CASS-Q", strrep("C", 40))))),
    large = function(seed) seeded(seed, list(x = rep(table_sequences(1000, 15), 3000))),
    interrupt = "one pass over the texts on a team: 3 million take a tenth of a second",
    cap = NA,
    too_big = "its result is one count per length, up to the longest text",
    bad = "its R callers hand it character vectors",
    random = function() {
      x <- fuzz_texts(sample(c(0:20, 200L), 1), c(table_residues, "a", "-"), 6)
      list(x = if (stats::runif(1) < 0.5) x else table_text_column(x))
    }
  ),
  text_length_positions_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, list(
      x = table_text_column(c(table_sequences(300, 12), table_sequences(200, 9), "")),
      wanted = c(TRUE, rep(FALSE, 8), TRUE, FALSE, FALSE, TRUE))),
    large = function(seed) seeded(seed, list(x = rep(table_sequences(1000, 15), 3000),
                                             wanted = c(rep(FALSE, 15), TRUE))),
    interrupt = "two passes over the texts on a team: 3 million take a tenth of a second",
    cap = NA,
    too_big = "its result is at most as long as its texts, whose store is larger",
    bad = "its R callers hand it character vectors and a logical flag per length",
    random = function() {
      x <- fuzz_texts(sample(c(0:20, 200L), 1), c(table_residues, "a", "-"), 6)
      list(x = if (stats::runif(1) < 0.5) x else table_text_column(x),
           wanted = stats::runif(sample(0:12, 1)) < 0.5)
    }
  ),
  pack_text_parts_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, {
      x <- c(table_sequences(300, 12), "", "a\tb", "\"q\"", "l\nm")
      list(x = if (seed %% 2) table_text_column(x) else x,
           positions = list(sample.int(304L, 200L), 301:304, integer()))
    }),
    large = function(seed) seeded(seed, {
      x <- rep(table_sequences(1000, 15), 3000)
      list(x = x, positions = list(seq_along(x), rev(seq_len(1e6))))
    }),
    interrupt = "one copy of R's strings, then two passes on a team: 3 million take a second",
    cap = NA,
    too_big = "its bytes live outside R's heap: R holds one small vector per part",
    bad = function(seed) list(x = c("CASS", "CASR"), positions = list(1:3)),
    bad_message = "A position of a packed part is outside the texts.",
    random = function() {
      x <- fuzz_texts(sample(1:40, 1), c(table_residues, "\t", "\n", "\""), 5)
      list(x = if (stats::runif(1) < 0.5) x else table_text_column(x),
           positions = lapply(seq_len(sample(0:3, 1)), function(i) {
             sample.int(length(x), sample(0:length(x), 1), TRUE)
           }))
    }
  ),
  text_integers_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, {
      list(x = table_text_column(as.character(c(0L, sample.int(.Machine$integer.max, 3000)))))
    }),
    large = function(seed) seeded(seed, {
      list(x = as.character(rep(sample.int(1e8L, 1000), 3000)))
    }),
    interrupt = "one pass over the texts on a team: 3 million take a tenth of a second",
    cap = NA,
    too_big = "its result is one integer per text, smaller than the texts it reads",
    bad = function(seed) list(x = c("12", "2147483648")),
    bad_message = "A text of the positions is not a whole number of an R vector.",
    random = function() {
      x <- as.character(sample.int(.Machine$integer.max, sample(0:40, 1), TRUE) - 1L)
      list(x = if (stats::runif(1) < 0.5) x else table_text_column(x))
    }
  ),
  unpack_text_part_cpp = list(
    thread_arg = NA, omp_default = FALSE,
    small = function(seed) seeded(seed, {
      x <- c(table_sequences(300, 12), "", "a\tb", "\"q\"", "l\nm")
      list(part = as.vector(Quorvel:::pack_text_parts_cpp(x, list(sample.int(304L)), 1L)[[1]]))
    }),
    large = function(seed) seeded(seed, {
      x <- rep(table_sequences(1000, 15), 3000)
      list(part = as.vector(Quorvel:::pack_text_parts_cpp(x, list(seq_along(x)), 2L)[[1]]))
    }),
    interrupt = "one pass over the bytes on R's thread: 3 million rows take a few tenths of a second",
    cap = NA,
    too_big = "its texts live outside R's heap until R reads them",
    bad = function(seed) list(part = charToRaw("position\tsequence\n12\tCASS")),
    bad_message = "A packed part ends inside a row.",
    random = function() {
      x <- fuzz_texts(sample(0:40, 1), c(table_residues, "\t", "\n", "\""), 5)
      at <- sample.int(length(x) + 1L, sample(0:40, 1), TRUE) - 1L
      list(part = as.vector(Quorvel:::pack_text_parts_cpp(x, list(at[at > 0]), 1L)[[1]]))
    }
  ),
  spill_text_parts_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, {
      x <- c(table_sequences(300, 12), "", "a\tb", "\"q\"", "l\nm")
      list(x = if (seed %% 2) table_text_column(x) else x,
           positions = list(sample.int(304L, 200L), 301:304, integer()),
           paths = replicate(3, tempfile("texts-")))
    }),
    large = function(seed) seeded(seed, {
      x <- rep(table_sequences(1000, 15), 3000)
      list(x = x, positions = list(seq_along(x), rev(seq_len(1e6))),
           paths = replicate(2, tempfile("texts-")))
    }),
    interrupt = "one copy of R's strings, then two passes and the writes on a team: a second",
    cap = NA,
    too_big = "its result is one vector of block offsets per file: the bytes go to the files",
    bad = function(seed) {
      list(x = c("CASS", "CASR"), positions = list(1:2), paths = "/nonexistent/quorvel/texts")
    },
    bad_message = paste("The file /nonexistent/quorvel/texts could not be written: No such",
                        "file or directory."),
    random = function() {
      x <- fuzz_texts(sample(1:40, 1), c(table_residues, "\t", "\n", "\""), 5)
      positions <- lapply(seq_len(sample(0:3, 1)), function(i) {
        sample.int(length(x), sample(0:length(x), 1), TRUE)
      })
      list(x = if (stats::runif(1) < 0.5) x else table_text_column(x), positions = positions,
           paths = vapply(positions, function(p) tempfile("texts-"), ""))
    }
  ),
  text_column_cpp = list(
    thread_arg = NA, omp_default = FALSE,
    small = function(seed) seeded(seed, {
      list(x = c(table_sequences(300, 12), "", "a\tb", "\"q\"", "l\nm"))
    }),
    large = function(seed) seeded(seed, list(x = rep(table_sequences(1000, 15), 3000))),
    interrupt = "one copy of R's strings on R's thread: 3 million take a few tenths of a second",
    cap = NA,
    too_big = "its texts live outside R's heap until R reads them",
    bad = function(seed) list(x = 1:3),
    bad_message = "The texts of a text column must be a character vector.",
    random = function() {
      list(x = fuzz_texts(sample(0:40, 1), c(table_residues, "\t", "\n", "\""), 5))
    }
  ),
  read_band_file_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, {
      x <- c(table_sequences(300, 12), "", "a\tb", "\"q\"", "l\nm",
             substr(table_sequences(300, 12), 2, 11))
      path <- tempfile("texts-")
      starts <- Quorvel:::spill_text_parts_cpp(x, list(sample.int(604L)), path, 1L)[[1]]
      list(path = path, starts = starts, wanted = c(logical(11), TRUE, TRUE))
    }),
    large = function(seed) seeded(seed, {
      x <- rep(c(table_sequences(1000, 15), table_sequences(1000, 13)), 1500)
      path <- tempfile("texts-")
      starts <- Quorvel:::spill_text_parts_cpp(x, list(seq_along(x)), path, 1L)[[1]]
      list(path = path, starts = starts, wanted = c(logical(15), TRUE))
    }),
    interrupt = "two regions over a file of 3 million rows on a team: a few tenths of a second",
    cap = NA,
    too_big = "its texts live outside R's heap; its R vectors hold one int per text",
    bad = function(seed) {
      path <- file.path(tempdir(), sprintf("quorvel-bad-texts-%d", seed))
      writeBin(charToRaw("position\tsequence\n12\tCASS"), path)
      list(path = path, starts = c(18, 25), wanted = TRUE)
    },
    bad_message = "A packed part ends inside a row.",
    random = function() {
      x <- fuzz_texts(sample(0:40, 1), c(table_residues, "\t", "\n", "\""), 5)
      path <- tempfile("texts-")
      at <- sample.int(length(x) + 1L, sample(0:40, 1), TRUE) - 1L
      starts <- Quorvel:::spill_text_parts_cpp(x, list(at[at > 0]), path, 1L)[[1]]
      wanted <- if (stats::runif(1) < 0.3) NULL else stats::runif(sample(1:7, 1)) < 0.5
      list(path = path, starts = starts, wanted = wanted)
    }
  ),
  split_band_texts_cpp = list(
    thread_arg = "nthreads", omp_default = FALSE,
    small = function(seed) seeded(seed, {
      x <- c(table_sequences(300, 12), "", "a\tb", "\"q\"", "l\nm",
             substr(table_sequences(300, 12), 2, 11))
      list(x = as.vector(Quorvel:::pack_text_parts_cpp(x, list(sample.int(604L)), 1L)[[1]]),
           wanted = c(logical(11), TRUE, TRUE))
    }),
    large = function(seed) seeded(seed, {
      x <- rep(c(table_sequences(1000, 15), table_sequences(1000, 13)), 1500)
      list(x = x, wanted = c(logical(15), TRUE))
    }),
    interrupt = "two passes over the texts, on a team for a character vector: 3 million take a few tenths of a second",
    cap = NA,
    too_big = "its texts live outside R's heap; its R vectors hold one int per text",
    bad = function(seed) list(x = charToRaw("position\tsequence\n12\tCASS"), wanted = TRUE),
    bad_message = "A packed part ends inside a row.",
    random = function() {
      x <- fuzz_texts(sample(0:40, 1), c(table_residues, "\t", "\n", "\""), 5)
      wanted <- stats::runif(sample(0:7, 1)) < 0.5
      list(x = switch(sample(3L, 1L), x, table_text_column(x),
                      as.vector(Quorvel:::pack_text_parts_cpp(x, list(seq_along(x)), 1L)[[1]])),
           wanted = wanted)
    }
  ),
  write_text_parts_cpp = list(
    thread_arg = "threads", omp_default = FALSE,
    small = function(seed) seeded(seed, {
      x <- table_text_column(c(table_sequences(200, 12), "", "a\tb", "\"q\""))
      genes <- sample(c("TRBV7", "TRBV19"), 203, TRUE)
      list(paths = replicate(3, tempfile(fileext = ".tsv")), names = c("sequence", "label1"),
           parts = lapply(1:3, function(k) {
             list(list(positions = sample.int(203L, 100L), columns = list(x, genes)),
                  list(positions = k:3, columns = list(x, genes)))
           }),
           write = TRUE)
    }),
    large = function(seed) seeded(seed, {
      x <- rep(table_sequences(1000, 15), 2000)
      list(paths = replicate(4, tempfile(fileext = ".tsv")), names = "sequence",
           parts = lapply(1:4, function(k) list(list(positions = seq_along(x),
                                                      columns = list(x)))),
           write = TRUE)
    }),
    interrupt = "one buffered write per part, a part per thread: 8 million rows take 2 s",
    cap = NA,
    too_big = "its result is two strings per part, the digest and the error: the rows go to files",
    bad = function(seed) list(paths = c("a.tsv", "b.tsv"), names = "sequence",
                              parts = list(list(list(positions = 1L, columns = list("CASS")))),
                              write = TRUE),
    bad_message = "Every part needs one path.",
    random = function() {
      x <- fuzz_texts(sample(1:40, 1), c(table_residues, "\t", "\n", "\""), 5)
      column <- if (stats::runif(1) < 0.5) x else table_text_column(x)
      count <- sample(0:3, 1)
      list(paths = vapply(seq_len(count), function(k) tempfile(fileext = ".tsv"), ""),
           names = "sequence",
           parts = lapply(seq_len(count), function(k) {
             lapply(seq_len(sample(1:2, 1)), function(s) {
               list(positions = sample.int(length(x), sample(0:length(x), 1), TRUE),
                    columns = list(column))
             })
           }),
           write = stats::runif(1) < 0.8)
    }
  ),
  file_digests_cpp = list(
    thread_arg = "threads", omp_default = FALSE,
    small = function(seed) seeded(seed, {
      paths <- replicate(4, tempfile(fileext = ".tsv"))
      for (k in 1:3) writeBin(as.raw(sample(0:255, 1000 * k + k, TRUE)), paths[k])
      list(paths = paths)
    }),
    large = function(seed) seeded(seed, {
      paths <- replicate(4, tempfile(fileext = ".tsv"))
      for (path in paths) writeBin(as.raw(sample(0:255, 8e6, TRUE)), path)
      list(paths = paths)
    }),
    interrupt = "one pass per file, a file per thread: 32 MB take a hundredth of a second",
    cap = NA,
    too_big = "its result is one string per file",
    bad = "every path is taken: a file that cannot be read has the digest NA",
    random = function() {
      paths <- vapply(seq_len(sample(0:4, 1)), function(k) tempfile(fileext = ".tsv"), "")
      for (path in paths) {
        if (stats::runif(1) < 0.8) writeBin(as.raw(sample(0:255, sample(0:100, 1), TRUE)), path)
      }
      list(paths = paths)
    }
  ),
  write_rows_cpp = list(
    thread_arg = NA, omp_default = FALSE,
    small = function(seed) seeded(seed, {
      n <- 300L
      list(path = tempfile(fileext = ".tsv.gz"), names = c("from", "to", "sequence"),
           columns = list(sample(c(1:50, NA), n, TRUE), sample.int(1e6, n, TRUE),
                          sample(c(table_sequences(20, 12), NA, ""), n, TRUE)),
           gzip = TRUE)
    }),
    large = function(seed) seeded(seed, {
      n <- 4e6
      list(path = tempfile(fileext = ".tsv"), names = c("from", "to"),
           columns = list(sample.int(1e6, n, TRUE), sample.int(1e6, n, TRUE)), gzip = FALSE)
    }),
    interrupt = "one buffered write on R's thread: 4 million rows take a second",
    cap = NA,
    too_big = "its result is one number: the rows go to the file",
    bad = function(seed) list(path = "/nonexistent/quorvel/rows.tsv", names = "from",
                              columns = list(1L), gzip = FALSE),
    bad_message = "No such file or directory",
    random = function() {
      n <- sample(0:30, 1)
      list(path = tempfile(fileext = ".tsv"), names = c("from", "sequence"),
           columns = list(sample(c(1:9, NA), n, TRUE),
                          fuzz_texts(n, c(table_residues, "\u00e9"), 5)),
           gzip = stats::runif(1) < 0.5)
    }
  ),
  worker_memory_cpp = list(
    thread_arg = NA, omp_default = FALSE,
    small = function(seed) list(),
    large = function(seed) list(),
    interrupt = "sets one number of the C library",
    cap = NA,
    too_big = "its result is one flag",
    bad = "it takes no arguments",
    random = function() list()
  ),
  thread_setting = list(
    thread_arg = NA, omp_default = FALSE,
    # Its argument is the OpenMP default itself; 0 reads it without a change.
    small = function(seed) list(nthreads = 0L),
    large = function(seed) list(nthreads = 0L),
    interrupt = "sets one number",
    cap = NA,
    too_big = "its result is one integer",
    bad = function(seed) list(nthreads = "x"),
    bad_message = "Not compatible with requested type: [type=character; target=integer].",
    random = function() list(nthreads = sample(c(NA, -1L, 0L, 1:8, 1000000L), 1))
  )
)

# Random inputs for tools/fuzz.R, drawn from the caller's random state.

fuzz_texts <- function(n, alphabet, max_width) {
  vapply(seq_len(n), function(i) {
    paste(sample(alphabet, sample.int(max_width + 1, 1) - 1, TRUE), collapse = "")
  }, "")
}

# A table of random fields, some quoted with tabs, line ends and doubled quotes inside, written
# with LF or CRLF line ends, blank lines between records, a byte-order mark or none, plain or
# gzip-compressed. `fields` keeps the values each column must read back as.
fuzz_tsv <- function() {
  columns <- sample(1:4, 1)
  rows <- sample(c(0:5, 50L, 400L), 1)
  names <- sample(c("cdr3", "v_gene", "j_gene", "junction_aa", "x", "id"), columns)
  plain <- c(table_residues, "a", " ", "\"", "-")
  special <- c(plain, "\t", "\n", "\r\n", "\"")
  fields <- lapply(seq_len(columns), function(j) {
    v <- fuzz_texts(rows, if (stats::runif(1) < 0.3) special else plain, 8)
    # A record of one empty field would be a blank line, which the reader skips.
    if (columns == 1) v[!nzchar(v)] <- "A"
    v
  })
  names(fields) <- names
  quote <- function(v) {
    needs <- grepl("[\t\r\n]", v) | startsWith(v, "\"") | (stats::runif(length(v)) < 0.1)
    v[needs] <- paste0("\"", gsub("\"", "\"\"", v[needs], fixed = TRUE), "\"")
    v
  }
  eol <- if (stats::runif(1) < 0.3) "\r\n" else "\n"
  records <- c(paste(names, collapse = "\t"),
               if (rows > 0) do.call(paste, c(lapply(fields, quote), sep = "\t")))
  blank <- stats::runif(length(records)) < 0.05
  bom <- stats::runif(1) < 0.1
  blank[1] <- blank[1] && !bom # a byte-order mark stands right before the header
  records[blank] <- paste0(eol, records[blank])
  text <- paste0(paste(records, collapse = eol), if (stats::runif(1) < 0.8) eol)
  if (bom) text <- paste0("\ufeff", text)
  path <- tempfile(fileext = if (stats::runif(1) < 0.2) ".tsv.gz" else ".tsv")
  con <- if (grepl("gz$", path)) gzfile(path, "wb") else file(path, "wb")
  writeBin(charToRaw(enc2utf8(text)), con)
  close(con)
  list(path = path, fields = fields)
}

# The reader's arguments carry the values written, as the attribute "written".
routine_table$read_tsv_header_cpp$random <- function() {
  file <- fuzz_tsv()
  structure(list(path = file$path), written = names(file$fields))
}

routine_table$read_tsv_columns_cpp$random <- function() {
  file <- fuzz_tsv()
  chosen <- sample(names(file$fields), sample.int(length(file$fields), 1))
  structure(list(path = file$path, names = chosen,
                 block_bytes = sample(c(0, 1, 7, 64, 512, 4096), 1)),
            written = file$fields[chosen])
}

routine_table$sequence_pairs_cpp$random <- function() {
  set <- function(n) {
    labels <- sample(0:2, 1)
    list(sequences = fuzz_texts(n, sample(list(c("A", "C"), c("A", "C", "D"), table_residues),
                                          1)[[1]], sample(c(3L, 6L, 12L), 1)),
         labels = lapply(seq_len(labels), function(j) as.character(sample.int(3, n, TRUE))))
  }
  x <- set(sample(c(0:3, 10L, 40L), 1))
  y <- NULL
  if (stats::runif(1) < 0.4) {
    y <- set(sample(c(0:3, 10L, 40L), 1))
    # Both sets have the same label sets, as the R functions give them.
    shared <- seq_len(min(length(x$labels), length(y$labels)))
    x$labels <- x$labels[shared]
    y$labels <- y$labels[shared]
  }
  metric <- sample(c("levenshtein", "hamming", "damerau", "nw", "sw", "tcrdist", "alignment"), 1,
                   prob = c(3, 2, 2, 1, 1, 1, 1))
  threshold <- if (metric %in% c("nw", "sw", "alignment")) sample(c(0, 4, 12, 30), 1)
               else if (metric == "tcrdist") sample(c(0, 3, 12, 24, 30.5), 1)
               else sample(c(0, 1, 2, 3, 0.1, 0.3, 0.5, 0.99), 1)
  args <- pair_args(x, y, threshold, metric, star = stats::runif(1) < 0.4)
  if (metric == "tcrdist") {
    # Complete, as the R functions hand them over.
    args$metric_options <- list(dist_weight = sample(c(3, 1, 0.5, 0), 1),
                                gap_penalty = sample(c(12, 4, 0), 1), ntrim = sample(0:3, 1),
                                ctrim = sample(0:2, 1), fixed_gappos = stats::runif(1) < 0.3)
  }
  if (metric %in% c("nw", "sw", "tcrdist", "alignment") && stats::runif(1) < 0.5) {
    residues <- sample(c("A", "C", "D", "E"), sample(2:4, 1))
    args$subst_matrix <- matrix(sample(-3:3, length(residues)^2, TRUE), length(residues),
                                dimnames = list(residues, residues))
    # The R functions hand the field distances symmetric matrices only.
    if (metric %in% c("tcrdist", "alignment")) {
      m <- args$subst_matrix
      m[lower.tri(m)] <- t(m)[lower.tri(m)]
      args$subst_matrix <- m
    }
    args$gap_open <- sample(c(-10L, -3L, 0L), 1)
    args$gap_extend <- sample(c(-1L, -2L, 0L), 1)
  }
  args
}

routine_table$sparse_onehot$random <- function() {
  alphabet <- sample(c(table_residues[1:8], "a", "\x1f"), sample.int(6, 1))
  padding <- sample(setdiff(c("-", "Z", "."), alphabet), 1)
  # Now and then enough sequences for several blocks of 4,096.
  n <- if (stats::runif(1) < 0.05) sample(8192:20000, 1) else sample(0:30, 1)
  list(sequences = fuzz_texts(n, c(alphabet, "X", padding, "\u00e9"), sample(c(3L, 12L), 1)),
       alphabet = alphabet, padding = padding, length = sample(c(1L, 4L, 12L, 20L), 1),
       side = sample(0:2, 1))
}

routine_table$dense_onehot$random <- function() {
  args <- routine_table$sparse_onehot$random()
  outputs <- sample(list(c(TRUE, FALSE), c(FALSE, TRUE), c(TRUE, TRUE)), 1)[[1]]
  c(args, list(matrix = outputs[1], array = outputs[2], matrix_names = NULL,
               array_names = NULL))
}

routine_table$motif_counts_cpp$random <- function() {
  list(sequences = fuzz_texts(sample(0:40, 1), sample(list(c("A", "C"), table_residues,
                                                             c("A", "X", "\u00e9")), 1)[[1]],
                              sample(c(4L, 12L, 24L), 1)),
       k = sort(sample(1:12, sample.int(4, 1))), masked = stats::runif(1) < 0.5,
       mask = sample(c("X", "A", "\x1f"), 1))
}

routine_table$tally_motifs_by_group$random <- function() {
  n <- sample(0:40, 1)
  n_groups <- sample(1:6, 1)
  list(sequences = fuzz_texts(n, sample(list(c("A", "C"), table_residues, c("A", "X", "\u00e9")),
                                        1)[[1]], sample(c(4L, 12L, 24L), 1)),
       group = sample.int(n_groups, n, TRUE), n_groups = n_groups,
       lengths = sort(sample(1:12, sample.int(4, 1))), masked = stats::runif(1) < 0.5,
       mask = sample(c("X", "A", "\x1f"), 1))
}

# Runs `routine` on `args` at `threads`, passing the count as the row says.
table_call <- function(routine, args, threads = 1L) {
  row <- routine_table[[routine]]
  for (package in row$needs) loadNamespace(package)
  if (!is.na(row$thread_arg)) args[[row$thread_arg]] <- as.integer(threads)
  # The call names its arguments instead of holding their values, so that an error's call
  # stays short.
  env <- list2env(args, parent = asNamespace("Quorvel"))
  call <- as.call(c(as.name(routine), lapply(stats::setNames(nm = names(args)), as.name)))
  if (isTRUE(row$omp_default)) Quorvel:::with_threads(threads, eval(call, env))
  else eval(call, env)
}

table_same <- function(routine, a, b) {
  same <- routine_table[[routine]]$same
  if (is.null(same)) identical(a, b) else same(a, b)
}

# The rows that take a thread count, and those whose large call is interrupted.
threaded_routines <- function() {
  names(Filter(function(row) !is.na(row$thread_arg) || row$omp_default, routine_table))
}
interrupted_routines <- function() names(Filter(function(row) is.numeric(row$interrupt),
                                                routine_table))

# Evaluates `expr` with a SIGINT arriving after `delay` seconds: "interrupted" or "finished",
# and the seconds it ran. A call that finishes first still receives the signal, while it waits
# here, so that it cannot land in whatever runs next.
interrupt_after <- function(delay, expr) {
  system(sprintf("sleep %g && kill -INT %d", delay, Sys.getpid()), wait = FALSE)
  started <- Sys.time()
  outcome <- tryCatch({
    expr
    "finished"
  }, interrupt = function(e) "interrupted")
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  if (outcome == "finished") tryCatch(Sys.sleep(delay + 1), interrupt = function(e) NULL)
  list(outcome = outcome, seconds = seconds)
}

# Leaves R's vector heap `headroom` MB free, so that a larger result cannot be allocated: the
# heap is capped `headroom` MB above its present size, which R keeps well above what is in use
# (and no cap can go below), and the returned ballast takes what is not in use. The space
# stays held while the ballast is reachable.
cap_heap <- function(headroom = 20) {
  invisible(mem.maxVSize(Inf))
  g <- gc()
  limit <- ceiling(g[2, 4]) + headroom
  invisible(mem.maxVSize(limit))
  raw(max(0, limit - g[2, 2] - headroom) * 1024^2)
}

sanitizing <- nzchar(Sys.getenv("QUORVEL_SANITIZE"))

# Random pairs of random texts under every metric, as the several-chain searches give them:
# one set, or pairs from x to y.
routine_table$pair_distances_cpp$random <- function() {
  alphabet <- sample(list(c("A", "C"), c("A", "C", "D"), table_residues), 1)[[1]]
  a <- fuzz_texts(sample(c(1:3, 10L, 40L), 1), alphabet, sample(c(3L, 6L, 12L), 1))
  b <- if (stats::runif(1) < 0.5) fuzz_texts(sample(c(1:3, 10L, 40L), 1), alphabet, 12L)
  count <- sample(c(0:3, 50L, 500L), 1)
  metric <- sample(c("levenshtein", "hamming", "damerau", "nw", "sw", "tcrdist", "alignment"), 1)
  threshold <- if (metric %in% c("nw", "sw", "alignment")) sample(c(0, 4, 12, 30, Inf), 1)
               else if (metric == "tcrdist") sample(c(0, 3, 12, 24, 30.5, Inf), 1)
               else sample(c(0, 1, 2, 3), 1)
  gaps <- if (metric == "alignment") c(-11L, -11L) else c(-10L, -1L)
  list(a = a, b = b, from = sample.int(length(a), count, TRUE),
       to = sample.int(length(if (is.null(b)) a else b), count, TRUE), threshold = threshold,
       metric = metric,
       subst_matrix = NULL, gap_open = gaps[1], gap_extend = gaps[2],
       metric_options = if (metric == "tcrdist" && stats::runif(1) < 0.5)
         list(dist_weight = 1, gap_penalty = 4, ntrim = 0L, ctrim = 0L, fixed_gappos = TRUE))
}

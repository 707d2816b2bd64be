# The inputs every user-facing function shares, one table per rule: NA sequences and NA labels
# (an error naming the user's argument, or left out), empty input (the empty result of the
# right shape), and `file =` (the same result as the table read into R).

# Every function that takes sequences, called on `x` with `na`; `shape` reduces a result to
# what the NA and empty cases compare.
input_functions <- list(
  pairs = function(x, ...) sequence_pairs(x, nthreads = 1, ...),
  clusters = function(x, ...) sequence_clusters(x, nthreads = 1, ...),
  graph = function(x, ...) sequence_graph(x, nthreads = 1, ...),
  adjacency = function(x, ...) sequence_adjacency(x, nthreads = 1, ...),
  overlap = function(x, ...) repertoire_overlap(list(s1 = x, s2 = x), nthreads = 1, ...),
  motifs = function(x, ...) motif_counts(x, k = 2, nthreads = 1, ...),
  onehot = function(x, ...) encode_onehot(x, length = 4, nthreads = 1, ...),
  onehot_array = function(x, ...) encode_onehot(x, length = 4, output = "array", nthreads = 1,
                                                ...),
  onehot_sparse = function(x, ...) encode_onehot(x, length = 4, output = "sparse",
                                                 nthreads = 1, ...),
  properties = function(x, ...) encode_properties(x, length = 4, nthreads = 1, ...)
)

needs <- c(graph = "igraph", adjacency = "Matrix", onehot_sparse = "Matrix")

usable <- function(name) {
  !name %in% names(needs) || requireNamespace(needs[[name]], quietly = TRUE)
}

test_that("an NA sequence stops every function, naming the argument, or is left out", {
  with_na <- c("CASS", NA, "CAST", "CATT")
  without <- with_na[-2]
  frame <- data.frame(cdr3 = with_na, v = "V1")
  # What the result on `with_na` under na = "drop" must be, given the result on `without`.
  dropped <- list(
    pairs = function(got, want) {
      want$from <- c(1L, 3L, 4L)[want$from]
      want$to <- c(1L, 3L, 4L)[want$to]
      expect_identical(got, want)
    },
    clusters = function(got, want) {
      expect_identical(got$cluster, c(want$cluster[1], NA, want$cluster[2:3]))
      expect_identical(got$sequence, with_na)
    },
    graph = function(got, want) {
      expect_identical(igraph::vcount(got), 4L)
      expect_identical(unname(igraph::degree(got)),
                       unname(c(igraph::degree(want)[1], 0, igraph::degree(want)[2:3])))
    },
    adjacency = function(got, want) {
      expect_identical(dim(got), c(4L, 4L))
      expect_identical(as.matrix(got)[-2, -2], as.matrix(want))
      expect_identical(sum(got[2, ]), 0)
    },
    overlap = function(got, want) expect_identical(got, want),
    motifs = function(got, want) expect_identical(got, want),
    onehot = function(got, want) expect_identical(got, want),
    onehot_array = function(got, want) expect_identical(got, want),
    onehot_sparse = function(got, want) expect_identical(got, want),
    properties = function(got, want) expect_identical(got, want)
  )
  for (name in names(input_functions)) {
    if (!usable(name)) next
    f <- input_functions[[name]]
    # the cohort of repertoire_overlap() is a list of the input, twice
    what <- if (name == "overlap") "x[[\"s1\"]]" else "x"
    expect_identical(error_line(f(with_na)), paste0(
      "`", what, "` has an NA sequence at position 2; use `na = \"drop\"` to leave NA ",
      "sequences out."), info = name)
    expect_identical(error_line(f(frame)), paste0(
      "`", what, "$cdr3` has an NA sequence at position 2; use `na = \"drop\"` to leave NA ",
      "sequences out."), info = name)
    expect_error(f(with_na, na = "keep"),
                 "`na` must be one of \"error\" or \"drop\", not \"keep\".", fixed = TRUE,
                 info = name)
    dropped[[name]](f(with_na, na = "drop"), f(without))
  }
})

test_that("empty input gives the empty result of the right shape", {
  shapes <- list(
    pairs = function(r) expect_identical(r, data.frame(from = integer(), to = integer(),
                                                       distance = integer())),
    clusters = function(r) {
      expect_s3_class(r, c("quorvel_clusters", "data.frame"))
      expect_identical(nrow(r), 0L)
      expect_true(all(c("cluster", "cluster_size") %in% names(r)))
    },
    graph = function(r) {
      expect_equal(igraph::vcount(r), 0)
      expect_equal(igraph::ecount(r), 0)
    },
    adjacency = function(r) expect_identical(dim(r), c(0L, 0L)),
    overlap = function(r) {
      expect_identical(r, matrix(0, 2, 2, dimnames = list(c("s1", "s2"), c("s1", "s2"))))
    },
    motifs = function(r) expect_identical(r, data.frame(motif = character(), k = integer(),
                                                        count = integer())),
    onehot = function(r) {
      expect_type(r, "integer")
      expect_identical(dim(r), c(0L, 84L))
    },
    onehot_array = function(r) {
      expect_type(r, "integer")
      expect_identical(dim(r), c(21L, 4L, 0L))
    },
    onehot_sparse = function(r) expect_identical(dim(r), c(0L, 84L)),
    properties = function(r) {
      expect_type(r, "double")
      expect_identical(dim(r), c(0L, 20L))
    }
  )
  inputs <- list(vector = character(), factor = factor(character()),
                 frame = data.frame(junction_aa = character(), v_call = character()),
                 "all NA, dropped" = NA_character_)
  for (name in names(input_functions)) for (input in names(inputs)) {
    if (!usable(name)) next
    result <- input_functions[[name]](inputs[[input]], na = "drop")
    if (input == "all NA, dropped" && name %in% c("clusters", "graph", "adjacency")) {
      next # a left-out sequence keeps its row, vertex or column
    }
    shapes[[name]](result)
  }
  # a cohort without samples, and a sample without sequences among others
  expect_identical(repertoire_overlap(list(), nthreads = 1), matrix(0, 0, 0,
                                                                    dimnames = list(NULL, NULL)))
  for (normalize in c("none", "jaccard", "morisita")) {
    got <- repertoire_overlap(list(a = c("CASS", "CAST"), b = character()), normalize = normalize,
                              nthreads = 1)
    want <- if (normalize == "none") rbind(c(1, 0), c(0, 0)) else diag(2)
    expect_identical(unname(got), want, info = normalize)
  }
  expect_identical(dim(sequence_pairs("CASS", character(), nthreads = 1)), c(0L, 3L))
})

test_that("NA labels never match, not even each other", {
  seqs <- c("CASS", "CASS", "CAST", "CASS", "CAST")
  v <- c(NA, NA, "V1", "V1", NA)
  frame <- data.frame(junction_aa = seqs, v_call = v)
  advice <- "use `na = \"drop\"` to leave out the sequences with NA labels."
  errors <- list(
    list(quote(sequence_pairs(seqs, by = v, nthreads = 1)),
         paste("`by` has an NA label at position 1;", advice)),
    list(quote(sequence_clusters(frame, by = "v_call", nthreads = 1)),
         paste("`x$v_call` has an NA label at position 1;", advice)),
    list(quote(sequence_pairs(frame[3:4, ], frame, by = "v_call", nthreads = 1)),
         paste("`y$v_call` has an NA label at position 1;", advice)),
    list(quote(sequence_pairs(seqs, by = list(rep("J", 5), v), nthreads = 1)),
         paste("`by[[2]]` has an NA label at position 1;", advice)),
    list(quote(motif_counts(frame, by = "v_call", nthreads = 1)),
         paste("`x$v_call` has an NA label at position 1;", advice)),
    list(quote(motif_counts(seqs, by = v, nthreads = 1)),
         paste("`by` has an NA label at position 1;", advice)),
    list(quote(repertoire_overlap(cbind(frame, sample = "s1"), by = "v_call", nthreads = 1)),
         paste("`x$v_call` has an NA label at position 1;", advice)),
    list(quote(repertoire_overlap(list(a = frame[3:4, ], b = frame), by = "v_call",
                                  nthreads = 1)),
         paste("`x[[\"b\"]]$v_call` has an NA label at position 1;", advice))
  )
  for (case in errors) {
    expect_identical(error_line(eval(case[[1]])), case[[2]], info = deparse(case[[1]]))
  }
  # Left out: the oracle pairs only sequences whose labels are both present and equal.
  set.seed(7)
  x <- random_sequences(300, c("A", "C", "D"), seed = 8, max_length = 5, p_na = 0)
  labels <- sample(c("V1", "V2", NA), length(x), TRUE)
  got <- sequence_pairs(x, by = labels, na = "drop", max_distance = 1, unknown = "ignore",
                        nthreads = 2)
  want <- which(outer(seq_along(x), seq_along(x), `<`) &
                  outer(labels, labels, `==`) %in% TRUE &
                  utils::adist(x) <= 1 & outer(nzchar(x), nzchar(x), `|`), arr.ind = TRUE)
  want <- want[order(want[, 1], want[, 2]), , drop = FALSE]
  expect_identical(cbind(got$from, got$to), unname(want))
  expect_false(any(is.na(labels[c(got$from, got$to)])))
  cl <- sequence_clusters(x, by = labels, na = "drop", unknown = "ignore", nthreads = 2)
  expect_identical(is.na(cl$cluster), is.na(labels))
  m <- motif_counts(x, k = 2, by = labels, na = "drop", unknown = "ignore", nthreads = 1)
  expect_identical(m, motif_counts(x[!is.na(labels)], k = 2, by = labels[!is.na(labels)],
                                   unknown = "ignore", nthreads = 1))
})

test_that("every function reads its sequences from a file as from the table in R", {
  dir <- withr::local_tempdir()
  set.seed(12)
  n <- 120
  x <- toupper(random_sequences(n, c("A", "C", "D", "E"), seed = 13, max_length = 7, p_na = 0))
  table <- data.frame(sequence_id = sprintf("s%03d", seq_len(n)), junction_aa = x,
                      v_call = sample(c("V1", "V2"), n, TRUE),
                      sample = sample(c("d1", "d2", "d3"), n, TRUE),
                      duplicate_count = sample(1:5, n, TRUE), epitope = sample(c("E1", "E2"), n,
                                                                               TRUE))
  path <- file.path(dir, "x.tsv")
  gz <- gzfile(path_y <- file.path(dir, "y.tsv.gz"), "w")
  utils::write.table(table, path, sep = "\t", quote = FALSE, row.names = FALSE)
  utils::write.table(table[1:40, ], gz, sep = "\t", quote = FALSE, row.names = FALSE)
  close(gz)
  read_back <- function(p) {
    read_sequences(p, column = "sequence_id",
                   labels = c("junction_aa", "v_call", "sample", "epitope"),
                   counts = "duplicate_count", nthreads = 1)[names(table)]
  }
  frame <- read_back(path)
  frame_y <- read_back(path_y)
  graph_rows <- function(g) igraph::as_data_frame(g, what = "both")
  cases <- list(
    list("graph", "igraph", function(...) graph_rows(sequence_graph(..., by = "v_call",
                                                                    nthreads = 1))),
    list("graph x y", "igraph", function(..., y) graph_rows(sequence_graph(..., y, nthreads = 1))),
    list("adjacency", "Matrix", function(...) sequence_adjacency(..., nthreads = 1)),
    list("adjacency x y", "Matrix", function(..., y) sequence_adjacency(..., y, nthreads = 1)),
    list("clusters", NULL, function(...) sequence_clusters(..., by = "v_call", nthreads = 1)),
    list("overlap", NULL, function(...) {
      repertoire_overlap(..., by = "v_call", count_column = "duplicate_count",
                         normalize = "morisita", nthreads = 1)
    }),
    list("motifs", NULL, function(...) motif_counts(..., k = 2:3, by = "v_call", nthreads = 1)),
    list("onehot", NULL, function(...) encode_onehot(..., pad = "centre", nthreads = 1)),
    list("properties", NULL, function(...) encode_properties(..., output = "array",
                                                             nthreads = 1))
  )
  for (case in cases) {
    if (!is.null(case[[2]]) && !requireNamespace(case[[2]], quietly = TRUE)) next
    f <- case[[3]]
    if (grepl("x y", case[[1]])) {
      expect_identical(f(file = path, y_file = path_y, y = NULL), f(frame, y = frame_y),
                       info = case[[1]])
    } else {
      expect_identical(f(file = path), f(frame), info = case[[1]])
    }
  }
  # the graph keeps every column of the file as a vertex attribute
  if (requireNamespace("igraph", quietly = TRUE)) {
    g <- sequence_graph(file = path, nthreads = 1)
    expect_identical(igraph::V(g)$epitope, table$epitope)
    expect_identical(igraph::V(g)$duplicate_count, table$duplicate_count)
  }
  errors <- list(
    list(quote(motif_counts("CASS", file = path)), "Give `x` or `file`, not both."),
    list(quote(encode_onehot()), "Give `x` or `file`."),
    list(quote(repertoire_overlap(file = path, sample_column = "donor")), sprintf(
      "Column `donor` named in `sample_column` not found in the header of `file` ('%s').", path)),
    list(quote(motif_counts(file = path, by = c("v_call", "sample"))),
         "With `file`, `by` must name one column."),
    list(quote(encode_properties(file = path, sequence_column = "cdr3")), sprintf(
      "Column `cdr3` named in `sequence_column` not found in the header of `file` ('%s').", path))
  )
  for (case in errors) {
    expect_identical(error_line(eval(case[[1]])), case[[2]], info = case[[2]])
  }
})

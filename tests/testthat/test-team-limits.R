# The user-facing functions on teams the system bounds, each in a child R process
# (helper-child-process.R): a thread limit below the count asked for, thread counts beyond
# what a capped address space holds, and stacks the system cannot reserve. Whatever team runs,
# the result is the one of a single thread, or the call ends with an R error that says to ask
# for fewer threads; R itself never goes down.

random_cdr3s <- c(
  "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
  "x <- vapply(1:20000, function(i) paste(sample(aa, 10, TRUE), collapse = ''), '')"
)

test_that("a sparse one-hot encoding under a thread limit holds every sequence", {
  # 20,000 sequences make blocks for four threads; under OMP_THREAD_LIMIT=2 only two run, and
  # each must still write the blocks it was not dealt by number.
  out <- run_child(c(
    random_cdr3s,
    "sparse <- encode_onehot(x, output = 'sparse', nthreads = 4)",
    "dense <- encode_onehot(x, nthreads = 4)",
    "cat(sprintf('%.0f %.0f', sum(sparse), sum(dense)), all(as.matrix(sparse) == dense), '\\n')"
  ), limits = "export OMP_THREAD_LIMIT=2;")
  expect_identical(out, c("200000 200000 TRUE", "TRUE"))
})

test_that("motifs counted by group at a million threads equal those of one thread", {
  skip_if(sanitizing, "the sanitizers need more address space")
  # 2,000 groups are more than a 2.5 GB address space has room for threads.
  out <- run_child(c(
    random_cdr3s,
    "groups <- sample(sprintf('g%04d', 1:2000), 20000, TRUE)",
    "one <- motif_counts(x, k = 2, by = groups, nthreads = 1)",
    "many <- motif_counts(x, k = 2, by = groups, nthreads = 1e6)",
    "cat(identical(many, one), nrow(one) > 0, '\\n')"
  ), limits = "ulimit -v 2500000;")
  expect_identical(out, c("TRUE TRUE", "TRUE"))
})

test_that("pairs whose team cannot have its stacks are an R error naming `nthreads`, or found", {
  skip_if(sanitizing, "the sanitizers need more address space")
  # 20,000 sequences make the candidate indexes build on several threads.
  out <- run_child(c(
    random_cdr3s,
    "one <- sequence_pairs(x, nthreads = 1)",
    "got <- tryCatch(sequence_pairs(x, nthreads = 4), error = function(e) conditionMessage(e))",
    "cat(if (is.character(got)) got else identical(got, one), '\\n')"
  ), limits = "export OMP_STACKSIZE=100G;")
  info <- paste(out, collapse = "\n")
  expect_length(out, 2)
  expect_true(identical(out[1], "TRUE") || grepl(paste0(
    "^The system could not start a team of [0-9]+ threads \\(it started [0-9]+, then: ",
    "[^)]+\\); ask for fewer with `nthreads`\\.$"), out[1]), info = info)
  expect_identical(out[2], "TRUE", info = info)
})

test_that("pairs read from a file at 10^5 threads equal those of the same sequences in R", {
  skip_if(sanitizing, "the sanitizers need more address space")
  out <- run_child(c(
    "path <- system.file('extdata', 'demo_cdr3.tsv', package = 'Quorvel')",
    "x <- utils::read.delim(path, colClasses = 'character')$cdr3",
    "from_vector <- sequence_pairs(x, nthreads = 1e5)",
    "from_file <- sequence_pairs(file = path, sequence_column = 'cdr3', nthreads = 1e5)",
    "cat(identical(from_file, from_vector), nrow(from_vector) > 0, '\\n')"
  ), limits = "ulimit -v 2500000;")
  expect_identical(out, c("TRUE TRUE", "TRUE"))
})

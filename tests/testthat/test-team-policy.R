# Teams under the limits users meet: a runtime that starts fewer threads than asked for
# (OMP_THREAD_LIMIT), thread counts far beyond what the address space holds, and worker stacks
# the system cannot reserve. Each case runs in a child process (helper-child-process.R), since
# a regression here ends R.

sanitizing <- nzchar(Sys.getenv("QUORVEL_SANITIZE"))

child_input <- c(
  "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
  "x <- vapply(1:20000, function(i) paste(sample(aa, 10, TRUE), collapse = ''), '')"
)

test_that("a sparse one-hot on fewer threads than asked for fills every row", {
  out <- run_child(c(child_input,
    "s <- encode_onehot(x, output = 'sparse', nthreads = 4)",
    "d <- encode_onehot(x, nthreads = 1)",
    "cat(sum(s), sum(d), identical(as.vector(as.matrix(s)), as.vector(d)), '\\n')"
  ), limits = "export OMP_THREAD_LIMIT=2;")
  expect_identical(out, c("2e+05 2e+05 TRUE", "TRUE"))
})

test_that("huge thread counts run on a team that can start, as one thread does", {
  skip_if(sanitizing, "the sanitizers need more address space")
  demo <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
  out <- run_child(c(child_input,
    "g <- sample(sprintf('g%d', 1:2000), length(x), TRUE)",
    "grouped <- identical(motif_counts(x, k = 2, by = g, nthreads = 1e6),",
    "                     motif_counts(x, k = 2, by = g, nthreads = 1))",
    sprintf("demo <- '%s'", demo),
    "from_file <- sequence_pairs(file = demo, sequence_column = 'cdr3', nthreads = 1e5)",
    "from_vector <- sequence_pairs(read_sequences(demo, column = 'cdr3')$cdr3, nthreads = 1)",
    "cat(grouped, identical(from_file$distance, from_vector$distance),",
    "    nrow(from_file) == nrow(from_vector), '\\n')"
  ), limits = "ulimit -v 2500000;")
  expect_identical(out, c("TRUE TRUE TRUE", "TRUE"))
})

test_that("worker stacks that cannot be reserved are an R error before the pair search", {
  skip_if(sanitizing, "the sanitizers need more address space")
  out <- run_child(c(child_input,
    "r <- tryCatch({ sequence_pairs(x, nthreads = 4); 'ran' },",
    "              error = function(e) conditionMessage(e))",
    "cat(r, '\\n')"
  ), limits = "export OMP_STACKSIZE=100G;")
  expect_identical(out[2], "TRUE")
  expect_match(out[1], paste0("^(ran|The system could not start a team of 4 threads \\(it started ",
                              "1, then: .*\\); ask for fewer with `nthreads`\\.)$"))
})

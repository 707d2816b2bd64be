# The R metric table against the engine's own (metric_table_cpp()): the same metrics with the
# same facts, the engine's sizes, the metric choices of every function; then the facts only R
# records, each held against what the engine returns; and the help page's row size.

test_that("the R metric table is the engine's, with the R notes on every metric", {
  engine <- metric_table_cpp()
  table <- metric_table()
  expect_identical(table[names(engine$metrics)], engine$metrics)
  expect_setequal(metric_notes$name, engine$metrics$name)
  expect_identical(table$links_copies, table$copies_at_zero)
  # Only the alignments of "nw" and "sw" put a sequence at a distance from its copies.
  expect_identical(table$name[!table$links_copies], c("nw", "sw"))
  expect_identical(table$numeric_distance, table$candidates == "length_window")
  expect_false(anyNA(table$equal_lengths))
  # Key partitions, which need the segments an edit spoils, cut only the length bands.
  expect_identical(!is.na(table$spoiled_per_edit), table$length_test)
  expect_identical(row_bytes(), engine$edge_row_bytes)
  expect_identical(indexed_budget(), engine$max_indexed_budget)

  functions <- list(sequence_pairs = sequence_pairs, sequence_clusters = sequence_clusters,
                    sequence_graph = sequence_graph, sequence_adjacency = sequence_adjacency,
                    shard_plan = shard_plan, repertoire_overlap = repertoire_overlap)
  for (name in names(functions)) {
    expect_identical(eval(formals(functions[[name]])$metric), metric_names(), info = name)
  }
  for (name in metric_names()) expect_identical(resolve_metric(name), name, info = name)
  expect_identical(resolve_metric("lv"), "levenshtein")
  expect_identical(resolve_metric("dl"), "damerau")
})

test_that("the R notes hold in the engine's results", {
  # Each case: what the note says, the arguments of a call on two sequences for `metric`, and
  # whether the note says they pair. Under a matrix of +100 for A, alignments put AAAA within 0
  # of a sequence eight residues longer; under the default scores a copy is not within 0. The
  # metrics of a length window charge every gap position, so eight of them are beyond 7.
  plus_a <- matrix(100, 1, 1, dimnames = list("A", "A"))
  cases <- list(
    list("copies are linked",
         function(m) list(c("CASS", "CASS"), max_distance = 0, metric = m),
         function(m) metric_fact(m, "links_copies")),
    list("unequal lengths pair",
         function(m) list(c("CASS", "CASSL"), max_distance = 40, metric = m),
         function(m) !metric_fact(m, "equal_lengths")),
    list("lengths beyond the limit pair",
         function(m) list(c("AAAA", strrep("A", 12)), max_distance = 7, metric = m,
                          subst_matrix = plus_a),
         function(m) !metric_fact(m, "length_test") &&
           metric_fact(m, "candidates") != "length_window")
  )
  for (case in cases) for (metric in metric_names()) {
    pairs <- do.call(sequence_pairs, c(case[[2]](metric), nthreads = 1))
    expect_identical(nrow(pairs) == 1L, case[[3]](metric),
                     info = sprintf("%s, %s", case[[1]], metric))
  }
})

test_that("sharded Damerau searches keep a transposition", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  # Hundreds of length-6 sequences with a conserved end, one band of lengths for the plans;
  # ACDEFF and ADCEFF are one transposition apart.
  set.seed(7)
  core <- vapply(1:400, function(i) {
    paste(sample(c("A", "C", "D", "E", "G", "H", "K"), 4, TRUE), collapse = "")
  }, "")
  x <- c(unique(paste0(core, "FF")), "ACDEFF", "ADCEFF")
  expect_true(all(shard_plan(x, metric = "damerau", shards = 10)$kind == "lengths"))
  want <- sequence_pairs(x, metric = "damerau", nthreads = 1)
  expect_identical(want[want$from == length(x) - 1L, "to"], length(x))
  for (shards in c(4, 10)) {
    expect_identical(sequence_pairs(x, metric = "damerau", shards = shards, nthreads = 1), want,
                     info = sprintf("%d shards", shards))
  }
})

test_that("the help page of sequence_pairs() gives the engine's bytes a row", {
  rd <- tools::Rd_db("Quorvel")[["sequence_pairs.Rd"]]
  text <- gsub("\\s+", " ", paste(as.character(rd), collapse = ""))
  expect_match(text, sprintf("at %d bytes a row", metric_table_cpp()$edge_row_bytes),
               fixed = TRUE)
})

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

test_that("tiles of one length keep the Damerau transpositions across their chunks", {
  # The planner cuts a length into tiles only when bands leave a shard far above the rest, so
  # the tiles are cut here as it would cut them: 300 sequences of length 6, then transpositions
  # of 40 of the first ones, which fall in the first chunk while their pairs fall in the last.
  set.seed(71)
  core <- unique(vapply(1:600, function(i) {
    paste(sample(c("A", "C", "D", "E", "G", "H", "K"), 5, TRUE), collapse = "")
  }, ""))
  base <- paste0(core[1:300], "F")
  swap <- function(s, k) {
    paste0(substr(s, 1, k - 1), substr(s, k + 1, k + 1), substr(s, k, k), substr(s, k + 2, 6))
  }
  x <- c(base, mapply(swap, base[1:40], sample(1:4, 40, TRUE), USE.NAMES = FALSE))
  want <- sequence_pairs(x, metric = "damerau", nthreads = 1)
  expect_gte(sum(want$from <= 40 & want$to > 300), 40)
  plan <- search_plan(x = x, y = NULL, max_distance = 1, distance_given = TRUE,
                      max_fraction = NULL, metric = "damerau", by = NULL, link = "all",
                      nthreads = 1, progress = FALSE, sequence_column = NULL,
                      id_column = "sequence_id", na = "error", subst_matrix = NULL,
                      gap_open = -10L, gap_extend = -1L)
  ctx <- shard_context(plan)
  settings <- list(link = "all", metric = "damerau", threshold = 1, scoring = plan$scoring,
                   reduce = "pairs", output_dir = NULL, format = "tsv", columns = FALSE,
                   threads = 1L)
  for (chunks in 3:5) {
    pieces <- cut_tiles(ctx$units[[1]]$x, 2 * read_work(ctx, seq_along(x)) / chunks, ctx, "6")
    expect_true(all(vapply(pieces, `[[`, "", "kind") == "tile"))
    shards <- lapply(deal_pieces(pieces, 3L), make_shard, ctx = ctx, share = Inf)
    found <- lapply(seq_along(shards), function(s) {
      run_shard(shard_payload(plan, shards[[s]], s, FALSE, NULL), settings)$pairs
    })
    from <- unlist(lapply(found, `[[`, "from"))
    to <- unlist(lapply(found, `[[`, "to"))
    o <- order(from, to)
    got <- data.frame(from = from[o], to = to[o],
                      distance = as.integer(unlist(lapply(found, `[[`, "distance"))[o]))
    expect_identical(got, want, info = sprintf("%d chunks", chunks))
  }
})

test_that("the help page of sequence_pairs() gives the engine's bytes a row", {
  rd <- tools::Rd_db("Quorvel")[["sequence_pairs.Rd"]]
  text <- gsub("\\s+", " ", paste(as.character(rd), collapse = ""))
  expect_match(text, sprintf("at %d bytes a row", metric_table_cpp()$edge_row_bytes),
               fixed = TRUE)
})

# Sharded searches against the single-process call, on the sequential, multisession and
# cluster backends of the future framework; a failing shard; shards writing their own files;
# repertoire overlap against all pairs of all rows.

skip_if_not_installed("future")

# Short sequences over four residues, most of them of one or two lengths, so that bands are
# too large and the plans cut them into key partitions and query chunks; copies, NA and empty
# sequences included.
shard_sequences <- function(n, seed) {
  set.seed(seed)
  len <- sample(c(0, 4:9), n, replace = TRUE, prob = c(0.02, 0.05, 0.1, 0.45, 0.25, 0.08, 0.05))
  s <- vapply(len, function(m) paste(sample(c("A", "C", "D", "E"), m, TRUE), collapse = ""), "")
  s[sample(n, n %/% 5)] <- sample(s, n %/% 5)
  s
}

shard_cases <- function() {
  x <- shard_sequences(160, 41)
  x[c(5, 90)] <- NA
  y <- shard_sequences(120, 42)
  v <- sample(c("V1", "V2", "V3"), 280, replace = TRUE)
  cases <- expand.grid(metric = c("levenshtein", "hamming", "damerau"), max_distance = 1:2,
                       input = c("one set", "query against target", "labels"),
                       stringsAsFactors = FALSE)
  lapply(seq_len(nrow(cases)), function(r) {
    case <- cases[r, ]
    args <- list(x = x, max_distance = case$max_distance, metric = case$metric, na = "drop",
                 nthreads = 1)
    if (case$input != "one set") args$y <- y
    if (case$input == "labels") args$by <- v
    list(info = do.call(paste, case), args = args)
  })
}

# Sharded pairs and clusters equal the single-process ones, row for row.
expect_sharded_identical <- function(cases, shards, backend, clusters = TRUE) {
  for (case in cases) {
    info <- paste(backend, case$info, "shards", shards)
    want <- do.call(sequence_pairs, case$args)
    got <- do.call(sequence_pairs, c(case$args, list(shards = shards)))
    expect_identical(got, want, info = info)
    if (clusters) {
      expect_identical(do.call(sequence_clusters, c(case$args, list(shards = shards))),
                       do.call(sequence_clusters, case$args), info = info)
    }
  }
}

test_that("sharded searches equal the single-process call on the sequential backend", {
  skip_on_cran()
  use_plan(future::sequential)
  cases <- shard_cases()
  expect_sharded_identical(cases, shards = 9, "sequential")
  expect_sharded_identical(cases[c(1, 8, 15)], shards = 30, "sequential", clusters = FALSE)
  star <- lapply(cases[c(2, 10, 18)], function(case) {
    case$args$link <- "star"
    case$args$max_fraction <- 0.25
    case$args$max_distance <- NULL
    case$info <- paste(case$info, "star, fraction 0.25")
    case
  })
  expect_sharded_identical(star, shards = 7, "sequential")
  tiles <- list(list(info = "sw one set", args = list(x = shard_sequences(120, 43), metric = "sw",
                                                      max_distance = 12, nthreads = 1)),
                list(info = "nw query against target",
                     args = list(x = shard_sequences(60, 44), y = shard_sequences(90, 45),
                                 metric = "nw", max_distance = 20, nthreads = 1)))
  expect_sharded_identical(tiles, shards = 6, "sequential")
})

test_that("sharded searches equal the single-process call on multisession and cluster backends", {
  skip_on_cran()
  skip_on_os("windows")
  withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  cases <- shard_cases()
  use_plan(future::multisession, workers = 2)
  expect_sharded_identical(cases, shards = 4, "multisession", clusters = FALSE)
  expect_sharded_identical(cases[c(1, 11, 15)], shards = 4, "multisession")
  expect_true(local_workers())
  # Nodes of another host are sent their texts through their connections; those of this one
  # read them from files this process writes.
  workers <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(workers), add = TRUE)
  use_plan(future::cluster, workers = workers)
  expect_true(local_workers())
  for (i in seq_along(workers)) workers[[i]]$host <- "node-elsewhere.example"
  use_plan(future::cluster, workers = workers)
  expect_false(local_workers())
  expect_sharded_identical(cases, shards = 4, "cluster", clusters = FALSE)
  # A run resumed on a backend that carries the texts otherwise knows its finished shards.
  x <- shard_sequences(400, 71)
  want <- sequence_pairs(x, max_distance = 1, nthreads = 1)
  dir <- withr::local_tempdir()
  first <- sequence_pairs(x, max_distance = 1, nthreads = 1, shards = 3, output_dir = dir)
  use_plan(future::multisession, workers = 2)
  again <- sequence_pairs(x, max_distance = 1, nthreads = 1, shards = 3, output_dir = dir)
  expect_identical(again, first)
  rows <- do.call(rbind, lapply(again$file, utils::read.delim))
  rows <- rows[order(rows$from, rows$to), ]
  rownames(rows) <- NULL
  expect_equal(rows, as.data.frame(want), ignore_attr = TRUE)
})

test_that("R's strings copied into a text column read as enc2utf8() gives them", {
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  x <- c("CASSF", latin1, enc2utf8("r\u00e9sum\u00e9"), "", "a\tb")
  expect_identical(as.character(text_column_cpp(x)), enc2utf8(x))
  expect_identical(nchar(text_column_cpp(x), "bytes"), nchar(enc2utf8(x), "bytes"))
})

test_that("texts left in a file for a worker that cannot read them whole stop its shard", {
  texts <- structure(list(path = file.path(withr::local_tempdir(), "texts-x-00001"), size = 10),
                     class = "quorvel_texts_file")
  expect_error(read_texts_file(texts, 1L), "are not there whole", fixed = TRUE)
  writeBin(as.raw(1:4), texts$path)
  expect_error(read_texts_file(texts, 1L), "are not there whole", fixed = TRUE)
  # Whole, but not such a part.
  writeBin(charToRaw("position\tsequence\n1\tCA\n2\tC"), texts$path)
  texts$size <- file.size(texts$path)
  texts$starts <- c(18, texts$size)
  expect_error(read_texts_file(texts, 1L), "A packed part ends inside a row.", fixed = TRUE)
})

test_that("a failing shard stops the call with its number and the worker's message", {
  use_plan(future::sequential)
  # 66,000 copies of one sequence make more rows than a data frame holds, in one shard only.
  x <- c(rep("CASS", 66000), shard_sequences(200, 46))
  error <- tryCatch(sequence_pairs(x, shards = 2, nthreads = 1, retries = 0),
                    error = conditionMessage)
  expect_match(error, "Shard 1 of 2 (lengths, shorter lengths 0, 4) failed.", fixed = TRUE)
  expect_match(error, "The result would have at least 2,177,967,0", fixed = TRUE)
  expect_match(error, "rows (identical sequences)", fixed = TRUE)
  error <- tryCatch(sequence_pairs(x, shards = 2, nthreads = 1), error = conditionMessage)
  expect_match(error, "Shard 1 of 2 (lengths, shorter lengths 0, 4) failed 2 times.", fixed = TRUE)
  # The failed shard leaves no file and no other starts; the manifest records it, with the
  # worker's message.
  dir <- withr::local_tempdir()
  expect_error(sequence_pairs(x, shards = 2, nthreads = 1, output_dir = dir), "Shard 1 of 2")
  expect_identical(list.files(dir), "manifest.tsv")
  manifest <- utils::read.delim(file.path(dir, "manifest.tsv"), comment.char = "#")
  expect_identical(manifest$status, c("failed", "pending"))
  expect_match(manifest$message[1], "The result would have at least", fixed = TRUE)
})

# The rows of a shard's file, by its name: Parquet as nanoparquet reads it, else text.
read_rows <- function(path, colClasses = NA) {
  if (endsWith(path, ".parquet")) return(as.data.frame(nanoparquet::read_parquet(path)))
  utils::read.delim(path, colClasses = colClasses)
}

test_that("shards write files that hold exactly the rows of the call", {
  use_plan(future::sequential)
  x <- data.frame(junction_aa = shard_sequences(150, 47), v_call = rep(c("V1", "V2"), 75),
                  sequence_id = sprintf("s%03d", 1:150))
  y <- data.frame(junction_aa = shard_sequences(80, 48), v_call = rep(c("V1", "V2"), 40),
                  sequence_id = sprintf("t%03d", 1:80))
  settings <- list(list(y = NULL, format = "tsv", columns = FALSE),
                   list(y = y, format = "tsv.gz", columns = TRUE),
                   list(y = NULL, format = "tsv.gz", columns = TRUE))
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    settings <- c(settings, list(list(y = NULL, format = "parquet", columns = FALSE),
                                 list(y = y, format = "parquet", columns = TRUE)))
  }
  for (s in settings) {
    info <- paste(if (is.null(s$y)) "one set" else "query against target", s$format, s$columns)
    dir <- withr::local_tempdir()
    want <- sequence_pairs(x, s$y, max_distance = 2, by = "v_call", columns = s$columns,
                           nthreads = 1)
    files <- sequence_pairs(x, s$y, max_distance = 2, by = "v_call", columns = s$columns,
                            nthreads = 1, shards = 5, output_dir = dir, output_format = s$format)
    expect_identical(names(files), c("shard", "file", "rows"), info = info)
    expect_true(all(endsWith(files$file, paste0(".", s$format))), info = info)
    tables <- lapply(files$file, read_rows, colClasses = vapply(want, class, ""))
    expect_identical(vapply(tables, nrow, 0L), as.integer(files$rows), info = info)
    got <- do.call(rbind, tables)
    got <- got[order(got$from, got$to), ]
    rownames(got) <- NULL
    expect_identical(got, want, info = info)
  }
  dir <- withr::local_tempdir()
  cl <- sequence_clusters(x, max_distance = 1, nthreads = 1, shards = 3, output_dir = dir)
  files <- attr(cl, "files")
  attr(cl, "files") <- NULL
  expect_identical(cl, sequence_clusters(x, max_distance = 1, nthreads = 1))
  rows <- do.call(rbind, lapply(files$file, utils::read.delim))
  expect_identical(nrow(rows), nrow(sequence_pairs(x, max_distance = 1, nthreads = 1)))
})

test_that("Parquet shards join into the clusters, and a finished run is taken up from them", {
  skip_if_not_installed("nanoparquet")
  use_plan(future::sequential)
  x <- shard_sequences(200, 61)
  want <- sequence_clusters(x, max_distance = 1, nthreads = 1)
  dir <- withr::local_tempdir()
  run <- function() {
    cl <- sequence_clusters(x, max_distance = 1, nthreads = 1, shards = 4, output_dir = dir,
                            output_format = "parquet")
    files <- attr(cl, "files")
    attr(cl, "files") <- NULL
    list(clusters = cl, files = files)
  }
  first <- run()
  expect_identical(first$clusters, want)
  expect_true(all(endsWith(first$files$file, ".parquet")))
  manifest <- utils::read.delim(file.path(dir, "manifest.tsv"), comment.char = "#")
  expect_identical(manifest$status, rep("done", nrow(first$files)))
  # Run again, every shard is finished: its forest comes from its Parquet file.
  again <- run()
  expect_identical(again$clusters, want)
  expect_identical(unname(tools::md5sum(again$files$file)),
                   unname(tools::md5sum(first$files$file)))
  rows <- do.call(rbind, lapply(first$files$file, read_rows))
  expect_identical(nrow(rows), nrow(sequence_pairs(x, max_distance = 1, nthreads = 1)))
  expect_error(sequence_pairs(x, max_distance = 1, nthreads = 1, shards = 4, output_dir = dir,
                              output_format = "tsv"),
               "Its `output_format` is parquet; this call's is tsv.", fixed = TRUE)
})

test_that("shard plans read parts of the input and balance work", {
  x <- shard_sequences(400, 49)
  plan <- shard_plan(x, max_distance = 1, shards = 6)
  expect_identical(names(plan), c("shard", "kind", "labels", "lengths", "owns", "part",
                                  "sequences", "searches", "work", "memory_mb", "indivisible"))
  expect_true(all(plan$sequences < length(x)))
  # Bands of lengths, one search each; the length of most sequences, a band of its own, says
  # it is above the share.
  expect_identical(plan$searches, rep(1L, nrow(plan)))
  expect_true(all(plan$kind == "lengths"))
  expect_true(all(plan$indivisible | plan$work <= 1.3 * mean(plan$work)))
  cross <- shard_plan(x[1:300], x[301:400], max_distance = 2, shards = 5)
  expect_true("targets" %in% names(cross))
  # The memory estimate under each kind of index: deletion bands (within the budget and past
  # it), a limit by length, Hamming segments, none for an alignment, and a query set.
  kinds <- list(list(max_distance = 2), list(max_distance = 4), list(max_fraction = 0.1),
                list(metric = "hamming", max_distance = 2), list(metric = "sw"))
  for (args in kinds) {
    memory <- do.call(shard_plan, c(list(x, shards = 3), args))$memory_mb
    expect_true(all(is.finite(memory) & memory > 0), info = deparse(args))
  }
  expect_true(all(is.finite(cross$memory_mb) & cross$memory_mb > 0))
  expect_error(shard_plan(x, shards = 0), "`shards` must be a positive whole number or \"auto\".",
               fixed = TRUE)
})

# CDR3-like sequences: "CAS", 6 to 14 residues (mostly 8 to 11), "F"; half of them copies or
# one-edit mutants of earlier ones.
cdr3_like <- function(n, seed) {
  set.seed(seed)
  aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  middle <- sample(6:14, n, replace = TRUE, prob = stats::dnorm(6:14, 9.5, 1.8))
  s <- vapply(middle, function(m) paste(c("CAS", sample(aa, m, TRUE), "F"), collapse = ""), "")
  for (i in sort(sample(2:n, n %/% 2))) {
    from <- s[sample.int(i - 1L, 1L)]
    at <- sample.int(nchar(from), 1L)
    s[i] <- switch(sample(3L, 1L),
                   from,
                   paste0(substr(from, 1L, at - 1L), sample(aa, 1L), substring(from, at + 1L)),
                   paste0(substr(from, 1L, at - 1L), substring(from, at + 1L)))
  }
  s
}

# The work of the whole search at Levenshtein d, by its definition: every sequence counted as
# its deletion variants of up to d (at most 3) deletions, sum(choose(L, 0:d)), and every pair
# of one set as 14 of them (a set this small is its own sample, so its pairs are counted
# exactly).
variant_work <- function(x, y, d, by = NULL) {
  len <- nchar(c(x, y))
  pairs <- if (is.null(y)) nrow(sequence_pairs(x, max_distance = d, by = by, nthreads = 1)) else 0
  sum(vapply(len, function(L) sum(choose(L, 0:min(d, 3, L))), 0)) + 14 * pairs
}

test_that("shard plans hold at most the shards asked for, of balanced work adding up to the whole", {
  x <- cdr3_like(3000, 61)
  y <- cdr3_like(1500, 62)
  v <- sample(sprintf("V%d", 1:4), 4500, replace = TRUE, prob = c(0.6, 0.3, 0.07, 0.03))
  inputs <- list(list(info = "one set", x = x, y = NULL, by = NULL),
                 list(info = "query against target", x = x, y = y, by = NULL),
                 list(info = "labels", x = x, y = NULL, by = v[1:3000]))
  for (input in inputs) {
    for (d in 1:2) {
      whole <- variant_work(input$x, input$y, d, input$by)
      expect_equal(sum(shard_plan(input$x, input$y, max_distance = d, by = input$by,
                                  shards = 1)$work), whole, info = input$info)
      for (shards in c(2, 3, 5, 8, 13)) {
        info <- sprintf("%s, d = %d, shards = %d", input$info, d, shards)
        plan <- shard_plan(input$x, input$y, max_distance = d, by = input$by, shards = shards)
        expect_lte(nrow(plan), shards)
        # A band reads the d lengths above its own again, so no sequence is read more than
        # 1 + d times; only a shard that says it cannot be cut is above 1.3 times the mean.
        expect_gte(sum(plan$work), whole)
        expect_lte(sum(plan$work), (1 + d) * whole)
        expect_true(all(plan$indivisible | plan$work <= 1.3 * mean(plan$work)), info = info)
        expect_true(all(plan$sequences < length(input$x)), info = info)
      }
    }
  }
  # 400 copies of one sequence cannot be cut: the plan says so.
  copies <- c(rep("CASSLGQF", 400), x[1:200])
  plan <- shard_plan(copies, max_distance = 1, shards = 4)
  expect_lte(nrow(plan), 4)
  expect_true(any(plan$indivisible))
})

test_that("finer plans weighed from counts alone are the plans their pieces make", {
  # The planner weighs a finer cut from the lengths' counts and makes its tiles and chunks only
  # when it may be taken; with every cut made and dealt (dry_loads() giving nothing), each
  # plan must come out the same.
  x <- cdr3_like(3000, 66)
  # The most common length, with copies, is far above the even share of many shards.
  crowded <- c(x, rep(x[nchar(x) == 12][1:40], 25))
  plans <- function() {
    out <- list()
    for (input in list(x, crowded)) {
      for (d in 1:2) {
        for (shards in c(3, 8, 20)) {
          out[[length(out) + 1L]] <- shard_plan(input, max_distance = d, shards = shards)
        }
      }
    }
    out
  }
  ns <- asNamespace("Quorvel")
  dry_loads <- ns$dry_loads
  unlockBinding("dry_loads", ns)
  swap <- function(f) assign("dry_loads", f, envir = ns)
  withr::defer({
    swap(dry_loads)
    lockBinding("dry_loads", ns)
  })
  weighed <- 0L
  swap(function(...) {
    out <- dry_loads(...)
    if (!is.null(out)) weighed <<- weighed + 1L
    out
  })
  by_counts <- plans()
  swap(function(...) NULL)
  expect_gt(weighed, 0L)
  expect_identical(by_counts, plans())
})

test_that("balanced plans of CDR3-like sets find the rows of the single-process call", {
  use_plan(future::sequential)
  x <- cdr3_like(1200, 63)
  y <- cdr3_like(500, 64)
  cases <- expand.grid(metric = c("levenshtein", "hamming", "damerau"), d = 1:2,
                       cross = c(FALSE, TRUE), link = c("all", "star"), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    args <- list(x = x, y = if (case$cross) y, max_distance = case$d, metric = case$metric,
                 link = case$link, nthreads = 1)
    want <- do.call(sequence_pairs, args)
    for (shards in c(3, 11)) {
      expect_identical(do.call(sequence_pairs, c(args, list(shards = shards))), want,
                       info = paste(do.call(paste, case), "shards", shards))
    }
  }
})

test_that("a band searched as its owned lengths and its partners keeps the rows of one search", {
  # Owned lengths with gaps, so that partners lie above, between and below them; copies, labels
  # and both links. The oracle is the search of all the band reads, with the pairs it owns kept.
  x <- cdr3_like(900, 65)
  x <- c(x, substr(x[1:300], 1, 9), substr(x[301:500], 2, 12))
  v <- sample(c("TRBV1", "TRBV2"), length(x), replace = TRUE)
  cases <- expand.grid(d = c(1, 2, 3), own = c("9-11", "10,13", "12,14-15"),
                       link = c("all", "star"), labels = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    own <- eval(parse(text = paste0("c(", gsub("-", ":", case$own), ")")))
    read <- which(nchar(x) %in% unlist(lapply(own, function(m) m + 0:case$d)))
    p <- list(x_seq = x[read], codes = if (case$labels) list(match(v[read], unique(v))) else list())
    settings <- list(link = case$link, metric = "levenshtein", threshold = case$d,
                     scoring = Quorvel:::read_scoring("levenshtein", NULL, -10L, -1L),
                     threads = 1L)
    lp <- Quorvel:::shard_local_plan(p, settings)
    task <- list(x = seq_along(read), rule = "all", own = own)
    pairs <- Quorvel:::search_pairs(lp)$pairs
    keep <- Quorvel:::task_owns(pairs, task, lp)
    band <- Quorvel:::band_pairs(lp, task)
    want <- list(from = pairs$from[keep], to = pairs$to[keep], distance = pairs$distance[keep])
    expect_identical(band, want, info = do.call(paste, case))
    # The same band as a worker reads it from its packed texts, straight into its two sides.
    sent <- modifyList(p, list(x_seq = Quorvel:::pack_texts(x[read]), x_pos = read,
                               tasks = list(task)))
    worker <- Quorvel:::shard_input(sent, c(settings, list(columns = FALSE)))
    expect_null(worker$x_seq)
    expect_identical(Quorvel:::band_pairs(Quorvel:::shard_local_plan(worker, settings), task),
                     want, info = paste("packed", do.call(paste, case)))
  }
})

# All pairs of rows of the cohort, weighted by the product of their counts.
overlap_oracle <- function(seqs, sample, count, samples, within) {
  n <- length(seqs)
  ok <- within(seqs)
  ok[outer(!nzchar(seqs), !nzchar(seqs), `&`)] <- FALSE
  diag(ok) <- FALSE
  out <- matrix(0, samples, samples)
  for (i in seq_len(n)) for (j in seq_len(n)) if (ok[i, j] && (sample[i] != sample[j] || i < j)) {
    out[sample[i], sample[j]] <- out[sample[i], sample[j]] + count[i] * count[j]
  }
  out
}

test_that("repertoire overlap equals the sums over all pairs of rows", {
  use_plan(future::sequential)
  set.seed(50)
  cohort <- data.frame(junction_aa = shard_sequences(120, 51),
                       sample = sample(c("s1", "s2", "s3", "s4"), 120, replace = TRUE),
                       count = sample(1:5, 120, replace = TRUE))
  hamming <- function(d) function(s) {
    outer(s, s, Vectorize(function(a, b) {
      nchar(a) == nchar(b) && sum(strsplit(a, "")[[1]] != strsplit(b, "")[[1]]) <= d
    }))
  }
  cases <- expand.grid(metric = c("levenshtein", "hamming"), d = 0:2, counts = c(FALSE, TRUE),
                       shards = c(0, 4), stringsAsFactors = FALSE)
  names <- c("s1", "s2", "s3", "s4")
  samples <- match(cohort$sample, names)
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    within <- if (case$metric == "hamming") hamming(case$d) else function(s) adist(s) <= case$d
    weight <- if (case$counts) cohort$count else rep(1, nrow(cohort))
    want <- overlap_oracle(cohort$junction_aa, samples, weight, 4, within)
    dimnames(want) <- list(names, names)
    want <- want[sort(unique(cohort$sample)), sort(unique(cohort$sample))]
    got <- repertoire_overlap(cohort, max_distance = case$d, metric = case$metric,
                              count_column = if (case$counts) "count",
                              shards = if (case$shards > 0) case$shards, nthreads = 1)
    expect_equal(got, want, info = do.call(paste, case))
  }
  listed <- split(cohort$junction_aa, factor(cohort$sample, names))
  expect_equal(repertoire_overlap(listed, nthreads = 1),
               repertoire_overlap(cohort, nthreads = 1)[names, names])
  for (bad in c(Inf, 1e300)) {
    cohort$count[7] <- bad
    expect_error(repertoire_overlap(cohort, count_column = "count", nthreads = 1),
                 sprintf("Row 7 holds %s.", format(bad)), fixed = TRUE, info = format(bad))
  }
})

test_that("output folders are checked before the search and never keep a partial file", {
  use_plan(future::sequential)
  x <- shard_sequences(150, 50)
  dir <- withr::local_tempdir()
  first <- sequence_pairs(x, max_distance = 2, nthreads = 1, shards = 3, output_dir = dir)
  expect_error(sequence_pairs(x, max_distance = 2, nthreads = 1, shards = 2, output_dir = dir),
               sprintf("holds %d shard files of another run", nrow(first)), fixed = TRUE)
  again <- sequence_pairs(x, max_distance = 2, nthreads = 1, shards = 2, output_dir = dir,
                          overwrite = TRUE)
  expect_setequal(list.files(dir, full.names = TRUE),
                  c(normalizePath(again$file), file.path(normalizePath(dir), "manifest.tsv")))
  expect_error(sequence_pairs(x, nthreads = 1, output_dir = dir, overwrite = NA),
               "`overwrite` must be `TRUE` or `FALSE`.", fixed = TRUE)
  blocked <- file.path(withr::local_tempfile(), "inside")
  file.create(dirname(blocked))
  error <- tryCatch(sequence_pairs(x, nthreads = 1, output_dir = blocked), error = identity)
  expect_match(cli::ansi_strip(conditionMessage(error)),
               "^Cannot create the folder .*inside' of `output_dir`\\.\nx .*Not a directory")
  skip_on_os("windows")
  skip_if(Sys.info()[["effective_user"]] == "root", "root writes in read-only folders")
  locked <- withr::local_tempdir()
  Sys.chmod(locked, "0555")
  expect_error(sequence_pairs(x, nthreads = 1, output_dir = locked),
               "Cannot write in the folder", fixed = TRUE)
})

test_that("a shard file cut short by a full disk is an error and is removed", {
  # 50 kB is far less than the shard's 499,500 rows (over 1 MB even compressed): every write
  # past it fails, as on a full disk.
  for (format in c("tsv", "tsv.gz")) {
    out <- run_child(c(
      "options(future.plan = 'sequential')",
      "x <- rep(c('CASSLGQETQYF', 'CASSLGQETQYW'), 500)",
      "dir <- tempfile(); dir.create(dir)",
      sprintf(paste("r <- tryCatch({ sequence_pairs(x, nthreads = 1, output_dir = dir,",
                    "retries = 0, output_format = '%s'); 'written' }, error = function(e)",
                    "gsub('\\\\s+', ' ', cli::ansi_strip(conditionMessage(e))))"), format),
      "cat(r, '\\n')",
      "left <- setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), 'manifest.tsv')",
      "cat(length(left), '\\n')"
    ), limits = "trap '' XFSZ; ulimit -f 50;", lines = 3)
    expect_match(out[1], "Shard 1 of 1 .* failed\\. .* Writing .*pairs-00001\\.tsv.* failed: ",
                 info = format)
    expect_identical(out[2:3], c("0", "TRUE"), info = format)
  }
})

test_that("shard files hold the fields paste() makes of the rows, plain and gzip", {
  # The writer takes integer columns as numbers and every other column as R's own text of it.
  set.seed(3)
  n <- 500
  rows <- data.frame(from = sample(c(1:50, NA), n, TRUE), to = sample.int(1e6, n, TRUE),
                     distance = sample(c(0, 1.5, 1e5, 1 / 3, 24, NA, -2, 1e-20), n, TRUE),
                     sequence = sample(c("CASSLGQETQYF", "", NA, "CAS\u00e9F"), n, TRUE),
                     v_call = factor(sample(c("TRBV7-2", "TRBV19"), n, TRUE)),
                     kept = sample(c(TRUE, FALSE, NA), n, TRUE))
  for (r in list(rows, rows[0, ], rows[1, ])) {
    want <- c(paste(names(r), collapse = "\t"),
              if (nrow(r)) do.call(paste, c(unname(as.list(r)), sep = "\t")))
    for (gzip in c(FALSE, TRUE)) {
      path <- withr::local_tempfile()
      expect_true(Quorvel:::write_tsv_part(r, path, gzip, stop), info = gzip)
      con <- if (gzip) gzfile(path, "rb") else file(path, "rb")
      got <- readLines(con, encoding = "UTF-8")
      close(con)
      expect_identical(got, enc2utf8(want), info = sprintf("%d rows, gzip %s", nrow(r), gzip))
    }
  }
})

# The rows of the shard files of a folder, sorted as the call sorts them.
rows_of_files <- function(files, want) {
  got <- do.call(rbind, lapply(files, utils::read.delim, colClasses = vapply(want, class, "")))
  got <- got[order(got$from, got$to), ]
  rownames(got) <- NULL
  got
}

read_manifest_table <- function(dir) {
  utils::read.delim(file.path(dir, "manifest.tsv"), comment.char = "#",
                    colClasses = c(checksum = "character", message = "character"))
}

test_that("a run of the same call redoes only the shards that are missing or changed", {
  use_plan(future::sequential)
  x <- cdr3_like(800, 65)
  dir <- withr::local_tempdir()
  want <- sequence_pairs(x, max_distance = 2, nthreads = 1)
  first <- sequence_pairs(x, max_distance = 2, nthreads = 1, shards = 5, output_dir = dir)
  manifest <- read_manifest_table(dir)
  expect_identical(manifest$status, rep("done", nrow(first)))
  expect_identical(as.numeric(manifest$rows), first$rows)
  expect_identical(manifest$checksum, unname(tools::md5sum(first$file)))
  expect_identical(rows_of_files(first$file, want), want)
  # One file lost, one cut short, one left half-written: only those two shards run again.
  unlink(first$file[2])
  writeLines("from\tto\tdistance", first$file[4])
  writeLines("partial", file.path(dir, ".partial-pairs-00003.tsv"))
  Sys.setFileTime(first$file[c(1, 3, 5)], as.POSIXct("2001-01-01", tz = "UTC"))
  again <- sequence_pairs(x, max_distance = 2, nthreads = 1, shards = 5, output_dir = dir)
  expect_identical(again, first)
  expect_identical(rows_of_files(again$file, want), want)
  expect_identical(format(file.mtime(again$file[c(1, 3, 5)]), "%Y", tz = "UTC"), rep("2001", 3))
  expect_true(all(file.mtime(again$file[c(2, 4)]) > as.POSIXct("2020-01-01")))
  expect_false(file.exists(file.path(dir, ".partial-pairs-00003.tsv")))
  # Another call is an error naming what differs; overwrite starts anew.
  differs <- list(
    list(args = list(max_distance = 1), message = "Its `max_distance` is 2; this call's is 1."),
    list(args = list(metric = "hamming"),
         message = "Its `metric` is levenshtein; this call's is hamming."),
    list(args = list(output_format = "tsv.gz"),
         message = "Its `output_format` is tsv; this call's is tsv.gz."),
    list(args = list(shards = 4), message = "Its `shards` is 5; this call's is 4."),
    list(args = list(x = replace(x, 10, "CASSQQQQF")),
         message = "other sequences or labels than this call's.")
  )
  for (case in differs) {
    args <- utils::modifyList(list(x = x, max_distance = 2, nthreads = 1, shards = 5,
                                   output_dir = dir), case$args)
    error <- tryCatch(do.call(sequence_pairs, args), error = function(e) {
      cli::ansi_strip(conditionMessage(e))
    })
    expect_match(error, "holds 5 shard files of another run", fixed = TRUE,
                 info = case$message)
    expect_match(error, case$message, fixed = TRUE, info = case$message)
  }
  expect_error(sequence_pairs(x, max_distance = 2, nthreads = 1, shards = 5, output_dir = dir,
                              resume = FALSE), "Pass `resume = TRUE` to finish that run.",
               fixed = TRUE)
  expect_error(sequence_pairs(x, nthreads = 1, shards = 5, output_dir = dir, resume = NA),
               "`resume` must be `TRUE` or `FALSE`.", fixed = TRUE)
  fresh <- sequence_pairs(x, max_distance = 1, nthreads = 1, shards = 3, output_dir = dir,
                          overwrite = TRUE)
  expect_identical(rows_of_files(fresh$file, want[want$distance <= 1, ]),
                   sequence_pairs(x, max_distance = 1, nthreads = 1))
  expect_setequal(list.files(dir), c("manifest.tsv", basename(fresh$file)))
  # Clusters taken up from a run that stopped give the clusters of one process.
  dir <- withr::local_tempdir()
  whole <- sequence_clusters(x, max_distance = 2, nthreads = 1)
  cl <- sequence_clusters(x, max_distance = 2, nthreads = 1, shards = 4, output_dir = dir)
  unlink(attr(cl, "files")$file[3])
  cl <- sequence_clusters(x, max_distance = 2, nthreads = 1, shards = 4, output_dir = dir)
  attr(cl, "files") <- NULL
  expect_identical(cl, whole)
})

test_that("a failing shard is run again, up to `retries` times", {
  use_plan(future::sequential)
  x <- cdr3_like(600, 66)
  want <- sequence_pairs(x, max_distance = 1, nthreads = 1)
  failures <- new.env()
  # Shard 2 fails the first `failures$left` times it runs.
  tracer <- bquote({
    if (p$index == 2L && .(failures)$left > 0) {
      assign("left", .(failures)$left - 1, envir = .(failures))
      stop("the node ran out of scratch space")
    }
  })
  suppressMessages(trace("shard_result", tracer, where = asNamespace("Quorvel"), print = FALSE))
  withr::defer(suppressMessages(untrace("shard_result", where = asNamespace("Quorvel"))))
  cases <- data.frame(left = c(1, 1, 2, 2), retries = c(1, 0, 1, 2),
                      fails = c(FALSE, TRUE, TRUE, FALSE))
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    info <- sprintf("%d failures, %d retries", case$left, case$retries)
    failures$left <- case$left
    dir <- withr::local_tempdir()
    got <- tryCatch(sequence_pairs(x, max_distance = 1, nthreads = 1, shards = 4,
                                   output_dir = dir, retries = case$retries),
                    error = function(e) cli::ansi_strip(conditionMessage(e)))
    if (case$fails) {
      expect_match(got, "^Shard 2 of 4 \\(.*\\) failed", info = info)
      expect_match(got, "the node ran out of scratch space", fixed = TRUE, info = info)
      expect_match(got, "Run the same call again", fixed = TRUE, info = info)
      got <- sequence_pairs(x, max_distance = 1, nthreads = 1, shards = 4, output_dir = dir)
    }
    expect_identical(rows_of_files(got$file, want), want, info = info)
    expect_identical(failures$left, 0, info = info)
  }
  failures$left <- 1
  expect_identical(sequence_pairs(x, max_distance = 1, nthreads = 1, shards = 4), want)
  expect_error(sequence_pairs(x, nthreads = 1, shards = 4, retries = -1),
               "`retries` must be a whole number from 0 to 100.", fixed = TRUE)
})

test_that("a worker killed mid-run stops the call; the same call run again finishes it", {
  skip_on_os("windows")
  withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  x <- cdr3_like(1500, 67)
  want <- sequence_pairs(x, max_distance = 2, nthreads = 1)
  shards <- nrow(shard_plan(x, max_distance = 2, shards = 6))
  dir <- withr::local_tempdir()
  flag <- file.path(withr::local_tempdir(), "killed")
  workers <- parallel::makePSOCKcluster(2)
  parallel::clusterEvalQ(workers, suppressPackageStartupMessages(library(Quorvel)))
  # The worker that starts shard 3 kills itself, once.
  parallel::clusterCall(workers, function(flag) {
    trace("shard_result", where = asNamespace("Quorvel"), print = FALSE,
          tracer = bquote(if (p$index == 3L && !file.exists(.(flag))) {
            file.create(.(flag))
            tools::pskill(Sys.getpid(), tools::SIGKILL)
          }))
  }, flag)
  use_plan(future::cluster, workers = workers)
  error <- tryCatch(sequence_pairs(x, max_distance = 2, nthreads = 1, shards = 6,
                                   output_dir = dir, retries = 0),
                    error = function(e) cli::ansi_strip(conditionMessage(e)))
  try(parallel::stopCluster(workers), silent = TRUE)
  expect_true(file.exists(flag))
  expect_match(error, sprintf("^Shard 3 of %d \\(.*\\) failed\\.", shards))
  expect_match(error, "The future backend failed", fixed = TRUE)
  manifest <- read_manifest_table(dir)
  expect_identical(manifest$status[3], "failed")
  expect_false(file.exists(file.path(dir, "pairs-00003.tsv")))
  use_plan(future::multisession, workers = 2)
  again <- sequence_pairs(x, max_distance = 2, nthreads = 1, shards = 6, output_dir = dir)
  expect_identical(read_manifest_table(dir)$status, rep("done", shards))
  expect_identical(rows_of_files(again$file, want), want)
})

test_that("overlap indices equal their definitions, classical at distance 0", {
  use_plan(future::sequential)
  set.seed(52)
  seqs <- shard_sequences(60, 53)
  cohort <- data.frame(junction_aa = sample(seqs, 150, replace = TRUE),
                       sample = sample(c("s3", "s1", "s2"), 150, replace = TRUE),
                       count = sample(1:6, 150, replace = TRUE))
  names <- c("s1", "s2", "s3")
  for (d in 0:1) {
    near <- function(a, b) adist(a, b) <= d
    distinct <- lapply(names, function(s) unique(cohort$junction_aa[cohort$sample == s]))
    jaccard <- outer(seq_along(names), seq_along(names), Vectorize(function(i, j) {
      shared <- (sum(rowSums(near(distinct[[i]], distinct[[j]])) > 0) +
                 sum(rowSums(near(distinct[[j]], distinct[[i]])) > 0)) / 2
      if (i == j) 1 else shared / (length(distinct[[i]]) + length(distinct[[j]]) - shared)
    }))
    # Morisita-Horn from clone counts per distinct sequence, generalised to near sequences.
    w <- lapply(names, function(s) {
      r <- cohort[cohort$sample == s, ]
      tapply(r$count, r$junction_aa, sum)
    })
    cross <- function(i, j) sum(outer(w[[i]], w[[j]]) * near(names(w[[i]]), names(w[[j]])))
    morisita <- outer(seq_along(names), seq_along(names), Vectorize(function(i, j) {
      dom <- function(k) cross(k, k) / sum(w[[k]])^2
      if (i == j) 1 else 2 * cross(i, j) / ((dom(i) + dom(j)) * sum(w[[i]]) * sum(w[[j]]))
    }))
    dimnames(jaccard) <- dimnames(morisita) <- list(names, names)
    for (shards in list(NULL, 3)) {
      info <- sprintf("d = %d, shards = %s", d, format(shards))
      expect_equal(repertoire_overlap(cohort, max_distance = d, normalize = "jaccard",
                                      shards = shards, nthreads = 1), jaccard, info = info)
      expect_equal(repertoire_overlap(cohort, max_distance = d, normalize = "morisita",
                                      count_column = "count", shards = shards, nthreads = 1),
                   morisita, info = info)
    }
  }
  expect_identical(rownames(repertoire_overlap(cohort, nthreads = 1)), names)
})

test_that("the shipped Slurm template runs a sharded call end to end through batchtools", {
  skip_on_os("windows")
  skip_if_not_installed("future.batchtools")
  # Under R CMD check (whose tests run in the package's .Rcheck folder) the third future of
  # this run has stopped with "cannot open the connection" while the suite's runs pass; until
  # that is understood the end-to-end run is left to the suite.
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) || grepl("\\.Rcheck", getwd()),
          "the batchtools run is left to the suite")
  template <- system.file("batchtools", "slurm.tmpl", package = "Quorvel")
  expect_true(nzchar(template))
  withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  # Cluster functions that fill in the template as Slurm's do and run the job script with
  # bash here, where sbatch would queue it: every #SBATCH line is then a comment.
  text <- paste(readLines(template), collapse = "\n")
  jobs <- batchtools::makeClusterFunctions(
    name = "slurm template, run here",
    submitJob = function(reg, jc) {
      script <- batchtools::cfBrewTemplate(reg, text, jc)
      system2("bash", script, wait = FALSE, stdout = FALSE, stderr = FALSE)
      batchtools::makeSubmitJobResult(status = 0L, batch.id = jc$job.hash)
    },
    store.job.collection = TRUE
  )
  # Each future's batchtools registry goes under .future/ of the working folder.
  withr::local_dir(withr::local_tempdir())
  use_plan(future.batchtools::batchtools_custom, cluster.functions = jobs, workers = 3,
           resources = list(ncpus = 1, memory = "1G", walltime = 600))
  x <- data.frame(junction_aa = cdr3_like(500, 71), v_call = rep_len(c("V1", "V2", "V3"), 500))
  for (format in c("tsv.gz", if (requireNamespace("nanoparquet", quietly = TRUE)) "parquet")) {
    dir <- withr::local_tempdir()
    want <- sequence_pairs(x, max_distance = 1, by = "v_call", nthreads = 1)
    files <- sequence_pairs(x, max_distance = 1, by = "v_call", nthreads = 1, shards = 3,
                            output_dir = dir, output_format = format)
    got <- do.call(rbind, lapply(files$file, read_rows,
                                 colClasses = c("integer", "integer", "integer")))
    got <- got[order(got$from, got$to), ]
    rownames(got) <- NULL
    expect_identical(got, want, info = format)
    manifest <- utils::read.delim(file.path(dir, "manifest.tsv"), comment.char = "#")
    expect_identical(manifest$status, rep("done", 3), info = format)
  }
  expect_identical(sequence_clusters(x, max_distance = 1, by = "v_call", nthreads = 1,
                                     shards = 3),
                   sequence_clusters(x, max_distance = 1, by = "v_call", nthreads = 1))
})

# A TSV file of CDR3-like sequences with many near pairs, empty and "NA" fields among them, a
# gene column and identifiers; gzip-compressed when the path ends in .gz.
write_cdr3_file <- function(n, seed, path) {
  x <- cdr3_like(n, seed)
  x[sample(n, n %/% 40)] <- ""
  x[sample(n, n %/% 40)] <- "NA"
  v <- sample(c("TRBV7", "TRBV19", "TRBV28"), n, replace = TRUE)
  lines <- c("junction_aa\tv_call\tsequence_id", paste(x, v, sprintf("r%d", seq_len(n)), sep = "\t"))
  con <- if (endsWith(path, ".gz")) gzfile(path, "wb") else file(path, "wb")
  writeLines(lines, con)
  close(con)
  path
}

# What the driver of a sharded search of a file made of its sequences: the strings of each
# search's sequence column once the parts are written, recorded by a tracer on write_parts().
trace_made_strings <- function(envir = parent.frame()) {
  seen <- new.env()
  seen$made <- numeric()
  tracer <- bquote(assign("made", c(.(seen)$made, text_column_made_cpp(plan$x$seq),
                                    if (!is.null(plan$y)) text_column_made_cpp(plan$y$seq)),
                          envir = .(seen)))
  suppressMessages(trace("write_parts", exit = tracer, where = asNamespace("Quorvel"),
                         print = FALSE))
  withr::defer(suppressMessages(untrace("write_parts", where = asNamespace("Quorvel"))),
               envir = envir)
  seen
}

test_that("columns of read_sequences() are searched and planned from their store", {
  dir <- withr::local_tempdir()
  path <- write_cdr3_file(900, 70, file.path(dir, "cdr3.tsv"))
  plain <- utils::read.delim(path, colClasses = "character", na.strings = character())
  cases <- list(
    list(info = "one set", args = list(max_distance = 1)),
    list(info = "labels", args = list(max_distance = 2, by = "v_call")),
    list(info = "star", args = list(max_distance = 1, link = "star")),
    list(info = "query against target", args = list(max_distance = 1), y = TRUE)
  )
  for (case in cases) {
    read <- read_sequences(path, labels = c("v_call", "sequence_id"), nthreads = 2)
    target <- if (isTRUE(case$y)) read_sequences(path, nthreads = 1)[1:300, , drop = FALSE]
    want <- do.call(sequence_pairs, c(list(plain, if (isTRUE(case$y)) plain[1:300, ]),
                                      case$args, nthreads = 2))
    got <- do.call(sequence_pairs, c(list(read, target), case$args, nthreads = 2))
    expect_identical(got, want, info = case$info)
    expect_identical(do.call(shard_plan, c(list(read, target), case$args, shards = 5)),
                     do.call(shard_plan, c(list(plain, if (isTRUE(case$y)) plain[1:300, ]),
                                           case$args, shards = 5)), info = case$info)
    expect_identical(Quorvel:::text_column_made_cpp(read$junction_aa), 0, info = case$info)
  }
  # Residues outside the alphabet are found in the store, and only their strings are made.
  lower <- file.path(dir, "lower.tsv")
  writeLines(c("junction_aa", "CASSLGQF", "cassf", "CASSLGQY", "CAS-F", "CASRF"), lower)
  read <- read_sequences(lower, nthreads = 1)
  plain <- utils::read.delim(lower)
  message <- function(x) {
    tryCatch(sequence_pairs(x, nthreads = 1), message = function(m) conditionMessage(m))
  }
  expect_match(message(read), "2 sequences of `x` hold residues outside", fixed = TRUE)
  expect_identical(message(read), message(plain))
  expect_identical(Quorvel:::text_column_made_cpp(read$junction_aa), 2)
  # A column R has changed is read through its strings.
  read <- read_sequences(path, nthreads = 1)
  plain <- utils::read.delim(path, colClasses = "character", na.strings = character())
  read$junction_aa[3] <- "CASSLGQF"
  plain$junction_aa[3] <- "CASSLGQF"
  expect_identical(sequence_pairs(read, nthreads = 1, unknown = "ignore"),
                   sequence_pairs(plain, nthreads = 1, unknown = "ignore"))
  expect_identical(Quorvel:::text_column_made_cpp(1:3), -1)
})

test_that("sharded searches of files equal the single-process call, their parts read alone", {
  dir <- withr::local_tempdir()
  tsv <- write_cdr3_file(1500, 71, file.path(dir, "cdr3.tsv"))
  gz <- write_cdr3_file(1200, 72, file.path(dir, "cdr3.tsv.gz"))
  target <- write_cdr3_file(500, 73, file.path(dir, "target.tsv"))
  cases <- list(
    list(info = "tsv", args = list(file = tsv, max_distance = 1)),
    list(info = "tsv by", args = list(file = tsv, max_distance = 2, by = "v_call")),
    list(info = "gzip by", args = list(file = gz, max_distance = 1, by = "v_call")),
    list(info = "gzip hamming", args = list(file = gz, max_distance = 2, metric = "hamming")),
    list(info = "query against target", args = list(file = gz, y_file = target,
                                                    max_distance = 1, by = "v_call"))
  )
  seen <- trace_made_strings()
  for (backend in c("sequential", "multisession")) {
    use_backend(backend)
    for (case in cases) {
      info <- paste(backend, case$info)
      want <- do.call(sequence_pairs, c(case$args, nthreads = 1))
      seen$made <- numeric()
      out <- withr::local_tempdir()
      files <- do.call(sequence_pairs, c(case$args, nthreads = 1, shards = 4, output_dir = out))
      expect_identical(rows_of_files(files$file, want), want, info = info)
      expect_identical(do.call(sequence_pairs, c(case$args, nthreads = 1, shards = 3)), want,
                       info = info)
      expect_identical(seen$made, rep(0, 2 * (1 + !is.null(case$args$y_file))), info = info)
      # Finished shards leave no part behind.
      manifest <- read_manifest_table(out)
      expect_identical(manifest$input, sprintf("input-%05d.tsv", manifest$shard), info = info)
      expect_setequal(list.files(out, all.files = TRUE, no.. = TRUE),
                      c("manifest.tsv", basename(files$file)))
    }
    # The columns shown, and clusters, from the same parts.
    args <- list(file = tsv, max_distance = 1, by = "v_call", nthreads = 1)
    want <- do.call(sequence_pairs, c(args, columns = TRUE))
    expect_identical(do.call(sequence_pairs, c(args, columns = TRUE, shards = 3)), want,
                     info = backend)
    out <- withr::local_tempdir()
    files <- do.call(sequence_pairs, c(args, columns = TRUE, shards = 3, output_dir = out))
    expect_identical(rows_of_files(files$file, want), want, info = backend)
    expect_identical(do.call(sequence_clusters, c(args, shards = 3)),
                     do.call(sequence_clusters, args), info = backend)
  }
})

test_that("the parts of a sharded search of a file stand where its manifest says", {
  use_plan(future::sequential)
  dir <- withr::local_tempdir()
  path <- write_cdr3_file(1000, 74, file.path(dir, "cdr3.tsv"))
  out <- file.path(dir, "out")
  args <- list(file = path, max_distance = 1, by = "v_call", nthreads = 1, shards = 4,
               output_dir = out)
  want <- sequence_pairs(file = path, max_distance = 1, by = "v_call", nthreads = 1)
  # Each shard, as it starts, finds its part where the manifest names it; shard 3 fails once.
  seen <- new.env()
  seen$parts <- list()
  tracer <- bquote({
    manifest <- utils::read.delim(file.path(.(out), "manifest.tsv"), comment.char = "#")
    part <- file.path(.(out), manifest$input[p$index])
    assign("parts", c(.(seen)$parts, list(c(p$index, file.exists(part)))), envir = .(seen))
    if (p$index == 3L && is.null(.(seen)$failed)) {
      assign("failed", TRUE, envir = .(seen))
      stop("the node ran out of scratch space")
    }
  })
  suppressMessages(trace("shard_result", tracer, where = asNamespace("Quorvel"), print = FALSE))
  withr::defer(suppressMessages(untrace("shard_result", where = asNamespace("Quorvel"))))
  expect_error(do.call(sequence_pairs, c(args, retries = 0)), "Shard 3 of 4")
  expect_true(all(vapply(seen$parts, `[`, 0, 2) == 1))
  manifest <- read_manifest_table(out)
  expect_identical(manifest$status[3], "failed")
  # The failed shard's part stays; the finished shards' are gone.
  expect_true(file.exists(file.path(out, manifest$input[3])))
  expect_false(any(file.exists(file.path(out, manifest$input[manifest$status == "done"]))))
  first <- do.call(sequence_pairs, args)
  expect_identical(rows_of_files(first$file, want), want)
  # A removed shard file is the one shard run again, from a part written anew.
  seen$parts <- list()
  unlink(first$file[2])
  Sys.setFileTime(first$file[-2], as.POSIXct("2001-01-01", tz = "UTC"))
  again <- do.call(sequence_pairs, args)
  expect_identical(vapply(seen$parts, `[`, 0, 1), 2)
  expect_identical(vapply(seen$parts, `[`, 0, 2), 1)
  expect_identical(again, first)
  expect_identical(rows_of_files(again$file, want), want)
  expect_identical(format(file.mtime(again$file[-2]), "%Y", tz = "UTC"), rep("2001", 3))
  expect_identical(read_manifest_table(out)$status, rep("done", 4))
  expect_setequal(list.files(out), c("manifest.tsv", basename(again$file)))
  # Another file is another run's input.
  other <- write_cdr3_file(1000, 75, file.path(dir, "other.tsv"))
  expect_error(do.call(sequence_pairs, utils::modifyList(args, list(file = other))),
               "Its shards 1, 2, 3, 4 read other sequences or labels than this call's.",
               fixed = TRUE)
})

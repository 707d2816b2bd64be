# The worker's side of a sharded search: the shard's sequences searched as a set of their own
# (positions 1..n of its x, then of its y), the pairs it owns kept (the rule of each shard kind
# is proven at the top of shard_plan.R), and what it sends back: its rows, a file of them, a
# spanning forest of its components or its sums per pair of samples. A shard of a search of
# files first reads its part file with the native reader; a shard sent its sequences packed
# (pack_texts()) reads them back natively in memory, a band shard straight into the two sides
# its searches read (with_band()), so that its texts are never held whole beside them. It runs
# in the worker's R process, on its R thread; errors come back as values.

# The search of one shard; an error comes back as its message, so that the caller can name
# the shard.
run_shard <- function(payload, settings) {
  tryCatch({
    # In a worker's process (never the caller's own), large blocks go back to the system as
    # they are freed (worker_memory_cpp()), and what its last shard left for R to collect goes
    # before this one reads its input (three calls on the same 4 workers, 10^7 of a gzip file:
    # the largest peak from the second call on 655 -> 569 MB).
    if (!identical(Sys.getpid(), settings$caller)) {
      worker_memory_cpp()
      invisible(gc())
    }
    input <- shard_input(payload, settings)
    # A part's columns as read (its positions as text, its sequences before the band's split)
    # are held behind external pointers for nothing once they are parsed and split, until R
    # collects them: collected now (a worker's heap is small, as this is never the caller's
    # process), the search does not hold them beside its indexes. Texts left in a file are read
    # natively, outside R's heap.
    if (!is.null(payload$part)) invisible(gc())
    shard_result(input, settings)
  }, error = function(e) list(error = conditionMessage(e)))
}

# A payload as shard_payload() makes it: as sent, or read from the shard's part with the native
# reader (write_parts()). The labels' codes are numbered afresh, over the shard's x then y:
# codes only tell equal labels within a search, and equal texts have equal codes.
shard_input <- function(p, settings) {
  if (is.null(p$part)) {
    threads <- quorvel_threads(settings$threads)
    band <- shard_band(p, settings)
    if (!is.null(band) && inherits(p$x_seq, c("quorvel_texts", "quorvel_texts_file"))) {
      return(with_band(p, p$x_seq, band, threads))
    }
    p$x_seq <- read_texts_file(p$x_seq, threads)
    if (!is.null(p$y_seq)) p$y_seq <- read_texts_file(p$y_seq, threads)
    p$x_seq <- unpack_texts(p$x_seq, threads)
    if (!is.null(p$y_seq)) p$y_seq <- unpack_texts(p$y_seq, threads)
    return(p)
  }
  if (!file.exists(p$part)) stop(sprintf("The input %s of the shard is missing.", p$part))
  threads <- quorvel_threads(settings$threads)
  # The digest of the file's bytes: the one the part's writer took of what it wrote.
  if (!identical(file_digests_cpp(p$part, threads), p$part_digest)) {
    stop(sprintf("The input %s of the shard is not the one written for it.", p$part))
  }
  labels <- if (length(p$labels)) paste0("label", seq_along(p$labels)) else character()
  read <- read_tsv_columns_cpp(p$part, c("position", "sequence", labels, if (p$with_ids) "id"),
                               threads, 0)
  # Parsed natively: as.integer() would make a string of every position first.
  positions <- text_integers_cpp(read$position, threads)
  nx <- p$x_count
  x_rows <- seq_len(nx)
  y_rows <- nx + seq_len(p$y_count)
  # Without y the column is the shard's x whole: the engine reads it from the reader's store.
  part_of <- function(v, rows) if (length(rows) == length(v)) v else v[rows]
  out <- list(index = p$index, x_pos = part_of(positions, x_rows), tasks = p$tasks,
              x_offset = p$x_offset, sample = p$sample, weight = p$weight)
  if (p$cross) {
    out$y_pos <- positions[y_rows]
    # The two sets' texts apart, natively: `[` would make a string of every row of the column.
    sides <- pack_text_parts_cpp(read$sequence, list(x_rows, y_rows), threads)
    out$x_seq <- unpack_text_part_cpp(sides[[1]])
    out$y_seq <- unpack_text_part_cpp(sides[[2]])
    rm(sides)
  } else {
    out$x_seq <- read$sequence
  }
  values <- lapply(labels, function(name) read[[name]])
  names(values) <- p$labels
  out$codes <- lapply(values, function(v) match(v, unique(v)))
  if (p$with_ids) {
    out$x_ids <- read$id[x_rows]
    if (p$cross) out$y_ids <- read$id[y_rows]
  }
  if (p$with_values) out$values <- values
  band <- shard_band(out, settings)
  if (!is.null(band)) out <- with_band(out, out$x_seq, band, threads)
  out
}

# The one task of a shard that is one band of one set (a search of every position of its x that
# keeps the pairs of its owned shorter lengths), or NULL for any other shard, or when the rows
# give the sequences (the shard's x is then read whole).
shard_band <- function(p, settings) {
  task <- p$tasks[[1]]
  if (!is.null(p$y_pos) || length(p$tasks) != 1L || is.null(task$own) ||
      !identical(task$rule, "all") || length(task$x) != length(p$x_pos) ||
      (isTRUE(settings$columns) && !is.null(settings$output_dir))) {
    return(NULL)
  }
  task
}

# The payload with its x split into the band's two sides (band_texts()) in place of its x, which
# band_pairs() never reads whole: the texts of the owned lengths, searched with each other, and
# the partners, searched against them. A packed x, sent or in a file, is read straight into the
# two sides. When the band reads only its owned lengths, its x is those texts and no band is
# kept.
with_band <- function(p, texts, task, threads) {
  band <- band_texts(texts, task$own, threads)
  rm(texts)
  if (is.null(band$owned_at)) {
    p$x_seq <- band$owned
  } else {
    p$x_seq <- NULL
    p$x_band <- band
  }
  p
}

# A band's texts (split_band_texts_cpp(), or read_band_file_cpp() for texts in a file): its
# texts of the lengths `own` (owned, at positions owned_at of `texts`) and the others (partners,
# at partner_at); owned_at is NULL when every text is owned, and `owned` then all of `texts`.
band_texts <- function(texts, own, threads) {
  wanted <- logical(max(own) + 1L)
  wanted[own + 1L] <- TRUE
  if (inherits(texts, "quorvel_texts_file")) {
    return(read_band_file_cpp(whole_texts_file(texts), texts$starts, wanted, threads))
  }
  split_band_texts_cpp(texts, wanted, threads)
}

# Texts packed for a worker: the bytes of a part file made natively from them
# (pack_text_parts_cpp()), which a future sends as one raw vector and the worker reads back
# natively into a text column (unpack_texts()). Sent as a character vector, they would cost the
# worker the making of every string, and the caller would wait for it before it could send the
# next shard.
pack_texts <- function(texts, threads = NULL) {
  part <- pack_text_parts_cpp(texts, list(seq_along(texts)), quorvel_threads(threads))[[1]]
  structure(part, class = "quorvel_texts")
}

# A payload as a future sends it: its texts packed, unless the backend runs it in this process
# or in a fork of it, which sends nothing, or the caller packed every shard's already
# (pack_shard_texts()).
packed_payload <- function(p) {
  if (!sends_payloads()) return(p)
  if (is.character(p$x_seq)) p$x_seq <- pack_texts(p$x_seq)
  if (is.character(p$y_seq)) p$y_seq <- pack_texts(p$y_seq)
  p
}

# Packed texts the caller left in a file for a worker on its machine (pack_shard_texts()), read
# natively on the worker's threads into a text column; any other texts as they are.
read_texts_file <- function(v, threads) {
  if (!inherits(v, "quorvel_texts_file")) return(v)
  read_band_file_cpp(whole_texts_file(v), v$starts, NULL, threads)$owned
}

# The path of texts left in a file, once it is known to hold them whole.
whole_texts_file <- function(v) {
  if (!identical(file.size(v$path), as.numeric(v$size))) {
    stop(sprintf(paste("The texts of the shard, written to %s for a worker on the caller's",
                       "machine, are not there whole."), v$path))
  }
  v$path
}

# Packed texts as a text column, read in memory (no file is written and read again).
unpack_texts <- function(v, threads) {
  if (!inherits(v, "quorvel_texts")) return(v)
  # The raw vector as it is: unclass() would copy it.
  unpack_text_part_cpp(v)
}

shard_result <- function(p, settings) {
  lp <- shard_local_plan(p, settings)
  pairs <- shard_pairs(p, lp)
  target_pos <- if (is.null(p$y_pos)) p$x_pos else p$y_pos
  out <- list()
  if (!is.null(settings$output_dir)) {
    rows <- if (settings$columns) add_pair_columns(pairs, lp) else pairs
    rows$from <- p$x_pos[rows$from]
    rows$to <- target_pos[rows$to]
    out$file <- write_shard_file(rows, settings, p$index)
    out$rows <- nrow(rows)
  }
  if (settings$reduce == "pairs" && is.null(settings$output_dir)) {
    # Integer columns, as the joined rows hold them (join_pair_runs_cpp()).
    out$pairs <- list(from = as.integer(p$x_pos[pairs$from]),
                      to = as.integer(target_pos[pairs$to]),
                      distance = as.integer(pairs$distance))
  } else if (settings$reduce == "forest") {
    out$forest <- shard_forest(pairs, p)
  } else if (settings$reduce == "overlap") {
    out$overlap <- shard_overlap(pairs, p, settings$samples)
  }
  out
}

# The shard's sequences as a search of their own: positions 1..n of x, then of y.
shard_local_plan <- function(p, settings) {
  # A band shard's x is its band's two sides (with_band()), which band_pairs() reads.
  set <- function(seq, ids, offset, n = length(seq)) {
    list(seq = seq, kept = seq_len(n), ids = ids, data = NULL, n = n, offset = offset)
  }
  band <- p$x_band
  nx <- if (is.null(band)) length(p$x_seq) else length(band$owned_at) + length(band$partner_at)
  lp <- list(link = settings$link, metric = settings$metric, threshold = settings$threshold,
             threads = quorvel_threads(settings$threads), progress = FALSE,
             x = set(p$x_seq, p$x_ids, 0L, nx), scoring = settings$scoring)
  lp$x$band <- band
  if (!is.null(p$y_pos)) lp$y <- set(p$y_seq, p$y_ids, nx)
  lp$labels <- list(values = p$values %||% list(), codes = p$codes)
  lp
}

# The pairs the shard owns, as its local positions, sorted: each of its searches reads its
# own positions of the shard and keeps the pairs of its rule.
shard_pairs <- function(p, lp) {
  found <- lapply(p$tasks, function(task) {
    tp <- task_plan(lp, task)
    target <- if (is.null(lp$y)) task$x else task$y
    band <- band_pairs(tp, task)
    if (!is.null(band)) {
      return(list(from = task$x[band$from], to = task$x[band$to], distance = band$distance))
    }
    pairs <- search_pairs(tp)$pairs
    keep <- task_owns(pairs, task, tp)
    list(from = task$x[pairs$from[keep]], to = target[pairs$to[keep]],
         distance = pairs$distance[keep])
  })
  if (length(found) == 1L) {
    return(data.frame(from = found[[1]]$from, to = found[[1]]$to,
                      distance = found[[1]]$distance))
  }
  from <- unlist(lapply(found, `[[`, "from"), use.names = FALSE)
  to <- unlist(lapply(found, `[[`, "to"), use.names = FALSE)
  distance <- unlist(lapply(found, `[[`, "distance"), use.names = FALSE)
  o <- order(from, to, method = "radix")
  data.frame(from = from[o], to = to[o], distance = distance[o])
}

# The search of a band of one set that reads lengths it does not own (the partners, within
# reach of its longest owned lengths) as two searches: the sequences of the owned lengths as one
# set, keeping every pair (its shorter length is owned), and the partners as queries against
# them, keeping the pairs whose shorter length is owned. A pair of two partners has a shorter
# length the band does not own, so neither search looks for it: the band finds the pairs of one
# search over all it reads, without those among its partners (see the top of shard_plan.R).
# The rows are positions of the task's search, sorted; NULL when the task is no such band.
band_pairs <- function(tp, task) {
  if (!is.null(tp$y) || is.null(task$own) || !identical(task$rule, "all")) return(NULL)
  band <- tp$x$band %||% band_texts(tp$x$seq, task$own, tp$threads)
  if (is.null(band$owned_at)) return(NULL)
  own_at <- band$owned_at
  partner_at <- band$partner_at
  owned <- list(seq = band$owned, at = own_at)
  within <- search_pairs(band_plan(tp, owned))$pairs
  across <- search_pairs(band_plan(tp, list(seq = band$partners, at = partner_at), owned))$pairs
  lengths <- function(texts) text_keys_cpp(texts, NULL, FALSE, tp$threads)$lengths
  keep <- pmin(lengths(band$partners)[across$from], lengths(band$owned)[across$to]) %in%
    task$own
  a <- partner_at[across$from[keep]]
  b <- own_at[across$to[keep]]
  from <- c(own_at[within$from], pmin(a, b))
  to <- c(own_at[within$to], pmax(a, b))
  distance <- c(within$distance, across$distance[keep])
  o <- order(from, to, method = "radix")
  list(from = from[o], to = to[o], distance = distance[o])
}

# A search of texts of a one-set plan, `x` (and `y`, its targets): each its texts `seq`, those at
# the positions `at` of the plan's set, as band_texts() gives them.
band_plan <- function(tp, x, y = NULL) {
  sub <- function(texts, offset) {
    list(seq = texts$seq, kept = seq_along(texts$at), ids = tp$x$ids[texts$at], data = NULL,
         n = length(texts$at), offset = offset)
  }
  out <- tp
  out$x <- sub(x, 0L)
  out$y <- if (!is.null(y)) sub(y, length(x$at))
  at <- c(x$at, y$at)
  out$labels <- list(values = lapply(tp$labels$values, `[`, at),
                     codes = lapply(tp$labels$codes, `[`, at))
  out
}

# The search of one task: the positions it reads of the shard's local plan.
task_plan <- function(lp, task) {
  nx <- lp$x$n
  if (length(task$x) == nx && (is.null(lp$y) || length(task$y) == lp$y$n)) {
    return(lp)
  }
  at <- c(task$x, if (!is.null(lp$y)) nx + task$y)
  sub <- function(set, pick, offset) {
    list(seq = set$seq[pick], kept = seq_along(pick), ids = set$ids[pick], data = NULL,
         n = length(pick), offset = offset)
  }
  tp <- lp
  tp$x <- sub(lp$x, task$x, 0L)
  if (!is.null(lp$y)) tp$y <- sub(lp$y, task$y, length(task$x))
  tp$labels <- list(values = lapply(lp$labels$values, `[`, at),
                    codes = lapply(lp$labels$codes, `[`, at))
  tp
}

# The pairs (positions of the task's search) that the task keeps; see the top of
# shard_plan.R.
task_owns <- function(pairs, task, tp) {
  keep <- rep(TRUE, nrow(pairs))
  if (!is.null(task$own)) {
    # The lengths from the native keys: the texts' strings (a text column's, as the worker reads
    # its part) are never made for the pairs' ends.
    lengths <- function(set) text_keys_cpp(set$seq, NULL, FALSE, tp$threads)$lengths
    x_len <- lengths(tp$x)
    target_len <- if (is.null(tp$y)) x_len else lengths(tp$y)
    shorter <- pmin(x_len[pairs$from], target_len[pairs$to])
    top <- max(task$own)
    owned <- logical(top + 1L)
    owned[task$own + 1L] <- TRUE
    keep <- shorter <= top & owned[pmin(shorter, top) + 1L]
  }
  if (identical(task$rule, "across")) keep <- keep & task$side[pairs$from] != task$side[pairs$to]
  if (identical(task$rule, "within")) keep <- keep & task$side[pairs$from] == task$side[pairs$to]
  keep
}

# Writes the shard's rows under a temporary name and renames the file once it is complete and
# checked, so no half-written file ever stands under a shard's name. A write or close that
# fails, or a file shorter than its rows (a full disk, a size limit), is an error naming it.
write_shard_file <- function(rows, settings, index) {
  name <- shard_file_name(index, settings$format)
  path <- file.path(settings$output_dir, name)
  partial <- file.path(settings$output_dir, paste0(".partial-", name))
  on.exit(unlink(partial))
  failed <- function(reason) {
    stop(sprintf("Writing %s failed: %s", path, reason), call. = FALSE)
  }
  if (settings$format == "parquet") {
    complete <- write_parquet_part(rows, partial, failed)
  } else {
    complete <- write_tsv_part(rows, partial, settings$format == "tsv.gz", failed)
  }
  if (!complete) failed("the file is shorter than its rows (is the disk full?).")
  if (!file.rename(partial, path)) failed("it could not be renamed from its temporary name.")
  path
}

# Writes `rows` as tab-separated text with a header (gzip-compressed with `gzip`) to `partial`,
# as paste() would join its fields: integer columns go to the writer as they are, every other
# one as the text R makes of it. FALSE when the file does not hold all of it.
write_tsv_part <- function(rows, partial, gzip, failed) {
  columns <- lapply(unname(as.list(rows)), function(v) {
    if (is.integer(v) && !is.factor(v)) v else as.character(v)
  })
  bytes <- tryCatch(write_rows_cpp(partial, names(rows), columns, gzip),
                    warning = function(w) failed(conditionMessage(w)),
                    error = function(e) failed(conditionMessage(e)))
  file.exists(partial) && written_bytes(partial, gzip) == bytes %% 2^32
}

# Writes `rows` as a snappy-compressed Parquet file to `partial`; FALSE when its footer does
# not record all the rows.
write_parquet_part <- function(rows, partial, failed) {
  rows <- as.data.frame(rows)
  tryCatch(nanoparquet::write_parquet(rows, partial, compression = "snappy"),
           warning = function(w) failed(conditionMessage(w)),
           error = function(e) failed(conditionMessage(e)))
  if (!file.exists(partial)) return(FALSE)
  info <- tryCatch(nanoparquet::read_parquet_info(partial), error = function(e) NULL)
  !is.null(info) && identical(as.numeric(info$num_rows), as.numeric(nrow(rows)))
}

# A shard's file as a plain data frame.
read_shard_file <- function(path, format) {
  if (format == "parquet") return(as.data.frame(nanoparquet::read_parquet(path)))
  utils::read.delim(path, colClasses = c(from = "integer", to = "integer"))
}

# The bytes a finished file holds: its size, or for gzip the size its trailer records (modulo
# 2^32), which a stream cut short does not end with.
written_bytes <- function(path, gzip) {
  size <- file.size(path)
  if (!gzip) return(size)
  if (size < 18) return(-1)
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, size - 4)
  tail <- as.numeric(readBin(con, "raw", 4))
  sum(tail * 256^(0:3))
}

# A spanning forest of the shard's components: an edge from every vertex to the first vertex
# of its component, as global vertex numbers (x, then y after the x_offset positions of x).
shard_forest <- function(pairs, p) {
  nx <- length(p$x_pos)
  cross <- !is.null(p$y_pos)
  n <- nx + length(p$y_pos)
  to <- pairs$to + if (cross) nx else 0L
  membership <- cluster_components(n, pairs$from, to)$membership
  root <- match(membership, membership)
  v <- which(root != seq_len(n))
  vertex <- c(p$x_pos, if (cross) p$y_pos + p$x_offset)
  list(from = vertex[v], to = vertex[root[v]])
}

# Sums of pair weights per pair of samples, in the upper triangle (diagonal included).
shard_overlap <- function(pairs, p, samples) {
  a <- p$sample[pairs$from]
  b <- p$sample[pairs$to]
  m <- matrix(0, samples, samples)
  if (nrow(pairs)) {
    cell <- pmin(a, b) + (pmax(a, b) - 1) * samples
    sums <- rowsum(p$weight[pairs$from] * p$weight[pairs$to], cell)
    m[as.numeric(rownames(sums))] <- sums[, 1]
  }
  m
}

# The plan of a sharded search: the pairs of one search cut into independent pieces that
# together find every pair exactly once, dealt to shards of about equal work. The plan is made
# on R's thread from lengths, labels and identities; shard_plan() shows it, and shard_run.R runs
# it on whatever future backend the user has chosen, where each worker runs the searches of its
# shard's pieces and keeps the pairs each piece owns (shard_worker.R).
#
# Why the pieces are exact. A piece reads a set of sequences that is closed under identity (all
# copies of a sequence with its labels, or none), searches them as one set (or its query part
# against its target part) and keeps a pair only when the piece owns it:
# * Label groups: pairs never cross groups, so whole groups are searched apart.
# * Length bands (metrics with the `length_test` of metric_table()): the distance of two
#   sequences is at least their length difference, so a pair whose shorter length is m has
#   its longer length in m..R(m), where R(m) is the largest length M with M - m at most the
#   limit at M (at most 0 under `equal_lengths`, Hamming); the lengths that qualify form one
#   run from m, as M - m grows by one per length and the limit by at most one. A search owning
#   a set O of shorter lengths reads every length of m..R(m) for each m in O and keeps the pairs
#   whose shorter length lies in O; a pair of equal lengths m has shorter length m, so it too
#   has one owner. The shorter lengths of a group are dealt out in bands of consecutive lengths
#   (a band owning lo..hi reads lo..R(hi)), and a shard's bands of one group are one search
#   owning all their lengths. The worker runs such a search as two: the sequences of the owned
#   lengths as one set (both ends owned, so every pair it finds is kept) and the others it reads
#   (the partners) as queries against them, keeping the pairs whose shorter length is owned. A
#   pair with its shorter length in O has both ends of owned lengths or one of each, so one of
#   the two finds it; a pair of two partners has a shorter length outside O and is not sought.
# * One shorter length m, one set: its pairs are those of two sequences of length m (a piece
#   reading length m alone keeps all it finds) and those of a length-m sequence with one of
#   length m + 1..R(m) (a piece reading both sides keeps the pairs across them).
# * Chunks and tiles: a side is cut by identity into chunks. Two sides, one cut into chunks:
#   each chunk against the whole other side keeps the pairs across, and every pair across has
#   its end in exactly one chunk. One side cut into chunks 1..c: the tile of chunks i < j keeps
#   the pairs across them, and the pairs within each chunk are kept by the one tile that reads
#   it with a neighbour and keeps the pairs within a side (or alone). Every pair of the side
#   lies within one chunk or across one pair of chunks, so it has exactly one owner.
# * Query against target: a piece reads queries and targets and keeps every pair it finds
#   (pairs join a query and a target); the pieces' query sets times target sets cover the
#   compatible pairs once: bands of query lengths with the targets within reach of them, and a
#   query length cut into chunks of its queries, or of its targets, against the whole other.
#   A shard's bands of one group are one search: their query sets are apart, and every pair
#   of a query lies within the targets its band reads.
# * Alignments (no length test): a label group is cut into tiles of one set, or chunks of the
#   queries or targets.
# Identity closure keeps the copies' rows ("star" first copies included) those of the whole
# search, and all positions stay in input order, so sorting the union gives the same rows.
#
# What a piece costs. The indexed search reads each of its sequences once and files and looks
# up the keys of its variants, so its time grows with the sequences it reads (weighted by the
# variants of their lengths) and hardly with the pairs of compatible lengths among them: a band
# reading a length again pays for it again, though less than its owner: a partner is only
# looked up against the owned sequences' index. The planner therefore balances the sequences
# read, cuts bands where they read the least again, and cuts a single length into tiles or
# chunks only when bands leave a shard far above the rest. Alignments score every pair of a group, so
# there the work is the pairs.

#' Plan of shards for a sharded search
#'
#' Splits the search of [sequence_pairs()] into independent shards that together find every
#' pair exactly once, and shows what each shard reads and costs, so that workers can be sized
#' before a sharded call (`sequence_pairs(..., shards = )`) runs the same plan.
#'
#' The search is cut into pieces that each find their own pairs: the `by` label groups (pairs
#' never cross them), then, under the edit metrics, bands of lengths (a pair belongs to the band
#' of its shorter sequence, which reads the lengths up to the limit longer); a single length
#' that is still too large is cut into its pairs of equal length and its pairs with the longer
#' lengths, and these into chunks of sequences (copies of a sequence stay together) searched in
#' tiles of two chunks, or one chunk against a whole side. Under `"nw"` and `"sw"` a large group
#' is cut into tiles or chunks at once. The pieces are cut only as fine as the balance needs,
#' and dealt to at most `shards` shards, largest first, each to the least loaded one, so that
#' the shards' estimated work is about equal. The bands of one group in a shard are one
#' search; a shard of tiles or chunks may run several.
#'
#' @inheritParams sequence_pairs
#' @param shards The number of shards, at most (fewer where the work cannot be cut that
#'   often), or `"auto"`: the number of future workers ([future::nbrOfWorkers()]), and more
#'   when the input is large, so that a shard reads about a million sequences at most.
#' @return A data frame with one row per shard:
#'   * `shard`: the shard number.
#'   * `kind`: what its searches are, joined by `+`: `"whole"` (everything), `"labels"` (whole
#'     label groups), `"lengths"` (a band of lengths, or of one length its pairs of equal
#'     length or with the longer lengths), `"tile"` (two chunks of one set, or one), `"chunks"`
#'     (a chunk of sequences against a whole side).
#'   * `labels`: the label group (its labels joined by `/`), or how many groups the shard holds.
#'   * `lengths`: the sequence lengths the shard reads, as `"lo-hi"`.
#'   * `owns`: the shorter lengths (of one set; of the queries with `y`) of the pairs the
#'     shard keeps, or `"all"`.
#'   * `part`: for tiles and chunks, which of how many, as `"i/n"`, `"i+j/n"` (the pairs
#'     across two chunks) or `"i,j/n"` (the pairs within each of two); else `NA`.
#'   * `sequences`: the number of sequences of `x` the shard reads (only these go to its worker).
#'   * `targets`: with `y`, the number of sequences of `y` it reads.
#'   * `searches`: the number of searches the shard runs over parts of what it reads.
#'   * `work`: the estimated work. Under the edit metrics, the sequences its searches read,
#'     each counted as the keys its length gives the candidate index (1 + L for a sequence of
#'     length L at distance 1, and so on up to the indexed budget; 1 + the limit under
#'     `"hamming"`): a search's time grows with the sequences it reads, and a sequence read by
#'     two shards counts twice, so the shards' work adds up to at least that of the search in
#'     one process. A sequence that a band reads only as a partner of its shorter owned
#'     lengths is looked up against them, not indexed, and counts for 1 / (1 + the limit) of
#'     its keys. Each pair of one set counts as 14 keys more for the shard owning it, the pairs
#'     of each length estimated from a search of 100,000 evenly spaced sequences (exactly, from
#'     all of them, when there are fewer; fewer when they would find over 5 million pairs):
#'     short sequences with many near neighbours cost more than their keys say. Under `"nw"`
#'     and `"sw"`, the pairs it scores, which add up to the whole.
#'   * `memory_mb`: a rough estimate of the memory the worker's search holds at its peak, in
#'     megabytes, beside the worker's R process itself (about 100 MB): its sequences, the
#'     largest of the candidate indexes it builds one length band at a time (only of the
#'     lengths it owns, under a band of lengths), and the rows of the pairs it is estimated to
#'     own (about 40 bytes each). On 10^7 CDR3s in 1, 2 and 4 shards at Levenshtein 1 and 2,
#'     the workers' peaks were 0.7 to 1.35 times this plus their R process.
#'   * `indivisible`: `TRUE` for a shard holding a piece above the even share of work that
#'     cannot be cut finer: copies of one sequence, with their labels, stay together, and a
#'     band of one length is cut into tiles or chunks only when that makes the largest shard
#'     a tenth lighter (they read its sequences again).
#' @seealso [sequence_pairs()]
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' shard_plan(cdr3, sequence_column = "cdr3", max_distance = 2, shards = 4)
#' shard_plan(cdr3, sequence_column = "cdr3", by = "v_gene", shards = 3)
#' @export
shard_plan <- function(x, y = NULL, max_distance = 1, max_fraction = NULL,
                       metric = c("levenshtein", "hamming", "damerau", "nw", "sw",
                                  "tcrdist", "alignment"),
                       by = NULL, link = c("all", "star"), shards = "auto",
                       sequence_column = NULL, id_column = "sequence_id",
                       na = c("error", "drop"), subst_matrix = NULL, gap_open = -10L,
                       gap_extend = -1L) {
  refuse_numeric_metric(metric, "shard_plan")
  plan <- search_plan(
    x = x, y = y, max_distance = max_distance, distance_given = !missing(max_distance),
    max_fraction = max_fraction, metric = metric, by = by, link = link, nthreads = NULL,
    progress = FALSE, sequence_column = sequence_column, id_column = id_column, na = na,
    subst_matrix = subst_matrix, gap_open = gap_open, gap_extend = gap_extend
  )
  shard_table(plan_shards(plan, shard_count(shards, plan)), plan)
}

# The number of shards asked for: a whole number, or "auto".
shard_count <- function(shards, plan) {
  if (identical(shards, "auto")) {
    workers <- if (requireNamespace("future", quietly = TRUE)) future::nbrOfWorkers() else 1
    total <- length(plan$x$kept) + if (is.null(plan$y)) 0 else length(plan$y$kept)
    by_size <- ceiling(total / 1e6)
    return(as.integer(max(1, by_size, if (is.finite(workers)) workers else 1)))
  }
  if (!is_whole(shards) || shards < 1 || shards > 1e6) {
    cli::cli_abort("{.arg shards} must be a positive whole number or {.val auto}.", call = NULL)
  }
  as.integer(shards)
}

# The largest length difference a pair can have when its longer length is `M`, or NULL when
# the metric bounds none. For fractions it is rounded up, so a band may read a length more
# than it needs but never fewer.
length_bound <- function(plan) {
  if (!metric_fact(plan$metric, "length_test")) return(NULL)
  if (metric_fact(plan$metric, "equal_lengths")) return(function(M) 0 * M)
  distance_limit(plan)
}

# The largest distance of a pair whose longer length is `M` (rounded up for fractions).
distance_limit <- function(plan) {
  t <- plan$threshold
  if (t >= 1) function(M) 0 * M + t else function(M) ceiling(t * M)
}

# One integer per sequence: equal for equal combinations of label codes (all 1 without labels,
# made without a vector of n strings to match).
label_groups <- function(codes, n) identity_ids(NULL, codes, ids = rep.int(1L, n))

# The edits the candidate index covers for a sequence of each length 0..top: the limit, within
# the engine's budget and the length itself.
indexed_limits <- function(plan, top) {
  len <- 0:top
  pmin(distance_limit(plan)(len), indexed_budget(), len)
}

# The cost the planner gives a sequence of each length 0..top under an edit metric: a search
# reads every sequence once and files and looks up one key per variant its index holds (the
# deletion variants up to the limit, within the engine's budget; the segments of the Hamming
# layouts), so a search costs about the sum over the sequences it reads, whatever their pairs.
length_costs <- function(plan, top) {
  len <- 0:top
  limit <- indexed_limits(plan, top)
  if (metric_fact(plan$metric, "equal_lengths")) return(1 + limit)
  vapply(seq_along(len), function(i) sum(choose(len[i], 0:limit[i])), 0)
}

# The cost of a sequence of each length 0..top that a band of one set reads only as a partner
# of its owned lengths: the worker looks it up against the owned sequences' index and files
# none of its variants (band_pairs() in shard_worker.R). Measured on CDR3s at Levenshtein 1 and
# 2, such a sequence costs about 1 / (1 + limit) of an owned one.
partner_costs <- function(plan, top) {
  limit <- indexed_limits(plan, top)
  length_costs(plan, top) / (1 + limit)
}

# The pairs of one set cost too: each is checked, written and sent back, and a length whose
# sequences have many near neighbours (short CDR3s at distance 2) costs far more than its keys
# say. Their number is estimated from a search of `pair_sample` evenly spaced sequences (the
# whole set when it is smaller, then exactly): a pair of lengths m and M found there stands for
# 1 / (q_m q_M) pairs, q the share of each length sampled. A sample that would find more than
# `pair_rows` pairs is cut to a quarter until it finds fewer, and a set too dense for a
# thousand sequences is planned from its keys alone. A pair costs about as much as `pair_keys`
# keys (measured on CDR3s at Levenshtein 1 and 2). The estimated pairs of each shorter length
# 0..top; none for a query against a target, whose bands own all their pairs' queries.
pair_sample <- 1e5
pair_rows <- 5e6
pair_keys <- 14
pair_counts <- function(ctx) {
  counts <- ctx$x_counts
  out <- numeric(length(counts))
  n <- length(ctx$x_pos)
  if (ctx$cross || n < 2L) return(out)
  plan <- ctx$plan
  threads <- quorvel_threads(plan$threads)
  size <- min(n, pair_sample)
  repeat {
    at <- if (size >= n) seq_len(n) else round(seq(1, n, length.out = size))
    pos <- ctx$x_pos[at]
    # A text column is subset natively: subset by R, it would make every one of its strings.
    texts <- if (!is_text_column(plan$x$seq)) plan$x$seq[pos]
             else unpack_text_part_cpp(pack_text_parts_cpp(plan$x$seq, list(as.integer(pos)),
                                                           threads)[[1]])
    sample <- plan
    sample$x <- list(seq = texts, kept = seq_along(pos), ids = NULL, data = NULL,
                     n = length(pos), offset = 0L)
    sample$labels <- list(values = list(), codes = lapply(plan$labels$codes, `[`, pos))
    sample$progress <- FALSE
    sample$row_limit <- pair_rows
    pairs <- run_engine(sample)$pairs
    if (is.null(pairs$estimate)) break
    if (size <= 1000) return(out)
    size <- size %/% 4
  }
  if (!length(pairs$from)) return(out)
  len <- text_keys_cpp(texts, NULL, FALSE, threads)$lengths + 1L
  share <- tabulate(len, length(counts)) / pmax(counts, 1)
  from <- len[input_positions(sample$x, pairs$from)]
  to <- len[input_positions(sample$x, pairs$to)]
  found <- rowsum(1 / (share[from] * share[to]), pmin(from, to))
  out[as.integer(rownames(found))] <- found[, 1]
  out
}

# The work of a band search of one set reading `counts` sequences of each length 0..top and
# owning the lengths `own`: its owned sequences at their cost, its partners at theirs.
band_work <- function(ctx, counts, own) {
  at <- seq_along(counts)
  owned <- at %in% (own + 1L)
  sum(counts * ifelse(owned, ctx$owned_cost[at], ctx$partner_cost[at]))
}

# The estimated work of a search reading the context's positions `x` (and `y`): under an edit
# metric the sum of their costs, under an alignment the pairs it scores.
read_work <- function(ctx, x, y = NULL) {
  if (!ctx$linear) {
    if (ctx$cross) return(as.numeric(length(x)) * length(y))
    return(length(x) * (length(x) - 1) / 2)
  }
  # `len` is a promise of the lengths, forced only for a subset of a set.
  part <- function(len, at, all) {
    if (!length(at)) return(0)
    counts <- if (length(at) == sum(all)) all else ctx$counts(len[at])
    sum(counts * ctx$owned_cost[seq_along(counts)])
  }
  part(ctx$keys$x_len, x, ctx$x_counts) +
    if (length(y)) part(ctx$keys$y_len, y, ctx$y_counts) else 0
}

# Every shard of the search as a list: the positions of x (and y) it reads, in input order,
# their lengths, and its searches (`tasks`): pieces of the search, each with the indices of the
# shard's positions it reads and the rule of the pairs it keeps. Pieces are cut no larger than
# a grain of work and dealt to `count` shards, largest first, each to the least loaded. The
# grain starts at the even share: label groups and bands of lengths, one search per shard where
# they allow. While the largest shard holds more than 1.25 times the mean work, the grain halves
# and lengths too large for it are cut into tiles and chunks; a finer plan is taken only when
# its largest shard is at least a tenth lighter, as its pieces read their sequences again, and
# is weighed from counts (dry_loads()) before its pieces are made.
plan_shards <- function(plan, count) {
  ctx <- shard_context(plan)
  total <- sum(vapply(ctx$units, `[[`, 0, "work"))
  if (total == 0) return(list())
  share <- total / count
  grain <- share
  best <- NULL
  cut <- 0L
  repeat {
    # A finer plan is first weighed from counts alone, and its positions are made only when it
    # may be taken: cutting millions of positions into tiles and chunks takes far longer than
    # the search it would balance.
    load <- if (!is.null(best)) dry_loads(ctx, grain, count)
    if (is.null(load) || max(load) < 0.9 * best_load) {
      pieces <- unlist(lapply(ctx$units, cut_unit, grain = grain, ctx = ctx,
                              fine = grain < share), recursive = FALSE)
      made <- length(pieces)
      bins <- deal_pieces(pieces, count)
      shards <- lapply(bins, make_shard, ctx = ctx, share = share)
      load <- vapply(shards, `[[`, 0, "work")
      if (is.null(best) || max(load) < 0.9 * best_load) {
        best <- shards
        best_load <- max(load)
      }
    } else {
      made <- attr(load, "pieces")
    }
    if (count == 1L || max(load) <= 1.25 * mean(load) || made == cut || grain < share / 256) {
      break
    }
    cut <- made
    grain <- grain / 2
  }
  best
}

# The loads of the shards that a plan cut at `grain` (with lengths above it cut finer) would
# have, from the lengths' counts and costs alone, with the attribute `pieces`: how many pieces
# it has. Tiles and chunks are taken as even and as many as asked for; copies kept together can
# make them fewer and larger, so a plan this rejects could differ from its pieces' plan where
# one sequence has very many copies. NULL where only the pieces themselves tell: a query set,
# an alignment, or labels. Under the edit metrics a length cut into k chunks is read about k
# times, so such cuts are seldom taken, and weighing them here spares the tiles and chunks of
# millions of positions (10^7 CDR3s in 10 shards: 35 s of planning -> 1 s, the same plan).
dry_loads <- function(ctx, grain, count) {
  if (!ctx$linear || ctx$cross || ctx$labelled) return(NULL)
  pieces <- unlist(lapply(ctx$units, function(u) {
    if (u$work <= grain) list(list(work = u$work)) else dry_lengths(u, grain, ctx)
  }), recursive = FALSE)
  bins <- deal_pieces(pieces, count)
  load <- vapply(bins, function(bin) {
    band <- vapply(bin, function(p) !is.null(p$counts), TRUE)
    rest <- sum(vapply(bin[!band], `[[`, 0, "work"))
    if (sum(band) < 2L) return(rest + sum(vapply(bin[band], `[[`, 0, "work")))
    counts <- do.call(pmax, lapply(bin[band], `[[`, "counts"))
    rest + band_work(ctx, counts, sort(unlist(lapply(bin[band], `[[`, "own"))))
  }, 0)
  structure(load, pieces = length(pieces))
}

# The pieces cut_lengths() makes of a whole set, as their works (and, for bands, the counts they
# read and the lengths they own), without their positions.
dry_lengths <- function(u, grain, ctx) {
  count <- ctx$x_counts
  bands <- band_cuts(count, u$work, grain, ctx)
  lengths <- bands$lengths
  cost <- bands$cost
  reach <- bands$reach
  pieces <- list()
  for (b in seq_along(bands$starts)) {
    i <- bands$starts[b]
    j <- bands$ends[b]
    work <- bands$work[b]
    if (i == j && work > grain) {
      # cut_length(): tiles of the length's own pairs, and its side against the longer ones.
      n <- count[lengths[i] + 1L]
      own <- cost[i]
      if (n > 1L) {
        k <- min(n, max(3L, ceiling(2 * own / grain)))
        tiles <- k * (k - 1) / 2 + ceiling(k / 2)
        pieces <- c(pieces, rep(list(list(work = 2 * own / k)), tiles))
      }
      if (reach[i] > i) {
        longer <- (i + 1L):reach[i]
        other <- sum(cost[longer])
        if (own + other <= grain) {
          pieces <- c(pieces, list(list(work = own + other)))
        } else {
          big <- if (n >= sum(count[lengths[longer] + 1L])) own else other
          small <- own + other - big
          k <- max(2L, ceiling(big / max(grain - small, grain / 4)))
          pieces <- c(pieces, rep(list(list(work = big / k + small)), k))
        }
      }
      next
    }
    read <- lengths[i:reach[j]] + 1L
    pieces[[length(pieces) + 1L]] <- list(work = work, own = lengths[i:j],
                                          counts = replace(0 * count, read, count[read]))
  }
  pieces
}

# What the pieces are cut from: the positions of both sets, their lengths, costs and label
# groups, and one unit per label group with its work (pairs never cross groups).
shard_context <- function(plan) {
  cross <- !is.null(plan$y)
  x_pos <- plan$x$kept
  y_pos <- if (cross) plan$y$kept else integer()
  # The lengths of the searched sequences, made when a piece first needs them: a text column
  # searched whole is planned from the counts of its lengths and the positions of its bands,
  # found in its store, so that the plan of a file's unlabelled search never holds a vector of
  # its lengths beside its shards' positions.
  keys <- new.env(parent = emptyenv())
  delayedAssign("x_len", set_keys(plan$x, x_pos, nthreads = plan$threads)$lengths,
                assign.env = keys)
  delayedAssign("y_len", if (cross) set_keys(plan$y, y_pos, nthreads = plan$threads)$lengths
                         else integer(), assign.env = keys)
  codes <- if (cross) Map(c, set_codes(plan, plan$x), set_codes(plan, plan$y))
           else set_codes(plan, plan$x)
  labelled <- length(codes) > 0L
  # A set searched whole has the positions 1..n, so indices of its positions are positions.
  ctx <- list(plan = plan, cross = cross, x_pos = x_pos, y_pos = y_pos, keys = keys,
              bound = length_bound(plan), labelled = labelled,
              x_whole = length(x_pos) == plan$x$n,
              y_whole = cross && length(y_pos) == plan$y$n, ids = new.env(parent = emptyenv()))
  ctx$linear <- !is.null(ctx$bound)
  # Each large vector made here may start a collection that walks every string of the
  # input, so the plan works from tables of lengths where it can (the count of length 0 is
  # what the others leave, not a table of len + 1) and finds a band's positions natively.
  native <- function(set, whole) whole && is_text_column(set$seq)
  x_native <- native(plan$x, ctx$x_whole)
  y_native <- cross && native(plan$y, ctx$y_whole)
  x_tally <- if (x_native) text_length_counts_cpp(plan$x$seq, quorvel_threads(plan$threads))
  y_tally <- if (y_native) text_length_counts_cpp(plan$y$seq, quorvel_threads(plan$threads))
  top <- max(0L, if (x_native) length(x_tally) - 1L else keys$x_len,
             if (y_native) length(y_tally) - 1L else keys$y_len)
  ctx$top <- top
  ctx$counts <- function(len) {
    t <- tabulate(len, top)
    c(length(len) - sum(t), t)
  }
  # A tally of lengths 0..top, as counts() gives it.
  padded <- function(tally) c(tally, integer(top + 1L - length(tally)))
  ctx$x_counts <- if (x_native) padded(x_tally) else ctx$counts(keys$x_len)
  ctx$y_counts <- if (y_native) padded(y_tally) else ctx$counts(keys$y_len)
  # The positions (indices of the set's positions) of a band of lengths, `read` flagging
  # lengths 0..top, in the set's lengths `len` or, for a text column searched whole, its store.
  ctx$x_band <- function(read, len = NULL) {
    threads <- quorvel_threads(plan$threads)
    if (is.null(len) && x_native) return(text_length_positions_cpp(plan$x$seq, read, threads))
    length_positions_cpp(len %||% keys$x_len, read, threads)
  }
  if (ctx$linear) {
    ctx$length_cost <- length_costs(plan, top)
    ctx$partner_cost <- partner_costs(plan, top)
    # The pairs' cost per sequence of each length, as the shorter end of the pairs it owns.
    ctx$pairs <- pair_counts(ctx)
    ctx$owned_cost <- ctx$length_cost + pair_keys * ctx$pairs / pmax(ctx$x_counts, 1)
  }
  if (labelled) {
    group <- label_groups(codes, length(x_pos) + length(y_pos))
    gx <- group[seq_along(x_pos)]
    gy <- group[length(x_pos) + seq_along(y_pos)]
    groups <- sort(unique(gx))
    x_of <- positions_by_group(gx, groups)
    y_of <- positions_by_group(gy, groups)
  } else {
    # One unit of every position: read whole, never subset by.
    gx <- NULL
    x_of <- list(seq_along(x_pos))
    y_of <- list(seq_along(y_pos))
  }
  ctx$gx <- gx
  units <- lapply(seq_along(x_of), function(g) {
    xi <- x_of[[g]]
    yi <- if (cross) y_of[[g]] else NULL
    pairs <- if (cross) length(yi) > 0 else length(xi) > 1
    w <- if (!pairs) 0 else read_work(ctx, xi, yi)
    list(x = xi, y = yi, work = w, id = g)
  })
  ctx$units <- units[vapply(units, `[[`, 0, "work") > 0]
  ctx
}

# The indices of `g` holding each of `groups`, in increasing order (split() without the
# factor, whose character levels cost more than the search planning itself on large inputs).
positions_by_group <- function(g, groups) {
  at <- match(g, groups)
  counts <- tabulate(at, length(groups))
  o <- order(at, method = "radix")
  ends <- cumsum(counts)
  lapply(seq_along(groups), function(k) o[seq_len(counts[k]) + (ends[k] - counts[k])])
}

# The sorted distinct values of `v`, whole numbers from 1 to `n`.
distinct_positions <- function(v, n) {
  seen <- logical(n)
  seen[v] <- TRUE
  which(seen)
}

# A piece of the search: `x` (and `y`) index the context's positions. Rules: "all" keeps every
# pair found (with `own`, those whose shorter length is one of `own`); with `side`, one number
# per x, "across" keeps the pairs of two sides and "within" those of one side. A `band` piece
# of unit `unit` joins the other bands of its unit in its shard into one search.
search_piece <- function(x, y = NULL, kind, work, rule = "all", side = NULL, own = NULL,
                         owns = "all", part = NA_character_, whole_group = FALSE,
                         indivisible = FALSE, band = FALSE, unit = NA_integer_) {
  list(x = x, y = y, kind = kind, work = work, rule = rule, side = side, own = own,
       owns = owns, part = part, whole_group = whole_group, indivisible = indivisible,
       band = band, unit = unit)
}

# One set searched as sides: `sets` are vectors of context indices; the piece reads them all.
sided_piece <- function(sets, rule, ...) {
  x <- unlist(sets, use.names = FALSE)
  side <- rep(seq_along(sets), lengths(sets))
  o <- order(x)
  search_piece(x[o], side = side[o], rule = rule, ...)
}

# A label group as pieces of at most `grain` work where it can be cut; with `fine`, lengths
# above the grain are cut further than bands.
cut_unit <- function(u, grain, ctx, fine = FALSE) {
  if (u$work <= grain) {
    return(list(search_piece(u$x, u$y, kind = if (ctx$labelled) "labels" else "whole",
                             work = u$work, whole_group = TRUE)))
  }
  if (is.null(ctx$bound)) {
    if (ctx$cross) return(cut_two_sets(u$x, u$y, grain, ctx, "chunks", "all"))
    return(cut_tiles(u$x, grain, ctx, "all"))
  }
  if (ctx$cross) cut_cross_lengths(u, grain, ctx, fine) else cut_lengths(u, grain, ctx, fine)
}

# The index of the longest of `lengths` (sorted) within reach of each: a pair whose shorter
# length is m has its longer length M in m..R(m), the M with M - m at most the limit at M.
length_reach <- function(lengths, bound) {
  vapply(lengths, function(m) max(which(lengths >= m & lengths - m <= bound(lengths))), 0L)
}

# Bands of consecutive lengths (sorted, `cost` the work of each owned, `partner` of each read
# as a partner, `reach` as length_reach() gives it), at most `k`, whose costliest is the least:
# a band owning lengths i..j reads i..reach[j]. The first index of each band.
length_bands <- function(cost, partner, reach, k) {
  m <- length(cost)
  k <- max(1L, min(as.integer(k), m))
  total <- c(0, cumsum(cost))
  partners <- c(0, cumsum(partner))
  band <- function(i, j) total[j + 1L] - total[i] + partners[reach[j] + 1L] - partners[j + 1L]
  # best[j + 1, b]: the least costliest band of lengths 1..j in b bands; from: its last start.
  best <- matrix(Inf, m + 1L, k)
  from <- matrix(1L, m + 1L, k)
  best[seq_len(m) + 1L, 1L] <- band(1L, seq_len(m))
  for (b in seq_len(k)[-1]) {
    for (j in b:m) {
      i <- b:j
      v <- pmax(best[i, b - 1L], band(i, j))
      at <- which.min(v)
      best[j + 1L, b] <- v[at]
      from[j + 1L, b] <- i[at]
    }
  }
  starts_of <- function(b) {
    starts <- integer(b)
    j <- m
    for (q in rev(seq_len(b))) {
      starts[q] <- if (q == 1L) 1L else from[j + 1L, q]
      j <- starts[q] - 1L
    }
    starts
  }
  # Among the counts of bands with the least costliest band, the most whose bands are within
  # 1.3 times their mean (more shards hold less each; bands far lighter than the rest only
  # read again what others read), else the most.
  good <- rev(which(best[m + 1L, ] <= min(best[m + 1L, ]) * (1 + 1e-9)))
  for (b in good) {
    starts <- starts_of(b)
    ends <- c(starts[-1] - 1L, m)
    work <- band(starts, ends)
    if (max(work) <= 1.3 * mean(work)) return(starts)
  }
  starts_of(good[1])
}

# The bands of a set with `count` sequences of each length 0..top and work `work`, cut for
# `grain`: its lengths (sorted), each one's cost owned, the index of the longest within reach of
# each, and the first and last index and the work of each band (a band owning lengths i..j reads
# i..reach[j], its partners at their cost).
band_cuts <- function(count, work, grain, ctx) {
  lengths <- which(count > 0) - 1L
  cost <- count[lengths + 1L] * ctx$owned_cost[lengths + 1L]
  partner <- count[lengths + 1L] * ctx$partner_cost[lengths + 1L]
  reach <- length_reach(lengths, ctx$bound)
  starts <- length_bands(cost, partner, reach, ceiling(work / grain))
  ends <- c(starts[-1] - 1L, length(lengths))
  works <- vapply(seq_along(starts), function(b) {
    i <- starts[b]
    j <- ends[b]
    sum(cost[i:j]) + if (reach[j] > j) sum(partner[(j + 1L):reach[j]]) else 0
  }, 0)
  list(lengths = lengths, cost = cost, reach = reach, starts = starts, ends = ends, work = works)
}

# One set under an edit metric: bands of consecutive shorter lengths (a band owning lo..hi reads
# lo..R(hi)), as many as the work needs and cut where they read the least again. With `fine`, a
# band of one length above the grain becomes its pairs of equal length (the sequences of length
# m alone, cut into tiles) and its pairs with the longer lengths m + 1..R(m) (two sides, one of
# them cut into chunks).
cut_lengths <- function(u, grain, ctx, fine) {
  # Without labels the unit is every position, in order.
  whole <- length(u$x) == length(ctx$x_pos)
  # A whole set's lengths are made only when a length is cut finer (cut_length()).
  len <- if (!whole) ctx$keys$x_len[u$x]
  count <- if (whole) ctx$x_counts else ctx$counts(len)
  bands <- band_cuts(count, u$work, grain, ctx)
  lengths <- bands$lengths
  reach <- bands$reach
  pieces <- list()
  for (b in seq_along(bands$starts)) {
    i <- bands$starts[b]
    j <- bands$ends[b]
    work <- bands$work[b]
    m <- lengths[i]
    if (fine && i == j && work > grain) {
      pieces <- c(pieces, cut_length(u, len %||% ctx$keys$x_len, m, lengths[reach[i]], grain,
                                     ctx))
      next
    }
    own <- lengths[i:j]
    read <- logical(ctx$top + 1L)
    read[lengths[i:reach[j]] + 1L] <- TRUE
    at <- ctx$x_band(read, len)
    piece <- search_piece(if (whole) at else u$x[at], kind = "lengths", work = work, own = own,
                          owns = lengths_text(own), band = TRUE, unit = u$id,
                          indivisible = i == j)
    piece$counts <- replace(0 * count, lengths[i:reach[j]] + 1L, count[lengths[i:reach[j]] + 1L])
    pieces[[length(pieces) + 1L]] <- piece
  }
  pieces
}

# The pairs of one shorter length m: those of equal length (tiles of the sequences of length m)
# and those with the longer lengths m + 1..top (two sides, the larger cut into chunks).
cut_length <- function(u, len, m, top, grain, ctx) {
  at <- u$x[len == m]
  owns <- as.character(m)
  pieces <- if (length(at) > 1L) cut_tiles(at, grain, ctx, owns) else list()
  if (top > m) pieces <- c(pieces, cut_two_sides(at, u$x[len > m & len <= top], grain, ctx, owns))
  pieces
}

# Query against target under an edit metric: bands of consecutive query lengths, each with the
# targets of lengths within reach of one of them (the search finds nothing beyond); with `fine`,
# a query length above the grain is cut into chunks of its queries or of its targets.
cut_cross_lengths <- function(u, grain, ctx, fine) {
  len <- ctx$keys$x_len[u$x]
  ylen <- ctx$keys$y_len[u$y]
  # The works come from the counts of each length (as read_work() sums them) and each band's
  # positions are found once: a test of every target per query length takes far longer.
  x_counts <- ctx$counts(len)
  y_counts <- ctx$counts(ylen)
  lengths <- which(x_counts > 0) - 1L
  all_lengths <- 0:ctx$top
  bound <- ctx$bound
  # The target lengths within reach of query length a, flagged over lengths 0..top.
  reachable <- function(a) {
    b <- all_lengths
    (b >= a & b - a <= bound(b)) | (b < a & a - b <= bound(a))
  }
  cost <- ctx$owned_cost[seq_along(x_counts)]
  side_work <- function(x_counts, y_counts) sum(x_counts * cost) + sum(y_counts * cost)
  only <- function(counts, keep) ifelse(keep, counts, 0)
  work <- vapply(lengths, function(a) {
    side_work(only(x_counts, all_lengths == a), only(y_counts, reachable(a)))
  }, 0)
  pieces <- list()
  start <- NA
  acc <- 0
  threads <- quorvel_threads(ctx$plan$threads)
  close_band <- function(lo, hi) {
    ys <- Reduce(`|`, lapply(lengths[lengths >= lo & lengths <= hi], reachable))
    band_x <- all_lengths >= lo & all_lengths <= hi
    xs <- u$x[length_positions_cpp(len, band_x, threads)]
    search_piece(xs, u$y[length_positions_cpp(ylen, ys, threads)], kind = "lengths",
                 work = side_work(only(x_counts, band_x), only(y_counts, ys)),
                 owns = range_text(c(lo, hi)), band = TRUE, unit = u$id,
                 indivisible = lo == hi)
  }
  for (i in seq_along(lengths)) {
    a <- lengths[i]
    if (work[i] == 0) next
    if (!is.na(start) && acc + work[i] > grain) {
      pieces <- c(pieces, list(close_band(start, last)))
      start <- NA
      acc <- 0
    }
    if (!fine || work[i] <= grain) {
      if (is.na(start)) start <- a
      last <- a
      acc <- acc + work[i]
      next
    }
    pieces <- c(pieces, cut_two_sets(u$x[len == a],
                                     u$y[length_positions_cpp(ylen, reachable(a), threads)],
                                     grain, ctx, "chunks", as.character(a)))
  }
  if (!is.na(start)) pieces <- c(pieces, list(close_band(start, last)))
  pieces
}

# The pairs of one set cut into tiles: c chunks (copies of a sequence with its labels kept in
# one chunk) give a tile for each two chunks, keeping the pairs across them, and the pairs
# within chunks, two chunks to a tile; `grain` bounds the work of a tile where copies allow
# (under an edit metric a tile reads two chunks, so at least three chunks make it lighter).
cut_tiles <- function(idx, grain, ctx, owns) {
  pieces <- if (ctx$linear) max(3L, ceiling(2 * read_work(ctx, idx) / grain))
            else max(2L, ceiling(length(idx) / sqrt(grain)))
  chunk <- identity_chunks(context_ids(ctx, "x")[idx], pieces)
  k <- max(chunk)
  # Copies kept together allow fewer chunks than asked for.
  short <- k < pieces
  if (k == 1L) {
    return(list(search_piece(idx, kind = "tile", work = read_work(ctx, idx), owns = owns,
                             indivisible = TRUE)))
  }
  of <- split(idx, chunk)
  tile_work <- function(a, b) {
    if (ctx$linear) read_work(ctx, c(a, b)) else as.numeric(length(a)) * length(b)
  }
  out <- list()
  for (i in seq_len(k - 1L)) {
    for (j in (i + 1L):k) {
      out[[length(out) + 1L]] <- sided_piece(
        list(of[[i]], of[[j]]), "across", kind = "tile", work = tile_work(of[[i]], of[[j]]),
        owns = owns, part = sprintf("%d+%d/%d", i, j, k), indivisible = short
      )
    }
  }
  within <- function(a) if (ctx$linear) read_work(ctx, a) else length(a) * (length(a) - 1) / 2
  for (i in seq(1L, k, by = 2L)) {
    if (i == k) {
      if (length(of[[i]]) < 2L) next
      out[[length(out) + 1L]] <- search_piece(of[[i]], kind = "tile", work = within(of[[i]]),
                                              owns = owns, part = sprintf("%d/%d", i, k),
                                              indivisible = short)
    } else {
      if (length(of[[i]]) < 2L && length(of[[i + 1L]]) < 2L) next
      out[[length(out) + 1L]] <- sided_piece(
        list(of[[i]], of[[i + 1L]]), "within", kind = "tile",
        work = if (ctx$linear) tile_work(of[[i]], of[[i + 1L]])
               else within(of[[i]]) + within(of[[i + 1L]]),
        owns = owns, part = sprintf("%d,%d/%d", i, i + 1L, k), indivisible = short
      )
    }
  }
  out[vapply(out, `[[`, 0, "work") > 0]
}

# The pairs across two sides of one set (every pair across them is within reach), the larger
# side cut into chunks when their work is above the grain.
cut_two_sides <- function(a, b, grain, ctx, owns) {
  work <- read_work(ctx, c(a, b))
  if (work <= grain) {
    return(list(sided_piece(list(a, b), "across", kind = "lengths", work = work, owns = owns)))
  }
  big <- if (length(a) >= length(b)) a else b
  other <- if (length(a) >= length(b)) b else a
  # Every chunk reads the whole other side.
  pieces <- ceiling(read_work(ctx, big) / max(grain - read_work(ctx, other), grain / 4))
  chunk <- identity_chunks(context_ids(ctx, "x")[big], max(2L, pieces))
  k <- max(chunk)
  lapply(seq_len(k), function(i) {
    part <- big[chunk == i]
    sided_piece(list(part, other), "across", kind = "chunks",
                work = read_work(ctx, c(part, other)), owns = owns,
                part = sprintf("%d/%d", i, k), indivisible = k < pieces)
  })
}

# Queries `a` against targets `b`, the larger of them cut into chunks when their work is above
# the grain; every pair found is kept.
cut_two_sets <- function(a, b, grain, ctx, kind, owns) {
  work <- read_work(ctx, a, b)
  if (work <= grain) return(list(search_piece(a, b, kind = kind, work = work, owns = owns)))
  by_x <- length(a) >= length(b)
  if (ctx$linear) {
    other <- if (by_x) read_work(ctx, integer(), b) else read_work(ctx, a)
    pieces <- max(2L, ceiling((work - other) / max(grain - other, grain / 4)))
  } else {
    pieces <- ceiling(work / grain)
  }
  chunk <- if (by_x) identity_chunks(context_ids(ctx, "x")[a], pieces)
           else identity_chunks(context_ids(ctx, "y")[b], pieces)
  k <- max(chunk)
  lapply(seq_len(k), function(i) {
    xa <- if (by_x) a[chunk == i] else a
    yb <- if (by_x) b else b[chunk == i]
    search_piece(xa, yb, kind = kind, work = read_work(ctx, xa, yb), owns = owns,
                 part = sprintf("%d/%d", i, k), indivisible = k < pieces)
  })
}

# The pieces dealt to at most `count` shards: largest first, each to the least loaded shard.
deal_pieces <- function(pieces, count) {
  work <- vapply(pieces, `[[`, 0, "work")
  bins <- min(count, length(pieces))
  load <- numeric(bins)
  bin_of <- integer(length(pieces))
  for (k in order(-work)) {
    b <- which.min(load)
    bin_of[k] <- b
    load[b] <- load[b] + work[k]
  }
  # Shards far lighter than the rest join while two of them weigh no more than the largest:
  # the largest stays as it is, and the others come nearer the mean.
  while (length(load) > 2L && max(load) > 1.3 * mean(load)) {
    o <- order(load)
    if (load[o[1]] + load[o[2]] > max(load)) break
    bin_of[bin_of == o[2]] <- o[1]
    load[o[1]] <- load[o[1]] + load[o[2]]
    bin_of[bin_of > o[2]] <- bin_of[bin_of > o[2]] - 1L
    load <- load[-o[2]]
  }
  bins <- length(load)
  lapply(split(seq_along(pieces), factor(bin_of, seq_len(bins))), function(m) pieces[m])
}

# A shard from its pieces: whole label groups are searched together (pairs never cross them),
# and so are the bands of lengths of one group, as one search owning the lengths of them all
# (reading each band's lengths, it finds every pair each of them owns; the queries of bands of
# a query set are apart, so each pair is found once); every other piece is a search of its own
# over the shard's positions.
make_shard <- function(pieces, ctx, share) {
  merge <- function(set, kind, own, work = read_work(ctx, x, y)) {
    x <- distinct_positions(unlist(lapply(set, `[[`, "x"), use.names = FALSE),
                            length(ctx$x_pos))
    y <- if (ctx$cross) {
      distinct_positions(unlist(lapply(set, `[[`, "y"), use.names = FALSE), length(ctx$y_pos))
    }
    search_piece(x, y, kind = kind, work = work, own = own,
                 owns = if (is.null(own)) set[[1]]$owns else lengths_text(own))
  }
  whole <- vapply(pieces, `[[`, TRUE, "whole_group")
  if (sum(whole) > 1L) {
    merged <- merge(pieces[whole], pieces[whole][[1]]$kind, NULL)
    merged$work <- sum(vapply(pieces[whole], `[[`, 0, "work"))
    pieces <- c(list(merged), pieces[!whole])
  }
  band <- vapply(pieces, `[[`, TRUE, "band")
  units <- vapply(pieces, function(p) as.integer(p$unit), 0L)
  for (g in unique(units[band])) {
    at <- which(band & units == g)
    if (length(at) < 2L) next
    own <- if (!ctx$cross) sort(unlist(lapply(pieces[at], `[[`, "own")))
    if (ctx$cross) {
      joined <- merge(pieces[at], "lengths", own)
      joined$owns <- paste(vapply(pieces[at], `[[`, "", "owns"), collapse = ", ")
    } else {
      # Each band reads the sequences of its lengths whole, so the joined search reads as many
      # of a length as any of its bands.
      counts <- do.call(pmax, lapply(pieces[at], `[[`, "counts"))
      joined <- merge(pieces[at], "lengths", own, band_work(ctx, counts, own))
      joined$counts <- counts
    }
    pieces <- c(pieces[-at], list(joined))
    band <- band[-at]
    units <- units[-at]
  }
  if (length(pieces) == 1L) {
    # A piece's positions are sorted and distinct: the shard's own, read whole.
    p <- pieces[[1]]
    x <- p$x
    y <- if (ctx$cross) p$y
    tasks <- list(list(x = seq_along(x), y = if (ctx$cross) seq_along(y), rule = p$rule,
                       side = p$side, own = p$own))
  } else {
    x <- distinct_positions(unlist(lapply(pieces, `[[`, "x"), use.names = FALSE),
                            length(ctx$x_pos))
    y <- if (ctx$cross) {
      distinct_positions(unlist(lapply(pieces, `[[`, "y"), use.names = FALSE), length(ctx$y_pos))
    }
    x_at <- integer(length(ctx$x_pos))
    x_at[x] <- seq_along(x)
    y_at <- integer(length(ctx$y_pos))
    if (ctx$cross) y_at[y] <- seq_along(y)
    tasks <- lapply(pieces, function(p) {
      list(x = x_at[p$x], y = if (ctx$cross) y_at[p$y], rule = p$rule, side = p$side,
           own = p$own)
    })
  }
  texts <- function(field) unique(vapply(pieces, function(p) as.character(p[[field]]), ""))
  owns <- setdiff(texts("owns"), "all")
  parts <- texts("part")
  parts <- parts[!is.na(parts)]
  # Indices of every position stand for them all (a unit read whole is never subset), and
  # those of a set searched whole are its positions.
  pick <- function(pos, at, whole) {
    if (length(at) == length(pos)) pos else if (whole) as.integer(at) else pos[at]
  }
  counts <- if (length(pieces) == 1L && !is.null(pieces[[1]]$counts)) pieces[[1]]$counts
            else if (length(x) == length(ctx$x_pos)) ctx$x_counts
            else ctx$counts(ctx$keys$x_len[x])
  if (ctx$cross) {
    counts <- counts + if (length(y) == length(ctx$y_pos)) ctx$y_counts
                       else ctx$counts(ctx$keys$y_len[y])
  }
  xs <- list(pos = pick(ctx$x_pos, x, ctx$x_whole))
  ys <- list(pos = if (ctx$cross) pick(ctx$y_pos, y, ctx$y_whole))
  # A shard of band searches alone indexes only the lengths they own.
  owned <- lapply(tasks, `[[`, "own")
  own <- if (!ctx$cross && !any(vapply(owned, is.null, TRUE))) sort(unique(unlist(owned)))
  list(x = xs$pos, y = ys$pos, length_counts = counts, tasks = tasks,
       memory = shard_memory(ctx, counts, own),
       kind = paste(texts("kind"), collapse = "+"),
       work = sum(vapply(pieces, `[[`, 0, "work")), groups = if (ctx$labelled) length(unique(ctx$gx[x])) else 1L,
       owns = if (length(owns)) paste(owns, collapse = ", ") else "all",
       part_label = if (length(parts)) paste(parts, collapse = ", ") else NA_character_,
       indivisible = any(vapply(pieces, function(p) p$indivisible && p$work > share, TRUE)))
}

# Lengths as runs "lo-hi" (or one length) joined by ", ".
lengths_text <- function(v) {
  v <- sort(unique(v))
  run <- cumsum(c(1, diff(v) != 1))
  paste(vapply(split(v, run), range_text, ""), collapse = ", ")
}

# Lengths as "lo-hi", or one length.
range_text <- function(v) {
  if (!length(v)) return(NA_character_)
  if (min(v) == max(v)) as.character(min(v)) else paste(range(v), collapse = "-")
}

# A chunk number for each of the identities `ids` (identity_ids() numbers), keeping copies of
# a sequence (with its labels) in one chunk, in order of first appearance.
identity_chunks <- function(ids, pieces) {
  firsts <- unique(ids)
  first_of <- match(ids, firsts)
  size <- tabulate(first_of, length(firsts))
  chunk_of_first <- pmin(pieces, ceiling(cumsum(size) / (length(ids) / pieces)))
  chunk_of_first <- match(chunk_of_first, unique(chunk_of_first))
  chunk_of_first[first_of]
}

# The identities (sequence and labels, as identity_ids() numbers them) of the context's
# positions of x or y, made once per plan and only when a piece is cut into chunks.
context_ids <- function(ctx, side) {
  if (is.null(ctx$ids[[side]])) {
    set <- ctx$plan[[side]]
    pos <- if (side == "x") ctx$x_pos else ctx$y_pos
    keys <- set_keys(set, pos, identities = TRUE, nthreads = ctx$plan$threads)
    ctx$ids[[side]] <- identity_ids(NULL, set_codes(ctx$plan, set), keys$ids)
  }
  ctx$ids[[side]]
}

# The plan as the table shard_plan() returns.
shard_table <- function(shards, plan) {
  cross <- !is.null(plan$y)
  label_text <- function(s) {
    if (s$groups > 1L) return(sprintf("%d groups", s$groups))
    if (!length(plan$labels$values)) return("all")
    at <- s$x[1]
    paste(vapply(plan$labels$values, function(v) as.character(v[at]), ""), collapse = "/")
  }
  out <- data.frame(
    shard = seq_along(shards),
    kind = vapply(shards, `[[`, "", "kind"),
    labels = vapply(shards, label_text, ""),
    lengths = vapply(shards, function(s) range_text(which(shard_counts(s) > 0) - 1L), ""),
    owns = vapply(shards, `[[`, "", "owns"),
    part = vapply(shards, `[[`, "", "part_label"),
    sequences = vapply(shards, function(s) length(s$x), 0L),
    stringsAsFactors = FALSE
  )
  if (cross) out$targets <- vapply(shards, function(s) length(s$y), 0L)
  out$searches <- vapply(shards, function(s) length(s$tasks), 0L)
  out$work <- vapply(shards, `[[`, 0, "work")
  out$memory_mb <- vapply(shards, function(s) s$memory %||% NA_real_, 0) / 1e6
  out$indivisible <- vapply(shards, `[[`, TRUE, "indivisible")
  out
}

# The number of sequences of each length 0, 1, ... a shard reads.
shard_counts <- function(s) {
  if (!is.null(s$length_counts)) return(s$length_counts)
  len <- c(s$x_len, s$y_len)
  tabulate(len + 1L, max(0L, len) + 1L)
}

# Rough bytes a worker holds for the search of a shard reading `counts` sequences of each length
# 0, 1, ... and owning the shorter lengths `own` of its pairs (NULL: all it reads): each text
# twice (as read, and the engine's copy), the candidate index at its largest, and the rows of
# its pairs. The engine builds the deletion variants of one length band at a time (the texts of
# length L, and the shorter ones down to L minus the budget, each cut to that length) and keeps
# only the keys two texts share, about `variant_bytes` a variant in all; a band search indexes
# its owned lengths alone (its partners are looked up). A Hamming search holds the segment keys
# of every length at once; an alignment holds no index. A pair's rows are about `pair_bytes`
# while the worker sorts and maps them. Measured on 10^7 CDR3s in 1, 2 and 4 shards at
# Levenshtein 1 and 2, the workers' peaks were 0.7-1.35 times this plus their R process.
variant_bytes <- 4
pair_bytes <- 40
shard_memory <- function(ctx, counts, own) {
  len <- seq_along(counts) - 1L
  text <- sum(counts * (2 * len + 24))
  plan <- ctx$plan
  if (!ctx$linear || metric_fact(plan$metric, "candidates") == "all_pairs") return(text)
  indexed <- if (length(own)) replace(0 * counts, own + 1L, counts[own + 1L]) else counts
  budget <- indexed_limits(plan, length(counts) - 1L)
  variants <- if (metric_fact(plan$metric, "equal_lengths")) sum(indexed * (1 + budget))
              else max(vapply(len, function(L) {
                m <- if (L > budget[L + 1L]) L - budget[L + 1L] else 0L
                b <- m:L
                sum(choose(b, b - m) * indexed[b + 1L])
              }, 0))
  pairs <- if (length(own)) sum(ctx$pairs[own + 1L])
           else sum(ctx$pairs * pmin(counts / pmax(ctx$x_counts, 1), 1)^2)
  text + variant_bytes * variants + pair_bytes * pairs
}

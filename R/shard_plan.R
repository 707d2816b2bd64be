# The plan of a sharded search: the pairs of one search split into independent tasks (shards)
# that together find every pair exactly once. The plan is made on R's thread from lengths,
# labels and candidate keys; shard_plan() shows it, and shard_run.R runs it on whatever future
# backend the user has chosen, where each worker searches its shard's sequences and keeps the
# pairs the shard owns (shard_worker.R).
#
# Why the shards are exact. A shard reads a set of sequences that is closed under identity (all
# copies of a sequence with its labels, or none), searches them as one set (or its query part
# against its target part) and keeps a pair only when the shard owns it:
# * Label groups: pairs never cross groups, so whole groups are searched apart.
# * Length bands (metrics with the `length_test` of metric_table()): the distance of two
#   sequences is at least their length difference, so a pair whose shorter length is m has
#   its longer length in m..R(m), where R(m) is the largest length M with M - m at most the
#   limit at M (at most 0 under `equal_lengths`, Hamming). The band owning the shorter lengths
#   lo..hi reads lengths lo..R(hi) and keeps the pairs whose shorter length lies in lo..hi; a
#   pair of equal lengths m has shorter length m, so it too has exactly one owner.
# * Key partitions of one shorter length m, with limit d: cut length m into s * d + 2 segments,
#   where s is the metric's `spoiled_per_edit` (1, and 2 for Damerau, whose transposition of
#   cost c spoils at most c + 1 positions), and key all but one of them. An edit script of cost
#   at most d spoils at most s * d segments of the shorter sequence, so one keyed segment j is
#   copied untouched into the other sequence, shifted by the insertions minus the deletions
#   before it (no shift under `equal_lengths`; bounded in key_masks()). Every sequence of the
#   band is keyed by (j, the window of segment j at each such shift): the untouched segment of
#   the shorter is its own window at shift 0 and the copy is a window of the longer, so the two
#   share a key. Keys are dealt to P partitions; a sequence belongs to the partitions of its
#   keys (a bit mask). The search of partition p finds every pair of members within the limit;
#   the pair is kept only where p is the lowest partition both belong to (shard_owns()), so
#   each pair is kept exactly once.
# * Query chunks (query against target): the queries of a band are split by identity into
#   chunks, each searched against the band's whole target side.
# * Tiles (metrics without the length test, the alignments, one set): the set is cut into
#   chunks; a tile of two chunks keeps the pairs that join them, a tile of one chunk the pairs
#   within it.
# Identity closure keeps the copies' rows ("star" first copies included) those of the whole
# search, and all positions stay in input order, so sorting the union gives the same rows.

max_key_partitions <- 30L

#' Plan of shards for a sharded search
#'
#' Splits the search of [sequence_pairs()] into independent shards that together find every
#' pair exactly once, and shows what each shard reads and costs, so that workers can be sized
#' before a sharded call (`sequence_pairs(..., shards = )`) runs the same plan.
#'
#' Shards follow, in this order: the `by` label groups (pairs never cross them; small groups are
#' packed together), then, under the edit metrics, bands of lengths (a pair belongs to the band
#' of its shorter sequence, which reads the lengths up to the limit longer), then, for a single
#' length that is still too large, partitions by candidate keys (segments of the sequences:
#' every pair within the limit shares one, so it falls into at least one partition and is kept
#' in exactly one) or, for query against target, chunks of the queries. Under `"nw"` and `"sw"`
#' a large group of one set is cut into tiles of chunk pairs. Shards are balanced by the
#' estimated work, not by their number of sequences.
#'
#' @inheritParams sequence_pairs
#' @param shards The number of shards to aim for (the plan may hold a few more, where a band or
#'   a partition cannot be cut finer, or fewer, where the work cannot be split), or `"auto"`:
#'   the number of future workers ([future::nbrOfWorkers()]), and more when the input is large,
#'   so that a shard reads about a million sequences at most.
#' @return A data frame with one row per shard:
#'   * `shard`: the shard number.
#'   * `kind`: `"whole"` (everything), `"labels"` (whole label groups), `"lengths"` (a band of
#'     lengths), `"keys"` (a key partition of one length), `"queries"` (a chunk of queries
#'     against the target) or `"tile"` (two chunks of one set, or one).
#'   * `labels`: the label group (its labels joined by `/`), or how many groups the shard holds.
#'   * `lengths`: the sequence lengths the shard reads, as `"lo-hi"`.
#'   * `owns`: the shorter lengths of the pairs the shard keeps (`"all"` when it keeps all).
#'   * `part`: for key partitions and chunks, `"i/n"`; else `NA`.
#'   * `sequences`: the number of sequences of `x` the shard reads (only these go to its worker).
#'   * `targets`: with `y`, the number of sequences of `y` it reads.
#'   * `work`: the estimated work, as the number of pairs of compatible lengths and labels it
#'     checks (an upper bound on the pairs the indexes then screen).
#'   * `memory_mb`: a rough estimate of the worker's memory for the search, in megabytes
#'     (sequences, candidate indexes, and not the pairs found).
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

# One integer per sequence: equal for equal combinations of label codes.
label_groups <- function(codes, n) identity_ids(character(n), codes)

# The owned work of one label group, per shorter length (edit metrics) or as one number:
# the pairs of compatible lengths to check. `x_len` and `y_len` (NULL for one set) are the
# lengths of the group's sequences.
length_work <- function(x_len, y_len, bound) {
  top <- max(c(x_len, y_len, 0L)) + 1L
  tx <- tabulate(x_len + 1L, top)
  ty <- if (is.null(y_len)) NULL else tabulate(y_len + 1L, top)
  lengths <- which(if (is.null(ty)) tx > 0 else tx > 0 | ty > 0) - 1L
  reach <- vapply(lengths, function(m) {
    M <- m:(top - 1L)
    max(M[M - m <= bound(M)])
  }, 0)
  work <- vapply(seq_along(lengths), function(i) {
    m <- lengths[i] + 1L
    longer <- if (reach[i] + 1L > m) (m + 1L):(reach[i] + 1L) else integer()
    if (is.null(ty)) {
      tx[m] * (tx[m] - 1) / 2 + tx[m] * sum(as.numeric(tx[longer]))
    } else {
      tx[m] * (ty[m] + sum(as.numeric(ty[longer]))) + ty[m] * sum(as.numeric(tx[longer]))
    }
  }, 0)
  list(lengths = lengths, reach = reach, work = work)
}

# Every shard of the search as a list: positions of x (and y) it reads, in input order, what it
# owns (`own`: shorter lengths; `part` with `x_mask` / `y_mask`: a key partition; `side`: the
# chunk of each x position in a tile of two chunks), and what the plan table shows.
plan_shards <- function(plan, count) {
  cross <- !is.null(plan$y)
  x_pos <- plan$x$kept
  y_pos <- if (cross) plan$y$kept else integer()
  x_len <- nchar(plan$x$seq[x_pos], type = "bytes")
  y_len <- if (cross) nchar(plan$y$seq[y_pos], type = "bytes") else integer()
  codes <- if (cross) Map(c, set_codes(plan, plan$x), set_codes(plan, plan$y))
           else set_codes(plan, plan$x)
  group <- label_groups(codes, length(x_pos) + length(y_pos))
  gx <- group[seq_along(x_pos)]
  gy <- group[length(x_pos) + seq_along(y_pos)]
  bound <- length_bound(plan)
  groups <- sort(unique(gx))
  x_of <- split(seq_along(x_pos), factor(gx, groups))
  y_of <- split(seq_along(y_pos), factor(gy, groups))
  ctx <- list(plan = plan, cross = cross, x_pos = x_pos, y_pos = y_pos, x_len = x_len,
              y_len = y_len, bound = bound, labelled = length(codes) > 0L,
              share = (length(x_pos) + length(y_pos)) / count)
  units <- lapply(seq_along(groups), function(g) {
    xi <- x_of[[g]]
    yi <- if (cross) y_of[[g]] else NULL
    if (is.null(bound)) {
      w <- if (cross) as.numeric(length(xi)) * length(yi) else length(xi) * (length(xi) - 1) / 2
      return(list(x = xi, y = yi, work = w, by_length = NULL))
    }
    lw <- length_work(x_len[xi], if (cross) y_len[yi], bound)
    list(x = xi, y = yi, work = sum(lw$work), by_length = lw)
  })
  units <- units[vapply(units, `[[`, 0, "work") > 0]
  total <- sum(vapply(units, `[[`, 0, "work"))
  if (total == 0) return(list())
  target <- total / count
  small <- vapply(units, function(u) u$work <= target * 1.0000001, TRUE)
  shards <- pack_groups(units[small], target, ctx)
  for (u in units[!small]) {
    shards <- c(shards, if (is.null(bound)) split_alignment_group(u, target, ctx)
                        else split_by_length(u, target, ctx))
  }
  shards
}

# Small label groups packed into shards of about `target` work, largest first, each to the
# least loaded shard.
pack_groups <- function(units, target, ctx) {
  if (!length(units)) return(list())
  work <- vapply(units, `[[`, 0, "work")
  bins <- max(1L, min(length(units), round(sum(work) / target)))
  load <- numeric(bins)
  bin_of <- integer(length(units))
  for (u in order(-work)) {
    b <- which.min(load)
    bin_of[u] <- b
    load[b] <- load[b] + work[u]
  }
  lapply(split(seq_along(units), bin_of), function(members) {
    xi <- sort(unlist(lapply(units[members], `[[`, "x")))
    yi <- if (ctx$cross) sort(unlist(lapply(units[members], `[[`, "y"))) else NULL
    kind <- if (ctx$labelled) "labels" else "whole"
    make_shard(ctx, xi, yi, kind = kind, work = sum(work[members]),
               groups = length(members))
  })
}

make_shard <- function(ctx, xi, yi, kind, work, groups = 1L, own = NULL, part = NULL,
                       x_mask = NULL, y_mask = NULL, side = NULL, part_label = NA_character_) {
  list(x = ctx$x_pos[xi], y = if (ctx$cross) ctx$y_pos[yi], x_len = ctx$x_len[xi],
       y_len = if (ctx$cross) ctx$y_len[yi], kind = kind, work = work, groups = groups,
       own = own, part = part, x_mask = x_mask, y_mask = y_mask, side = side,
       part_label = part_label)
}

# A label group too large for one shard, under an edit metric: bands of consecutive shorter
# lengths of about `target` work; a single length above it is split further.
split_by_length <- function(u, target, ctx) {
  lw <- u$by_length
  shards <- list()
  start <- NA
  acc <- 0
  close_band <- function(lo, hi, work) {
    reach <- max(lw$reach[lw$lengths >= lo & lw$lengths <= hi])
    xi <- u$x[ctx$x_len[u$x] >= lo & ctx$x_len[u$x] <= reach]
    yi <- if (ctx$cross) u$y[ctx$y_len[u$y] >= lo & ctx$y_len[u$y] <= reach]
    make_shard(ctx, xi, yi, kind = "lengths", work = work, own = c(lo, hi))
  }
  for (i in seq_along(lw$lengths)) {
    m <- lw$lengths[i]
    w <- lw$work[i]
    if (w == 0) next
    if (w > target) {
      if (!is.na(start)) shards <- c(shards, list(close_band(start, last, acc)))
      start <- NA
      acc <- 0
      band <- close_band(m, m, w)
      shards <- c(shards, split_length(band, m, lw$reach[i], w, target, ctx))
      next
    }
    if (!is.na(start) && acc + w > target) {
      shards <- c(shards, list(close_band(start, last, acc)))
      start <- NA
      acc <- 0
    }
    if (is.na(start)) start <- m
    last <- m
    acc <- acc + w
  }
  if (!is.na(start)) shards <- c(shards, list(close_band(start, last, acc)))
  shards
}

# One shorter length `m` whose band holds more than `target` work: query chunks when the
# queries are the larger side of a cross search. Otherwise the band stays whole unless it reads
# more than twice the sequences of an even share; then key partitions, enough of them that a
# sequence, which has a few keys, lands in a small fraction of them. Lengths too short to cut
# into segments stay whole.
split_length <- function(band, m, reach, work, target, ctx) {
  if (ctx$cross && length(band$x) >= length(band$y)) {
    pieces <- min(max_key_partitions, ceiling(work / target))
    return(if (pieces < 2L) list(band) else query_chunks(band, pieces, ctx))
  }
  reads <- length(band$x) + length(band$y)
  if (reads <= 2 * ctx$share) return(list(band))
  pieces <- min(max_key_partitions, max(8L, ceiling(4 * reads / ctx$share)))
  d <- max(distance_limit(ctx$plan)(m:reach))
  segments <- metric_fact(ctx$plan$metric, "spoiled_per_edit") * d + 2
  if (m < segments) return(list(band))
  seqs <- c(ctx$plan$x$seq[band$x], if (ctx$cross) ctx$plan$y$seq[band$y])
  masks <- key_masks(seqs, m, segments, d, metric_fact(ctx$plan$metric, "equal_lengths"),
                     pieces)
  nx <- length(band$x)
  x_mask <- masks[seq_len(nx)]
  y_mask <- if (ctx$cross) masks[-seq_len(nx)]
  out <- list()
  for (p in seq_len(pieces) - 1L) {
    bit <- bitwShiftL(1L, p)
    in_x <- bitwAnd(x_mask, bit) != 0L
    in_y <- if (ctx$cross) bitwAnd(y_mask, bit) != 0L
    if (!any(in_x) || (ctx$cross && !any(in_y))) next
    shard <- band
    shard$x <- band$x[in_x]
    shard$x_len <- band$x_len[in_x]
    shard$x_mask <- x_mask[in_x]
    if (ctx$cross) {
      shard$y <- band$y[in_y]
      shard$y_len <- band$y_len[in_y]
      shard$y_mask <- y_mask[in_y]
    }
    shard$kind <- "keys"
    shard$part <- p
    shard$part_label <- sprintf("%d/%d", p + 1L, pieces)
    shard$work <- owned_work(shard, ctx$bound)
    out <- c(out, list(shard))
  }
  out
}

# The partitions of each sequence, as a bit mask: bit p is set when one of its keys (segment j
# of a length-m cut, read at a shift) is dealt to partition p. A sequence longer than m by D
# needs only the shifts from -floor((d - D) / 2) to floor((d + D) / 2): with I insertions and
# E deletions, I - E = D and I + E <= d bound the shift I_j - E_j before any segment. Under
# `equal_lengths` (Hamming) there are no shifts. The cut has one segment more than the
# pigeonhole needs, and the segment whose commonest key is the most frequent (in CDR3s, the
# conserved start) gets no keys: of the others, still one more than the edits can spoil, one
# stays untouched. The most frequent keys are dealt first, each to the least loaded partition;
# the rest by their number.
key_masks <- function(seqs, m, segments, d, equal_lengths, pieces) {
  starts <- floor((seq_len(segments) - 1) * m / segments)
  widths <- diff(c(starts, m))
  n <- length(seqs)
  len <- nchar(seqs, type = "bytes")
  longer <- len - m
  low <- if (equal_lengths) 0 * longer else -floor((d - longer) / 2)
  high <- if (equal_lengths) 0 * longer else floor((d + longer) / 2)
  at_m <- len == m
  commonest <- vapply(seq_len(segments), function(j) {
    window <- substring(seqs[at_m], starts[j] + 1, starts[j] + widths[j])
    max(tabulate(match(window, window)), 0L)
  }, 0L)
  keyed <- seq_len(segments)[-which.max(commonest)]
  owner <- vector("list", length(keyed) * (max(high) - min(low) + 1))
  keys <- owner
  k <- 0L
  for (shift in seq(min(low), max(high))) {
    for (j in keyed) {
      first <- starts[j] + shift + 1
      last <- first + widths[j] - 1
      ok <- first >= 1 & last <= len & shift >= low & shift <= high
      if (!any(ok)) next
      k <- k + 1L
      owner[[k]] <- which(ok)
      keys[[k]] <- paste0(j, ":", substring(seqs[ok], first, last))
    }
  }
  owner <- unlist(owner, use.names = FALSE)
  keys <- unlist(keys, use.names = FALSE)
  id <- match(keys, keys)
  size <- tabulate(id, length(id))
  distinct <- which(size > 0)
  heavy <- distinct[order(-size[distinct])][seq_len(min(length(distinct), 64L * pieces))]
  part <- (seq_along(size) - 1L) %% pieces
  load <- numeric(pieces)
  for (k in heavy) {
    p <- which.min(load)
    part[k] <- p - 1L
    load[p] <- load[p] + size[k]
  }
  entry <- (owner - 1) * pieces + part[id]
  entry <- entry[!duplicated(entry)]
  sums <- rowsum(bitwShiftL(1L, as.integer(entry %% pieces)), entry %/% pieces + 1,
                 reorder = TRUE)
  masks <- integer(n)
  masks[as.integer(rownames(sums))] <- as.integer(sums[, 1])
  masks
}

# The queries of a band split by identity into `pieces` chunks of about equal size.
query_chunks <- function(band, pieces, ctx) {
  chunk <- identity_chunks(band$x, pieces, ctx$plan, ctx$plan$x)
  lapply(seq_len(max(chunk)), function(k) {
    shard <- band
    keep <- chunk == k
    shard$x <- band$x[keep]
    shard$x_len <- band$x_len[keep]
    shard$kind <- "queries"
    shard$part_label <- sprintf("%d/%d", k, max(chunk))
    shard$work <- if (is.null(ctx$bound)) as.numeric(length(shard$x)) * length(shard$y)
                  else owned_work(shard, ctx$bound)
    shard
  })
}

# The work of the shorter lengths a shard owns, from the lengths it reads.
owned_work <- function(shard, bound) {
  lw <- length_work(shard$x_len, shard$y_len, bound)
  sum(lw$work[lw$lengths >= shard$own[1] & lw$lengths <= shard$own[2]])
}

# A chunk number for each of the input positions `pos` of `set`, keeping copies of a sequence
# (with its labels) in one chunk, in order of first appearance.
identity_chunks <- function(pos, pieces, plan, set) {
  codes <- lapply(plan$labels$codes, function(c) c[set$offset + pos])
  ids <- identity_ids(set$seq[pos], codes)
  firsts <- unique(ids)
  size <- tabulate(match(ids, firsts), length(firsts))
  chunk_of_first <- pmin(pieces, ceiling(cumsum(size) / (length(pos) / pieces)))
  chunk_of_first <- match(chunk_of_first, unique(chunk_of_first))
  chunk_of_first[match(ids, firsts)]
}

# A label group too large for one shard under an alignment metric, where lengths bound
# nothing: query chunks against the whole target, or, in one set, tiles of chunk pairs.
split_alignment_group <- function(u, target, ctx) {
  whole <- make_shard(ctx, u$x, u$y, kind = "tile", work = u$work)
  if (ctx$cross) {
    return(query_chunks(whole, min(max_key_partitions, ceiling(u$work / target)), ctx))
  }
  pieces <- min(max_key_partitions, ceiling(length(u$x) / sqrt(2 * target)))
  if (pieces < 2L) return(list(whole))
  chunk <- identity_chunks(ctx$x_pos[u$x], pieces, ctx$plan, ctx$plan$x)
  pieces <- max(chunk)
  out <- list()
  for (i in seq_len(pieces)) {
    for (j in i:pieces) {
      keep <- chunk == i | chunk == j
      shard <- whole
      shard$x <- whole$x[keep]
      shard$x_len <- whole$x_len[keep]
      ni <- sum(chunk == i)
      if (i == j) {
        shard$work <- ni * (ni - 1) / 2
      } else {
        shard$side <- ifelse(chunk[keep] == i, 1L, 2L)
        shard$work <- as.numeric(ni) * sum(chunk == j)
      }
      shard$part_label <- sprintf("%d+%d/%d", i, j, pieces)
      out <- c(out, list(shard))
    }
  }
  out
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
  range_text <- function(v) {
    if (!length(v)) return(NA_character_)
    if (min(v) == max(v)) as.character(min(v)) else paste(range(v), collapse = "-")
  }
  d <- if (plan$threshold >= 1) plan$threshold else 0
  out <- data.frame(
    shard = seq_along(shards),
    kind = vapply(shards, `[[`, "", "kind"),
    labels = vapply(shards, label_text, ""),
    lengths = vapply(shards, function(s) range_text(c(s$x_len, s$y_len)), ""),
    owns = vapply(shards, function(s) if (is.null(s$own)) "all" else range_text(s$own), ""),
    part = vapply(shards, `[[`, "", "part_label"),
    sequences = vapply(shards, function(s) length(s$x), 0L),
    stringsAsFactors = FALSE
  )
  if (cross) out$targets <- vapply(shards, function(s) length(s$y), 0L)
  out$work <- vapply(shards, `[[`, 0, "work")
  out$memory_mb <- vapply(shards, function(s) {
    shard_memory(c(s$x_len, s$y_len), plan$metric, d) / 1e6
  }, 0)
  out
}

# Rough bytes a worker holds for a search of sequences of these lengths: each as an R string
# and an engine copy, and under a metric with candidate indexes the postings of the deletion
# variants of up to the budget the engine indexes (a Hamming segment index holds fewer, so
# this bounds it from above).
shard_memory <- function(len, metric, d) {
  text <- sum(as.numeric(len) + 120)
  if (metric_fact(metric, "candidates") == "all_pairs") return(text)
  variants <- vapply(0:min(d, indexed_budget()), function(k) sum(choose(as.numeric(len), k)), 0)
  text + 16 * sum(variants)
}

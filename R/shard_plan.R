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
#   run from m, as M - m grows by one per length and the limit by at most one. The band owning
#   the shorter lengths lo..hi reads lengths lo..R(hi) and keeps the pairs whose shorter length
#   lies in lo..hi; a pair of equal lengths m has shorter length m, so it too has one owner.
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
# * Alignments (no length test): a label group is cut into tiles of one set, or chunks of the
#   queries or targets.
# Identity closure keeps the copies' rows ("star" first copies included) those of the whole
# search, and all positions stay in input order, so sorting the union gives the same rows.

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
#' the shards' estimated work is about equal; a shard may run several searches.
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
#'   * `work`: the estimated work, as the number of pairs of compatible lengths and labels it
#'     checks (an upper bound on the pairs the indexes then screen). The shards' work adds up
#'     to that of the search in one process.
#'   * `memory_mb`: a rough estimate of the worker's memory for the search, in megabytes
#'     (sequences, candidate indexes, and not the pairs found).
#'   * `indivisible`: `TRUE` for a shard holding a piece above the even share of work that
#'     cannot be cut finer (copies of one sequence, with their labels, stay together).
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

# Every shard of the search as a list: the positions of x (and y) it reads, in input order,
# their lengths, and its searches (`tasks`): pieces of the search, each with the indices of the
# shard's positions it reads and the rule of the pairs it keeps. The pieces are cut no larger
# than a grain of work and dealt to `count` shards, largest first, each to the least loaded.
# The grain starts at the even share and halves while the largest shard holds more than 1.25
# times the mean work and some piece can still be cut, so pieces stay as coarse as the balance
# allows (a finer piece reads its sequences again in another search).
plan_shards <- function(plan, count) {
  ctx <- shard_context(plan)
  total <- sum(vapply(ctx$units, `[[`, 0, "work"))
  if (total == 0) return(list())
  share <- total / count
  grain <- share
  cut <- 0L
  repeat {
    pieces <- unlist(lapply(ctx$units, cut_unit, grain = grain, ctx = ctx), recursive = FALSE)
    bins <- deal_pieces(pieces, count)
    load <- vapply(bins, function(b) sum(vapply(b, `[[`, 0, "work")), 0)
    if (count == 1L || max(load) <= 1.25 * mean(load) || length(pieces) == cut ||
        grain < share / 256) {
      break
    }
    cut <- length(pieces)
    grain <- grain / 2
  }
  lapply(bins, make_shard, ctx = ctx, share = total / length(bins))
}

# What the pieces are cut from: the positions of both sets, their lengths and label groups, and
# one unit per label group with its work (pairs never cross groups).
shard_context <- function(plan) {
  cross <- !is.null(plan$y)
  x_pos <- plan$x$kept
  y_pos <- if (cross) plan$y$kept else integer()
  x_len <- set_keys(plan$x, x_pos)$lengths
  y_len <- if (cross) set_keys(plan$y, y_pos)$lengths else integer()
  codes <- if (cross) Map(c, set_codes(plan, plan$x), set_codes(plan, plan$y))
           else set_codes(plan, plan$x)
  group <- label_groups(codes, length(x_pos) + length(y_pos))
  gx <- group[seq_along(x_pos)]
  gy <- group[length(x_pos) + seq_along(y_pos)]
  groups <- sort(unique(gx))
  x_of <- positions_by_group(gx, groups)
  y_of <- positions_by_group(gy, groups)
  ctx <- list(plan = plan, cross = cross, x_pos = x_pos, y_pos = y_pos, x_len = x_len,
              y_len = y_len, bound = length_bound(plan), labelled = length(codes) > 0L,
              gx = gx, ids = new.env(parent = emptyenv()))
  units <- lapply(seq_along(groups), function(g) {
    xi <- x_of[[g]]
    yi <- if (cross) y_of[[g]] else NULL
    w <- if (is.null(ctx$bound)) {
      if (cross) as.numeric(length(xi)) * length(yi) else length(xi) * (length(xi) - 1) / 2
    } else {
      sum(length_work(x_len[xi], if (cross) y_len[yi], ctx$bound)$work)
    }
    list(x = xi, y = yi, work = w)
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
# pair found (with `own`, those whose shorter length lies in own[1]..own[2]); with `side`, one
# number per x, "across" keeps the pairs of two sides and "within" those of one side.
search_piece <- function(x, y = NULL, kind, work, rule = "all", side = NULL, own = NULL,
                         owns = "all", part = NA_character_, whole_group = FALSE,
                         indivisible = FALSE) {
  list(x = x, y = y, kind = kind, work = work, rule = rule, side = side, own = own,
       owns = owns, part = part, whole_group = whole_group, indivisible = indivisible)
}

# One set searched as sides: `sets` are vectors of context indices; the piece reads them all.
sided_piece <- function(sets, rule, ...) {
  x <- unlist(sets, use.names = FALSE)
  side <- rep(seq_along(sets), lengths(sets))
  o <- order(x)
  search_piece(x[o], side = side[o], rule = rule, ...)
}

# A label group as pieces of at most `grain` work where it can be cut.
cut_unit <- function(u, grain, ctx) {
  if (u$work <= grain) {
    return(list(search_piece(u$x, u$y, kind = if (ctx$labelled) "labels" else "whole",
                             work = u$work, whole_group = TRUE)))
  }
  if (is.null(ctx$bound)) {
    if (ctx$cross) return(cut_two_sets(u$x, u$y, grain, ctx, "chunks", "all"))
    return(cut_tiles(u$x, grain, ctx, "all"))
  }
  if (ctx$cross) cut_cross_lengths(u, grain, ctx) else cut_lengths(u, grain, ctx)
}

# One set under an edit metric: bands of consecutive shorter lengths (a band owning lo..hi
# reads lo..R(hi)); a shorter length m above the grain becomes its pairs of equal length (the
# sequences of length m alone, cut into tiles when too large) and its pairs with the longer
# lengths m + 1..R(m) (two sides, one of them cut into chunks when too large).
cut_lengths <- function(u, grain, ctx) {
  len <- ctx$x_len[u$x]
  count <- tabulate(len + 1L, max(len) + 1L)
  lengths <- which(count > 0) - 1L
  n <- count[lengths + 1L]
  reach <- vapply(lengths, function(m) max(lengths[lengths >= m & lengths - m <= ctx$bound(lengths)]), 0)
  longer <- vapply(seq_along(lengths), function(i) {
    sum(as.numeric(n[lengths > lengths[i] & lengths <= reach[i]]))
  }, 0)
  same <- n * (n - 1) / 2
  across <- n * longer
  work <- same + across
  pieces <- list()
  start <- NA
  acc <- 0
  close_band <- function(lo, hi) {
    top <- max(reach[lengths >= lo & lengths <= hi])
    search_piece(u$x[len >= lo & len <= top], kind = "lengths", work = acc, own = c(lo, hi),
                 owns = range_text(c(lo, hi)))
  }
  for (i in seq_along(lengths)) {
    m <- lengths[i]
    if (work[i] == 0) next
    if (!is.na(start) && acc + work[i] > grain) {
      pieces <- c(pieces, list(close_band(start, last)))
      start <- NA
      acc <- 0
    }
    if (work[i] <= grain) {
      if (is.na(start)) start <- m
      last <- m
      acc <- acc + work[i]
      next
    }
    at <- u$x[len == m]
    owns <- as.character(m)
    if (same[i] > 0) {
      pieces <- c(pieces, if (same[i] <= grain) {
        list(search_piece(at, kind = "lengths", work = same[i], owns = owns))
      } else {
        cut_tiles(at, grain, ctx, owns)
      })
    }
    if (across[i] > 0) {
      above <- u$x[len > m & len <= reach[i]]
      pieces <- c(pieces, cut_two_sides(at, above, grain, ctx, owns))
    }
  }
  if (!is.na(start)) pieces <- c(pieces, list(close_band(start, last)))
  pieces
}

# Query against target under an edit metric: bands of consecutive query lengths, each with the
# targets of lengths within reach of one of them (the search finds nothing beyond); a query
# length above the grain is cut into chunks of its queries or of its targets.
cut_cross_lengths <- function(u, grain, ctx) {
  len <- ctx$x_len[u$x]
  ylen <- ctx$y_len[u$y]
  lengths <- sort(unique(len))
  bound <- ctx$bound
  reachable <- function(a) {
    (ylen >= a & ylen - a <= bound(ylen)) | (ylen < a & a - ylen <= bound(a))
  }
  work <- vapply(lengths, function(a) as.numeric(sum(len == a)) * sum(reachable(a)), 0)
  pieces <- list()
  start <- NA
  acc <- 0
  close_band <- function(lo, hi) {
    ys <- Reduce(`|`, lapply(lengths[lengths >= lo & lengths <= hi], reachable))
    search_piece(u$x[len >= lo & len <= hi], u$y[ys], kind = "lengths", work = acc,
                 owns = range_text(c(lo, hi)))
  }
  for (i in seq_along(lengths)) {
    a <- lengths[i]
    if (work[i] == 0) next
    if (!is.na(start) && acc + work[i] > grain) {
      pieces <- c(pieces, list(close_band(start, last)))
      start <- NA
      acc <- 0
    }
    if (work[i] <= grain) {
      if (is.na(start)) start <- a
      last <- a
      acc <- acc + work[i]
      next
    }
    pieces <- c(pieces, cut_two_sets(u$x[len == a], u$y[reachable(a)], grain, ctx, "chunks",
                                     as.character(a)))
  }
  if (!is.na(start)) pieces <- c(pieces, list(close_band(start, last)))
  pieces
}

# The pairs of one set cut into tiles: c chunks (copies of a sequence with its labels kept in
# one chunk) give a tile for each two chunks, keeping the pairs across them, and the pairs
# within chunks, two chunks to a tile; `grain` bounds the work of a tile where copies allow.
cut_tiles <- function(idx, grain, ctx, owns) {
  pieces <- max(2L, ceiling(length(idx) / sqrt(grain)))
  chunk <- identity_chunks(context_ids(ctx, "x")[idx], pieces)
  k <- max(chunk)
  size <- tabulate(chunk, k)
  # Copies kept together allow fewer chunks than asked for.
  short <- k < pieces
  if (k == 1L) {
    return(list(search_piece(idx, kind = "tile", work = length(idx) * (length(idx) - 1) / 2,
                             owns = owns, indivisible = TRUE)))
  }
  out <- list()
  for (i in seq_len(k - 1L)) {
    for (j in (i + 1L):k) {
      out[[length(out) + 1L]] <- sided_piece(
        list(idx[chunk == i], idx[chunk == j]), "across", kind = "tile",
        work = as.numeric(size[i]) * size[j], owns = owns, part = sprintf("%d+%d/%d", i, j, k),
        indivisible = short
      )
    }
  }
  within <- size * (size - 1) / 2
  for (i in seq(1L, k, by = 2L)) {
    if (i == k) {
      out[[length(out) + 1L]] <- search_piece(idx[chunk == i], kind = "tile", work = within[i],
                                              owns = owns, part = sprintf("%d/%d", i, k),
                                              indivisible = short)
    } else {
      out[[length(out) + 1L]] <- sided_piece(
        list(idx[chunk == i], idx[chunk == i + 1L]), "within", kind = "tile",
        work = within[i] + within[i + 1L], owns = owns,
        part = sprintf("%d,%d/%d", i, i + 1L, k), indivisible = short
      )
    }
  }
  out[vapply(out, `[[`, 0, "work") > 0]
}

# The pairs across two sides of one set (every pair across them is within reach), the larger
# side cut into chunks when their work is above the grain.
cut_two_sides <- function(a, b, grain, ctx, owns) {
  work <- as.numeric(length(a)) * length(b)
  if (work <= grain) {
    return(list(sided_piece(list(a, b), "across", kind = "lengths", work = work, owns = owns)))
  }
  big <- if (length(a) >= length(b)) a else b
  other <- if (length(a) >= length(b)) b else a
  pieces <- ceiling(work / grain)
  chunk <- identity_chunks(context_ids(ctx, "x")[big], pieces)
  k <- max(chunk)
  lapply(seq_len(k), function(i) {
    part <- big[chunk == i]
    sided_piece(list(part, other), "across", kind = "chunks",
                work = as.numeric(length(part)) * length(other), owns = owns,
                part = sprintf("%d/%d", i, k), indivisible = k < pieces)
  })
}

# Queries `a` against targets `b`, the larger of them cut into chunks when their work is above
# the grain; every pair found is kept.
cut_two_sets <- function(a, b, grain, ctx, kind, owns) {
  work <- as.numeric(length(a)) * length(b)
  if (work <= grain) return(list(search_piece(a, b, kind = kind, work = work, owns = owns)))
  pieces <- ceiling(work / grain)
  if (length(a) >= length(b)) {
    chunk <- identity_chunks(context_ids(ctx, "x")[a], pieces)
  } else {
    chunk <- identity_chunks(context_ids(ctx, "y")[b], pieces)
  }
  k <- max(chunk)
  lapply(seq_len(k), function(i) {
    xa <- if (length(a) >= length(b)) a[chunk == i] else a
    yb <- if (length(a) >= length(b)) b else b[chunk == i]
    search_piece(xa, yb, kind = kind, work = as.numeric(length(xa)) * length(yb), owns = owns,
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
  lapply(split(seq_along(pieces), factor(bin_of, seq_len(bins))), function(m) pieces[m])
}

# A shard from its pieces: whole label groups are searched together (pairs never cross them),
# every other piece as a search of its own over the shard's positions.
make_shard <- function(pieces, ctx, share) {
  whole <- vapply(pieces, `[[`, TRUE, "whole_group")
  groups <- sum(whole)
  if (groups > 1L) {
    merged <- search_piece(sort(unlist(lapply(pieces[whole], `[[`, "x"))),
                           if (ctx$cross) sort(unlist(lapply(pieces[whole], `[[`, "y"))),
                           kind = pieces[whole][[1]]$kind,
                           work = sum(vapply(pieces[whole], `[[`, 0, "work")))
    pieces <- c(list(merged), pieces[!whole])
  }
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
  texts <- function(field) unique(vapply(pieces, function(p) as.character(p[[field]]), ""))
  owns <- setdiff(texts("owns"), "all")
  parts <- texts("part")
  parts <- parts[!is.na(parts)]
  list(x = ctx$x_pos[x], y = if (ctx$cross) ctx$y_pos[y], x_len = ctx$x_len[x],
       y_len = if (ctx$cross) ctx$y_len[y], tasks = tasks,
       kind = paste(texts("kind"), collapse = "+"),
       work = sum(vapply(pieces, `[[`, 0, "work")), groups = length(unique(ctx$gx[x])),
       owns = if (length(owns)) paste(owns, collapse = ", ") else "all",
       part_label = if (length(parts)) paste(parts, collapse = ", ") else NA_character_,
       indivisible = any(vapply(pieces, function(p) p$indivisible && p$work > share, TRUE)))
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
    ctx$ids[[side]] <- identity_ids(NULL, set_codes(ctx$plan, set),
                                    set_keys(set, pos, identities = TRUE)$ids)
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
  d <- if (plan$threshold >= 1) plan$threshold else 0
  out <- data.frame(
    shard = seq_along(shards),
    kind = vapply(shards, `[[`, "", "kind"),
    labels = vapply(shards, label_text, ""),
    lengths = vapply(shards, function(s) range_text(c(s$x_len, s$y_len)), ""),
    owns = vapply(shards, `[[`, "", "owns"),
    part = vapply(shards, `[[`, "", "part_label"),
    sequences = vapply(shards, function(s) length(s$x), 0L),
    stringsAsFactors = FALSE
  )
  if (cross) out$targets <- vapply(shards, function(s) length(s$y), 0L)
  out$searches <- vapply(shards, function(s) length(s$tasks), 0L)
  out$work <- vapply(shards, `[[`, 0, "work")
  out$memory_mb <- vapply(shards, function(s) {
    shard_memory(c(s$x_len, s$y_len), plan$metric, d) / 1e6
  }, 0)
  out$indivisible <- vapply(shards, `[[`, TRUE, "indivisible")
  out
}

# Rough bytes a worker holds for a search of sequences of these lengths: each as an R string
# and an engine copy, and under a metric with candidate indexes the postings of the deletion
# variants of up to the budget the engine indexes (a Hamming segment index holds fewer, so
# this bounds it from above).
shard_memory <- function(len, metric, d) {
  count <- tabulate(len + 1L, max(c(len, 0L)) + 1L)
  at <- which(count > 0)
  len <- at - 1
  count <- count[at]
  text <- sum(count * (len + 120))
  if (metric_fact(metric, "candidates") == "all_pairs") return(text)
  variants <- vapply(0:min(d, indexed_budget()), function(k) sum(count * choose(len, k)), 0)
  text + 16 * sum(variants)
}

# Brute-force references for the native routines, written for clarity rather than speed: the
# edge list compares every pair of input positions, motif counting walks every window, and the
# encoder fills every cell one at a time. Texts are handled as the bytes R stores (charToRaw),
# an NA element as the two bytes "NA", with no case folding. Tests and tools/fuzz.R compare
# the routines against these on seeded random inputs of a few dozen sequences.

oracle_bytes <- function(x) {
  if (is.na(x)) charToRaw("NA") else charToRaw(x)
}

oracle_texts <- function(x) {
  if (!is.character(x)) x <- as.character(x)
  lapply(x, oracle_bytes)
}

# Hex spelling of a byte string: two lower-case digits per byte, so that exact byte keys can
# live in R character vectors (a NUL byte included) and sort in C order as the bytes do.
oracle_hex <- function(bytes) paste(as.character(bytes), collapse = "")

# The integer limit L of one comparison. A limit beyond the 32-bit range is no limit at all,
# so it is held at the largest integer; -Inf stays below every distance.
oracle_limit <- function(threshold, len_a, len_b, normalize) {
  if (is.na(threshold)) stop("oracle: `threshold` is NA or NaN")
  if (threshold >= 1) {
    limit <- trunc(threshold)
  } else {
    base <- if (normalize == "length") (len_a + len_b) * 0.5 else max(len_a, len_b)
    limit <- trunc(base * threshold + 1e-9)
  }
  min(limit, .Machine$integer.max)
}

# Levenshtein distance over the whole (len_a + 1) x (len_b + 1) table.
oracle_levenshtein <- function(a, b) {
  a <- as.integer(a)
  b <- as.integer(b)
  la <- length(a)
  lb <- length(b)
  d <- matrix(0, la + 1, lb + 1)
  d[, 1] <- 0:la
  d[1, ] <- 0:lb
  for (i in seq_len(la)) {
    for (j in seq_len(lb)) {
      cost <- if (a[i] == b[j]) 0 else 1
      d[i + 1, j + 1] <- min(d[i, j + 1] + 1, d[i + 1, j] + 1, d[i, j] + cost)
    }
  }
  d[la + 1, lb + 1]
}

# Unrestricted Damerau-Levenshtein distance (Lowrance and Wagner): a transposition of two
# adjacent bytes costs 1 and edits may fall between and around the transposed pair. The table
# has an extra border row and column holding a value larger than any distance, which the
# transposition term reads when no earlier partner exists. Cell D[i][j] sits at d[i + 2, j + 2].
oracle_damerau <- function(a, b) {
  a <- as.integer(a)
  b <- as.integer(b)
  la <- length(a)
  lb <- length(b)
  far <- la + lb + 1
  d <- matrix(0, la + 2, lb + 2)
  d[1, ] <- far
  d[, 1] <- far
  d[2:(la + 2), 2] <- 0:la
  d[2, 2:(lb + 2)] <- 0:lb
  last_row_of <- integer(256) # per byte: the last row of a holding it, 0 for none yet
  for (i in seq_len(la)) {
    last_match_col <- 0
    for (j in seq_len(lb)) {
      i1 <- last_row_of[b[j] + 1]
      j1 <- last_match_col
      cost <- 1
      if (a[i] == b[j]) {
        cost <- 0
        last_match_col <- j
      }
      d[i + 2, j + 2] <- min(d[i + 1, j + 1] + cost,
                             d[i + 2, j + 1] + 1,
                             d[i + 1, j + 2] + 1,
                             d[i1 + 1, j1 + 1] + (i - i1 - 1) + 1 + (j - j1 - 1))
    }
    last_row_of[a[i] + 1] <- i
  }
  d[la + 2, lb + 2]
}

oracle_hamming <- function(a, b) sum(as.integer(a) != as.integer(b))

oracle_default_matrix <- function() {
  residues <- c("A", "C", "D", "E", "F", "G", "H", "I", "K", "L",
                "M", "N", "P", "Q", "R", "S", "T", "V", "W", "Y")
  m <- matrix(-1, 20, 20, dimnames = list(residues, residues))
  diag(m) <- 1
  m
}

# Gap values arrive as 32-bit integers: doubles are truncated, and NA (or a value out of
# range) is the most negative integer.
oracle_gap <- function(g) {
  g <- suppressWarnings(as.integer(g))
  if (is.na(g)) -2147483648 else as.numeric(g)
}

# Substitution scores as the alignment reads them: a 256-entry map from byte to row (0 for a
# byte that names no residue) and the integer scores, truncated toward zero.
oracle_score_table <- function(subst_matrix, gap_open, gap_extend) {
  if (is.null(subst_matrix)) subst_matrix <- oracle_default_matrix()
  if (!is.matrix(subst_matrix)) stop("oracle: `subst_matrix` is not a matrix")
  names <- rownames(subst_matrix)
  n <- nrow(subst_matrix)
  if (is.null(names) && n > 0) stop("oracle: `subst_matrix` has no row names")
  values <- trunc(matrix(as.numeric(subst_matrix), n))[, seq_len(n), drop = FALSE]
  if (any(!is.finite(values)) || any(values < -2147483648) || any(values > 2147483647)) {
    stop("oracle: `subst_matrix` holds a value with no integer score")
  }
  row_of <- integer(256)
  for (i in seq_len(n)) {
    name <- oracle_bytes(names[i])
    if (length(name) > 0) row_of[as.integer(name[1]) + 1] <- i
  }
  list(row_of = row_of, scores = values,
       gap_open = oracle_gap(gap_open), gap_extend = oracle_gap(gap_extend),
       signature = paste(c(oracle_gap(gap_open), oracle_gap(gap_extend),
                           vapply(names, function(s) oracle_hex(oracle_bytes(s)), ""),
                           values), collapse = ","))
}

# Score of every residue of a (rows) against every residue of b (columns); -4 where either
# byte names no residue.
oracle_pair_scores <- function(a, b, table) {
  ra <- table$row_of[as.integer(a) + 1]
  rb <- table$row_of[as.integer(b) + 1]
  s <- matrix(-4, length(a), length(b))
  for (i in seq_along(a)) {
    for (j in seq_along(b)) {
      if (ra[i] > 0 && rb[j] > 0) s[i, j] <- table$scores[ra[i], rb[j]]
    }
  }
  s
}

# Global alignment: gap_open only for the gaps that start either sequence.
oracle_nw <- function(a, b, table) {
  la <- length(a)
  lb <- length(b)
  sc <- oracle_pair_scores(a, b, table)
  go <- table$gap_open
  ge <- table$gap_extend
  s <- matrix(0, la + 1, lb + 1)
  for (i in seq_len(la)) s[i + 1, 1] <- go + (i - 1) * ge
  for (j in seq_len(lb)) s[1, j + 1] <- go + (j - 1) * ge
  for (i in seq_len(la)) {
    for (j in seq_len(lb)) {
      s[i + 1, j + 1] <- max(s[i, j] + sc[i, j], s[i, j + 1] + ge, s[i + 1, j] + ge)
    }
  }
  max(0, 5 * max(la, lb) - s[la + 1, lb + 1])
}

# Local alignment: the best cell of a grid floored at 0; gap_open is not used.
oracle_sw <- function(a, b, table) {
  la <- length(a)
  lb <- length(b)
  sc <- oracle_pair_scores(a, b, table)
  ge <- table$gap_extend
  s <- matrix(0, la + 1, lb + 1)
  best <- 0
  for (i in seq_len(la)) {
    for (j in seq_len(lb)) {
      s[i + 1, j + 1] <- max(0, s[i, j] + sc[i, j], s[i, j + 1] + ge, s[i + 1, j] + ge)
      best <- max(best, s[i + 1, j + 1])
    }
  }
  max(0, 5 * min(la, lb) - best)
}

# Distances are pure functions of the two byte strings and the scoring, so they are kept for
# the whole session: the tests ask the same pairs again under other thresholds and modes.
# Every key becomes a symbol, which R never frees, so a long run on ever new inputs
# (tools/fuzz.R) sets oracle_caching to FALSE.
oracle_cache <- new.env(hash = TRUE, parent = emptyenv())
oracle_caching <- TRUE

oracle_distance <- function(a, b, metric, table) {
  compute <- function() {
    switch(metric,
           hamming = oracle_hamming(a, b),
           levenshtein = oracle_levenshtein(a, b),
           damerau = oracle_damerau(a, b),
           nw = oracle_nw(a, b, table),
           sw = oracle_sw(a, b, table))
  }
  if (metric == "hamming" || !oracle_caching) return(compute())
  scoring <- if (metric %in% c("nw", "sw")) table$signature else ""
  key <- paste(metric, scoring, oracle_hex(a), oracle_hex(b), sep = "|")
  d <- oracle_cache[[key]]
  if (is.null(d)) {
    d <- compute()
    assign(key, d, envir = oracle_cache)
  }
  d
}

# One comparison: the reported distance, or NULL when the pair is no edge.
oracle_pair <- function(a, b, threshold, metric, normalize, table) {
  la <- length(a)
  lb <- length(b)
  m <- max(la, lb)
  if (m == 0) return(NULL)
  limit <- oracle_limit(threshold, la, lb, normalize)
  if (metric %in% c("hamming", "levenshtein", "damerau") && abs(la - lb) > limit) return(NULL)
  if (metric == "hamming" && la != lb) return(NULL)
  d <- oracle_distance(a, b, metric, table)
  if (d > limit) return(NULL)
  r <- switch(normalize, maxlen = d / m, length = d / ((la + lb) * 0.5), d)
  if (threshold < 1 && normalize != "none" && r > threshold) return(NULL)
  r
}

oracle_labels <- function(labels, match, n, what) {
  if (!isTRUE(match) || is.null(labels)) return(rep(list(raw(0)), n))
  if (!is.character(labels)) stop("oracle: `", what, "` is not a character vector")
  if (length(labels) < n) stop("oracle: `", what, "` is shorter than `sequences`")
  oracle_texts(labels[seq_len(n)])
}

# Every edge of fast_edge_list's result, as data.frame(i, k, dist) in no particular order.
oracle_edge_list <- function(sequences, threshold, group1_labels = NULL, group2_labels = NULL,
                             match_group1 = FALSE, match_group2 = FALSE,
                             metric = "levenshtein", normalize = "none",
                             subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
                             link_mode = "star") {
  n <- length(sequences)
  if (n < 2) stop("oracle: fewer than 2 sequences")
  if (!metric %in% c("hamming", "damerau", "nw", "sw")) metric <- "levenshtein"
  if (!normalize %in% c("maxlen", "length")) normalize <- "none"
  star <- identical(link_mode, "star")
  texts <- oracle_texts(sequences)
  label1 <- oracle_labels(group1_labels, match_group1, n, "group1_labels")
  label2 <- oracle_labels(group2_labels, match_group2, n, "group2_labels")
  table <- if (metric %in% c("nw", "sw")) {
    oracle_score_table(subst_matrix, gap_open, gap_extend)
  }

  # Unique entries by exact (sequence, label 1, label 2), numbered by first appearance.
  entries <- list()
  for (pos in seq_len(n) - 1L) {
    p <- pos + 1L
    found <- 0L
    for (u in seq_along(entries)) {
      e <- entries[[u]]
      if (identical(e$seq, texts[[p]]) && identical(e$l1, label1[[p]]) &&
          identical(e$l2, label2[[p]])) {
        found <- u
        break
      }
    }
    if (found > 0L) {
      entries[[found]]$members <- c(entries[[found]]$members, pos)
    } else {
      entries[[length(entries) + 1L]] <- list(seq = texts[[p]], l1 = label1[[p]],
                                              l2 = label2[[p]], members = pos)
    }
  }

  rows_i <- list()
  rows_k <- list()
  rows_d <- list()
  add <- function(i, k, d) {
    rows_i[[length(rows_i) + 1L]] <<- i
    rows_k[[length(rows_k) + 1L]] <<- k
    rows_d[[length(rows_d) + 1L]] <<- rep(d, length(i))
  }
  n_entries <- length(entries)
  for (u in seq_len(n_entries)) {
    eu <- entries[[u]]
    mem <- eu$members
    if (length(mem) >= 2) {
      r <- oracle_pair(eu$seq, eu$seq, threshold, metric, normalize, table)
      if (!is.null(r)) {
        if (star) {
          add(rep(mem[1], length(mem) - 1), mem[-1], r)
        } else {
          for (j in seq_len(length(mem) - 1)) add(rep(mem[j], length(mem) - j), mem[-(1:j)], r)
        }
      }
    }
    for (v in seq_len(n_entries - u) + u) {
      ev <- entries[[v]]
      if (!identical(eu$l1, ev$l1) || !identical(eu$l2, ev$l2)) next
      r <- oracle_pair(eu$seq, ev$seq, threshold, metric, normalize, table)
      if (is.null(r)) next
      if (star) {
        add(eu$members[1], ev$members[1], r)
      } else {
        add(rep(eu$members, each = length(ev$members)),
            rep(ev$members, times = length(eu$members)), r)
      }
    }
  }
  data.frame(i = as.integer(unlist(rows_i)), k = as.integer(unlist(rows_k)),
             dist = as.numeric(unlist(rows_d)), stringsAsFactors = FALSE)
}

# Rows of a and of b that the other lacks, each frame taken as a multiset of (i, k, dist)
# rows; distances are equal when within 1e-12 of each other.
row_diff <- function(a, b, tolerance = 1e-12) {
  a <- a[order(a$i, a$k, a$dist), c("i", "k", "dist"), drop = FALSE]
  b <- b[order(b$i, b$k, b$dist), c("i", "k", "dist"), drop = FALSE]
  used <- logical(nrow(b))
  only_a <- logical(nrow(a))
  for (r in seq_len(nrow(a))) {
    hit <- which(!used & b$i == a$i[r] & b$k == a$k[r] & abs(b$dist - a$dist[r]) <= tolerance)
    if (length(hit) == 0) only_a[r] <- TRUE else used[hit[1]] <- TRUE
  }
  list(only_a = a[only_a, , drop = FALSE], only_b = b[!used, , drop = FALSE])
}

same_rows <- function(a, b) {
  d <- row_diff(a, b)
  nrow(d$only_a) == 0 && nrow(d$only_b) == 0
}

format_row_diff <- function(got, want, max_rows = 20) {
  d <- row_diff(got, want)
  show <- function(x) {
    if (nrow(x) == 0) return("  (none)")
    lines <- sprintf("  i = %d, k = %d, dist = %.15g", x$i, x$k, x$dist)
    if (length(lines) > max_rows) {
      lines <- c(lines[seq_len(max_rows)], sprintf("  ... %d more", length(lines) - max_rows))
    }
    paste(lines, collapse = "\n")
  }
  paste0("rows only in the result (", nrow(d$only_a), "):\n", show(d$only_a),
         "\nrows only in the oracle (", nrow(d$only_b), "):\n", show(d$only_b))
}

print_row_diff <- function(got, want) cat(format_row_diff(got, want), "\n")

# testthat expectation: the routine's rows equal the oracle's as a set.
expect_same_rows <- function(got, want, info = NULL) {
  ok <- same_rows(got, want)
  testthat::expect(ok, paste0(if (!is.null(info)) paste0(info, "\n"),
                              if (!ok) format_row_diff(got, want)))
  invisible(got)
}

# Motif counts aggregated on the full key bytes, sorted by those bytes (a proper prefix
# first); only then is each text cut at its first NUL, so rows with equal texts can follow
# one another.
oracle_motif <- function(sequences, motif_lengths, masked_variants, mask_symbol) {
  mask_bytes <- oracle_bytes(as.character(mask_symbol)[1])
  mask <- if (length(mask_bytes) == 0) "00" else as.character(mask_bytes[1])
  masked <- as.logical(masked_variants)[1]
  masked <- is.na(masked) || masked # NA arrives as true
  keys <- list()
  for (s in oracle_texts(sequences)) {
    hex <- as.character(s)
    len <- length(s)
    for (k in suppressWarnings(as.integer(motif_lengths))) {
      if (is.na(k) || k < 1 || k > len) next
      for (p in seq_len(len - k + 1)) {
        window <- hex[p:(p + k - 1)]
        keys[[length(keys) + 1L]] <- paste(window, collapse = "")
        if (!masked) next
        for (j in seq_len(k)) {
          variant <- window
          variant[j] <- mask
          keys[[length(keys) + 1L]] <- paste(variant, collapse = "")
        }
      }
    }
  }
  keys <- as.character(unlist(keys))
  runs <- rle(sort(keys, method = "radix"))
  text <- vapply(runs$values, function(h) {
    bytes <- as.raw(strtoi(substring(h, seq(1, nchar(h), 2), seq(2, nchar(h), 2)), 16L))
    nul <- which(bytes == as.raw(0))
    if (length(nul) > 0) bytes <- bytes[seq_len(nul[1] - 1)]
    rawToChar(bytes)
  }, "", USE.NAMES = FALSE)
  list(motif = text, frequency = as.integer(runs$lengths))
}

# The arrays of encodeSequences_cpp for valid input (an alphabet without repeated residues):
# "cube" (feature, position, sequence), "flattened" (sequence by position-major features),
# "summary" in property mode with "mean", then the dictionary and the padding text.
oracle_encode <- function(sequences, mode, alphabet, prop_mat = NULL, padding_symbol = "-",
                          summary = "none", max_length = 0L) {
  mode <- tolower(mode)
  stopifnot(mode %in% c("onehot", "property"))
  residues <- vapply(alphabet, function(a) as.integer(oracle_bytes(a)), 0L, USE.NAMES = FALSE)
  if (anyDuplicated(residues)) stop("oracle: repeated residues are not covered")
  pad_bytes <- oracle_bytes(as.character(padding_symbol)[1])
  pad <- if (length(pad_bytes) == 0) 0L else as.integer(pad_bytes[1])
  index_of <- rep(NA_integer_, 256) # byte to 0-based feature index
  index_of[residues + 1] <- seq_along(residues) - 1L
  if (is.na(index_of[pad + 1])) index_of[pad + 1] <- length(residues)
  pad_index <- index_of[pad + 1]
  n_features <- if (mode == "onehot") sum(!is.na(index_of)) else ncol(prop_mat)
  texts <- oracle_texts(sequences)
  n <- length(texts)
  len <- if (max_length >= 1) max_length else max(0L, vapply(texts, length, 0L))
  mean_summary <- mode == "property" && identical(summary, "mean")

  cube <- array(0, c(n_features, len, n))
  flat <- matrix(0, n, len * n_features)
  means <- if (mean_summary) matrix(0, n, n_features)
  for (s in seq_len(n)) {
    t <- as.integer(texts[[s]])
    acc <- numeric(n_features)
    for (p in seq_len(len)) {
      byte <- if (p <= length(t)) t[p] else pad
      k <- index_of[byte + 1]
      if (mode == "onehot") {
        if (is.na(k)) k <- pad_index
        cube[k + 1, p, s] <- 1
        flat[s, (p - 1) * n_features + k + 1] <- 1
      } else if (!is.na(k) && k != pad_index) {
        for (j in seq_len(n_features)) {
          v <- as.numeric(prop_mat[k + 1, j])
          cube[j, p, s] <- v
          flat[s, (p - 1) * n_features + j] <- v
          acc[j] <- acc[j] + v
        }
      }
    }
    if (mean_summary && length(t) >= 1) means[s, ] <- acc / length(t)
  }
  out <- list(cube = cube, flattened = flat)
  if (mean_summary) out$summary <- means
  out$sequence.dictionary <- alphabet
  out$padding.symbol <- if (pad == 0L) "" else rawToChar(as.raw(pad))
  out
}

oracle_amino_acids <- c("A", "C", "D", "E", "F", "G", "H", "I", "K", "L",
                        "M", "N", "P", "Q", "R", "S", "T", "V", "W", "Y")

# Seeded random sequences over `alphabet` (one symbol per element) with exact repeats,
# near-duplicates of earlier ones (a substitution, insertion, deletion or adjacent
# transposition, one to three times), empty strings, NA and lower-cased symbols; lengths in
# symbols run from 0 to max_length. The caller's random state is left as it was.
random_sequences <- function(n, alphabet = oracle_amino_acids, seed = 1L, max_length = 40L,
                             p_repeat = 0.15, p_near = 0.35, p_empty = 0.05, p_na = 0.04,
                             p_lower = 0.08) {
  # seeded() (helper-routine-table.R) puts back the caller's random state.
  seeded(seed, {
    pick <- function(k) alphabet[sample.int(length(alphabet), k, replace = TRUE)]
    mutate <- function(x) {
      for (edit in seq_len(sample.int(3, 1))) {
        len <- length(x)
        kind <- sample(c("sub", "ins", "del", "swap"), 1)
        if (kind == "ins" && len < max_length) {
          at <- sample.int(len + 1, 1)
          x <- append(x, pick(1), after = at - 1)
        } else if (kind == "del" && len > 0) {
          x <- x[-sample.int(len, 1)]
        } else if (kind == "swap" && len > 1) {
          at <- sample.int(len - 1, 1)
          x[c(at, at + 1)] <- x[c(at + 1, at)]
        } else if (len > 0) {
          x[sample.int(len, 1)] <- pick(1)
        }
      }
      x
    }
    made <- vector("list", n) # symbol vectors; NULL marks NA
    out <- character(n)
    for (i in seq_len(n)) {
      u <- stats::runif(1)
      earlier <- Filter(Negate(is.null), made[seq_len(i - 1)])
      if (length(earlier) > 0 && u < p_repeat) {
        x <- earlier[[sample.int(length(earlier), 1)]]
      } else if (length(earlier) > 0 && u < p_repeat + p_near) {
        x <- mutate(earlier[[sample.int(length(earlier), 1)]])
      } else if (u < p_repeat + p_near + p_empty) {
        x <- character(0)
      } else if (u < p_repeat + p_near + p_empty + p_na) {
        x <- NULL
      } else {
        x <- pick(sample.int(max_length + 1, 1) - 1)
      }
      if (!is.null(x) && length(x) > 0 && stats::runif(1) < p_lower) {
        at <- if (stats::runif(1) < 0.5) seq_along(x) else sample.int(length(x), 1)
        x[at] <- tolower(x[at])
      }
      if (is.null(x)) {
        out[i] <- NA_character_
      } else {
        made[[i]] <- x
        out[i] <- paste(x, collapse = "")
      }
    }
    out
  })
}

# Arguments of encodeSequences_cpp but the thread count, drawn with the caller's random state:
# up to ten residues (the padding byte among them or not), either mode with its case varied,
# a property matrix of A or S rows, and short texts with bytes outside the alphabet.
random_encode_args <- function() {
  one_of <- function(x) x[[sample.int(length(x), 1)]]
  residues <- sample(c(LETTERS[1:12], "-", "\x1f", "a"), one_of(1:10))
  padding <- one_of(c("-", "", "A", "Z", NA, "\u00e9"))
  pad_byte <- oracle_bytes(padding)[1]
  if (is.na(pad_byte)) pad_byte <- as.raw(0)
  residue_bytes <- vapply(residues, function(a) oracle_bytes(a)[1], as.raw(0))
  a <- length(residues)
  s <- a + !(pad_byte %in% residue_bytes)
  mode <- one_of(c("onehot", "OneHot", "property", "PROPERTY"))
  prop_mat <- NULL
  if (tolower(mode) == "property") {
    rows <- c(a, s)[sample.int(2, 1)]
    prop_mat <- matrix(round(stats::rnorm(rows * one_of(1:4)), 3), rows)
  }
  sequences <- random_sequences(one_of(1:15), c(LETTERS[1:14], "-", "a"),
                                seed = sample.int(1e9, 1), max_length = one_of(c(4L, 12L, 30L)))
  list(sequences = sequences, mode = mode, alphabet = residues, prop_mat = prop_mat,
       padding_symbol = padding, summary = one_of(c("mean", "Mean", "none")),
       max_length = one_of(c(-1L, 0L, 1L, 3L, 8L, 20L)))
}

# NULL when an encodeSequences_cpp result equals the oracle's (the summary within 1e-12),
# otherwise what differs.
encode_difference <- function(got, want, threads) {
  if (!identical(names(got), append(names(want), "threads")) ||
      !identical(got$threads, as.integer(threads))) {
    return(paste("list elements differ:", paste(names(got), collapse = ", ")))
  }
  for (element in names(want)) {
    same <- if (element == "summary") {
      isTRUE(all.equal(got[[element]], want[[element]], tolerance = 1e-12))
    } else {
      identical(got[[element]], want[[element]])
    }
    if (!same) return(paste0("element \"", element, "\" differs from the oracle"))
  }
  NULL
}

# Brute-force oracles of TCRdist and of the affine-gap alignment distance, written from their
# definitions in ?sequence_pairs, and random CDR3-like sets full of near pairs.

# The score of residues x and y (single characters) under `m`, -4 when either is not a residue
# of it.
field_score <- function(m, x, y) {
  if (x %in% rownames(m) && y %in% rownames(m)) m[x, y] else -4
}

# TCRdist of two strings. Position i (0-based) of the shorter sequence s, of |s| positions,
# meets position i of the longer one when i < p, and position i + g after the block of g gap
# positions; only i from ntrim to |s| - ctrim - 1 are compared.
oracle_tcrdist <- function(a, b, dist_weight = 3, gap_penalty = 12, ntrim = 3, ctrim = 2,
                           fixed_gappos = FALSE, m = Quorvel::BLOSUM62) {
  a <- strsplit(a, "")[[1]]
  b <- strsplit(b, "")[[1]]
  if (length(a) > length(b)) {
    swap <- a
    a <- b
    b <- swap
  }
  s <- length(a)
  g <- length(b) - s
  term <- function(x, y) if (x == y) 0 else min(4, 4 - field_score(m, x, y))
  placed <- function(p) {
    total <- 0
    compared <- seq_len(s) - 1
    compared <- compared[compared >= ntrim & compared < s - ctrim]
    for (i in compared) total <- total + term(a[i + 1], b[i + 1 + if (i >= p) g else 0])
    total
  }
  gap_after <- if (g == 0) 0
               else if (fixed_gappos) min(6, (s + 1) %/% 2)
               else if (s >= 10) 5:(s - 5)
               else unique(c(s %/% 2 + s %% 2, s %/% 2 + s %% 2 - s %% 2))
  dist_weight * min(vapply(gap_after, placed, 0)) + gap_penalty * g
}

# Global alignment score with affine gaps (a gap of k positions scores open + (k - 1) x extend),
# over the whole table: M ends in a residue pair, X in a gap of b, Y in a gap of a.
oracle_gotoh <- function(a, b, m = Quorvel::BLOSUM62, open = -11, extend = -11) {
  a <- strsplit(a, "")[[1]]
  b <- strsplit(b, "")[[1]]
  la <- length(a)
  lb <- length(b)
  none <- -Inf
  M <- X <- Y <- matrix(none, la + 1, lb + 1)
  M[1, 1] <- 0
  for (i in seq_len(la)) X[i + 1, 1] <- open + (i - 1) * extend
  for (j in seq_len(lb)) Y[1, j + 1] <- open + (j - 1) * extend
  best <- function(i, j) max(M[i, j], X[i, j], Y[i, j])
  for (i in seq_len(la)) for (j in seq_len(lb)) {
    M[i + 1, j + 1] <- best(i, j) + field_score(m, a[i], b[j])
    X[i + 1, j + 1] <- max(best(i, j + 1) + open, X[i, j + 1] + extend)
    Y[i + 1, j + 1] <- max(best(i + 1, j) + open, Y[i + 1, j] + extend)
  }
  best(la + 1, lb + 1)
}

oracle_alignment <- function(a, b, m = Quorvel::BLOSUM62, open = -11, extend = -11) {
  min(oracle_gotoh(a, a, m, open, extend), oracle_gotoh(b, b, m, open, extend)) -
    oracle_gotoh(a, b, m, open, extend)
}

# The distances of every pair by brute force, as a matrix: x against itself (y = NULL, the
# upper triangle only, Inf elsewhere) or against y. Self scores are computed once per sequence
# when `self` is given: then the distance is distance(a, b, self(a), self(b)).
oracle_field_matrix <- function(x, y, distance, self = NULL) {
  one_set <- is.null(y)
  if (one_set) y <- x
  if (!is.null(self)) {
    sx <- vapply(x, self, 0)
    sy <- vapply(y, self, 0)
  }
  out <- matrix(Inf, length(x), length(y))
  for (i in seq_along(x)) for (k in seq_along(y)) {
    if (one_set && k <= i) next
    out[i, k] <- if (is.null(self)) distance(x[i], y[k]) else distance(x[i], y[k], sx[i], sy[k])
  }
  out
}

# The pairs of such a matrix within `threshold`, as sequence_pairs() gives them: in one set
# from < to; empty sequences never pair with each other.
oracle_field_pairs <- function(x, y, threshold, distances) {
  one_set <- is.null(y)
  if (one_set) y <- x
  keep <- distances <= threshold & outer(nzchar(x), nzchar(y), `|`)
  if (one_set) keep <- keep & upper.tri(keep)
  at <- which(keep, arr.ind = TRUE)
  out <- data.frame(from = as.integer(at[, 1]), to = as.integer(at[, 2]),
                    distance = distances[at])
  out <- out[order(out$from, out$to), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# CDR3-like sequences in families: a few founders of 8 to 18 residues starting CAS, and members
# that are copies, point mutants (1 to 3 substitutions), members with 1 or 2 residues inserted
# or deleted, or founders sharing a prefix; a few short sequences, the empty one and a residue
# outside the matrix ("a") among them.
field_sequences <- function(n, seed) seeded(seed, {
  residues <- c("A", "C", "D", "E", "F", "G", "H", "I", "K", "L", "M", "N", "P", "Q", "R", "S",
                "T", "V", "W", "Y")
  pick <- function(k) sample(residues, k, replace = TRUE)
  founder <- function() c("C", "A", "S", pick(sample(5:15, 1)))
  mutate <- function(x) {
    if (length(x) == 0L) return(pick(sample(1:4, 1)))
    kind <- sample(c("copy", "sub", "sub", "indel", "prefix"), 1)
    if (kind == "sub") {
      at <- sample.int(length(x), min(length(x), sample.int(3, 1)))
      x[at] <- pick(length(at))
    } else if (kind == "indel") {
      for (step in seq_len(sample.int(2, 1))) {
        at <- sample.int(length(x), 1)
        x <- if (stats::runif(1) < 0.5 && length(x) > 1) x[-at] else append(x, pick(1), at)
      }
    } else if (kind == "prefix") {
      keep <- sample.int(length(x), 1)
      x <- c(x[seq_len(keep)], pick(sample(0:6, 1)))
    }
    x
  }
  made <- list()
  for (i in seq_len(n)) {
    u <- stats::runif(1)
    x <- if (length(made) == 0L || u < 0.25) founder()
         else if (u < 0.3) pick(sample(0:6, 1))
         else mutate(made[[sample.int(length(made), 1)]])
    if (stats::runif(1) < 0.03 && length(x) > 0) x[sample.int(length(x), 1)] <- "a"
    made[[i]] <- x
  }
  vapply(made, paste, "", collapse = "")
})

# Dense families for the block scans: founders of `lengths` residues (CAS first), most members
# one to three substitutions away, many of them between residues that score well against each
# other (I V L, F Y, K R, S T, D E N Q, so that terms are small and sums land on the cap), some
# one residue longer or shorter, so that buckets hold more than one block of 32 texts and a
# count that is no multiple of it. `outside`: that share of the sequences carries "a" (a byte
# outside the table's window), so those buckets take the plain loop.
field_block_sequences <- function(n, seed, lengths = c(12, 12, 13), outside = 0) seeded(seed, {
  residues <- c("A", "C", "D", "E", "F", "G", "H", "I", "K", "L", "M", "N", "P", "Q", "R", "S",
                "T", "V", "W", "Y")
  near <- list(I = c("V", "L"), V = c("I", "L"), L = c("I", "V"), F = "Y", Y = "F", K = "R",
               R = "K", S = "T", T = "S", D = c("E", "N"), E = c("D", "Q"), N = c("D", "Q"),
               Q = c("E", "N"))
  founders <- lapply(lengths, function(k) c("C", "A", "S", sample(residues, k - 3, TRUE)))
  made <- character(n)
  for (i in seq_len(n)) {
    x <- founders[[sample.int(length(founders), 1)]]
    for (step in seq_len(sample(0:3, 1))) {
      at <- sample.int(length(x), 1)
      swap <- near[[x[at]]]
      x[at] <- if (!is.null(swap) && stats::runif(1) < 0.7) swap[sample.int(length(swap), 1)]
               else sample(residues, 1)
    }
    u <- stats::runif(1)
    if (u < 0.15) x <- append(x, sample(residues, 1), sample.int(length(x), 1))
    else if (u < 0.3) x <- x[-sample.int(length(x), 1)]
    if (stats::runif(1) < outside) x[sample.int(length(x), 1)] <- "a"
    made[i] <- paste(x, collapse = "")
  }
  made
})

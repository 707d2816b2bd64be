# Unrestricted Damerau-Levenshtein on long texts, where the pair check keeps only a band around
# the diagonal: the same edges as the whole-table oracle, at 1 and 2 threads, and long pairs at
# a small limit that run in little memory.

# Texts of `length` residues and copies with up to four edits each: substitutions, insertions,
# deletions, adjacent swaps and swaps with a residue put between (which only the unrestricted
# distance prices at 2), so that distances fall on both sides of every limit.
damerau_family <- function(length) {
  pick <- function(k) sample(oracle_amino_acids, k, replace = TRUE)
  edit <- function(x) {
    at <- sample.int(length(x) - 2L, 1L)
    switch(sample(c("sub", "ins", "del", "swap", "swap_ins"), 1L),
           sub = replace(x, at, pick(1L)),
           ins = append(x, pick(1L), after = at),
           del = x[-at],
           swap = replace(x, c(at, at + 1L), x[c(at + 1L, at)]),
           swap_ins = append(replace(x, c(at, at + 1L), x[c(at + 1L, at)]), pick(1L), after = at))
  }
  base <- pick(length)
  copies <- lapply(1:3, function(i) Reduce(function(x, e) edit(x), seq_len(i + 1L), base))
  vapply(c(list(base), copies), paste, "", collapse = "")
}

test_that("Damerau on long sequences equals the whole-table oracle at 1 and 2 threads", {
  withr::local_seed(11)
  # Families 20 residues apart in length, so that only pairs within a family pass the length
  # test of the largest limit; one exact copy gives a row of distance 0.
  seqs <- unlist(lapply(c(110L, 130L, 150L, 170L), damerau_family))
  seqs <- c(seqs, seqs[5])
  bytes <- oracle_texts(seqs)
  lens <- lengths(bytes)
  pairs <- which(upper.tri(diag(length(seqs))) & abs(outer(lens, lens, "-")) <= 8, arr.ind = TRUE)
  dist <- apply(pairs, 1, function(p) oracle_damerau(bytes[[p[1]]], bytes[[p[2]]]))
  for (threshold in c(0, 1, 2, 3, 5, 8, 0.02)) {
    limit <- mapply(function(a, b) oracle_limit(threshold, lens[a], lens[b], "none"),
                    pairs[, 1], pairs[, 2])
    keep <- dist <= limit
    want <- edge_rows(pairs[keep, 1] - 1L, pairs[keep, 2] - 1L, dist[keep])
    for (threads in 1:2) {
      got <- edge_list(seqs, threshold, metric = "damerau", link_mode = "all", threads = threads)
      # The copy's rows start from the entry it belongs to, so pairs are compared unordered.
      got <- edge_rows(pmin(got$i, got$k), pmax(got$i, got$k), got$dist)
      expect_same_rows(got, want, info = sprintf("threshold %g, %d threads", threshold, threads))
    }
  }
})

test_that("long pairs at a small limit are checked in a band, whatever the thread count", {
  # Two 10^5-residue texts a swap-with-insertion apart (distance 2) and a third with one
  # substitution more: the whole table would take 80 GB per thread.
  withr::local_seed(12)
  base <- sample(oracle_amino_acids, 1e5, replace = TRUE)
  swapped <- append(replace(base, 50001:50002, base[50002:50001]), "W", after = 50001)
  third <- replace(swapped, 9e4, if (swapped[9e4] == "A") "C" else "A")
  seqs <- vapply(list(base, swapped, third), paste, "", collapse = "")
  want <- list(`1` = edge_rows(1, 2, 1), `2` = edge_rows(c(0, 1), c(1, 2), c(2, 1)),
               `3` = edge_rows(c(0, 0, 1), c(1, 2, 2), c(2, 3, 1)))
  for (threshold in names(want)) {
    for (threads in 1:2) {
      got <- edge_list(seqs, as.numeric(threshold), metric = "damerau", link_mode = "all",
                       threads = threads)
      expect_same_rows(got, want[[threshold]],
                       info = sprintf("threshold %s, %d threads", threshold, threads))
    }
  }
})

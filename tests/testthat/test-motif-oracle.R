# calculateMotif_cpp against the brute-force count of helper-oracle.R: the same motifs, the
# same frequencies and the same row order (sorted by the full key bytes), whatever the thread
# count, with and without masked variants.

test_that("the motif oracle reproduces the hand-checked counts", {
  cases <- list(
    list(label = "CASS, length 2", seqs = "CASS", k = 2L, masked = FALSE, mask = "X",
         motif = c("AS", "CA", "SS"), freq = c(1L, 1L, 1L)),
    list(label = "repeated length", seqs = "AAAA", k = c(2L, 2L), masked = FALSE, mask = "X",
         motif = "AA", freq = 6L),
    list(label = "mask X", seqs = "CAS", k = 2L, masked = TRUE, mask = "X",
         motif = c("AS", "AX", "CA", "CX", "XA", "XS"), freq = rep(1L, 6)),
    list(label = "mask equal to a residue", seqs = "CAS", k = 2L, masked = TRUE, mask = "A",
         motif = c("AA", "AS", "CA"), freq = c(2L, 2L, 2L)),
    # NUL keys 00 41 and 00 53 sort first and both read as the empty text.
    list(label = "NUL mask", seqs = "CAS", k = 2L, masked = TRUE, mask = "",
         motif = c("", "", "A", "AS", "C", "CA"), freq = rep(1L, 6)),
    list(label = "NA, empty and unusable lengths", seqs = c(NA, "", "ab"),
         k = c(0L, -1L, NA, 2L, 5L), masked = FALSE, mask = "X",
         motif = c("NA", "ab"), freq = c(1L, 1L))
  )
  for (case in cases) {
    got <- oracle_motif(case$seqs, case$k, case$masked, case$mask)
    expect_identical(got, list(motif = case$motif, frequency = case$freq), info = case$label)
  }
})

test_that("calculateMotif_cpp equals the oracle row for row", {
  small <- random_sequences(40, c("A", "C", "G"), seed = 11, max_length = 14)
  full <- random_sequences(30, c(oracle_amino_acids, "\u00e9"), seed = 12, max_length = 40)
  settings <- list(
    list(k = c(2L, 3L), masked = FALSE),
    list(k = c(1L, 1L, 3L), masked = TRUE),
    list(k = c(0L, NA, 4L, 8L, 12L), masked = TRUE),
    list(k = c(7L, 9L, 9L), masked = FALSE)
  )
  inputs <- list(small = small, full = full)
  for (name in names(inputs)) {
    input <- inputs[[name]]
    for (s in settings) {
      for (mask in c("", "X")) {
        want <- oracle_motif(input, s$k, s$masked, mask)
        for (threads in 1:2) {
          got <- calculateMotif_cpp(input, s$k, s$masked, mask, threads)
          expect_identical(got, want, info = sprintf(
            "%s input, lengths %s, masked %s, mask \"%s\", %d thread(s)",
            name, paste(s$k, collapse = ","), s$masked, mask, threads))
        }
      }
    }
  }
})

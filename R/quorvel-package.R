#' Quorvel: motif counts, encodings and similarity networks of amino-acid sequences
#'
#' Quorvel works on large sets of short amino-acid sequences such as T-cell receptor CDR3s
#' (10^4 to 10^8 of them): exact answers on all cores, rows in an order that does not depend
#' on the number of threads.
#'
#' @section Which function does what:
#' \describe{
#'   \item{Similarity networks}{`sequence_pairs()` lists every pair of sequences within a
#'     Hamming, Levenshtein, Damerau-Levenshtein or alignment distance, within one set or
#'     between two; `sequence_clusters()` gives the connected components of that network (one
#'     cluster number per sequence); `sequence_graph()` builds it as an igraph graph and
#'     `sequence_adjacency()` as a sparse matrix. The alignment distances are described in
#'     [quorvel-alignment].}
#'   \item{Motifs}{[motif_counts()] counts k-mers, with masked variants on request, for all
#'     sequences or per group (`by`) in one call.}
#'   \item{Encodings}{[encode_onehot()] gives one-hot vectors per position (dense matrix or
#'     array, or a sparse `dgCMatrix` built without the dense matrix);
#'     [encode_properties()] gives a property vector per position from a residue table.}
#'   \item{Residue tables}{[BLOSUM62] (substitution scores), [atchley_factors] (five factors)
#'     and [kidera_factors] (ten factors).}
#'   \item{Threads}{[quorvel_threads()] says how many threads a call uses when `nthreads` is
#'     `NULL`; the option `Quorvel.threads` sets the default.}
#'   \item{Low-level routines}{[calculateMotif_cpp()], [encodeSequences_cpp()] and
#'     [fast_edge_list()] are the native routines the functions above are built on, with
#'     their own fixed arguments, messages and results.}
#' }
#'
#' The vignette walks the whole workflow on the demo data:
#' `vignette("quorvel", package = "Quorvel")`.
#'
#' @keywords internal
#' @useDynLib Quorvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @rawNamespace export(calculateMotif_cpp, encodeSequences_cpp, fast_edge_list)
"_PACKAGE"

#' Alignment distances: how an alignment score becomes a distance
#'
#' The metrics `"nw"` (global alignment, over the whole of both sequences) and `"sw"` (local
#' alignment, the best-matching stretch) score two sequences with a substitution matrix and
#' gap values, and turn the score into a non-negative whole distance, so that the same
#' thresholds apply as for the edit metrics.
#'
#' @section Substitution scores:
#' Residue x of the first sequence against residue y of the second scores
#' `subst_matrix[x, y]`, rows and columns taken to belong to the residues named by the row
#' names (only the first character of a name counts; values are truncated to whole numbers).
#' A residue that the matrix does not name scores -4 against everything. Without a matrix, a
#' residue of the twenty standard amino acids scores 1 against itself and -1 against any
#' other. [BLOSUM62] can be given as the matrix.
#'
#' @section Gaps:
#' Gap values are added to the score as they are, so a penalty is a negative number (defaults
#' `gap_open = -10`, `gap_extend = -1`).
#' * `nw`: a gap at the start of either sequence costs `gap_open` for its first position and
#'   `gap_extend` for each further one. Every other gap position, inside the alignment or at
#'   its end, costs `gap_extend` alone: `gap_open` only ever acts at the start.
#' * `sw`: every gap position costs `gap_extend`; `gap_open` is not used, and a local alignment
#'   never needs a gap at either end.
#'
#' @section From score to distance:
#' * `nw`: distance = max(0, 5 x max(len_a, len_b) - score), the score of the best global
#'   alignment.
#' * `sw`: distance = max(0, 5 x min(len_a, len_b) - best), the best local score (at least 0).
#'
#' Lengths count bytes. From there on the distance meets the threshold exactly as an edit
#' distance does.
#'
#' Identical sequences are therefore *not* at distance 0 unless every residue scores at least
#' 5 against itself: with the default matrix, a sequence of length n scores n against itself
#' and is at distance 4n (CASS against CASS: score 4, distance 16); with [BLOSUM62], CASS
#' scores 9 + 4 + 4 + 4 = 21 against itself, distance 0. The length of the shorter sequence
#' bounds an `sw` distance, so under `sw` an empty sequence is at distance 0 from every other.
#'
#' @section Worked examples (default matrix, `gap_open = -10`, `gap_extend = -1`):
#' * CAS against CASS: `nw` aligns CAS- (a gap at the end, -1): score 3 - 1 = 2, distance
#'   5 x 4 - 2 = 18; `sw` aligns CAS with CAS: best 3, distance 5 x 3 - 3 = 12.
#' * CASSLG against CSSLG: `nw` has one gap inside (-1): score 5 - 1 = 4, distance 26; a
#'   different `gap_open` leaves it unchanged.
#' * The empty sequence against ACD under `nw`: a gap of three at the start, -10 - 1 - 1 =
#'   -12, distance 27.
#'
#' @name quorvel-alignment
#' @seealso [fast_edge_list()] (arguments `metric`, `subst_matrix`, `gap_open`,
#'   `gap_extend`), [BLOSUM62].
NULL

\name{quorvel-routines}
\alias{calculateMotif_cpp}
\alias{encodeSequences_cpp}
\alias{fast_edge_list}
\title{Motif counts, sequence encodings and similarity edge lists}
\description{
The three native routines of Quorvel. Sequences are taken byte for byte (no case folding, an
\code{NA} element reads as the text \code{"NA"}); the work runs on several OpenMP threads.
}
\usage{
calculateMotif_cpp(sequences, motif_lengths, masked_variants, mask_symbol, nthreads)

encodeSequences_cpp(sequences, mode, alphabet, prop_mat, padding_symbol, summary,
                    max_length, nthreads)

fast_edge_list(sequences, threshold, group1_labels, group2_labels, match_group1,
               match_group2, metric, normalize, subst_matrix, gap_open, gap_extend,
               link_mode)
}
\arguments{
\item{sequences}{character vector of sequences.}
\item{motif_lengths}{integer vector of motif lengths; lengths below 1, \code{NA} or longer
  than a sequence are skipped for it, and a repeated length is counted as often as listed.}
\item{masked_variants}{also count each motif with one position replaced by \code{mask_symbol}.}
\item{mask_symbol}{the mask character (its first byte; \code{""} is the NUL byte).}
\item{nthreads}{number of threads (below 1 means 1); stays in force after the call.}
\item{mode}{\code{"onehot"} or \code{"property"}, in any letter case.}
\item{alphabet}{character vector of single-byte residues, no residue repeated.}
\item{prop_mat}{numeric matrix with one row per residue (optionally one more for padding) and
  one column per property; required in property mode.}
\item{padding_symbol}{the padding character; padding and unknown bytes encode like it.}
\item{summary}{\code{"mean"} adds the per-sequence mean property vector in property mode.}
\item{max_length}{encoded length; below 1 means the longest sequence.}
\item{threshold}{distance cut-off: 1 or more is an absolute edit count, below 1 a fraction of
  the length.}
\item{group1_labels, group2_labels}{character vectors of labels, or \code{NULL}.}
\item{match_group1, match_group2}{only pair sequences with equal first (second) labels.}
\item{metric}{\code{"levenshtein"}, \code{"hamming"}, \code{"damerau"}, \code{"nw"} or
  \code{"sw"}; any other string means \code{"levenshtein"}.}
\item{normalize}{\code{"none"}, \code{"maxlen"} or \code{"length"}.}
\item{subst_matrix}{substitution matrix with residue row names for \code{"nw"} and
  \code{"sw"}, or \code{NULL} for +1 on the diagonal and -1 elsewhere.}
\item{gap_open, gap_extend}{gap values added to alignment scores (penalties are negative).}
\item{link_mode}{\code{"star"} links copies of a sequence to its first copy; anything else
  links all pairs of copies.}
}
\value{
\code{calculateMotif_cpp}: a list with \code{motif} and \code{frequency}, sorted by the
motif's bytes. \code{encodeSequences_cpp}: a list with \code{cube} (features x positions x
sequences), \code{flattened} (one row per sequence), optionally \code{summary}, and
\code{sequence.dictionary}, \code{padding.symbol} and \code{threads}.
\code{fast_edge_list}: a data frame with the 0-based positions \code{i} and \code{k} of each
pair and its distance \code{dist}. Identical inputs (same sequence and labels) form one entry,
numbered by first appearance; \code{i} belongs to the earlier entry of the pair. Rows come
grouped by that entry in order of first appearance: first the rows linking its own copies, then
its partners in order of their first appearance, each pair of entries expanded over their
positions (ascending \code{i}, then ascending \code{k}). The order is the same for every thread
count and whatever candidate index found the pairs.
}
\examples{
calculateMotif_cpp(c("CASS", "CAS"), 2L, FALSE, "X", 1L)
encodeSequences_cpp(c("CA", "D"), "onehot", c("A", "C", "D"), NULL, "-", "none", 0L, 1L)
fast_edge_list(c("CASSLG", "CASSLG", "CASRLG", "CSSLG"), 1, NULL, NULL, FALSE, FALSE,
               "levenshtein", "none", NULL, -10L, -1L, "star")
}

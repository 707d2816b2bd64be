# Motif counts as a data frame, for all sequences at once or per group in one call: the
# arguments are checked here, on R's thread, and the routines count on their own threads.

#' Count the k-mer motifs of a set of sequences
#'
#' Counts every run of `k` consecutive residues (a k-mer) in every sequence, summed over the
#' sequences, optionally with the masked variants of each occurrence, and optionally per group
#' of sequences in one call.
#'
#' With `masked = TRUE`, every occurrence of a motif also counts its `k` masked variants: the
#' motif with one position replaced by `mask` (`CAS` adds `XAS`, `CXS` and `CAX`), so that
#' motifs differing in one position are also counted together. A variant equal to the motif
#' (the motif already holds `mask` there) adds to the motif's own count.
#'
#' Sequences are read byte for byte: no case folding, and a sequence shorter than `k` has no
#' motif of that length.
#'
#' @param x A character vector of sequences (a factor is read as its labels), or a data frame
#'   with the sequences in its `sequence_column`.
#' @param k Motif lengths: positive whole numbers (repeats are counted once).
#' @param masked Whether the masked variants are counted too.
#' @param mask The single-byte character that replaces one position in a masked variant.
#' @param by `NULL`, a vector with one group label per sequence, or (when `x` is a data frame)
#'   the name of one of its columns. Each group gets its own count table.
#' @param sequence_column With a data frame: the column holding the sequences; `NULL` (the
#'   default) takes the first of `junction_aa`, `cdr3_aa` and `cdr3` that is there.
#' @param unknown What to do with sequences that hold anything but uppercase ASCII letters,
#'   whose motifs are counted as written (lowercase apart from uppercase): `"message"` (the
#'   default) counts them and shows the first few, `"error"` stops, `"ignore"` is silent.
#' @param nthreads Number of threads; see [quorvel_threads()].
#' @param na What to do with an `NA` sequence or an `NA` label of `by`: `"error"` (the default)
#'   stops and names the first one; `"drop"` leaves those sequences out of the counts.
#' @param file Instead of `x`: the path of a tab-separated file, plain or gzip-compressed (see
#'   [read_sequences()]), whose column of sequences (`sequence_column`) and `by` column (a
#'   column name then) are read natively.
#' @return A data frame with one row per distinct motif (per group when `by` is given):
#'   \describe{
#'     \item{group}{only with `by`: the group, named after the `by` column when `by` names
#'       one, with the type of `by` (a factor keeps its levels).}
#'     \item{motif}{the motif, a character string of `k` bytes.}
#'     \item{k}{the motif length, an integer.}
#'     \item{count}{the number of occurrences (masked variants included), an integer (a double
#'       if a count exceeds what an R integer holds).}
#'   }
#'   Rows are ordered by group, then by `k`, then by motif in byte order (C locale), whatever
#'   the thread count and the locale. Groups come in the order of the levels when `by` is a
#'   factor, otherwise in increasing order, character labels in byte order (C locale; the
#'   order of [split()] wherever the locale's collation agrees, as for upper-case labels).
#'   A group whose sequences are all shorter than every `k` has no rows.
#' @seealso [calculateMotif_cpp()], the original routine of the ungrouped count, with 0-based
#'   arguments of its own.
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' m <- motif_counts(cdr3$cdr3, k = 3, nthreads = 2)
#' head(m[order(-m$count), ])
#'
#' # one table per V gene, in one call
#' by_v <- motif_counts(cdr3, k = 2:3, by = "v_gene", nthreads = 2)
#' head(by_v)
#'
#' # masked variants: CASS adds XASS, CXSS, CAXS and CASX
#' motif_counts("CASS", k = 4, masked = TRUE, nthreads = 1)
#' @export
motif_counts <- function(x = NULL, k = 3, masked = FALSE, mask = "X", by = NULL,
                         sequence_column = NULL, unknown = c("message", "error", "ignore"),
                         nthreads = NULL, na = c("error", "drop"), file = NULL) {
  na <- choose_na(na)
  check_one_source(x, file)
  if (!is.null(file)) {
    if (!is.null(by) && !(is.character(by) && length(by) == 1L)) {
      cli::cli_abort("With {.arg file}, {.arg by} must name one column.", call = NULL)
    }
    read <- read_file_frame(file, sequence_column, list(by = by), nthreads = nthreads)
    x <- read$frame
    sequence_column <- read$sequence_column
  }
  by_name <- if (is.character(by) && length(by) == 1L && is.data.frame(x)) by else NULL
  by <- group_labels(x, by)
  input <- input_sequences(x, sequence_column, na,
                           if (!is.null(by)) structure(list(by), names = by_arg(by_name)))
  x <- input$sequences
  if (!is.null(by)) by <- by[input$kept]
  check_residues(x, LETTERS, choose_unknown(unknown), "x", "their motifs are counted as written")
  if (!is.numeric(k) || length(k) == 0L || anyNA(k) || any(k < 1) || any(k != trunc(k)) ||
      any(k > .Machine$integer.max)) {
    cli::cli_abort("{.arg k} must be positive whole numbers.", call = NULL)
  }
  k <- sort(unique(as.integer(k)))
  check_flag(masked, "masked")
  check_byte_symbol(mask, "mask", "X")
  threads <- quorvel_threads(nthreads)
  if (is.null(by)) {
    res <- motif_counts_cpp(x, k, masked, mask, threads)
    out <- data.frame(motif = res$motif, k = nchar(res$motif, type = "bytes"),
                      count = res$frequency, stringsAsFactors = FALSE)
    out <- out[order(out$k, out$motif, method = "radix"), , drop = FALSE]
    rownames(out) <- NULL
    return(out)
  }
  if (is.factor(by)) {
    labels <- factor(levels(by), levels = levels(by))
    group <- as.integer(by)
  } else {
    labels <- sort(unique(by), method = "radix")
    group <- match(by, labels)
  }
  res <- tally_motifs_by_group(x, group, length(labels), k, masked, mask, threads)
  out <- data.frame(group = labels[res$group], motif = res$motif,
                    k = nchar(res$motif, type = "bytes"), count = res$count,
                    stringsAsFactors = FALSE)
  if (!is.null(by_name)) names(out)[1] <- by_name
  out
}

# The grouping vector of `by`: NULL, a vector as long as the sequences, or a column of `x`.
group_labels <- function(x, by) {
  if (is.null(by)) return(NULL)
  if (is.data.frame(x) && is.character(by) && length(by) == 1L) {
    check_columns_present(by, names(x), "by", "{.arg x}")
    by <- x[[by]]
  }
  n <- if (is.data.frame(x)) nrow(x) else length(x)
  if (!is.atomic(by) || length(by) != n) {
    cli::cli_abort(c("{.arg by} must be a column name of {.arg x} or a vector with one label
                     per sequence.", i = "{.arg by} has length {length(by)}, {.arg x} {n}."),
                   call = NULL)
  }
  by
}

# How the labels of `by` are named in messages: the argument, or the column of `x` it names.
by_arg <- function(column) if (is.null(column)) "by" else paste0("x$", column)

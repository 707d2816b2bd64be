# One-hot and property encodings with names on every dimension, a choice of output, and the
# sequences placed at the start, the end or the centre of the encoded window.

#' The twenty standard amino-acid residues
#'
#' The one-letter codes of the twenty standard amino acids in alphabetical order: the default
#' `alphabet` of the encodings.
#'
#' @format A character vector of length 20.
#' @examples
#' standard_residues
#' encode_onehot("CASS", alphabet = standard_residues, nthreads = 1)
#' @export
standard_residues <- c("A", "C", "D", "E", "F", "G", "H", "I", "K", "L", "M", "N", "P", "Q",
                       "R", "S", "T", "V", "W", "Y")

#' Encode sequences as one-hot vectors per position
#'
#' Every sequence is placed in a window of `length` positions and every position becomes a
#' vector with one 1 over the residues of `alphabet` and the padding symbol. Residues outside
#' the alphabet, and the padding symbol inside a sequence, mark the padding feature.
#'
#' `pad` says where a sequence sits in the window. `"end"` keeps its first residue at position
#' 1 and pads after it; `"start"` keeps its last residue at the last position and pads before
#' it; `"centre"` splits the padding between both ends, the odd one at the end (CDR3s of
#' different lengths then line up at both their conserved ends). A sequence longer than the
#' window is cut the same way: `"end"` drops residues at the end, `"start"` at the start,
#' `"centre"` from both ends (the odd one from the end). A message says how many sequences
#' were cut.
#'
#' `output = "sparse"` builds a [Matrix::dgCMatrix-class] directly in compressed-column form,
#' never holding the dense matrix: for 10^6 sequences of 20 positions over 21 features it
#' takes about 240 MB where the dense integer matrix takes 1.7 GB. It is the input to use for
#' truncated SVD or PCA (for instance with the irlba package).
#'
#' @param x A character vector of sequences (a factor is read as its labels; names become row
#'   names), or a data frame with the sequences in its `sequence_column`, and row names from
#'   its column `sequence_id` when it has one.
#' @param alphabet The residues, one single-byte character each, distinct. Default: the twenty
#'   standard amino acids.
#' @param padding The padding symbol: one single-byte character that is not in `alphabet`.
#' @param length The number of positions. Default: the longest sequence (in bytes).
#' @param pad Where the sequence sits in the window: `"end"` (pad at the end), `"start"` or
#'   `"centre"` (`"center"` is the same).
#' @param output `"matrix"`, `"array"`, `"both"` or `"sparse"`.
#' @param sequence_column With a data frame: the column holding the sequences; `NULL` (the
#'   default) takes the first of `junction_aa`, `cdr3_aa` and `cdr3` that is there.
#' @param unknown What to do with sequences that hold residues outside `alphabet` (the padding
#'   symbol aside), which are encoded as padding: `"message"` (the default) counts them and
#'   shows the first few (saying when lowercase letters are the cause), `"error"` stops,
#'   `"ignore"` is silent.
#' @param nthreads Number of threads; see [quorvel_threads()].
#' @param na What to do with `NA` sequences: `"error"` (the default) stops and names the first
#'   one; `"drop"` leaves them out, so that the result has a row for every other sequence.
#' @param file Instead of `x`: the path of a tab-separated file, plain or gzip-compressed (see
#'   [read_sequences()]), whose column of sequences (`sequence_column`) and, when the header
#'   has it, `sequence_id` (the row names) are read natively.
#' @return With `output = "matrix"`, an integer matrix with one row per sequence and one column
#'   per position and feature, position-major: columns `p1_A`, `p1_C`, ..., `p1_-`, `p2_A`, ...
#'   Rows are named by `sequence_id` or the names of `x` when there are any (otherwise the
#'   row names are `NULL`). With `output = "sparse"`, the same matrix as a `dgCMatrix` with the
#'   same dimnames. With `output = "array"`, an integer array indexed by feature, position and
#'   sequence, whose dimnames are named `feature` (the alphabet and the padding symbol),
#'   `position` (`p1`, `p2`, ...) and `sequence` (as the matrix rows). With `output = "both"`,
#'   a list with the elements `matrix` and `array`.
#' @seealso [encode_properties()]; [encodeSequences_cpp()], the original routine of the
#'   dense encodings, which gives doubles.
#' @examples
#' onehot <- encode_onehot(c(s1 = "CASS", s2 = "CAF"), nthreads = 1)
#' onehot[, 1:6]
#' encode_onehot(c("CASS", "CAF"), alphabet = c("A", "C", "F", "S"), pad = "centre",
#'               output = "array", nthreads = 1)[, , 2]
#'
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   sparse <- encode_onehot(cdr3, length = 16, pad = "centre", output = "sparse",
#'                           nthreads = 2)
#'   dim(sparse)
#' }
#' @export
encode_onehot <- function(x = NULL, alphabet = standard_residues, padding = "-", length = NULL,
                          pad = c("end", "start", "centre"),
                          output = c("matrix", "array", "both", "sparse"),
                          sequence_column = NULL, unknown = c("message", "error", "ignore"),
                          nthreads = NULL, na = c("error", "drop"), file = NULL) {
  pad <- choose_pad(pad)
  output <- choose_option(output, c("matrix", "array", "both", "sparse"), "output")
  input <- encoding_input(x, file, sequence_column, na, nthreads)
  x <- input$sequences
  ids <- input$ids
  check_alphabet(alphabet, padding)
  check_residues(x, c(alphabet, padding), choose_unknown(unknown), "x",
                 "they are encoded as padding")
  width <- encoded_length(x, length)
  threads <- quorvel_threads(nthreads)
  features <- c(alphabet, padding)
  side <- match(pad, c("end", "start", "centre")) - 1L
  if (output == "sparse") {
    need_package("Matrix", "encode_onehot", "output = \"sparse\"")
    check_size(base::length(x), width, base::length(features), "non-zeros", width)
    res <- sparse_onehot(x, alphabet, padding, width, side, threads)
    res@Dimnames <- list(ids, column_names(width, features))
    return(res)
  }
  arrays <- if (output == "both") 2 else 1
  check_size(base::length(x), width, base::length(features), "elements",
             arrays * width * base::length(features))
  # Named by the routine: naming them here would copy them.
  names <- dense_names(ids, width, features)
  res <- dense_onehot(x, alphabet, padding, width, side, output != "array", output != "matrix",
                      names$matrix, names$array, threads)
  switch(output, matrix = res$matrix, array = res$array, both = res)
}

#' Encode sequences by residue properties per position
#'
#' Every sequence is placed in a window of `length` positions (see [encode_onehot()] for
#' `pad` and the cut message) and every position becomes the residue's row of `prop_mat`.
#' Padding, residues outside the alphabet and the padding symbol inside a sequence encode as
#' zeros.
#'
#' When `prop_mat` has row names, its rows are matched to `alphabet` by name, whatever their
#' order; every residue of `alphabet` needs a row, and a row naming something that is neither
#' a residue of `alphabet` nor the padding symbol is an error (a padding row is ignored).
#' Without row names the rows are taken by position: row i belongs to `alphabet[i]`.
#'
#' @inheritParams encode_onehot
#' @param prop_mat A numeric matrix with one row per residue and one column per property.
#'   Default: the five [atchley_factors]; [kidera_factors] give ten.
#' @param output `"matrix"`, `"array"` or `"both"`.
#' @return With `output = "matrix"`, a numeric matrix with one row per sequence and one column
#'   per position and property, position-major: `p1_<property>`, ..., `p2_<property>`, ...,
#'   the properties named by the column names of `prop_mat` (`f1`, `f2`, ... without them).
#'   Rows are named by `sequence_id` or the names of `x` when there are any. With
#'   `output = "array"`, a numeric array indexed by property, position and sequence, its
#'   dimnames named `feature`, `position` and `sequence`. With `output = "both"`, a list with
#'   the elements `matrix` and `array`.
#' @seealso [encode_onehot()], [atchley_factors], [kidera_factors].
#' @examples
#' encode_properties(c(s1 = "CASS", s2 = "CAF"), nthreads = 1)[, 1:7]
#'
#' # rows are matched by name, so their order does not matter
#' shuffled <- kidera_factors[20:1, ]
#' identical(encode_properties("CASS", shuffled, nthreads = 1),
#'           encode_properties("CASS", kidera_factors, nthreads = 1))
#' @export
encode_properties <- function(x = NULL, prop_mat = Quorvel::atchley_factors,
                              alphabet = standard_residues, padding = "-", length = NULL,
                              pad = c("end", "start", "centre"),
                              output = c("matrix", "array", "both"),
                              sequence_column = NULL,
                              unknown = c("message", "error", "ignore"), nthreads = NULL,
                              na = c("error", "drop"), file = NULL) {
  pad <- choose_pad(pad)
  output <- choose_option(output, c("matrix", "array", "both"), "output")
  input <- encoding_input(x, file, sequence_column, na, nthreads)
  x <- input$sequences
  ids <- input$ids
  check_alphabet(alphabet, padding)
  check_residues(x, c(alphabet, padding), choose_unknown(unknown), "x",
                 "they are encoded as padding, with zero properties")
  table <- property_rows(prop_mat, alphabet, padding)
  width <- encoded_length(x, length)
  threads <- quorvel_threads(nthreads)
  features <- colnames(table)
  check_size(base::length(x), width, ncol(table), "elements", 2 * width * ncol(table))
  if (!base::length(x)) {
    # The routine encodes at least one sequence; none gives arrays without rows.
    return(dense_output(matrix(numeric(), 0L, width * ncol(table)),
                        array(numeric(), c(ncol(table), width, 0L)), output, ids, width,
                        features))
  }
  texts <- place_in_window(x, width, pad, padding)
  res <- with_threads(threads, encodeSequences_cpp(texts, "property", alphabet, table, padding,
                                                   "none", width, threads))
  dense_output(res$flattened, res$cube, output, ids, width, features)
}

# The sequences of an encoding and their row names: from `x` (a vector, whose names they are, or
# a data frame, whose `sequence_id` they are) or from `file`, NA sequences dropped or an error.
encoding_input <- function(x, file, sequence_column, na, nthreads) {
  na <- choose_na(na)
  check_one_source(x, file)
  if (!is.null(file)) {
    read <- read_file_frame(file, sequence_column, optional = "sequence_id", nthreads = nthreads)
    x <- read$frame
    sequence_column <- read$sequence_column
  }
  ids <- sequence_ids(x)
  input <- input_sequences(x, sequence_column, na)
  if (!is.null(ids)) ids <- ids[input$kept]
  list(sequences = input$sequences, ids = ids)
}

sequence_ids <- function(x) {
  ids <- if (is.data.frame(x)) x[["sequence_id"]] else names(x)
  if (is.null(ids)) NULL else as.character(ids)
}

check_alphabet <- function(alphabet, padding) {
  if (!is.character(alphabet) || !base::length(alphabet) || anyNA(alphabet) ||
      any(nchar(alphabet, type = "bytes") != 1L)) {
    cli::cli_abort("{.arg alphabet} must be single-byte characters, such as {.val A}.",
                   call = NULL)
  }
  if (anyDuplicated(alphabet)) {
    cli::cli_abort("{.arg alphabet} repeats {.val {alphabet[anyDuplicated(alphabet)]}}.",
                   call = NULL)
  }
  check_byte_symbol(padding, "padding", "-")
  if (padding %in% alphabet) {
    cli::cli_abort("{.arg padding} {.val {padding}} is a residue of {.arg alphabet}.",
                   call = NULL)
  }
}

# The encoded length, with the message about the sequences it cuts.
encoded_length <- function(x, length) {
  bytes <- nchar(x, type = "bytes")
  if (is.null(length)) return(max(0L, bytes))
  if (!is_whole(length) || length < 1 || length > .Machine$integer.max) {
    cli::cli_abort("{.arg length} must be a positive whole number or {.code NULL}.",
                   call = NULL)
  }
  length <- as.integer(length)
  cut <- sum(bytes > length)
  if (cut > 0L) {
    cli::cli_inform(c(i = "{cut} sequence{?s} longer than {.arg length} = {length}
                      {cli::qty(cut)}{?was/were} cut."))
  }
  length
}

# Stops before allocating what R cannot index: `cells` per position and sequence.
check_size <- function(n, width, features, what, cells) {
  if (as.numeric(width) * features > .Machine$integer.max) {
    cli::cli_abort("{.arg length} {width} with {features} features per position needs more
                   columns than an R matrix can have.", call = NULL)
  }
  limit <- if (what == "non-zeros") .Machine$integer.max else 2^52
  if (as.numeric(n) * cells > limit) {
    cli::cli_abort("{n} sequences of {width} positions need more {what} than an R
                   {if (what == 'non-zeros') 'sparse matrix' else 'vector'} can hold.",
                   call = NULL)
  }
}

# Texts that the end-padding routine encodes as `pad` asks: padding added before the text,
# or residues dropped from its start, so that cutting and padding at the end do the rest.
place_in_window <- function(x, width, pad, padding) {
  if (pad == "end") return(x)
  bytes <- nchar(x, type = "bytes")
  gap <- width - bytes
  left <- if (pad == "start") gap else trunc(gap / 2)
  # Positions count bytes, as in the routines: other texts are cut as bytes too.
  wide <- bytes != nchar(x, type = "chars", allowNA = TRUE) | is.na(nchar(x, allowNA = TRUE))
  if (any(wide)) {
    marked <- x[wide]
    Encoding(marked) <- "bytes"
    x[wide] <- marked
  }
  drop <- pmax(0L, -left)
  paste0(strrep(padding, pmax(0L, left)), substr(x, drop + 1L, pmin(bytes, drop + width)))
}

column_names <- function(width, features) {
  if (width == 0L) return(character())
  paste0("p", rep(seq_len(width), each = base::length(features)), "_", features)
}

dense_output <- function(matrix, array, output, ids, width, features) {
  names <- dense_names(ids, width, features)
  if (output != "array") {
    dimnames(matrix) <- names$matrix
    if (output == "matrix") return(matrix)
  }
  dimnames(array) <- names$array
  if (output == "array") return(array)
  list(matrix = matrix, array = array)
}

# The dimnames of the dense outputs: rows (or sequences) by `ids`, columns by position and
# feature.
dense_names <- function(ids, width, features) {
  list(matrix = list(ids, column_names(width, features)),
       array = list(feature = features, position = if (width) paste0("p", seq_len(width)),
                    sequence = ids))
}

# The rows of `prop_mat` in alphabet order, as a double matrix with named columns.
property_rows <- function(prop_mat, alphabet, padding) {
  if (!is.matrix(prop_mat) || !is.numeric(prop_mat) || !ncol(prop_mat)) {
    cli::cli_abort("{.arg prop_mat} must be a numeric matrix with at least one column.",
                   call = NULL)
  }
  if (anyNA(prop_mat)) cli::cli_abort("{.arg prop_mat} has NA values.", call = NULL)
  rows <- rownames(prop_mat)
  if (is.null(rows)) {
    if (nrow(prop_mat) != base::length(alphabet)) {
      cli::cli_abort(c("{.arg prop_mat} has {nrow(prop_mat)} row{?s} and no row names, but
                       {.arg alphabet} has {base::length(alphabet)} residues.",
                       i = "Name the rows by residue, or give one row per residue in
                       {.arg alphabet} order."), call = NULL)
    }
  } else {
    if (anyDuplicated(rows)) {
      cli::cli_abort("{.arg prop_mat} has two rows named {.val {rows[anyDuplicated(rows)]}}.",
                     call = NULL)
    }
    missing <- setdiff(alphabet, rows)
    if (base::length(missing)) {
      cli::cli_abort("{.arg prop_mat} has no row for residue{?s} {.val {missing}}.",
                     call = NULL)
    }
    unknown <- setdiff(rows, c(alphabet, padding))
    if (base::length(unknown)) {
      cli::cli_abort(c("{.arg prop_mat} has row{?s} {.val {unknown}}, not {?a residue/residues}
                       of {.arg alphabet}.", i = "Add {cli::qty(unknown)}{?it/them} to {.arg alphabet} or drop
                       {?the row/the rows}."), call = NULL)
    }
    prop_mat <- prop_mat[alphabet, , drop = FALSE]
  }
  storage.mode(prop_mat) <- "double"
  names <- colnames(prop_mat)
  if (is.null(names)) names <- paste0("f", seq_len(ncol(prop_mat)))
  dimnames(prop_mat) <- list(NULL, names)
  prop_mat
}

# Where sequences sit in the window; "center" is the same as "centre".
choose_pad <- function(pad) {
  if (identical(pad, "center")) pad <- "centre"
  choose_option(pad, c("end", "start", "centre"), "pad")
}

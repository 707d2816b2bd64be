# Reading sequence tables: the argument checks users see, on R's thread, then the native
# reader, which parses the file on several threads and hands back one character vector per
# column, whose strings are made when they are first read (src/r_text_column.cpp).

#' Read sequences and their labels from a tab-separated file
#'
#' Reads the sequence column, and optionally label columns, of a tab-separated table such as
#' an AIRR rearrangement file, plain or gzip-compressed. The file is parsed natively on
#' `nthreads` threads; decompression runs on one of them, beside the parsing.
#'
#' The first non-blank line is the header, which names the columns (a UTF-8 byte-order mark
#' before it is ignored). Fields may be quoted with `"` as in RFC 4180: a quoted field can
#' hold tabs, line ends and `""` (one `"`), while a `"` inside an unquoted field is an
#' ordinary character. Lines end with LF or CRLF, the last one may lack its line end, and
#' lines without any character are skipped. Every other line must have as many fields as the
#' header. Gzip files are recognised by their content, whatever their name.
#'
#' @param file Path to the file.
#' @param column Name of the sequence column in the header. The default, `"junction_aa"`, is
#'   the AIRR name of the CDR3 with its anchors.
#' @param labels `NULL`, or the names of further columns to read, such as
#'   `c("v_call", "j_call")`.
#' @param counts `NULL`, or the names of count columns to read as integers, such as
#'   `"duplicate_count"`. The AIRR count columns `duplicate_count` and `consensus_count` are
#'   read as integers whenever they are read, as `labels` or here. An empty field is `NA`; any
#'   other value must be a whole number of 0 or more.
#' @param nthreads Number of threads; `NULL` takes [quorvel_threads()]'s default.
#' @return A data frame with one row per record of the file and one column per name read,
#'   each named as in the header: the `column` column first, then the `labels` columns in the
#'   order given, then the `counts` columns. Values are the fields' characters exactly, quotes
#'   removed, and an empty field is `""`, never `NA`; count columns are integers (doubles when
#'   a count passes 2147483647). The character columns make each string when it is first read
#'   and keep it, so the call costs little more than parsing the file until the strings are
#'   used; a column that repeats a few texts (gene calls) holds each of them once. In every
#'   other respect they are ordinary character vectors: [saveRDS()] and [serialize()] write
#'   them as such, and a column becomes one when an element is changed.
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' head(read_sequences(path, column = "cdr3", labels = c("v_gene", "j_gene"), nthreads = 2))
#' @export
read_sequences <- function(file, column = "junction_aa", labels = NULL, counts = NULL,
                           nthreads = NULL) {
  path <- check_file_path(file, "file")
  check_column_name(column, "column")
  for (arg in c("labels", "counts")) {
    value <- get(arg)
    if (!is.null(value) && (!is.character(value) || anyNA(value) || !all(nzchar(value)))) {
      cli::cli_abort("{.arg {arg}} must be {.code NULL} or column names.", call = NULL)
    }
  }
  if (anyDuplicated(c(column, labels, counts))) {
    cli::cli_abort("{.arg column}, {.arg labels} and {.arg counts} must name each column once.",
                   call = NULL)
  }
  threads <- quorvel_threads(nthreads)
  header <- read_tsv_header_cpp(path)
  in_file <- "the header of {.arg file} ({.file {file}})"
  check_columns_present(column, header, "column", in_file, header)
  check_columns_present(labels, header, "labels", in_file, header)
  check_columns_present(counts, header, "counts", in_file, header)
  columns <- read_tsv_columns_cpp(path, c(column, labels, counts), threads, 0)
  for (name in intersect(names(columns), c(counts, airr_count_columns))) {
    columns[[name]] <- as_counts(columns[[name]], name, file)
  }
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1]])))
}

# AIRR columns that always hold counts.
airr_count_columns <- c("duplicate_count", "consensus_count")

# The texts of a count column as integers (doubles past the integer range); an empty field is
# NA, anything but digits an error naming the column and the first bad row.
as_counts <- function(text, name, file) {
  bad <- which(!grepl("^[0-9]*$", text))
  if (length(bad)) {
    cli::cli_abort(c("Column {.code {name}} of {.file {file}} must hold counts: whole numbers of 0
                      or more.", x = "Row {bad[1]} holds {.val {text[bad[1]]}}."), call = NULL)
  }
  value <- as.numeric(text)
  value[!nzchar(text)] <- NA
  if (all(is.na(value) | value <= .Machine$integer.max)) as.integer(value) else value
}

# The columns a function reads from `file` in place of a data frame `x`, as that data frame:
# the column of sequences (`sequence_column`, else the first of the usual names in the header),
# the columns named by other arguments (`columns`, a list named by the arguments, each present),
# the `optional` columns that the header has, and as counts the `counts` columns among them.
# The file is read natively, on `nthreads` threads.
read_file_frame <- function(file, sequence_column = NULL, columns = list(), optional = NULL,
                            counts = NULL, nthreads = NULL) {
  path <- check_file_path(file, "file")
  header <- read_tsv_header_cpp(path)
  in_file <- "the header of {.arg file} ({.file {file}})"
  sequence_column <- resolve_sequence_column(header, sequence_column,
                                             cli::format_inline(in_file))
  check_column_name(sequence_column, "sequence_column")
  check_columns_present(sequence_column, header, "sequence_column", in_file, header)
  for (arg in names(columns)) {
    if (!is.null(columns[[arg]])) {
      if (!is.character(columns[[arg]]) || anyNA(columns[[arg]])) {
        cli::cli_abort("With {.arg file}, {.arg {arg}} must name columns.", call = NULL)
      }
      check_columns_present(columns[[arg]], header, arg, in_file, header)
    }
  }
  wanted <- unique(c(sequence_column, unlist(columns, use.names = FALSE),
                     intersect(optional, header)))
  read <- read_tsv_columns_cpp(path, wanted, quorvel_threads(nthreads), 0)
  for (name in intersect(names(read), counts)) read[[name]] <- as_counts(read[[name]], name, file)
  list(frame = structure(read, class = "data.frame",
                         row.names = .set_row_names(length(read[[1]]))),
       sequence_column = sequence_column)
}

# Reading sequence tables: the argument checks users see, on R's thread, then the native
# reader, which parses the file on several threads and hands back one character vector per
# column.

#' Read sequences and their labels from a tab-separated file
#'
#' Reads the sequence column, and optionally label columns, of a tab-separated table such as
#' an AIRR rearrangement file, plain or gzip-compressed. The file is parsed natively on
#' `nthreads` threads; decompression runs on one.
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
#' @param nthreads Number of threads; `NULL` takes [quorvel_threads()]'s default.
#' @return A data frame with one row per record of the file and one character column per
#'   name read, each named as in the header: the `column` column first, then the `labels`
#'   columns in the order given. Values are the fields' characters exactly, quotes removed;
#'   an empty field is `""`, never `NA`.
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' head(read_sequences(path, column = "cdr3", labels = c("v_gene", "j_gene"), nthreads = 2))
#' @export
read_sequences <- function(file, column = "junction_aa", labels = NULL, nthreads = NULL) {
  path <- check_file_path(file, "file")
  check_column_name(column, "column")
  if (!is.null(labels) && (!is.character(labels) || anyNA(labels) || !all(nzchar(labels)))) {
    cli::cli_abort("{.arg labels} must be {.code NULL} or column names.", call = NULL)
  }
  if (anyDuplicated(labels) || column %in% labels) {
    cli::cli_abort("{.arg column} and {.arg labels} must name each column once.", call = NULL)
  }
  threads <- quorvel_threads(nthreads)
  header <- read_tsv_header_cpp(path)
  in_file <- "the header of {.arg file} ({.file {file}})"
  check_columns_present(column, header, "column", in_file, header)
  check_columns_present(labels, header, "labels", in_file, header)
  columns <- read_tsv_columns_cpp(path, c(column, labels), threads, 0)
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1]])))
}

#' @keywords internal
#' @useDynLib Quorvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom cli cli_progress_bar
#' @rawNamespace export(calculateMotif_cpp, encodeSequences_cpp, fast_edge_list)
"_PACKAGE"

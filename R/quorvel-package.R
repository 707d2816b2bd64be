#' @keywords internal
#' @useDynLib Quorvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @rawNamespace export(calculateMotif_cpp, encodeSequences_cpp, fast_edge_list)
"_PACKAGE"

# The routines' failure paths, for LeakSanitizer (tools/sanitize.sh runs this under it): results
# R cannot allocate, sizes that cannot be held, argument errors after the texts are copied and
# a Ctrl-C in a long call, each a few times, beside successful calls. Any native object left
# behind by an R error or long jump is reported as a leak when the process ends.
suppressPackageStartupMessages(library(Quorvel))
set.seed(1)
aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
x <- vapply(1:40000, function(i) paste(sample(aa, 12, TRUE), collapse = ""), "")
long <- rep(strrep("ACDEFGHIKL", 10), 2e4)
edges <- function(x, threshold = 1, link = "all", labels = NULL) {
  fast_edge_list(x, threshold, labels, NULL, !is.null(labels), FALSE, "levenshtein", "none",
                 NULL, -10L, -1L, link)
}
outcome <- function(expr) {
  tryCatch({ expr; "ok" }, error = function(e) conditionMessage(e),
           interrupt = function(e) "interrupted")
}
invisible(mem.maxVSize(ceiling(gc()[2, 4]) + 20))
calls <- list(
  motif = function() calculateMotif_cpp(x[1:100], 1:9, TRUE, "X", 2L),
  motif_result = function() calculateMotif_cpp(x, 5:7, TRUE, "X", 2L),
  motif_interrupted = function() {
    system(sprintf("sleep 0.3 && kill -INT %d", Sys.getpid()), wait = FALSE)
    calculateMotif_cpp(rep(strrep(paste(aa, collapse = ""), 5000), 60), rep(6L, 40), TRUE,
                       "X", 2L)
  },
  encoding = function() encodeSequences_cpp(x[1:100], "onehot", aa, NULL, "-", "none", 0L, 2L),
  encoding_result = function() encodeSequences_cpp(long, "onehot", aa, NULL, "-", "none", 0L, 2L),
  encoding_argument = function() encodeSequences_cpp(x, "property", aa, NULL, "-", "none", 0L, 2L),
  edges = function() edges(x[1:300]),
  edges_result = function() edges(rep("CASSLGQ", 6000)),
  edges_copies = function() edges(rep("CASS", 1e5)),
  edges_labels = function() edges(x, labels = x[1:5]),
  edges_rows = function() edges(x[1:3000], 0.99, "star")
)
seen <- character(0)
for (round in 1:3) {
  for (name in names(calls)) seen[name] <- outcome(calls[[name]]())
}
cat(sprintf("%-18s %s\n", names(seen), substr(seen, 1, 70)), sep = "")

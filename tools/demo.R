# The demo: the main workflow on the synthetic repertoire shipped in inst/extdata, as a user
# would run it: pairs within one edit in the same V gene, clusters and their epitopes, motifs,
# a one-hot encoding and a picture of the network.
suppressPackageStartupMessages(library(Quorvel))
path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
repertoire <- read_sequences(path, column = "cdr3", labels = c("v_gene", "j_gene", "epitope"))
threads <- min(4L, quorvel_threads())
cat(sprintf("%d CDR3 sequences (%d distinct), %d V genes, %d epitopes; %d threads\n\n",
            nrow(repertoire), length(unique(repertoire$cdr3)),
            length(unique(repertoire$v_gene)), length(unique(repertoire$epitope)), threads))

cat("== sequence_pairs: Levenshtein distance <= 1 within the same V gene ==\n")
pairs <- sequence_pairs(repertoire, sequence_column = "cdr3", by = "v_gene", columns = TRUE,
                        nthreads = threads)
print(utils::head(pairs, 6))
cat(sprintf("%d pairs\n\n", nrow(pairs)))

cat("== sequence_clusters: connected components of that network ==\n")
clusters <- sequence_clusters(repertoire, sequence_column = "cdr3", by = "v_gene",
                              nthreads = threads)
sizes <- attr(clusters, "sizes")
cat(sprintf("%d clusters; the largest hold %s sequences\n", length(sizes),
            paste(utils::head(sort(sizes, decreasing = TRUE), 5), collapse = ", ")))
largest <- which.max(sizes)
members <- clusters$cluster == largest
cat("largest cluster:", paste(utils::head(unique(repertoire$cdr3[members]), 5), collapse = " "),
    "...\n")
cat("its epitopes:\n")
print(sort(table(repertoire$epitope[members]), decreasing = TRUE))
cat("\n")

cat("== motif_counts: the most frequent 3-mers of the largest cluster, masked variants too ==\n")
motifs <- motif_counts(repertoire$cdr3[members], k = 3, masked = TRUE, nthreads = threads)
print(utils::head(motifs[order(-motifs$count), ], 8), row.names = FALSE)
cat("\n")

cat("== encode_onehot: centre-aligned, sparse ==\n")
onehot <- encode_onehot(repertoire$cdr3, pad = "centre", output = "sparse", nthreads = threads)
cat(sprintf("%s %d x %d, %d non-zero; columns %s ...\n", class(onehot)[1], nrow(onehot),
            ncol(onehot), length(onehot@x), paste(utils::head(colnames(onehot), 4), collapse = ", ")))
cat("\n")

cat("== plot: the network of the largest clusters, coloured by epitope ==\n")
if (requireNamespace("ggplot2", quietly = TRUE) && requireNamespace("igraph", quietly = TRUE)) {
  # beside the session's temporary folder, which goes when the session ends
  picture <- file.path(dirname(tempdir()), "quorvel-demo-network.png")
  grDevices::png(picture, width = 1600, height = 1200, res = 200)
  plot(clusters, "network", color = "epitope", top = 12)
  grDevices::dev.off()
  cat("network picture written to", picture, "\n")
} else {
  cat("(install ggplot2 and igraph to draw it)\n")
}

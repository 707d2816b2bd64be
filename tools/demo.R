# The demo: the three routines on the synthetic repertoire shipped in inst/extdata.
suppressPackageStartupMessages(library(Quorvel))
path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
repertoire <- utils::read.delim(path, stringsAsFactors = FALSE)
threads <- max(1L, min(4L, parallel::detectCores()))
cat(sprintf("%d CDR3 sequences (%d distinct), %d V genes; %d threads\n\n", nrow(repertoire),
            length(unique(repertoire$cdr3)), length(unique(repertoire$v_gene)), threads))

cat("== calculateMotif_cpp: 3-mers with masked variants, the most frequent ==\n")
m <- calculateMotif_cpp(repertoire$cdr3, 3L, TRUE, ".", threads)
m <- data.frame(motif = m$motif, frequency = m$frequency)
print(utils::head(m[order(-m$frequency), ], 10), row.names = FALSE)
cat(sprintf("%d distinct motifs\n\n", nrow(m)))

cat("== encodeSequences_cpp: one-hot, padded to 20 ==\n")
aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
enc <- encodeSequences_cpp(repertoire$cdr3, "onehot", aa, NULL, "-", "none", 20L, threads)
cat("elements:", paste(names(enc), collapse = ", "), "\n")
cat("cube dim:", paste(dim(enc$cube), collapse = " x "), " flattened:",
    paste(dim(enc$flattened), collapse = " x "), "\n")
first <- enc$cube[, , 1]
cat(sprintf("sequence 1 %s reads back as %s\n\n", repertoire$cdr3[1],
            paste(c(aa, "-")[apply(first, 2, which.max)], collapse = "")))

cat("== fast_edge_list: Levenshtein distance <= 1 within the same V gene ==\n")
edges <- fast_edge_list(repertoire$cdr3, 1, repertoire$v_gene, NULL, TRUE, FALSE, "levenshtein", "none",
                        NULL, -10L, -1L, "all")
print(utils::head(edges, 8))
degree <- tabulate(c(edges$i, edges$k) + 1L, nbins = nrow(repertoire))
cat(sprintf("%d edges; %d of %d sequences have a neighbour; largest degree %d\n",
            nrow(edges), sum(degree > 0), nrow(repertoire), max(degree)))
# Clusters: connected components of the network, by repeated label propagation.
cluster <- seq_len(nrow(repertoire))
repeat {
  old <- cluster
  low <- pmin(cluster[edges$i + 1L], cluster[edges$k + 1L])
  cluster[edges$i + 1L] <- pmin(cluster[edges$i + 1L], low)
  cluster[edges$k + 1L] <- pmin(cluster[edges$k + 1L], low)
  cluster <- cluster[cluster]
  if (identical(cluster, old)) break
}
sizes <- sort(table(cluster), decreasing = TRUE)
cat(sprintf("%d clusters; the largest hold %s sequences\n", length(sizes),
            paste(head(sizes, 5), collapse = ", ")))
top <- as.integer(names(sizes)[1])
cat("largest cluster:", paste(head(unique(repertoire$cdr3[cluster == top]), 6), collapse = " "), "...\n")

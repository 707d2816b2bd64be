# Writes inst/extdata/demo_cdr3.tsv: 2,000 synthetic CDR3-like sequences with V and J labels and
# an epitope label,
# generated with a fixed seed (no real data is shipped). Clonal families are made by mutating a
# few founders, so the similarity network has structure; some sequences repeat exactly.
set.seed(20261220)
aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
v_genes <- sprintf("TRBV%d", c(2, 5, 6, 7, 9, 19, 20, 28))
j_genes <- sprintf("TRBJ%d-%d", rep(1:2, each = 3), rep(1:3, 2))
mutate <- function(s) {
  x <- strsplit(s, "")[[1]]
  p <- sample(seq(4, length(x) - 1), 1)
  switch(sample(3, 1),
         x[p] <- sample(aa, 1),
         x <- append(x, sample(aa, 1), after = p),
         x <- x[-p])
  paste(x, collapse = "")
}
founders <- vapply(1:250, function(i) {
  paste0("CASS", paste(sample(aa, sample(5:10, 1), replace = TRUE), collapse = ""),
         sample(c("EQYF", "NEQFF", "TQYF", "YEQYF"), 1))
}, "")
rows <- lapply(seq_along(founders), function(i) {
  size <- 2 + rpois(1, 7)
  s <- founders[i]
  family <- character(size)
  for (m in seq_len(size)) {
    family[m] <- s
    if (runif(1) < 0.8) s <- mutate(if (runif(1) < 0.5) founders[i] else s)
  }
  data.frame(cdr3 = family, v_gene = sample(v_genes, 1), j_gene = sample(j_genes, 1), family = i)
})
demo <- do.call(rbind, rows)[seq_len(2000), ]
demo <- demo[sample(nrow(demo)), ]
# Epitopes come last, from a stream of their own, so the sequences stay those of the seed above:
# most members of a family share the family's epitope, a few carry another one.
set.seed(20261221)
epitopes <- c("GILGFVFTL", "NLVPMVATV", "GLCTLVAML", "YLQPRTFLL", "KLGGALQAK", "AVFDRKSDAK",
              "RAKFKQLL", "ELAGIGILTV")
family_epitope <- sample(epitopes, length(founders), replace = TRUE,
                         prob = c(0.3, 0.2, 0.15, 0.1, 0.1, 0.05, 0.05, 0.05))
demo$epitope <- ifelse(runif(nrow(demo)) < 0.9, family_epitope[demo$family],
                       sample(epitopes, nrow(demo), replace = TRUE))
demo$family <- NULL
dir.create("inst/extdata", recursive = TRUE, showWarnings = FALSE)
write.table(demo, "inst/extdata/demo_cdr3.tsv", sep = "\t", quote = FALSE, row.names = FALSE)

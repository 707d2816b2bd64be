# Writes data/BLOSUM62.rda, data/atchley_factors.rda and data/kidera_factors.rda.
# Run from the package root: Rscript data-raw/tables.R
# BLOSUM62 is read from Biostrings' copy of the matrix. The factor tables are typed in from
# the published tables, one row per residue in one-letter alphabetical order, and checked here
# for the properties the publications state (Kidera factors are standardised over the twenty
# residues: mean 0, variance 1).
residues <- c("A", "C", "D", "E", "F", "G", "H", "I", "K", "L", "M", "N", "P", "Q", "R", "S",
              "T", "V", "W", "Y")

env <- new.env()
utils::data("BLOSUM62", package = "Biostrings", envir = env)
BLOSUM62 <- env$BLOSUM62
storage.mode(BLOSUM62) <- "integer"
stopifnot(identical(dim(BLOSUM62), c(25L, 25L)), isSymmetric(BLOSUM62),
          identical(rownames(BLOSUM62), colnames(BLOSUM62)))

# Atchley, Zhao, Fernandes & Druke (2005), PNAS 102:6395-6400, Table 2.
atchley_factors <- matrix(c(
  -0.591, -1.302, -0.733,  1.570, -0.146, # A
  -1.343,  0.465, -0.862, -1.020, -0.255, # C
   1.050,  0.302, -3.656, -0.259, -3.242, # D
   1.357, -1.453,  1.477,  0.113, -0.837, # E
  -1.006, -0.590,  1.891, -0.397,  0.412, # F
  -0.384,  1.652,  1.330,  1.045,  2.064, # G
   0.336, -0.417, -1.673, -1.474, -0.078, # H
  -1.239, -0.547,  2.131,  0.393,  0.816, # I
   1.831, -0.561,  0.533, -0.277,  1.648, # K
  -1.019, -0.987, -1.505,  1.266, -0.912, # L
  -0.663, -1.524,  2.219, -1.005,  1.212, # M
   0.945,  0.828,  1.299, -0.169,  0.933, # N
   0.189,  2.081, -1.628,  0.421, -1.392, # P
   0.931, -0.179, -3.005, -0.503, -1.853, # Q
   1.538, -0.055,  1.502,  0.440,  2.897, # R
  -0.228,  1.399, -4.760,  0.670, -2.647, # S
  -0.032,  0.326,  2.213,  0.908,  1.313, # T
  -1.337, -0.279, -0.544,  1.242, -1.262, # V
  -0.595,  0.009,  0.672, -2.128, -0.184, # W
   0.260,  0.830,  3.097, -0.838,  1.512  # Y
), nrow = 20, byrow = TRUE, dimnames = list(residues, paste0("f", 1:5)))

# Kidera, Konishi, Oka, Ooi & Scheraga (1985), J. Protein Chem. 4:23-55.
kidera_factors <- matrix(c(
  -1.56, -1.67, -0.97, -0.27, -0.93, -0.78, -0.20, -0.08,  0.21, -0.48, # A
   0.12, -0.89,  0.45, -1.05, -0.71,  2.41,  1.52, -0.69,  1.13,  1.10, # C
   0.58, -0.22, -1.58,  0.81, -0.92,  0.15, -1.52,  0.47,  0.76,  0.70, # D
  -1.45,  0.19, -1.61,  1.17, -1.31,  0.40,  0.04,  0.38, -0.35, -0.12, # E
  -0.21,  0.98, -0.36, -1.43,  0.22, -0.81,  0.67,  1.10,  1.71, -0.44, # F
   1.46, -1.96, -0.23, -0.16,  0.10, -0.11,  1.32,  2.36, -1.66,  0.46, # G
  -0.41,  0.52, -0.28,  0.28,  1.61,  1.01, -1.85,  0.47,  1.13,  1.63, # H
  -0.73, -0.16,  1.79, -0.77, -0.54,  0.03, -0.83,  0.51,  0.66, -1.78, # I
  -0.34,  0.82, -0.23,  1.70,  1.54, -1.62,  1.15, -0.08, -0.48,  0.60, # K
  -1.04,  0.00, -0.24, -1.10, -0.55, -2.05,  0.96, -0.76,  0.45,  0.93, # L
  -1.40,  0.18, -0.42, -0.73,  2.00,  1.52,  0.26,  0.11, -1.27,  0.27, # M
   1.14, -0.07, -0.12,  0.81,  0.18,  0.37, -0.09,  1.23,  1.10, -1.73, # N
   2.06, -0.33, -1.15, -0.75,  0.88, -0.45,  0.30, -2.30,  0.74, -0.28, # P
  -0.47,  0.24,  0.07,  1.10,  1.10,  0.59,  0.84, -0.71, -0.03, -2.33, # Q
   0.22,  1.27,  1.37,  1.87, -1.70,  0.46,  0.92, -0.39,  0.23,  0.93, # R
   0.81, -1.08,  0.16,  0.42, -0.21, -0.43, -1.89, -1.15, -0.97, -0.23, # S
   0.26, -0.70,  1.21,  0.63, -0.10,  0.21,  0.24, -1.15, -0.56,  0.19, # T
  -0.74, -0.71,  2.04, -0.40,  0.50, -0.81, -1.07,  0.06, -0.46,  0.65, # V
   0.30,  2.10, -0.72, -1.57, -1.16,  0.57, -0.48, -0.40, -2.30, -0.60, # W
   1.38,  1.48,  0.80, -0.56,  0.00, -0.68, -0.31,  1.03, -0.05,  0.53  # Y
), nrow = 20, byrow = TRUE, dimnames = list(residues, paste0("KF", 1:10)))

# Standardised factors: every column has mean 0 and (population) variance 1, up to the
# rounding to two decimals of the published values.
kidera_mean <- colMeans(kidera_factors)
kidera_var <- colMeans(sweep(kidera_factors, 2, kidera_mean)^2)
print(round(rbind(mean = kidera_mean, var = kidera_var), 3))
stopifnot(all(abs(kidera_mean) < 0.01), all(abs(kidera_var - 1) < 0.05))
print(round(colMeans(atchley_factors), 3))

save(BLOSUM62, file = "data/BLOSUM62.rda", compress = "xz")
save(atchley_factors, file = "data/atchley_factors.rda", compress = "xz")
save(kidera_factors, file = "data/kidera_factors.rda", compress = "xz")

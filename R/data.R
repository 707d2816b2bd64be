# The shipped residue tables; data-raw/tables.R writes them.

#' BLOSUM62 substitution matrix
#'
#' The BLOSUM62 amino-acid substitution matrix: log-odds scores (in half-bits) of aligning one
#' residue with another, from blocks of aligned protein segments clustered at 62% identity.
#' It can be given to the alignment metrics (`nw`, `sw`) as the substitution matrix; their
#' scores then become distances as described in [quorvel-alignment].
#'
#' @format An integer matrix of 25 rows and 25 columns, symmetric, with the same residue names
#'   on rows and columns in this order: the twenty amino acids `A R N D C Q E G H I L K M F P S
#'   T W Y V`, the ambiguity codes `B` (D or N), `J` (I or L), `Z` (E or Q), `X` (any), and
#'   `*` (a stop). Scores range from -4 to 11 (`W` against `W`).
#' @source Henikoff, S. and Henikoff, J. G. (1992). Amino acid substitution matrices from
#'   protein blocks. *Proceedings of the National Academy of Sciences USA* 89, 10915-10919.
#'   The values are those of the `BLOSUM62` matrix distributed with the Bioconductor package
#'   Biostrings (the NCBI table, with the row and column of `J`), read by `data-raw/tables.R`.
#' @examples
#' BLOSUM62["W", "W"]
#' BLOSUM62[c("C", "A", "S"), c("C", "A", "S")]
"BLOSUM62"

#' Atchley factors of the twenty amino acids
#'
#' Five numbers per amino acid that summarise about 500 physico-chemical attributes, found by
#' factor analysis: a compact property encoding for [encode_properties()] (its default table).
#'
#' @format A numeric matrix of 20 rows, named by the one-letter codes in alphabetical order
#'   (`A C D E F G H I K L M N P Q R S T V W Y`), and 5 columns `f1` to `f5`:
#'   \describe{
#'     \item{f1}{polarity, accessibility and hydrophobicity;}
#'     \item{f2}{propensity for secondary structure;}
#'     \item{f3}{molecular size or volume;}
#'     \item{f4}{codon diversity (relative amino-acid composition);}
#'     \item{f5}{electrostatic charge.}
#'   }
#' @source Atchley, W. R., Zhao, J., Fernandes, A. D. and Druke, T. (2005). Solving the
#'   protein sequence metric problem. *Proceedings of the National Academy of Sciences USA*
#'   102, 6395-6400, Table 2 (factor scores, three decimals), typed in by `data-raw/tables.R`.
#' @examples
#' atchley_factors[c("A", "S"), ]
"atchley_factors"

#' Kidera factors of the twenty amino acids
#'
#' Ten orthogonal factors per amino acid, derived from 188 physical properties by principal
#' component and factor analysis, each standardised to mean 0 and variance 1 over the twenty
#' residues: a property encoding for [encode_properties()].
#'
#' @format A numeric matrix of 20 rows, named by the one-letter codes in alphabetical order
#'   (`A C D E F G H I K L M N P Q R S T V W Y`), and 10 columns `KF1` to `KF10`: helix/bend
#'   preference (`KF1`), side-chain size (`KF2`), extended-structure preference (`KF3`),
#'   hydrophobicity (`KF4`), double-bend preference (`KF5`), partial specific volume (`KF6`),
#'   flat-extended preference (`KF7`), occurrence in the alpha region (`KF8`), pK-C (`KF9`)
#'   and surrounding hydrophobicity (`KF10`).
#' @source Kidera, A., Konishi, Y., Oka, M., Ooi, T. and Scheraga, H. A. (1985). Statistical
#'   analysis of the physical properties of the 20 naturally occurring amino acids. *Journal
#'   of Protein Chemistry* 4, 23-55 (the factor values, two decimals), typed in by
#'   `data-raw/tables.R`, which checks that every column has mean 0 and variance 1.
#' @examples
#' kidera_factors["A", ]
#' round(colMeans(kidera_factors), 2)
"kidera_factors"

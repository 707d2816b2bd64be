// Reading the substitution matrix of the alignment metrics from R, on R's thread: the scores
// of a numeric matrix whose row names name the residues, or the default table. Shared by the
// routines that search for pairs; raises R errors naming `subst_matrix`.
#pragma once

#include "edge_pair_check.h"

#include <Rcpp.h>

// The scores of a metric that reads a substitution matrix: the given one, or the default.
ScoreTable read_scores(const Rcpp::Nullable<Rcpp::NumericMatrix> &subst_matrix, int gap_open,
                       int gap_extend);

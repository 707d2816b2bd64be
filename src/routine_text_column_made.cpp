// How many strings R has made of a text column of the reader (r_text_column.cpp), for the
// tests and checks that a search left a column's strings unmade; -1 for any other vector. On
// R's thread only; reads the column's state and makes nothing.
#include "r_boundary.h"

#include <Rcpp.h>

// [[Rcpp::export]]
double text_column_made_cpp(SEXP x) { return text_column_made(x); }

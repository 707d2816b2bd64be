// What the routines that read tables share with R, on R's thread only (defined in
// routine_read_tsv.cpp): the check for Ctrl-C the reader runs between blocks, and a column read by
// the reader as an R character vector.
#pragma once

#include "input_reading.h"

#include <Rcpp.h>

#include <string>

// Throws Rcpp's interrupt exception when the user has pressed Ctrl-C.
void stop_on_interrupt();

// The column's values as R strings; a NUL byte, which R strings cannot hold, is an error
// naming the column, the file and the row.
SEXP character_column(const TextColumn &column, const std::string &path);

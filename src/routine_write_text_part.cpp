// The part file of one shard of a sharded search: chosen rows of character vectors (a file's
// columns, read as text columns) written as a tab-separated table on R's thread, straight from
// the columns' stores, so the driver of a search of a file never makes its sequences' strings
// (text_parts.h); or, without `write`, only the digest of what it would write, so that a part
// left by an earlier run is kept when it is the same. The R caller has checked the positions.
#include "r_boundary.h"

#include <Rcpp.h>

#include <string>
#include <vector>

// `sets` is a list of list(positions = integer, columns = list of character vectors); `names`
// name the columns, the same for every set. Returns the digest of the part's bytes.
// [[Rcpp::export]]
std::string write_text_part_cpp(std::string path, std::vector<std::string> names, Rcpp::List sets,
                                bool write) {
  std::vector<PartSet> parts(static_cast<std::size_t>(sets.size()));
  // The positions are read in place (an integer vector, as the caller passes them, is not
  // copied); these hold them, or the integers of any other vector, until the part is written.
  std::vector<Rcpp::IntegerVector> positions;
  positions.reserve(parts.size());
  std::size_t copies = 0;
  for (R_xlen_t s = 0; s < sets.size(); ++s)
    copies += static_cast<std::size_t>(Rf_xlength(Rcpp::List(sets[s])["columns"]));
  // Sized first, so that no view into a copy moves.
  std::vector<TextBuffer> copied(copies);
  std::size_t next = 0;
  for (R_xlen_t s = 0; s < sets.size(); ++s) {
    const Rcpp::List set(sets[s]);
    PartSet &part = parts[static_cast<std::size_t>(s)];
    positions.emplace_back(set["positions"]);
    part.positions = {positions.back().begin(), static_cast<std::size_t>(positions.back().size())};
    const Rcpp::List columns(set["columns"]);
    for (R_xlen_t c = 0; c < columns.size(); ++c)
      part.columns.push_back(read_texts(columns[c], copied[next++]));
  }
  return write ? write_text_part(path, names, parts) : text_part_digest(names, parts);
}

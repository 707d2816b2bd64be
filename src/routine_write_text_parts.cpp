// The part files of the shards of a sharded search: chosen rows of character vectors (a file's
// columns, read as text columns) written as tab-separated tables, all parts at once on a team,
// one part per thread, straight from the columns' stores, so the driver of a search of a file
// never makes its sequences' strings (text_parts.h); or, without `write`, only the digests of
// what it would write, so that a part left by an earlier run is kept when it is the same. The
// columns are read on R's thread before the team starts. The R caller has checked the positions.
#include "r_boundary.h"

#include <Rcpp.h>

#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// `parts` holds one list per path of sets, each list(positions = integer, columns = list of
// character vectors); `names` name the columns, the same for every set. Returns the digest of
// each part's bytes and the reason each part that failed could not be written, NA where none.
// [[Rcpp::export]]
Rcpp::List write_text_parts_cpp(std::vector<std::string> paths, std::vector<std::string> names,
                                Rcpp::List parts, bool write, int threads) {
  if (static_cast<R_xlen_t>(paths.size()) != parts.size())
    throw std::invalid_argument("Every part needs one path.");
  std::vector<PartFile> files(paths.size());
  // The positions are read in place (an integer vector, as the caller passes them, is not
  // copied); these hold them, or the integers of any other vector, until the parts are written.
  std::deque<Rcpp::IntegerVector> positions;
  // Every shard names the same few columns: each is read (and copied, unless it is a text
  // column) once. A deque never moves what it holds, so the views stay valid.
  std::deque<TextBuffer> copied;
  std::map<SEXP, TextsView> views;
  for (std::size_t f = 0; f < files.size(); ++f) {
    files[f].path = paths[f];
    const Rcpp::List sets(parts[static_cast<R_xlen_t>(f)]);
    for (R_xlen_t s = 0; s < sets.size(); ++s) {
      const Rcpp::List set(sets[s]);
      PartSet part;
      positions.emplace_back(set["positions"]);
      part.positions = {positions.back().begin(),
                        static_cast<std::size_t>(positions.back().size())};
      const Rcpp::List columns(set["columns"]);
      for (R_xlen_t c = 0; c < columns.size(); ++c) {
        SEXP column = columns[c];
        auto found = views.find(column);
        if (found == views.end()) {
          copied.emplace_back();
          found = views.emplace(column, read_texts(column, copied.back())).first;
        }
        part.columns.push_back(found->second);
      }
      files[f].sets.push_back(std::move(part));
    }
  }
  const std::vector<PartOutcome> outcomes = write_text_parts(names, files, write, threads);
  Rcpp::CharacterVector digest(outcomes.size()), error(outcomes.size());
  for (std::size_t f = 0; f < outcomes.size(); ++f) {
    const R_xlen_t k = static_cast<R_xlen_t>(f);
    digest[k] = outcomes[f].digest.empty() ? NA_STRING : Rcpp::String(outcomes[f].digest);
    error[k] = outcomes[f].error.empty() ? NA_STRING : Rcpp::String(outcomes[f].error);
  }
  return Rcpp::List::create(Rcpp::Named("digest") = digest, Rcpp::Named("error") = error);
}

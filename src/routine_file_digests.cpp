// The digests of files on disk, as the part writer gives them for the bytes it writes
// (text_parts.h): a shard's worker checks the part it is given, and the driver a part left by an
// earlier run, without a checksum pass of R's. The files are read on a team, one per thread.
#include "r_boundary.h"

#include <Rcpp.h>

#include <string>
#include <vector>

// The digest of each file, or NA for a file that cannot be opened or read whole.
// [[Rcpp::export]]
Rcpp::CharacterVector file_digests_cpp(std::vector<std::string> paths, int threads) {
  const std::vector<std::string> digests = file_digests(paths, threads);
  Rcpp::CharacterVector out(digests.size());
  for (std::size_t f = 0; f < digests.size(); ++f)
    out[static_cast<R_xlen_t>(f)] = digests[f].empty() ? NA_STRING : Rcpp::String(digests[f]);
  return out;
}

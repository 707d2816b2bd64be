// Rows of the streamed CDR3-like file of generate.R (stream_shard_file()), one chunk at a time
// as the bytes of its lines: "CAS", 6 to 14 residues and "F", a tab and a V call. Half the rows
// copy a row of this chunk or of the reservoir of earlier rows kept between chunks, and half of
// those copies are mutated once after the "CAS". Draws from R's random numbers, so set.seed()
// makes the file again; built by Rcpp::sourceCpp, run on R's thread only.

#include <Rcpp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
const char residues[] = "ACDEFGHIKLMNPQRSTVWY";
std::vector<std::string> reservoir; // earlier rows' sequences, at most `keep` of them
std::size_t seen = 0;               // rows offered to the reservoir so far

int draw(int n) { return static_cast<int>(R::unif_rand() * n) % n; }
} // namespace

// [[Rcpp::export]]
void stream_rows_reset() {
  reservoir.clear();
  seen = 0;
}

// `middle_lengths` are the chunk's residue counts between "CAS" and "F" (drawn in R).
// [[Rcpp::export]]
Rcpp::RawVector stream_rows(Rcpp::IntegerVector middle_lengths, int keep) {
  Rcpp::RNGScope scope;
  const int m = middle_lengths.size();
  std::vector<std::string> seqs(m);
  for (int i = 0; i < m; ++i) {
    std::string &s = seqs[i];
    s = "CAS";
    for (int k = 0; k < middle_lengths[i]; ++k)
      s.push_back(residues[draw(20)]);
    s.push_back('F');
  }
  std::string mutated;
  for (int i = 0; i < m; ++i) {
    if (R::unif_rand() >= 0.5)
      continue;
    const std::size_t pool = reservoir.size() + static_cast<std::size_t>(m);
    const std::size_t at = static_cast<std::size_t>(R::unif_rand() * pool) % pool;
    seqs[i] = at < reservoir.size() ? reservoir[at] : seqs[at - reservoir.size()];
    if (R::unif_rand() >= 0.5)
      continue;
    std::string &s = seqs[i];
    const std::size_t pos = 3 + static_cast<std::size_t>(draw(static_cast<int>(s.size()) - 3));
    switch (draw(3)) {
    case 0:
      s[pos] = residues[draw(20)];
      break;
    case 1:
      s.insert(s.begin() + static_cast<long>(pos), residues[draw(20)]);
      break;
    default:
      s.erase(pos, 1);
    }
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(m) * 24);
  for (int i = 0; i < m; ++i) {
    bytes.append(seqs[i]).append("\tTRBV").append(std::to_string(1 + draw(30))).push_back('\n');
    // Reservoir sampling: every earlier row is kept with the same chance.
    ++seen;
    if (reservoir.size() < static_cast<std::size_t>(keep)) {
      reservoir.push_back(seqs[i]);
    } else {
      const std::size_t j = static_cast<std::size_t>(R::unif_rand() * seen);
      if (j < reservoir.size())
        reservoir[j] = seqs[i];
    }
  }
  Rcpp::RawVector out(bytes.size());
  std::memcpy(RAW(out), bytes.data(), bytes.size());
  return out;
}

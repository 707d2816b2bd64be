// The reference that motif counting is measured against: the plain way to count k-mers, one
// thread and one std::unordered_map keyed by the motif text. It visits the same windows and
// masked variants in the same order as the routine, so its totals must agree exactly.
// Built by the motif benchmark with Rcpp::sourceCpp; only R's thread runs it.

#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// [[Rcpp::export]]
Rcpp::List reference_count(const Rcpp::CharacterVector &sequences,
                           const Rcpp::IntegerVector &motif_lengths, bool masked_variants,
                           char mask_symbol) {
  std::vector<std::string> texts(sequences.size());
  for (R_xlen_t i = 0; i < sequences.size(); ++i) {
    SEXP el = STRING_ELT(sequences, i); // NA_STRING reads as the two bytes "NA"
    texts[i].assign(R_CHAR(el), LENGTH(el));
  }
  const std::vector<int> lengths(motif_lengths.begin(), motif_lengths.end());

  std::unordered_map<std::string, std::uint64_t> counts;
  std::string variant;
  for (const std::string &s : texts) {
    const int len = static_cast<int>(s.size());
    for (int k : lengths) {
      if (k < 1 || k > len)
        continue;
      for (int p = 0; p + k <= len; ++p) {
        std::string motif = s.substr(p, k);
        ++counts[motif];
        if (!masked_variants)
          continue;
        for (int j = 0; j < k; ++j) {
          variant = motif;
          variant[j] = mask_symbol;
          ++counts[variant];
        }
      }
    }
  }

  Rcpp::CharacterVector motif(counts.size());
  Rcpp::NumericVector frequency(counts.size()); // doubles hold any 64-bit count below 2^53
  R_xlen_t e = 0;
  for (const auto &kv : counts) {
    motif[e] = Rcpp::String(kv.first);
    frequency[e] = static_cast<double>(kv.second);
    ++e;
  }
  return Rcpp::List::create(Rcpp::Named("motif") = motif, Rcpp::Named("frequency") = frequency);
}

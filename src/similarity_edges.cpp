// fast_edge_list, the R routine of the similarity edge list: every pair of input positions whose
// sequences lie within a threshold under an edit distance or an alignment-derived distance,
// optionally only within label groups. On R's thread it decodes the arguments, merges identical
// inputs into unique entries and their groups, and builds the candidate indexes; the search
// (edge_search.cpp) then runs in one OpenMP region; back on R's thread the per-chunk rows are
// joined in chunk order into the data frame, so rows come in the single-thread order. Sizes that
// cannot be held stop the call as soon as they are known, before the memory runs out.

#include "edge_index.h"
#include "edge_metrics.h"
#include "edge_pair_check.h"
#include "edge_search.h"
#include "routine_support.h"

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

void stop_formatted(const char *fmt, long long a, long long b) {
  char msg[256];
  std::snprintf(msg, sizeof msg, fmt, a, b);
  Rcpp::stop(msg);
}

// The residues are named by the first byte of each row name; the scores are truncated toward
// zero and must fit 32 bits. Columns beyond the rows are never read.
ScoreTable parse_matrix(const Rcpp::NumericMatrix &matrix, const Rcpp::CharacterVector &alphabet,
                        int gap_open, int gap_extend) {
  const int n = matrix.nrow();
  const int cols = matrix.ncol();
  if (cols < n)
    stop_formatted("`subst_matrix` must have at least as many columns as rows (%lld < %lld).", cols,
                   n);
  if (alphabet.size() < n)
    stop_formatted("`subst_matrix` has %lld row names for %lld rows.", alphabet.size(), n);
  std::vector<std::int32_t> scores(static_cast<std::size_t>(n) * n, 0);
  std::vector<int> residue_bytes(n, -1);
  const double *values = matrix.begin();
  for (int i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(alphabet, i);
    if (LENGTH(name) > 0)
      residue_bytes[i] = static_cast<unsigned char>(R_CHAR(name)[0]);
    for (int j = 0; j < n; ++j) {
      const double v = values[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n];
      const double whole = std::trunc(v);
      if (!std::isfinite(v) || whole < -2147483648.0 || whole > 2147483647.0)
        stop_formatted("`subst_matrix` element [%lld, %lld] is not a finite 32-bit integer value.",
                       i + 1, j + 1);
      scores[static_cast<std::size_t>(i) * n + j] = static_cast<std::int32_t>(whole);
    }
  }
  return make_score_table(std::move(scores), residue_bytes, gap_open, gap_extend);
}

// The scores of a metric that reads a substitution matrix: the given one, or the default.
ScoreTable read_scores(const Rcpp::Nullable<Rcpp::NumericMatrix> &subst_matrix, int gap_open,
                       int gap_extend) {
  if (subst_matrix.isNull())
    return default_score_table(gap_open, gap_extend);
  Rcpp::NumericMatrix matrix(subst_matrix.get());
  SEXP dimnames = Rf_getAttrib(matrix, R_DimNamesSymbol);
  SEXP row_names = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 0);
  if (Rf_isNull(row_names) && matrix.nrow() > 0)
    Rcpp::stop("`subst_matrix` must have row names naming its residues.");
  Rcpp::CharacterVector alphabet =
      Rf_isNull(row_names) ? Rcpp::CharacterVector(0) : Rcpp::CharacterVector(row_names);
  return parse_matrix(matrix, alphabet, gap_open, gap_extend);
}

// A label vector that is read; R_NilValue when the flag is off or the argument is NULL.
SEXP read_labels(bool match, const Rcpp::Nullable<Rcpp::CharacterVector> &labels, const char *name,
                 R_xlen_t n) {
  if (!match || labels.isNull())
    return R_NilValue;
  SEXP x = labels.get();
  if (!Rf_isString(x))
    throw Rcpp::not_compatible("Expecting a string vector: [type=%s; required=STRSXP].",
                               Rf_type2char(TYPEOF(x)));
  if (Rf_xlength(x) < n) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "`%s` has %lld elements but `sequences` has %lld.", name,
                  static_cast<long long>(Rf_xlength(x)), static_cast<long long>(n));
    Rcpp::stop(msg);
  }
  return x;
}

Normalization decode_normalization(const std::string &normalize) {
  if (normalize == "maxlen")
    return Normalization::maxlen;
  if (normalize == "length")
    return Normalization::length;
  return Normalization::none;
}

struct TextRef {
  const char *p;
  int len;
};

// An absent label vector reads as empty labels.
inline TextRef text_at(const SequenceTexts *texts, std::size_t i) {
  if (texts == nullptr)
    return {"", 0};
  return {texts->text(i), texts->length(i)};
}

struct UniqueEntries {
  UniqueSequences seqs;
  std::vector<int> lengths;
  MemberLists members;
  std::vector<std::vector<int>> group_uids; // in group-index order
};

// Label pairs are told apart by a length-prefixed key, so a 0x1F inside a label cannot make
// two pairs collide. Groups are ordered by the joined key label1 + 0x1F + label2 and then by
// the length of label1: for labels without that byte this is the joined key's order alone.
UniqueEntries merge_entries(const SequenceTexts &sequences, const SequenceTexts *labels1,
                            const SequenceTexts *labels2, int n) {
  std::vector<int> group_of_position;
  std::vector<int> group_first_position;
  if (labels1 != nullptr || labels2 != nullptr) {
    group_of_position.resize(n);
    std::unordered_map<std::string, int> group_ids;
    std::string key;
    for (int i = 0; i < n; ++i) {
      const TextRef l1 = text_at(labels1, i), l2 = text_at(labels2, i);
      key.assign(reinterpret_cast<const char *>(&l1.len), sizeof l1.len);
      key.append(l1.p, l1.len);
      key.append(l2.p, l2.len);
      auto ins = group_ids.emplace(key, static_cast<int>(group_first_position.size()));
      if (ins.second)
        group_first_position.push_back(i);
      group_of_position[i] = ins.first->second;
    }
  } else {
    group_first_position.push_back(0);
  }

  UniqueEntries out;
  std::vector<int> entry_group;
  std::vector<std::uint64_t> entry_hash;
  std::vector<int> entry_of(n);
  std::size_t cap = 16;
  while (cap < 2 * static_cast<std::size_t>(n))
    cap <<= 1;
  std::vector<int> slots(cap, -1);
  const std::size_t mask = cap - 1;
  out.seqs.starts.push_back(0);
  for (int i = 0; i < n; ++i) {
    const TextRef s = text_at(&sequences, i);
    const int g = group_of_position.empty() ? 0 : group_of_position[i];
    const std::uint64_t h = mix64(hash_bytes(s.p, static_cast<std::size_t>(s.len)) ^
                                  (static_cast<std::uint64_t>(g) * 0x9E3779B97F4A7C15ULL));
    std::size_t at = h & mask;
    int uid = -1;
    while (slots[at] >= 0) {
      const int e = slots[at];
      if (entry_hash[e] == h && entry_group[e] == g && out.lengths[e] == s.len &&
          std::memcmp(out.seqs.text(e), s.p, static_cast<std::size_t>(s.len)) == 0) {
        uid = e;
        break;
      }
      at = (at + 1) & mask;
    }
    if (uid < 0) {
      uid = static_cast<int>(out.lengths.size());
      slots[at] = uid;
      out.seqs.bytes.append(s.p, static_cast<std::size_t>(s.len));
      out.seqs.starts.push_back(out.seqs.bytes.size());
      out.lengths.push_back(s.len);
      entry_group.push_back(g);
      entry_hash.push_back(h);
    }
    entry_of[i] = uid;
  }
  out.seqs.starts.pop_back(); // starts[u] is where uid u begins
  std::vector<int>().swap(slots);

  const std::size_t unique_count = out.lengths.size();
  out.members.offsets.assign(unique_count + 1, 0);
  for (int i = 0; i < n; ++i)
    ++out.members.offsets[entry_of[i] + 1];
  for (std::size_t u = 0; u < unique_count; ++u)
    out.members.offsets[u + 1] += out.members.offsets[u];
  out.members.positions.resize(n);
  {
    std::vector<std::size_t> next(out.members.offsets.begin(), out.members.offsets.end() - 1);
    for (int i = 0; i < n; ++i)
      out.members.positions[next[entry_of[i]]++] = i;
  }

  const std::size_t group_count = group_first_position.size();
  std::vector<std::string> joined(group_count);
  std::vector<int> first_label_length(group_count, 0);
  for (std::size_t g = 0; g < group_count; ++g) {
    const TextRef l1 = text_at(labels1, group_first_position[g]);
    const TextRef l2 = text_at(labels2, group_first_position[g]);
    joined[g].assign(l1.p, l1.len);
    joined[g].push_back('\x1F');
    joined[g].append(l2.p, l2.len);
    first_label_length[g] = l1.len;
  }
  std::vector<int> order(group_count);
  for (std::size_t g = 0; g < group_count; ++g)
    order[g] = static_cast<int>(g);
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    const int c = joined[x].compare(joined[y]);
    return c != 0 ? c < 0 : first_label_length[x] < first_label_length[y];
  });
  std::vector<int> rank(group_count);
  for (std::size_t r = 0; r < group_count; ++r)
    rank[order[r]] = static_cast<int>(r);
  out.group_uids.resize(group_count);
  for (std::size_t u = 0; u < unique_count; ++u)
    out.group_uids[rank[entry_group[u]]].push_back(static_cast<int>(u));
  return out;
}

// The data frame of the rows, made through R's API alone; each chunk's buffer goes as soon as
// its rows are in the columns.
SEXP rows_to_frame(std::vector<std::vector<EdgeRow>> &chunk_rows) {
  std::size_t total = 0;
  for (const auto &rows : chunk_rows)
    total += rows.size();
  if (total > static_cast<std::size_t>(INT_MAX)) {
    char msg[256];
    std::snprintf(msg, sizeof msg,
                  "The edge list has %llu rows, more than the 2147483647 a data frame can hold.",
                  static_cast<unsigned long long>(total));
    Rcpp::stop(msg);
  }
  const R_xlen_t nrow = static_cast<R_xlen_t>(total);
  auto build = [&]() -> SEXP {
    SEXP col_i = PROTECT(Rf_allocVector(INTSXP, nrow));
    SEXP col_k = PROTECT(Rf_allocVector(INTSXP, nrow));
    SEXP col_dist = PROTECT(Rf_allocVector(REALSXP, nrow));
    int *pi = INTEGER(col_i), *pk = INTEGER(col_k);
    double *pd = REAL(col_dist);
    std::size_t r = 0;
    for (auto &rows : chunk_rows) {
      for (const EdgeRow &row : rows) {
        pi[r] = row.i;
        pk[r] = row.k;
        pd[r] = row.dist;
        ++r;
      }
      std::vector<EdgeRow>().swap(rows);
    }
    SEXP frame = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(frame, 0, col_i);
    SET_VECTOR_ELT(frame, 1, col_k);
    SET_VECTOR_ELT(frame, 2, col_dist);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("i"));
    SET_STRING_ELT(names, 1, Rf_mkChar("k"));
    SET_STRING_ELT(names, 2, Rf_mkChar("dist"));
    Rf_setAttrib(frame, R_NamesSymbol, names);
    SEXP row_names = PROTECT(Rf_allocVector(INTSXP, nrow > 0 ? 2 : 0));
    if (nrow > 0) {
      INTEGER(row_names)[0] = NA_INTEGER;
      INTEGER(row_names)[1] = -static_cast<int>(nrow);
    }
    Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
    Rf_setAttrib(frame, R_ClassSymbol, Rf_mkString("data.frame"));
    UNPROTECT(6);
    return frame;
  };
  return build_r_object(
      "fast_edge_list could not build its result of " + std::to_string(total) + " rows", build);
}

// Rows that identical inputs alone give with link_mode "all", known before the search: the
// copies of an entry are all linked when its text passes the pair check against itself. The
// call stops here when they are more than the result can hold.
void check_copy_rows(const UniqueEntries &entries, const PairScorer &scorer) {
  const std::int64_t limit = edge_row_limit();
  const std::vector<std::size_t> &offsets = entries.members.offsets;
  auto copy_rows = [&](std::size_t u) {
    const std::int64_t m = static_cast<std::int64_t>(offsets[u + 1] - offsets[u]);
    return m * (m - 1) / 2;
  };
  std::int64_t possible = 0;
  for (std::size_t u = 0; u + 1 < offsets.size(); ++u)
    possible += copy_rows(u);
  if (possible <= limit)
    return;
  // Only now is the pair check worth running on the entries with copies.
  DpWorkspace ws;
  std::int64_t rows = 0;
  for (std::size_t u = 0; u + 1 < offsets.size(); ++u) {
    double r;
    const int len = entries.lengths[u];
    if (copy_rows(u) > 0 &&
        scorer.evaluate(entries.seqs.text(u), len, entries.seqs.text(u), len, ws, r))
      rows += copy_rows(u);
  }
  if (rows > limit)
    Rcpp::stop(too_many_rows("With `link_mode = \"all\"`, identical sequences alone would give",
                             rows, "use `link_mode = \"star\"`"));
}

// Everything between the R arguments and the rows: merging, indexes and the search. Its
// structures are released when it returns, before R allocates the result.
std::vector<std::vector<EdgeRow>> find_edges(const SequenceTexts &sequences,
                                             const SequenceTexts *labels1,
                                             const SequenceTexts *labels2, int n, double threshold,
                                             MetricKind metric, Normalization normalization,
                                             const ScoreTable &scores, bool star) {
  UniqueEntries entries = memory_context(
      [&] {
        return "fast_edge_list ran out of memory while merging " + std::to_string(n) +
               " sequences into unique entries.";
      },
      [&] { return merge_entries(sequences, labels1, labels2, n); });
  const PairScorer scorer(threshold, normalization, metric, &scores);
  if (!star)
    check_copy_rows(entries, scorer);
  const CandidateIndexes ix = memory_context(
      [&] {
        return "fast_edge_list ran out of memory while building the candidate indexes of " +
               std::to_string(entries.lengths.size()) + " unique sequences.";
      },
      [&] {
        return build_indexes(entries.group_uids, entries.seqs, entries.lengths, threshold, metric,
                             [] { Rcpp::checkUserInterrupt(); });
      });
  const SearchTarget target{&entries.seqs, &entries.lengths, &ix, &scorer};
  return search_edges(target, entries.members, star);
}

} // namespace

// [[Rcpp::export]]
Rcpp::DataFrame fast_edge_list(Rcpp::CharacterVector sequences, double threshold,
                               Rcpp::Nullable<Rcpp::CharacterVector> group1_labels,
                               Rcpp::Nullable<Rcpp::CharacterVector> group2_labels,
                               bool match_group1, bool match_group2, std::string metric,
                               std::string normalize,
                               Rcpp::Nullable<Rcpp::NumericMatrix> subst_matrix, int gap_open,
                               int gap_extend, std::string link_mode) {
  const bool star = link_mode == "star";
  const R_xlen_t n = sequences.size();
  if (n < 2)
    Rcpp::stop("Need at least 2 sequences.");
  if (std::isnan(threshold))
    Rcpp::stop("`threshold` must be a number, not NA or NaN.");
  if (n > INT_MAX)
    Rcpp::stop("`sequences` has more than 2147483647 elements, beyond 32-bit positions.");
  SEXP labels1 = read_labels(match_group1, group1_labels, "group1_labels", n);
  SEXP labels2 = read_labels(match_group2, group2_labels, "group2_labels", n);
  const MetricDescription &kind = metric_named(metric);
  // Every native structure is gone before the result goes back to R.
  SEXP result;
  {
    const ScoreTable scores =
        kind.reads_matrix ? read_scores(subst_matrix, gap_open, gap_extend) : ScoreTable();
    std::optional<SequenceTexts> texts, label_texts1, label_texts2;
    memory_context(
        [&] {
          return "fast_edge_list ran out of memory while copying " + std::to_string(n) +
                 " sequences and their labels.";
        },
        [&] {
          texts.emplace(sequences);
          if (labels1 != R_NilValue)
            label_texts1.emplace(labels1);
          if (labels2 != R_NilValue)
            label_texts2.emplace(labels2);
        });
    std::vector<std::vector<EdgeRow>> chunk_rows = find_edges(
        *texts, label_texts1 ? &*label_texts1 : nullptr, label_texts2 ? &*label_texts2 : nullptr,
        static_cast<int>(n), threshold, kind.kind, decode_normalization(normalize), scores, star);
    result = rows_to_frame(chunk_rows);
  }
  return Rcpp::DataFrame(result);
}

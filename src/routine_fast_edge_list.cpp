// fast_edge_list, the R routine of the similarity edge list: every pair of input positions whose
// sequences lie within a threshold under an edit distance or an alignment-derived distance,
// optionally only within label groups. On R's thread it decodes the arguments, merges identical
// inputs into unique entries and their groups, and builds the candidate indexes; the search
// (edge_search.cpp) then runs in OpenMP regions, one per length band under the deletion rule;
// back on R's thread the per-chunk rows are joined in chunk order into the data frame: rows by
// the earlier entry, then by the partner. Sizes that cannot be held stop the call as soon as they
// are known, before the memory runs out.

#include "edge_driver.h"
#include "edge_metrics.h"
#include "r_boundary.h"
#include "receptor_distances.h"

#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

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

// The data frame of the rows; each chunk's buffer goes as soon as its rows are in the columns.
SEXP rows_to_frame(ChunkRows &chunk_rows) {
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
  static constexpr const char *names[3] = {"i", "k", "dist"};
  return edge_columns("fast_edge_list could not build its result of " + std::to_string(total) +
                          " rows",
                      total, names, true, [&](int *pi, int *pk, double *pd) {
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
                      });
}

// Rows that identical inputs alone give with link_mode "all", known before the search: the
// call stops here when they are more than the result can hold.
void check_copy_rows(const UniqueEntries &entries, const PairScorer &scorer) {
  const std::int64_t limit = edge_row_limit();
  const std::int64_t rows = checked_copy_rows(entries, scorer, limit);
  if (rows > limit)
    Rcpp::stop(too_many_rows("With `link_mode = \"all\"`, identical sequences alone would give",
                             rows, "use `link_mode = \"star\"`"));
}

// The routine's words in the search's messages.
constexpr CallerWords edge_list_words{"fast_edge_list stopped searching at",
                                      "fast_edge_list ran out of memory", "`threshold`",
                                      "`link_mode = \"star\"`"};

// Everything between the R arguments and the rows: merging, indexes and the search. Its
// structures are released when it returns, before R allocates the result.
ChunkRows find_edges(const TextBuffer &sequences, const TextBuffer *labels1,
                     const TextBuffer *labels2, int n, const PairScorer &scorer, bool star) {
  std::optional<TextsView> view1, view2;
  if (labels1 != nullptr)
    view1 = TextsView::of(*labels1);
  if (labels2 != nullptr)
    view2 = TextsView::of(*labels2);
  const SetTexts set{TextsView::of(sequences), view1 ? &*view1 : nullptr, view2 ? &*view2 : nullptr,
                     n};
  UniqueEntries entries = merge_one_set(set, edge_list_words);
  if (!star)
    check_copy_rows(entries, scorer);
  RegionGuard guard;
  return one_set_rows(entries, EdgeJob{&scorer, star, &edge_list_words}, guard);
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
  // The edge list knows the edit and the original alignment metrics; any other name is the
  // first row, levenshtein, as it always was.
  const MetricDescription &named = metric_named(metric);
  const MetricDescription &kind = is_field_metric(named.kind) ? metric_table[0] : named;
  // Every native structure is gone before the result goes back to R.
  SEXP result;
  {
    const ScoreTable scores =
        kind.reads_matrix ? read_scores(subst_matrix, gap_open, gap_extend) : ScoreTable();
    std::optional<TextBuffer> texts, label_texts1, label_texts2;
    memory_context(
        [&] {
          return "fast_edge_list ran out of memory while copying " + std::to_string(n) +
                 " sequences and their labels.";
        },
        [&] {
          texts.emplace(copy_texts(sequences));
          if (labels1 != R_NilValue)
            label_texts1.emplace(copy_texts(labels1));
          if (labels2 != R_NilValue)
            label_texts2.emplace(copy_texts(labels2));
        });
    const PairScorer scorer(threshold, decode_normalization(normalize), kind.kind, &scores);
    ChunkRows chunk_rows =
        find_edges(*texts, label_texts1 ? &*label_texts1 : nullptr,
                   label_texts2 ? &*label_texts2 : nullptr, static_cast<int>(n), scorer, star);
    result = rows_to_frame(chunk_rows);
  }
  return Rcpp::DataFrame(result);
}

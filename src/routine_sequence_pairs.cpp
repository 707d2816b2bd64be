// sequence_pairs_cpp, the routine behind the pairs and clusters of the R functions: every pair
// within a threshold in one set, or between a query set and a target set, where each set is an
// R character vector or columns of a TSV file read natively (no R string is made for a file's
// sequences unless its columns are asked back). On R's thread: reading, merging into unique
// entries, the size estimates and the candidate indexes (over the target set); then one search
// region (edge_search.h) whose progress bar R's thread draws; then the rows as 1-based positions.

#include "edge_driver.h"
#include "edge_index.h"
#include "edge_metrics.h"
#include "input_reading.h"
#include "r_boundary.h"

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// One set of sequences: copies of R character vectors (the sequences, then the label vectors),
// or the columns of a file (the sequences, the labels, then the columns only given back). Not
// movable once filled: `views` point into the buffers.
struct SetInput {
  std::vector<TextBuffer> vectors;
  TsvColumns table;
  std::string path;
  bool give_back = false;
  int label_count = 0;
  int n = 0;
  std::vector<TextsView> views;

  SetTexts texts() const {
    return {views[0], label_count > 0 ? &views[1] : nullptr, label_count > 1 ? &views[2] : nullptr,
            n};
  }
  // The texts are needed only until they are merged, unless they are handed back to R.
  void release_texts() {
    views.clear();
    std::vector<TextBuffer>().swap(vectors);
    if (!give_back)
      table.columns.clear();
  }
};

// `set` is list(sequences, labels) or list(path, columns, labels = count, give_back).
void load_set(SetInput &in, const Rcpp::List &set, int threads) {
  std::int64_t rows = 0;
  if (set.containsElementNamed("path")) {
    in.path = Rcpp::as<std::string>(set["path"]);
    in.label_count = Rcpp::as<int>(set["labels"]);
    in.give_back = Rcpp::as<bool>(set["give_back"]);
    in.table = read_tsv_columns(in.path, Rcpp::as<std::vector<std::string>>(set["columns"]),
                                threads, default_block_bytes, stop_on_interrupt);
    rows = in.table.rows;
    for (int j = 0; j <= in.label_count; ++j)
      in.views.push_back(TextsView::of(in.table.columns[j]));
  } else {
    const Rcpp::List labels = set["labels"];
    in.label_count = static_cast<int>(labels.size());
    in.vectors.reserve(static_cast<std::size_t>(in.label_count) + 1);
    in.vectors.push_back(copy_texts(set["sequences"]));
    for (int j = 0; j < in.label_count; ++j)
      in.vectors.push_back(copy_texts(labels[j]));
    rows = static_cast<std::int64_t>(in.vectors[0].size());
    for (const TextBuffer &v : in.vectors)
      in.views.push_back(TextsView::of(v));
  }
  if (rows > INT_MAX)
    Rcpp::stop("A set has more than 2147483647 sequences, beyond 32-bit positions.");
  in.n = static_cast<int>(rows);
}

struct Settings {
  double threshold;
  MetricKind metric;
  ScoreTable scores;
  bool star;
  double max_rows;
  bool progress;
  // Under the edit metrics a nonempty text is always within the limit of itself, so copies are
  // linked and their rows can be counted before the search.
  bool links_copies;
};

Rcpp::List estimate(double rows, const char *reason) {
  return Rcpp::List::create(Rcpp::Named("estimate") = rows, Rcpp::Named("reason") = reason);
}

SEXP alloc_protected(SEXPTYPE type, R_xlen_t length) {
  // An allocation failure becomes a C++ exception here, so the frames above unwind normally.
  return Rcpp::unwindProtect([&] { return Rf_allocVector(type, length); });
}

struct PairColumns {
  Rcpp::IntegerVector from, to;
  Rcpp::NumericVector distance;
  explicit PairColumns(std::size_t rows)
      : from(alloc_protected(INTSXP, static_cast<R_xlen_t>(rows))),
        to(alloc_protected(INTSXP, static_cast<R_xlen_t>(rows))),
        distance(alloc_protected(REALSXP, static_cast<R_xlen_t>(rows))) {}
  Rcpp::List list() const {
    return Rcpp::List::create(Rcpp::Named("from") = from, Rcpp::Named("to") = to,
                              Rcpp::Named("distance") = distance);
  }
};

// Rows that the copies of each entry make among themselves.
double copy_rows(const UniqueEntries &e, bool star) {
  double rows = 0;
  for (std::size_t u = 0; u < e.lengths.size(); ++u) {
    const double c = static_cast<double>(e.members.offsets[u + 1] - e.members.offsets[u]);
    if (e.lengths[u] > 0 && c > 1)
      rows += star ? c - 1 : c * (c - 1) / 2;
  }
  return rows;
}

inline std::uint64_t entry_key(const UniqueEntries &e, int u) {
  return mix64(hash_bytes(e.seqs.text(u), static_cast<std::size_t>(e.lengths[u])) ^
               (static_cast<std::uint64_t>(e.group_of_uid[u] + 1) * 0x9E3779B97F4A7C15ULL));
}

// Rows that texts present in both sets with the same labels make between their copies: every
// copy against every copy, or one row under star.
double shared_copy_rows(const UniqueEntries &queries, const UniqueEntries &target, bool star) {
  std::vector<std::pair<std::uint64_t, int>> keyed(target.lengths.size());
  for (std::size_t v = 0; v < keyed.size(); ++v)
    keyed[v] = {entry_key(target, static_cast<int>(v)), static_cast<int>(v)};
  std::sort(keyed.begin(), keyed.end());
  double rows = 0;
  for (std::size_t q = 0; q < queries.lengths.size(); ++q) {
    const int len = queries.lengths[q];
    if (len == 0 || queries.group_of_uid[q] < 0)
      continue;
    const std::uint64_t key = entry_key(queries, static_cast<int>(q));
    auto it = std::lower_bound(keyed.begin(), keyed.end(), std::make_pair(key, INT_MIN));
    for (; it != keyed.end() && it->first == key; ++it) {
      const int v = it->second;
      if (target.group_of_uid[v] == queries.group_of_uid[q] && target.lengths[v] == len &&
          std::memcmp(target.seqs.text(v), queries.seqs.text(static_cast<int>(q)),
                      static_cast<std::size_t>(len)) == 0) {
        const double cq =
            static_cast<double>(queries.members.offsets[q + 1] - queries.members.offsets[q]);
        const double cv =
            static_cast<double>(target.members.offsets[v + 1] - target.members.offsets[v]);
        rows += star ? 1 : cq * cv;
        break;
      }
    }
  }
  return rows;
}

// The routine's words in the search's messages: those of the R functions that call it.
constexpr CallerWords pairs_words{"The search stopped at", "The search ran out of memory",
                                  "`max_distance`", "`link = \"star\"`"};

// Positions are 0-based in the engine; the rows keep the engine's order.
Rcpp::List one_set_pairs(SetInput &x, const Settings &st) {
  ChunkRows chunk_rows;
  {
    UniqueEntries entries = merge_one_set(x.texts(), pairs_words);
    x.release_texts();
    if (st.links_copies) {
      const double copies = copy_rows(entries, st.star);
      if (copies > st.max_rows)
        return estimate(copies, "identical sequences");
    }
    RegionGuard guard;
    const PairScorer scorer(st.threshold, Normalization::none, st.metric, &st.scores);
    SearchProgressBar bar(st.progress, static_cast<double>(entries.lengths.size()));
    chunk_rows =
        one_set_rows(entries, EdgeJob{&scorer, st.star, &pairs_words}, guard, bar.counter());
    bar.done();
  }
  std::size_t total = 0;
  for (const auto &rows : chunk_rows)
    total += rows.size();
  if (static_cast<double>(total) > st.max_rows)
    return estimate(static_cast<double>(total), "pairs found");
  PairColumns out(total);
  std::size_t r = 0;
  for (auto &rows : chunk_rows) {
    for (const EdgeRow &row : rows) {
      out.from[r] = row.i + 1;
      out.to[r] = row.k + 1;
      out.distance[r] = row.dist;
      ++r;
    }
    std::vector<EdgeRow>().swap(rows);
  }
  return out.list();
}

// Rows by query position, then target position. The target is labelled first, so the label
// groups it has are numbered first; a query whose labels the target lacks is not searched.
Rcpp::List query_target_pairs(SetInput &x, SetInput &y, const Settings &st) {
  QueryTargetEntries sets = merge_query_target(x.texts(), y.texts(), pairs_words);
  const UniqueEntries &queries = sets.queries;
  x.release_texts();
  y.release_texts();
  if (st.links_copies) {
    const double shared = shared_copy_rows(queries, sets.target, st.star);
    if (shared > st.max_rows)
      return estimate(shared, "identical sequences in `x` and `y`");
  }
  const int query_count = static_cast<int>(queries.lengths.size());
  ChunkRows chunk_rows;
  {
    RegionGuard guard;
    const PairScorer scorer(st.threshold, Normalization::none, st.metric, &st.scores);
    SearchProgressBar bar(st.progress, static_cast<double>(query_count));
    chunk_rows =
        query_target_rows(sets, EdgeJob{&scorer, st.star, &pairs_words}, guard, bar.counter());
    bar.done();
  }

  // The rows of query entry q start at first_row[q]; a chunk holds its entries' rows in order.
  std::vector<std::size_t> row_count(static_cast<std::size_t>(query_count), 0);
  for (const auto &rows : chunk_rows)
    for (const EdgeRow &row : rows)
      ++row_count[row.i];
  std::vector<const EdgeRow *> first_row(static_cast<std::size_t>(query_count), nullptr);
  double total = 0;
  for (std::size_t c = 0; c < chunk_rows.size(); ++c) {
    const EdgeRow *at = chunk_rows[c].data();
    const int end = std::min<int>(query_count, static_cast<int>((c + 1) * chunk_size));
    for (int q = static_cast<int>(c) * chunk_size; q < end; ++q) {
      first_row[q] = at;
      at += row_count[q];
      const std::size_t copies = queries.members.offsets[q + 1] - queries.members.offsets[q];
      total += static_cast<double>(row_count[q]) * static_cast<double>(st.star ? 1 : copies);
    }
  }
  if (total > st.max_rows)
    return estimate(total, "copies of the pairs");
  std::vector<int> entry_of(static_cast<std::size_t>(x.n));
  for (int q = 0; q < query_count; ++q)
    for (std::size_t m = queries.members.offsets[q]; m < queries.members.offsets[q + 1]; ++m)
      entry_of[queries.members.positions[m]] = q;
  PairColumns out(static_cast<std::size_t>(total));
  int *from = out.from.begin(), *to = out.to.begin();
  double *distance = out.distance.begin();
  std::size_t r = 0;
  for (int p = 0; p < x.n; ++p) {
    const int q = entry_of[p];
    if (st.star && queries.members.positions[queries.members.offsets[q]] != p)
      continue;
    for (const EdgeRow *row = first_row[q]; row != first_row[q] + row_count[q]; ++row, ++r) {
      from[r] = p + 1;
      to[r] = row->k + 1;
      distance[r] = row->dist;
    }
  }
  return out.list();
}

// The columns of a file set, as R character vectors named as in the file.
SEXP columns_given_back(const SetInput &set) {
  if (!set.give_back)
    return R_NilValue;
  const std::size_t count = set.table.columns.size();
  Rcpp::List out(count);
  Rcpp::CharacterVector names(count);
  for (std::size_t c = 0; c < count; ++c) {
    out[c] = character_column(set.table.columns[c], set.path);
    names[c] = set.table.columns[c].name;
  }
  out.attr("names") = names;
  return out;
}

} // namespace

// [[Rcpp::export]]
Rcpp::List sequence_pairs_cpp(Rcpp::List x, Rcpp::Nullable<Rcpp::List> y, double threshold,
                              std::string metric, Rcpp::Nullable<Rcpp::NumericMatrix> subst_matrix,
                              int gap_open, int gap_extend, bool star, double max_rows,
                              bool progress, int threads) {
  const MetricDescription &kind = metric_named(metric);
  const Settings st{threshold,
                    kind.kind,
                    kind.reads_matrix ? read_scores(subst_matrix, gap_open, gap_extend)
                                      : ScoreTable(),
                    star,
                    max_rows,
                    progress,
                    !kind.reads_matrix};
  SetInput query;
  load_set(query, x, threads);
  SetInput target;
  if (y.isNotNull())
    load_set(target, Rcpp::List(y.get()), threads);
  Rcpp::List pairs;
  if (y.isNull() ? query.n < 2 : query.n == 0 || target.n == 0)
    pairs = PairColumns(0).list();
  else if (y.isNull())
    pairs = one_set_pairs(query, st);
  else
    pairs = query_target_pairs(query, target, st);
  return Rcpp::List::create(Rcpp::Named("pairs") = pairs,
                            Rcpp::Named("x_columns") = columns_given_back(query),
                            Rcpp::Named("y_columns") = columns_given_back(target));
}

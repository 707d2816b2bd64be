// sequence_pairs_cpp, the routine behind the pairs and clusters of the R functions: every pair
// within a threshold in one set, or between a query set and a target set, where each set is an
// R character vector or columns of a TSV file read natively (no R string is made for a file's
// sequences unless its columns are asked back). On R's thread: reading, merging into unique
// entries, the size estimates and the candidate indexes (over the target set); then one search
// region (edge_search.h) whose progress bar R's thread draws; then the rows as 1-based positions,
// or (components = TRUE) the clusters of the positions, found without the rows.

#include "edge_driver.h"
#include "edge_index.h"
#include "edge_metrics.h"
#include "input_reading.h"
#include "r_boundary.h"
#include "receptor_distances.h"
#include "stage_profile.h"

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// One set of sequences: views of R character vectors (the sequences, then the label vectors),
// into a text column's store or into copies of the strings, or the columns of a file (the
// sequences, the labels, then the columns only given back). Not movable once filled: `views`
// point into the buffers.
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
    in.table =
        read_tsv_columns(in.path, Rcpp::as<std::vector<std::string>>(set["columns"]), threads,
                         default_block_bytes, memory_limit_option(), stop_on_interrupt);
    rows = in.table.rows;
    for (int j = 0; j <= in.label_count; ++j)
      in.views.push_back(TextsView::of(in.table.columns[j]));
  } else {
    const Rcpp::List labels = set["labels"];
    in.label_count = static_cast<int>(labels.size());
    // Sized first, so that no view into a copy moves; a text column is read from its store.
    in.vectors.resize(static_cast<std::size_t>(in.label_count) + 1);
    in.views.push_back(read_texts(set["sequences"], in.vectors[0]));
    for (int j = 0; j < in.label_count; ++j)
      in.views.push_back(read_texts(labels[j], in.vectors[static_cast<std::size_t>(j) + 1]));
    rows = static_cast<std::int64_t>(in.views[0].count);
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
  // Under the edit metrics, TCRdist and the alignment distance a nonempty text is always within
  // the limit of itself, so copies are linked and their rows can be counted before the search.
  bool links_copies;
  TcrdistSettings tcrdist;
};

// The pair check of TCRdist and of the alignment distance over the merged sets, whose texts it
// reads (the alignment's self scores); none for the other metrics.
std::optional<FieldDistance> field_check(const Settings &st,
                                         const std::vector<const TextBuffer *> &sets) {
  if (st.metric == MetricKind::tcrdist)
    return FieldDistance(st.scores, st.tcrdist, st.threshold);
  if (st.metric == MetricKind::alignment)
    return FieldDistance(st.scores, sets, st.threshold);
  return std::nullopt;
}

SEXP estimate(double rows, const char *reason) {
  return Rcpp::List::create(Rcpp::Named("estimate") = rows, Rcpp::Named("reason") = reason);
}

constexpr const char *pair_names[3] = {"from", "to", "distance"};

// The pairs as a list of 1-based columns; `fill` writes them.
template <class F> SEXP pair_columns(std::size_t rows, F &&fill) {
  return edge_columns("The search could not build its result of " + std::to_string(rows) + " pairs",
                      rows, pair_names, false, fill);
}

SEXP no_pairs() {
  return pair_columns(0, [](int *, int *, double *) {});
}

// The routine's words in the search's messages: those of the R functions that call it.
constexpr CallerWords pairs_words{"The search stopped at", "The search ran out of memory",
                                  "`max_distance`", "`link = \"star\"`"};

// Positions are 0-based in the engine; the rows, 1-based, come by lower position, then higher.
SEXP one_set_pairs(SetInput &x, const Settings &st) {
  ChunkRows chunk_rows;
  {
    UniqueEntries entries = merge_one_set(x.texts(), pairs_words);
    x.release_texts();
    stage_done("dedupe");
    if (st.links_copies) {
      const double copies = copy_rows(entries, st.star);
      if (copies > st.max_rows)
        return estimate(copies, "identical sequences");
    }
    stage_done("size estimate");
    RegionGuard guard;
    const std::optional<FieldDistance> field = field_check(st, {&entries.seqs});
    PairScorer scorer(st.threshold, Normalization::none, st.metric, &st.scores);
    scorer.field = field ? &*field : nullptr;
    SearchProgressBar bar(st.progress, static_cast<double>(entries.lengths.size()));
    chunk_rows =
        one_set_rows(entries, EdgeJob{&scorer, st.star, &pairs_words}, guard, bar.counter());
    bar.done();
  }
  const std::vector<std::size_t> start = chunk_starts(chunk_rows);
  const std::size_t total = start.back();
  if (static_cast<double>(total) > st.max_rows)
    return estimate(static_cast<double>(total), "pairs found");
  SortedPairRows sorted(chunk_rows, x.n, row_fill_team(total));
  return pair_columns(total, [&](int *from, int *to, double *distance) {
    sorted.fill(chunk_rows, from, to, distance, 1);
  });
}

// Rows by query position, then target position. The target is labelled first, so the label
// groups it has are numbered first; a query whose labels the target lacks is not searched.
SEXP query_target_pairs(SetInput &x, SetInput &y, const Settings &st) {
  QueryTargetEntries sets = merge_query_target(x.texts(), y.texts(), pairs_words);
  const UniqueEntries &queries = sets.queries;
  x.release_texts();
  y.release_texts();
  stage_done("dedupe");
  if (st.links_copies) {
    const double shared = shared_copy_rows(queries, sets.target, st.star);
    if (shared > st.max_rows)
      return estimate(shared, "identical sequences in `x` and `y`");
  }
  stage_done("size estimate");
  ChunkRows chunk_rows;
  {
    RegionGuard guard;
    const std::optional<FieldDistance> field = field_check(st, {&queries.seqs, &sets.target.seqs});
    PairScorer scorer(st.threshold, Normalization::none, st.metric, &st.scores);
    scorer.field = field ? &*field : nullptr;
    const EdgeJob job{&scorer, st.star, &pairs_words};
    // The bar counts the entries searched: the target's when the queries are indexed.
    SearchProgressBar bar(st.progress, static_cast<double>(indexes_queries(sets, job)
                                                               ? sets.target.lengths.size()
                                                               : queries.lengths.size()));
    chunk_rows = query_target_rows(sets, job, guard, bar.counter());
    bar.done();
  }

  const QueryRowLayout layout(chunk_rows, queries.members, x.n, st.star);
  if (layout.total() > st.max_rows)
    return estimate(layout.total(), "copies of the pairs");
  const int team = layout.fill_team();
  return pair_columns(
      static_cast<std::size_t>(layout.total()),
      [&](int *from, int *to, double *distance) { layout.fill(from, to, distance, 1, team); });
}

// The components as list(membership, sizes), made once the native structures are gone but
// for the two vectors.
SEXP components_list(const Components &found) {
  return membership_list(found.membership, found.sizes,
                         "The search could not build its clusters of " +
                             std::to_string(found.membership.size()) + " sequences");
}

// The clusters of one set or of queries and target: no row is ever made, so no size estimate
// is needed.
SEXP set_clusters(SetInput &x, SetInput *y, const Settings &st) {
  Components found;
  {
    RegionGuard guard;
    PairScorer scorer(st.threshold, Normalization::none, st.metric, &st.scores);
    const EdgeJob job{&scorer, st.star, &pairs_words};
    std::optional<FieldDistance> field;
    if (y == nullptr) {
      UniqueEntries entries = merge_one_set(x.texts(), pairs_words);
      x.release_texts();
      stage_done("dedupe");
      field = field_check(st, {&entries.seqs});
      scorer.field = field ? &*field : nullptr;
      SearchProgressBar bar(st.progress, static_cast<double>(entries.lengths.size()));
      found = one_set_clusters(entries, x.n, job, guard, bar.counter());
      bar.done();
    } else {
      QueryTargetEntries sets = merge_query_target(x.texts(), y->texts(), pairs_words);
      x.release_texts();
      y->release_texts();
      stage_done("dedupe");
      field = field_check(st, {&sets.queries.seqs, &sets.target.seqs});
      scorer.field = field ? &*field : nullptr;
      SearchProgressBar bar(st.progress, static_cast<double>(sets.queries.lengths.size()));
      found = query_target_clusters(sets, x.n, y->n, job, guard, bar.counter());
      bar.done();
    }
  }
  return components_list(found);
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

// The stages as list(stage, wall, cpu), or NULL without a profile.
SEXP profile_list(const StageProfile *profile) {
  if (profile == nullptr)
    return R_NilValue;
  const std::vector<StageTime> &stages = profile->stages();
  Rcpp::CharacterVector name(stages.size());
  Rcpp::NumericVector wall(stages.size()), cpu(stages.size());
  for (std::size_t s = 0; s < stages.size(); ++s) {
    name[s] = stages[s].name;
    wall[s] = stages[s].wall;
    cpu[s] = stages[s].cpu;
  }
  return Rcpp::List::create(Rcpp::Named("stage") = name, Rcpp::Named("wall") = wall,
                            Rcpp::Named("cpu") = cpu);
}

} // namespace

// [[Rcpp::export]]
Rcpp::List sequence_pairs_cpp(Rcpp::List x, Rcpp::Nullable<Rcpp::List> y, double threshold,
                              std::string metric, Rcpp::Nullable<Rcpp::NumericMatrix> subst_matrix,
                              int gap_open, int gap_extend, bool star, double max_rows,
                              bool progress, int threads,
                              Rcpp::Nullable<Rcpp::List> metric_options = R_NilValue,
                              bool components = false, bool profile = false) {
  std::unique_ptr<StageProfile> stages(profile ? new StageProfile() : nullptr);
  const ProfileScope scope(stages.get());
  const MetricDescription &kind = metric_named(metric);
  const Settings st{threshold,
                    kind.kind,
                    kind.reads_matrix ? read_scores(subst_matrix, gap_open, gap_extend)
                                      : ScoreTable(),
                    star,
                    max_rows,
                    progress,
                    kind.copies_at_zero,
                    read_tcrdist(metric_options)};
  SetInput query;
  load_set(query, x, threads);
  SetInput target;
  if (y.isNotNull())
    load_set(target, Rcpp::List(y.get()), threads);
  stage_done("read/copy");
  Rcpp::RObject found;
  if (components) {
    // Without a pair, every position is its own cluster.
    found = y.isNull() ? (query.n < 2 ? components_list(singleton_components(query.n))
                                      : set_clusters(query, nullptr, st))
                       : (query.n == 0 || target.n == 0
                              ? components_list(singleton_components(query.n + target.n))
                              : set_clusters(query, &target, st));
  } else if (y.isNull() ? query.n < 2 : query.n == 0 || target.n == 0) {
    found = no_pairs();
  } else if (y.isNull()) {
    found = one_set_pairs(query, st);
  } else {
    found = query_target_pairs(query, target, st);
  }
  Rcpp::RObject x_columns = columns_given_back(query);
  Rcpp::RObject y_columns = columns_given_back(target);
  stage_done("R columns");
  return Rcpp::List::create(Rcpp::Named(components ? "components" : "pairs") = found,
                            Rcpp::Named("x_columns") = x_columns,
                            Rcpp::Named("y_columns") = y_columns,
                            Rcpp::Named("profile") = profile_list(stages.get()));
}

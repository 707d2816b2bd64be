// The edge driver: merging, indexes and the search for one set or for queries against a target.
// Runs on R's thread; the index builds and the search start their own regions (team_for).

#include "edge_driver.h"

#include "edge_index.h"
#include "memory_budget.h"
#include "region_failure.h"
#include "stage_profile.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace {

// Merges one set into unique entries. group_index maps a label group's number to the index its
// entries are filed under, or -1 for none, so it needs a slot for every number in
// group_of_position. An empty group_of_position puts every position in group 0, and then slot 0 is
// read as soon as the set has a position.
UniqueEntries merge_labelled(const SetTexts &set, const std::vector<int> &group_index,
                             int group_count, const std::vector<int> &group_of_position,
                             const CallerWords &words) {
  return memory_context(
      [&] {
        return std::string(words.out_of_memory) + " while merging " + std::to_string(set.n) +
               " sequences into unique entries.";
      },
      [&] {
        return merge_entries(set.sequences, group_of_position, group_index, group_count, set.n);
      });
}

std::vector<int> identity(int count) {
  std::vector<int> index(static_cast<std::size_t>(count));
  std::iota(index.begin(), index.end(), 0);
  return index;
}

// The candidate indexes over the entries of the searched set, on every thread; a stop of the
// guard (Ctrl-C, a failure) ends the build and is rethrown here.
CandidateIndexes indexes_over(UniqueEntries &entries, const EdgeJob &job, RegionFailure &guard,
                              const std::vector<int> &query_lengths = {}) {
  CandidateIndexes ix = memory_context(
      [&] {
        return std::string(job.words->out_of_memory) + " while building the candidate indexes of " +
               std::to_string(entries.lengths.size()) + " unique sequences.";
      },
      [&] {
        return build_indexes(
            entries.group_uids, entries.seqs, entries.lengths, job.scorer->threshold,
            job.scorer->metric, [&guard](int thread) { return guard.stop_requested(thread); },
            query_lengths);
      });
  // The check comes before the indexes are handed on, because a build that stopped midway could
  // lack entries and a search over it would miss pairs.
  guard.rethrow();
  stage_done("index build");
  return ix;
}

} // namespace

UniqueEntries merge_one_set(const SetTexts &set, const CallerWords &words) {
  LabelGroups labels;
  // Without labels, assign returns an empty vector but still counts one group, so identity gives
  // {0} and all texts share that group. With labels, equal texts merge only when their labels
  // agree too.
  const std::vector<int> groups = labels.assign(set.labels1, set.labels2, set.n);
  return merge_labelled(set, identity(labels.count()), labels.count(), groups, words);
}

ChunkRows one_set_rows(UniqueEntries &entries, const EdgeJob &job, RegionFailure &guard,
                       SearchProgress *progress) {
  std::vector<std::vector<PairMatch>> matches;
  {
    const CandidateIndexes ix = indexes_over(entries, job, guard);
    matches = one_set_matches({&entries.seqs, &entries.lengths, &ix, job.scorer, job.words}, guard,
                              progress);
  }
  // The indexes (their profiles, buckets and bands) are gone before the rows are made.
  const SearchTarget target{&entries.seqs, &entries.lengths, nullptr, job.scorer, job.words};
  return one_set_edges(target, entries.members, job.star, matches, guard);
}

QueryTargetEntries merge_query_target(const SetTexts &queries, const SetTexts &target,
                                      const CallerWords &words) {
  QueryTargetEntries out;
  LabelGroups labels;
  const std::vector<int> target_groups = labels.assign(target.labels1, target.labels2, target.n);
  // The count has to be taken between the two assign calls, while it covers the target's groups
  // alone. With target labels A, B and query labels B, C, the target gets 0 and 1, group_count is
  // 2, and the queries get 1 and 2.
  out.group_count = labels.count();
  const std::vector<int> query_groups = labels.assign(queries.labels1, queries.labels2, queries.n);
  // Groups new in the queries are filed under none.
  std::vector<int> query_index(static_cast<std::size_t>(labels.count()), -1);
  // Continuing that example, query_index becomes {0, 1, -1}: B keeps the number it has in the
  // target, and entries labelled C get group -1.
  std::iota(query_index.begin(), query_index.begin() + out.group_count, 0);
  out.target =
      merge_labelled(target, identity(out.group_count), out.group_count, target_groups, words);
  // The target's group_count is passed here as well, so both sides have equally many group lists
  // and a group number means the same labels in each.
  out.queries = merge_labelled(queries, query_index, out.group_count, query_groups, words);
  return out;
}

namespace {

// The target's indexes, built for the longest query of each group.
CandidateIndexes target_indexes(QueryTargetEntries &sets, const EdgeJob &job,
                                RegionFailure &guard) {
  const UniqueEntries &queries = sets.queries;
  // A group that no query belongs to keeps length 0.
  std::vector<int> query_lengths(static_cast<std::size_t>(sets.group_count), 0);
  for (std::size_t q = 0; q < queries.lengths.size(); ++q) {
    const int g = queries.group_of_uid[q];
    // Query entries with labels unknown to the target carry -1, which must not be used as a
    // subscript.
    if (g >= 0)
      query_lengths[g] = std::max(query_lengths[g], queries.lengths[q]);
  }
  return indexes_over(sets.target, job, guard, query_lengths);
}

} // namespace

bool indexes_queries(const QueryTargetEntries &sets, const EdgeJob &job) {
  if (job.scorer->field != nullptr)
    return false;
  const CandidateRule rule = describe(job.scorer->metric).candidates;
  if (rule != CandidateRule::deletions && rule != CandidateRule::segments)
    return false;
  // The comparison is strict: 100 query entries against 401 target entries give 400 < 401 and
  // index the queries, while 400 target entries do not.
  return sets.queries.lengths.size() * queries_per_target_share < sets.target.lengths.size();
}

namespace {

// The queries' indexes, built for the longest target entry of each group.
CandidateIndexes query_indexes(QueryTargetEntries &sets, const EdgeJob &job, RegionFailure &guard) {
  const UniqueEntries &target = sets.target;
  std::vector<int> target_lengths(static_cast<std::size_t>(sets.group_count), 0);
  for (std::size_t v = 0; v < target.lengths.size(); ++v) {
    const int g = target.group_of_uid[v];
    if (g >= 0)
      target_lengths[g] = std::max(target_lengths[g], target.lengths[v]);
  }
  // Query entries of group -1 are in none of the group lists the index is built from, so they
  // cannot turn up as candidates.
  return indexes_over(sets.queries, job, guard, target_lengths);
}

// The matches of the target entries against the queries' indexes, filed as those of the query
// entries: by chunk of query entries, query first. The pairs are the same either way round (the
// metrics are symmetric), and their rows come out in the same order.
std::vector<std::vector<PairMatch>> matches_by_target(QueryTargetEntries &sets, const EdgeJob &job,
                                                      RegionFailure &guard,
                                                      SearchProgress *progress) {
  const UniqueEntries &queries = sets.queries;
  const UniqueEntries &target = sets.target;
  const CandidateIndexes ix = query_indexes(sets, job, guard);
  const SearchTarget indexed{&queries.seqs, &queries.lengths, &ix, job.scorer, job.words};
  const QueryEntries entries{&target.seqs, &target.lengths, &target.group_of_uid, nullptr, false};
  std::vector<std::vector<PairMatch>> found = search_matches(indexed, entries, guard, progress);
  const std::size_t query_count = queries.lengths.size();
  std::vector<std::vector<PairMatch>> by_query((query_count + chunk_size - 1) / chunk_size);
  if (guard.stopped())
    return by_query;
  std::vector<std::size_t> sizes(by_query.size(), 0);
  for (const std::vector<PairMatch> &chunk : found)
    for (const PairMatch &m : chunk)
      ++sizes[static_cast<std::size_t>(m.v / chunk_size)];
  for (std::size_t c = 0; c < by_query.size(); ++c)
    by_query[c].reserve(sizes[c]);
  for (std::vector<PairMatch> &chunk : found) {
    for (const PairMatch &m : chunk)
      by_query[static_cast<std::size_t>(m.v / chunk_size)].push_back({m.v, m.u, m.dist});
    std::vector<PairMatch>().swap(chunk);
  }
  return by_query;
}

} // namespace

ChunkRows query_target_rows(QueryTargetEntries &sets, const EdgeJob &job, RegionFailure &guard,
                            SearchProgress *progress) {
  const UniqueEntries &queries = sets.queries;
  if (indexes_queries(sets, job)) {
    std::vector<std::vector<PairMatch>> matches = matches_by_target(sets, job, guard, progress);
    // The pairs are already known, so this target needs no indexes; it names the texts, lengths
    // and scorer for making the rows.
    const SearchTarget named{&sets.target.seqs, &sets.target.lengths, nullptr, job.scorer,
                             job.words};
    return query_rows(static_cast<int>(queries.lengths.size()), matches, named, sets.target.members,
                      job.star, guard);
  }
  const CandidateIndexes ix = target_indexes(sets, job, guard);
  const SearchTarget searched{&sets.target.seqs, &sets.target.lengths, &ix, job.scorer, job.words};
  const QuerySet query_set{&queries.seqs, &queries.lengths, &queries.group_of_uid};
  return search_queries(searched, sets.target.members, query_set, job.star, guard, progress);
}

Components one_set_clusters(UniqueEntries &entries, int positions, const EdgeJob &job,
                            RegionFailure &guard, SearchProgress *progress) {
  CandidateIndexes ix = indexes_over(entries, job, guard);
  const SearchTarget target{&entries.seqs, &entries.lengths, &ix, job.scorer, job.words};
  // The indexes (their profiles, buckets and bands) are gone before the components are numbered.
  return one_set_components(target, entries.members, positions, job.star, guard, progress,
                            [&ix] { ix = CandidateIndexes(); });
}

Components query_target_clusters(QueryTargetEntries &sets, int query_positions,
                                 int target_positions, const EdgeJob &job, RegionFailure &guard,
                                 SearchProgress *progress) {
  const UniqueEntries &queries = sets.queries;
  CandidateIndexes ix = target_indexes(sets, job, guard);
  const SearchTarget searched{&sets.target.seqs, &sets.target.lengths, &ix, job.scorer, job.words};
  const QuerySet query_set{&queries.seqs, &queries.lengths, &queries.group_of_uid};
  return query_target_components(searched, sets.target.members, target_positions, query_set,
                                 queries.members, query_positions, job.star, guard, progress,
                                 [&ix] { ix = CandidateIndexes(); });
}

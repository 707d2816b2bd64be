// The search of the similarity edge list: EntrySearch finds, for one query text, the entries of
// a target set within the limit, through the candidate indexes and the pair check.
// search_matches is the search shared by the one-set and the query against target searches:
// one OpenMP region for the candidates found without a deletion pass and one per indexed length
// band, each after that band's postings are built; expand_matches then turns each chunk's
// matches into rows in one more region. The target, the indexes and the scorer are shared
// read-only; each thread has its own SearchScratch and each chunk its own match and row buffers.
#pragma once

#include "edge_index.h"
#include "edge_pair_check.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class RegionFailure;

// How the search's messages name the call and the arguments that change its size, in the words
// of the routine that runs it, so that each caller's users read their own argument names.
struct CallerWords {
  const char *stopped_at;    // "<who> stopped searching at"
  const char *out_of_memory; // "<who> ran out of memory"
  const char *limit;         // the argument that sets the distance limit
  const char *star;          // the argument value that links copies to the first only
};

// "<stopped_at> N rows, <the limit passed>; <advice>.", for a search that has found `rows` rows.
std::string row_limit_message(const CallerWords &words, std::int64_t rows);

// Everything a query is searched against. All of it outlives the search and is only read.
struct SearchTarget {
  const TextBuffer *seqs;
  const std::vector<int> *lengths;
  const CandidateIndexes *indexes;
  const PairScorer *scorer;
  const CallerWords *words;
};

// An accepted target entry and the reported distance.
struct Match {
  int uid;
  double dist;
};

// One thread's scratch, reused from query to query.
struct SearchScratch {
  DpWorkspace ws;
  std::vector<int> candidates;
  DeletionScratch variants;
  std::vector<std::uint64_t> keys;
  std::vector<PostingIndex::Range> found;
  std::vector<FieldDistance::TcrdistStep> tcrdist_steps; // TCRdist: the block scan's steps
};

// A query is searched in two parts: run() covers every candidate that needs no deletion pass
// (all later entries under the alignments, the hamming layouts, the length buckets of bands
// without an index), run_pass() the pairs of one indexed band. Together they find each target
// entry within the limit exactly once.
class EntrySearch {
public:
  EntrySearch(const SearchTarget &target, SearchScratch &scratch);

  // Appends to `matches`, in an order the index decides, the entries v > after of target group
  // g whose text lies within the limit of the query (s, n); after = -1 admits the whole group.
  // `profile` is the query's residue profile when the metric screens by composition, else null.
  void run(const char *s, int n, const ResidueProfile *profile, int g, int after,
           std::vector<Match> &matches);
  // The same for the pairs of band pass.band alone; the query takes part when its length lies
  // between the pass's variant length and the band.
  void run_pass(const DeletionPass &pass, const char *s, int n, const ResidueProfile *profile,
                int g, int after, std::vector<Match> &matches);
  static bool takes_part(const DeletionPass &pass, int n) {
    return n >= pass.variant_length && n <= pass.band;
  }
  // Whether a query given no profile makes its own when the composition screen needs it.
  void make_own_profiles(bool on) { makes_profiles_ = on; }

private:
  void start(const char *s, int n, const ResidueProfile *profile, int after,
             std::vector<Match> &matches);
  // Whether the composition screen runs, and the query's profile for it.
  bool screens() const { return profile_ != nullptr || makes_profiles_; }
  const ResidueProfile *query_profile();
  void verify(int v);
  void accept_if_within(int v);
  void verify_tail(const std::vector<int> &uids);
  void verify_candidates();
  void segment_candidates(int g);
  void bucket_candidates(const SequenceGroup &group);
  void window_candidates(const SequenceGroup &group);
  void alignment_bucket(const SequenceGroup &group, int length, const std::vector<int> &uids,
                        const FieldDistance::SelfFacts *facts,
                        const FieldDistance::SelfFacts &query_facts);
  void scan_bucket(int length, const std::vector<int> &bucket);

  const SearchTarget &target_;
  const PairScorer &scorer_;
  const TextBuffer &seqs_;
  const std::vector<int> &lengths_;
  SearchScratch &st_;
  // The query of the current run.
  const char *s_ = nullptr;
  int n_ = 0;
  const ResidueProfile *profile_ = nullptr;
  int after_ = -1;
  std::vector<Match> *matches_ = nullptr;
  // The query as a bit-parallel pattern, made on its first check when the scorer takes one.
  LevenshteinPattern pattern_;
  bool pattern_ready_ = false;
  bool makes_profiles_ = false;
  ResidueProfile made_profile_;
};

struct EdgeRow {
  int i;
  int k;
  double dist;
};

// Input positions of each unique entry, ascending: positions[offsets[u]] to
// positions[offsets[u + 1] - 1].
struct MemberLists {
  std::vector<std::size_t> offsets;
  std::vector<int> positions;
};

// Entries are searched in chunks of this many; each chunk fills one match and one row buffer.
constexpr int chunk_size = 32;

// The entries searched against the target. Entry u is searched in target group groups[u] (-1:
// not searched). When the metric screens by composition, profiles holds the entries' residue
// profiles, or is null, and each entry's profile is then made when it first meets a candidate (a
// large set searched against small indexes need not hold them all). `later_only`: the entries are
// the target's own, and entry u meets only the target entries after it.
struct QueryEntries {
  const TextBuffer *seqs;
  const std::vector<int> *lengths;
  const std::vector<int> *groups;
  const std::vector<ResidueProfile> *profiles;
  bool later_only;
};

// An accepted pair: query entry u, target entry v.
struct PairMatch {
  int u;
  int v;
  double dist;
};

// Entries searched so far: the workers add to `done` after each chunk of each region, and there
// are `regions` of them (set by the search before the first); `draw` (when set) runs on R's
// thread whenever the guard has just asked R about Ctrl-C, with `data`, and returns false when R
// was interrupted meanwhile.
struct SearchProgress {
  std::atomic<std::int64_t> done{0};
  int regions = 1;
  bool (*draw)(void *data) = nullptr;
  void *data = nullptr;
};

// Where the search regions hand the matches of each query entry: begin(team) runs on R's thread
// before the first region, with the team every region runs on; take(chunk, u, matches) runs on
// the workers, at most once per entry and region, with the nonempty matches of entry u of
// chunk `chunk`. Entries of one chunk are searched by one thread at a time; an exception thrown
// by take() stops the search and is rethrown by the caller.
class MatchSink {
public:
  virtual ~MatchSink() = default;
  virtual void begin(int team) { (void)team; }
  virtual void take(int chunk, int u, const std::vector<Match> &matches) = 0;
};

// The search regions of search_matches, each match handed to `sink` instead of a buffer.
void search_each(const SearchTarget &target, const QueryEntries &queries, RegionFailure &guard,
                 MatchSink &sink, SearchProgress *progress = nullptr);

// The matches of every query entry, one buffer per chunk of entries, in an order the indexes and
// the threads decide (expand_matches sorts them); each pair within the limit comes once. The
// deletion passes are built here, one band at a time, so that only one band's postings are
// alive. `guard` stops every region and pass build; it draws `progress`, when given, at its
// polls.
std::vector<std::vector<PairMatch>> search_matches(const SearchTarget &target,
                                                   const QueryEntries &queries,
                                                   RegionFailure &guard,
                                                   SearchProgress *progress = nullptr);

// Writes the rows of the entries first to end - 1 of one chunk from that chunk's sorted matches.
using ChunkExpander = std::function<void(int first, int end, const std::vector<PairMatch> &matches,
                                         DpWorkspace &ws, std::vector<EdgeRow> &rows)>;

// The team of the expansion region over `count` entries (expand_matches runs on it).
int expansion_team(int count);

// One region over the chunks of `count` entries: chunk c's matches are sorted by query entry and
// then target entry, turned into chunk c's rows by expand() and freed. Nothing runs once the
// guard has stopped; the caller rethrows.
std::vector<std::vector<EdgeRow>> expand_matches(int count,
                                                 std::vector<std::vector<PairMatch>> &chunk_matches,
                                                 RegionFailure &guard, const ChunkExpander &expand);

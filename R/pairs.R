# Similarity networks for R users: the pairs of sequences within a distance (in one set, or
# between a query set and a target set), their connected components, and the same network as
# an igraph graph or a sparse adjacency matrix. Each function builds the plan of its call
# (search_plan.R), runs the search (engine.R, or shard_run.R when sharded) and shapes the rows
# (results.R); all of it on R's thread but the engine's own search.

#' Pairs of similar sequences
#'
#' Finds every pair of sequences within a distance, in one set (`y = NULL`) or between a
#' query set `x` and a target set `y`, optionally only between sequences that share labels
#' such as the V gene. The search is exact: a pair within the limit is never missed.
#'
#' @param x The sequences: a character vector (a factor is converted), or a data frame whose
#'   column `sequence_column` holds them (AIRR names by default: `junction_aa`).
#'   Every function here also reads them from a `file` instead.
#' @param y `NULL` to search `x` against itself, or the target set in the same form as `x`:
#'   then every pair joins one sequence of `x` (`from`) with one of `y` (`to`).
#' @param max_distance The largest distance of a pair: a whole number of edits (or of
#'   alignment distance for `"nw"` and `"sw"`), 0 for identical sequences only. Under
#'   `"tcrdist"` and `"alignment"` any number of 0 or more (`Inf` keeps every pair), which must
#'   be given: the default of 1 is an edit count and has no meaning there. Typical TCRdist
#'   limits are 12 to 24 on one CDR3 and 50 to 120 on full paired receptors.
#' @param max_fraction Instead of `max_distance`: the largest distance as a fraction of the
#'   longer sequence of the pair, from 0 up to but not including 1. The limit of a pair is
#'   that fraction of the longer length, rounded down (0.2 allows 2 edits between sequences of
#'   lengths 10 and 12). Give `max_distance` or `max_fraction`, not both.
#' @param metric `"levenshtein"` (substitutions, insertions and deletions), `"hamming"`
#'   (substitutions only; sequences of different lengths never pair), `"damerau"` (the
#'   unrestricted Damerau-Levenshtein distance: Levenshtein plus transpositions of adjacent
#'   residues, with further edits allowed between and around them), `"nw"` (global alignment)
#'   or `"sw"` (local alignment), `"tcrdist"` (TCRdist) or `"alignment"` (a global alignment
#'   with affine gaps, at 0 for identical sequences); see Details. stringdist's names `"lv"`,
#'   `"dl"` and `"hamming"` are accepted for the same distances; its `"osa"` (the restricted
#'   Damerau distance) is not offered.
#' @param by `NULL`, or the labels that the two sequences of a pair must share (one or two
#'   sets of labels, such as V and J genes). With data frames: the names of one or two of
#'   their columns, for instance `c("v_call", "j_call")`; a column must exist in `x` and in
#'   `y`. Otherwise: a vector with one label per sequence, or a list of one or two such
#'   vectors; with `y`, the labels of `x` followed by those of `y`. Labels are compared as
#'   values (factors by their text). An `NA` label matches no label, not even another `NA`:
#'   see `na`.
#' @param link How copies of identical sequences are linked. `"all"` gives every pair of
#'   copies, and joins every copy of a sequence with every copy of each similar sequence: a
#'   sequence present 10 times gives 45 rows among its copies. `"star"` links only the first
#'   copy of each sequence to its other copies, and pairs of different sequences through their
#'   first copies only: the network has the same connected components with far fewer rows.
#'   With `y`, `"star"` keeps the pairs between first copies in `x` and first copies in `y`.
#'   "Identical" means the same sequence and the same `by` labels.
#' @param columns `TRUE` to add the sequences (`from_sequence`, `to_sequence`), their
#'   identifiers (`from_id`, `to_id`, when the data frames have an `id_column`) and the shared
#'   `by` labels (one column per label set, named after the column or the list element, else
#'   `by1`, `by2`) to the result.
#' @param nthreads Threads of this call; `NULL` chooses them as [quorvel_threads()] does.
#'   The thread count in force before the call is put back afterwards.
#' @param progress Whether a progress bar of the search may be shown: `NULL` means
#'   `interactive()`. The bar is drawn by the cli package (see [cli::cli_progress_bar()]) and
#'   appears only once the search has run for about two seconds (cli's `show_after`).
#' @param file Instead of `x`: the path of a tab-separated file, plain or gzip-compressed (see
#'   [read_sequences()]), whose columns `sequence_column`, the `by` columns and, when present,
#'   `id_column` are read natively; the sequences never become R strings unless the result
#'   shows them. With `file`, `y` is given as `y_file` and `by` names columns. With `shards`,
#'   this process reads the file once, plans the shards from the columns as read, and writes
#'   each shard's input (its input positions, sequences, `by` labels and, when the result
#'   shows them, identifiers) to a part file, `input-NNNNN.tsv`, before any worker starts;
#'   each worker then reads only its own part. The sequences never become R strings in this
#'   process; see `output_dir` for where the parts go.
#' @param y_file Instead of `y`, with `file`: the path of the target set's file.
#' @param sequence_column With data frames and files: the column holding the sequences; `NULL`
#'   (the default) takes the first of `junction_aa` (the AIRR name), `cdr3_aa` and `cdr3` that
#'   is there.
#' @param id_column With data frames: the column of sequence identifiers, used when present.
#' @param na What to do with `NA` sequences and `NA` labels of `by`: `"error"` (the default)
#'   stops and names the first one; `"drop"` leaves those sequences out of the search, and the
#'   positions of the result still refer to the rows of the input.
#' @param unknown What to do with sequences that hold residues outside the alphabet: under the
#'   edit metrics anything but an uppercase ASCII letter (lowercase letters never match
#'   uppercase ones, and a letter of several bytes counts as several edits), under `"nw"` and
#'   `"sw"` anything that is not a row name of `subst_matrix` (the 20 standard residues by
#'   default). `"message"` (the default) counts them and shows the first few, `"error"` stops,
#'   `"ignore"` is silent. Sequences read from files are not checked.
#' @param subst_matrix,gap_open,gap_extend Scoring of `"nw"`, `"sw"` and `"alignment"`: a
#'   numeric substitution matrix whose row names are the residues (`NULL`: under `"nw"` and
#'   `"sw"` +1 on the diagonal, -1 elsewhere, over the 20 amino acids; under `"alignment"` and
#'   `"tcrdist"` the [BLOSUM62] matrix), and the gap values added to the score (negative
#'   numbers are penalties). Under `"alignment"` a gap of k positions scores
#'   `gap_open + (k - 1) * gap_extend`, both must be 0 or less, and when not given they are
#'   -11 and -11. `"tcrdist"` reads only `subst_matrix`, whose scores of two different
#'   residues must be at most 4. Under both, the matrix must be symmetric (a distance reads the
#'   same both ways).
#' @param weights,combine With several `sequence_column`s (a receptor of several chains, such
#'   as `c("cdr3_alpha", "cdr3_beta")`, in data frames `x` and `y`): the distance of a pair is
#'   the sum of its per-column distances, each times its weight (`weights`: one positive number
#'   per column, 1 by default). `combine = "sum"` keeps the pairs whose sum is within
#'   `max_distance`; `"each"` those within `max_distance` on every column (reported with the
#'   same sum). A receptor whose chain is `NA` follows `na`; two receptors whose chain is empty
#'   in both never pair. One column is searched (the one of the largest weight, the first on
#'   a tie) and the others are computed for its pairs only. [sequence_pairs()],
#'   [sequence_clusters()], [sequence_graph()] and [sequence_adjacency()] take several
#'   columns, with `link = "all"` and without `file`, `shards`, `output_dir`, `max_fraction`
#'   or `columns = TRUE`. V genes either join `by` (exact match) or, under `"tcrdist"`, come as
#'   further columns of their CDR1 and CDR2 (such as `cdr1_aa`, `cdr2_aa` of the AIRR format),
#'   searched with their own `metric_options`: give `metric_options` as an unnamed list with
#'   one entry (`NULL` or a list) per column, such as
#'   `list(NULL, loop, loop)` with
#'   `loop <- list(dist_weight = 1, gap_penalty = 4, ntrim = 0, ctrim = 0, fixed_gappos = TRUE)`.
#'   Put the CDR3 first (or give it the largest weight): it bounds the candidates best.
#' @param metric_options Under `"tcrdist"`: `NULL` or a list of any of `dist_weight` (3),
#'   `gap_penalty` (12), `ntrim` (3), `ctrim` (2) and `fixed_gappos` (`FALSE`), with their
#'   defaults in brackets, for instance `list(dist_weight = 1, gap_penalty = 4)`; see Details.
#'   The other metrics take none.
#' @param shards `NULL` to search in this process, or the number of shards (or `"auto"`) to
#'   split the search into and run as futures on the backend chosen with [future::plan()]
#'   (the future package is needed); see [shard_plan()] for how the search is split.
#'   The joined result is the one of the single-process call: the same rows in the same order.
#'   A worker receives only the sequences of its shard (read from its part file with `file`).
#'   With `shards`, `nthreads` is the
#'   number of threads of each worker; `NULL` shares this process's threads
#'   ([quorvel_threads()]) among the plan's workers. This process plans the shards and joins
#'   their rows on its own threads, as [quorvel_threads()] gives them.
#' @param output_dir `NULL`, or a folder (created when missing) where every shard writes its
#'   pairs to a file of its own instead of sending them back; `shards` is then `"auto"` when
#'   not given. The files together hold exactly the rows of the call without `output_dir`,
#'   each file sorted by `from` and then `to`, with the same columns and positions. On
#'   backends whose workers run elsewhere, the folder must be one they can all write to.
#'   With `file`, the shards' part files are written here too and named in the manifest's
#'   `input` column, with the digest of their bytes (`input_digest`: their count and two
#'   64-bit sums), which a shard's worker checks before it reads its part; a
#'   shard's part is removed once the shard is done, so a run that stopped keeps the parts of
#'   the shards it did not finish. The same call run again keeps those that are still whole
#'   (the text it would write and the file both have the recorded digest), writes only the
#'   missing or damaged ones, and writes none for the shards already finished. Without `output_dir`, the parts go to a temporary folder of this R session
#'   (removed when the call ends), which the workers must be able to read.
#' @param output_format The files of `output_dir`: `"tsv"` (tab-separated, with a header),
#'   `"tsv.gz"` (the same, gzip-compressed at level 1, which writes several times faster than
#'   the usual level 6 for files about a sixth larger) or `"parquet"` (one Parquet file per
#'   shard, with
#'   the same columns and types, written by the \pkg{nanoparquet} package, which must then be
#'   installed on the workers).
#' @param overwrite With `output_dir`: whether shard files of another run found in the folder
#'   are removed (`TRUE`) or stop the call before any search (`FALSE`, the default), unless
#'   `resume` takes them up. The folder is checked before the search: it must exist or be
#'   creatable, and writable. Each file is written under a temporary name and renamed once
#'   complete, so a failed write (a full disk) is an error naming the file and leaves no
#'   partial file under a shard's name. The folder's `manifest.tsv` records every shard: what
#'   it reads (a checksum of its inputs), its status, rows and the checksum of its file.
#' @param resume With `output_dir`: whether a run of the same call left in the folder (a
#'   stopped run, or one whose shard failed) is finished (`TRUE`, the default): its finished
#'   shards, whose files still match the manifest, are kept and only the others are run. The
#'   manifest of another call (other arguments, sequences or plan) is an error naming the
#'   difference. `overwrite = TRUE` always starts anew.
#' @param retries How many times a shard whose search fails, or whose worker dies, is run
#'   again before the call stops with the shard's number and the worker's message.
#'
#' @details
#' Sequences are compared byte by byte, upper and lower case as different residues. The empty
#' sequence never pairs with another empty sequence. Under `"nw"` and `"sw"` the distance of
#' two sequences is `5 * L - score`, floored at 0, where `score` is the global (or best local)
#' alignment score and `L` the longer (for `"sw"` the shorter) length; identical sequences are
#' then not at distance 0 (CASS against itself is at 16 with the default scores), and in a
#' query against target search the sequence of `x` is the first of the alignment.
#'
#' **TCRdist** (`"tcrdist"`) compares two sequences position by position: two residues a and b
#' count 0 when they are the same and `min(4, 4 - BLOSUM62[a, b])` otherwise (with
#' `subst_matrix`, its scores; a residue outside it scores -4, so counts 4). The first `ntrim`
#' and the last `ctrim` positions are not compared. Of equal lengths L, the distance is
#' `dist_weight` times the sum over positions `ntrim` to `L - ctrim - 1` (0-based). Of unequal
#' lengths, with s the shorter length and g the difference, one block of g gap positions is
#' placed in the shorter sequence after its position p: position i of the shorter sequence
#' (0-based) meets position i of the longer one when i < p, and position i + g when i >= p.
#' The trims count positions of the shorter sequence: its positions i < `ntrim` and
#' i >= s - `ctrim` are never compared, whichever side of the gap they fall on, so the longer
#' sequence's first `ntrim` and last `ctrim` positions and its g positions facing the gap are
#' never compared either. The sum is taken at p = `min(6, (s + 1) %/% 2)` with
#' `fixed_gappos = TRUE`; otherwise at the best p from 5 to s - 5 when s >= 10, and at the
#' better of the middle positions `s %/% 2 + s %% 2` and `s %/% 2` when s < 10. The distance is
#' `dist_weight` times that sum plus `gap_penalty` times g. With `dist_weight = 1`,
#' `gap_penalty = 4`, CASRTGTVYEQYF and CASSTLDRVYNSPLHF are at 40.
#'
#' **The alignment distance** (`"alignment"`) is `min(S(a, a), S(b, b)) - S(a, b)`, where S is
#' the score of the best global alignment with affine gaps (Gotoh's algorithm; the
#' `scoreOnly` global score of Biostrings' `pairwiseAlignment()` with `gapOpening = gap_extend -
#' gap_open` and `gapExtension = -gap_extend`): identical sequences are at 0, and a pair one
#' gap of k positions apart is at least `-(gap_open + (k - 1) * gap_extend)` apart. It differs
#' from `"nw"`, which scores every gap position `gap_extend` and reports `5 * L - score`, and
#' from `"sw"`, the best local alignment.
#'
#' Both searches are exact: a pair is skipped only when a bound of the definition puts it
#' beyond `max_distance` (under TCRdist a length difference g costs `gap_penalty * g`; under the
#' alignment distance it costs at least its gap), and every other pair is checked by a kernel
#' that stops once the pair's distance passes the limit. Their `distance` column is double (a
#' real number), where the other metrics give integers. They are searched in this process:
#' `shards` and `output_dir` are not offered for them.
#'
#' Before the search starts, the rows that identical sequences make on their own are counted
#' (for the edit metrics, where copies are always linked: `n * (n - 1) / 2` for `n` copies
#' with `link = "all"`). When that count is more than a data frame can hold, or more than
#' `getOption("Quorvel.memory_limit")` bytes at `r row_bytes()` bytes a row (a row in the
#' engine's buffers and the same row in R, which are held together at the peak), the call
#' stops with the estimate; the rows found are held to the same limit before they become a
#' data frame. Without the option the limit is the memory the system reports as available
#' (`MemAvailable` in `/proc/meminfo`); where that cannot be read there is none.
#'
#' With `options(Quorvel.profile = TRUE)`, [sequence_pairs()] and [sequence_clusters()] end
#' with a message that gives, for each stage of the call (the checks of the arguments, the R
#' input, reading or copying the sequences, merging copies, building the indexes, the search,
#' the rows or clusters, the R result), its wall time and its busy cores (CPU time of every
#' thread over wall time), and the same two figures for the whole call: where a call spends its
#' time, and which stages run on one core.
#' Threads that have just finished a parallel stage may still spin for a moment, so a serial
#' stage right after one can show more than one busy core.
#'
#' @return A data frame with one row per pair, sorted by `from` and then `to` (with `y`: by
#'   the position in `x`, then the position in `y`), the same whatever the number of threads:
#'   * `from`, `to`: 1-based row positions of the two sequences. For one set `from < to`, both
#'     in `x`; with `y`, `from` is a position in `x` and `to` one in `y`.
#'   * `distance`: the distance of the pair: an integer (edit count, or alignment distance of
#'     `"nw"` and `"sw"`), or a double under `"tcrdist"` and `"alignment"`.
#'   * with `columns = TRUE`: `from_id`, `to_id` (when identifiers are present),
#'     `from_sequence`, `to_sequence`, and the `by` labels the two sequences share.
#'
#'   With `output_dir`, a data frame with one row per shard: `shard`, `file` (its path) and
#'   `rows` (the number of pairs it holds).
#' @seealso [sequence_clusters()], [sequence_graph()], [sequence_adjacency()], [shard_plan()]
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' pairs <- sequence_pairs(cdr3, sequence_column = "cdr3", by = "v_gene", nthreads = 2)
#' head(pairs)
#'
#' # two query sequences against the whole set, with the sequences beside the positions
#' sequence_pairs(c("CASSYYSDANEQFIF", "CASSEVGSHQYEQYF"), cdr3$cdr3, columns = TRUE,
#'                nthreads = 2)
#'
#' sequence_pairs(c("CASSLG", "CASSLG", "CASRLG", "CSSLG"), metric = "dl")
#' @export
sequence_pairs <- function(x = NULL, y = NULL, max_distance = 1, max_fraction = NULL,
                           metric = c("levenshtein", "hamming", "damerau", "nw", "sw",
                                      "tcrdist", "alignment"),
                           by = NULL, link = c("all", "star"), columns = FALSE, nthreads = NULL,
                           progress = NULL, sequence_column = NULL,
                           id_column = "sequence_id", na = c("error", "drop"),
                           subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
                           unknown = c("message", "error", "ignore"),
                           file = NULL, y_file = NULL, shards = NULL, output_dir = NULL,
                           output_format = c("tsv", "tsv.gz", "parquet"), overwrite = FALSE,
                           resume = TRUE, retries = 1L, metric_options = NULL,
                           weights = NULL, combine = c("sum", "each")) {
  started <- stage_clock()
  check_flag(columns, "columns")
  if (length(sequence_column) > 1L) {
    check_chain_call(file, y_file, shards, output_dir, max_fraction, columns, metric,
                     max_distance, missing(max_distance))
    args <- chain_args(metric, by, link, nthreads, progress, id_column, na, subst_matrix,
                       unknown, metric_options, gap_open, gap_extend,
                       c(!missing(gap_open), !missing(gap_extend)))
    return(chain_pairs(x, y, max_distance, sequence_column, weights, combine, args))
  }
  if (!is.null(shards) || !is.null(output_dir)) refuse_numeric_metric(metric, "sequence_pairs")
  plan <- search_plan(
    x = x, y = y, max_distance = max_distance, distance_given = !missing(max_distance),
    max_fraction = max_fraction, metric = metric, by = by, link = link, nthreads = nthreads,
    progress = progress, sequence_column = sequence_column, id_column = id_column, na = na,
    subst_matrix = subst_matrix, gap_open = gap_open, gap_extend = gap_extend, unknown = unknown,
    metric_options = metric_options,
    gaps_given = c(!missing(gap_open), !missing(gap_extend)),
    file = file, y_file = y_file, give_back = columns,
    keep_lengths = !is.null(shards) || !is.null(output_dir),
    native_texts = !is.null(shards) && !columns && sends_payloads()
  )
  if (!is.null(shards) || !is.null(output_dir)) {
    return(sharded_pairs(plan, shards, nthreads, output_dir, output_format, columns, overwrite,
                         resume, retries))
  }
  found <- search_pairs(plan)
  if (columns) found$pairs <- add_pair_columns(found$pairs, found$plan)
  report_profile(found, started)
  found$pairs
}

#' Clusters of similar sequences
#'
#' The connected components of the network of [sequence_pairs()]: two sequences are in one
#' cluster when a chain of pairs, each within the distance, joins them. These are exactly the
#' clusters of single-linkage clustering cut at that distance. The components are found by
#' union-find over the pairs, in native code.
#'
#' @inheritParams sequence_pairs
#' @param link As in [sequence_pairs()]. In one set under the edit metrics the clusters do not
#'   depend on it (copies of a sequence are always linked), and the search uses `"star"`,
#'   which needs far fewer rows. Under `"nw"` and `"sw"` copies may stay unlinked, and between
#'   two sets copies are never linked to each other: there `"all"` joins every copy of a
#'   sequence to the cluster of a similar one, and `"star"` only its first copy.
#' @return A data frame of class `quorvel_clusters` (a data frame in every other respect) with
#'   one row per input sequence, in input order (the rows of `x`, then those of `y`): `set` and
#'   `index` (`"x"` or `"y"` and the position in it; only with `y`), then the columns of the
#'   input under their own names (every column of a data frame or of a file; for a character
#'   vector, `sequence`, or the name of the other set's column of sequences when that set is a
#'   data frame; labels given as vectors, as `by1`, `by2` or their names), then `cluster` (an
#'   integer, numbered 1, 2, ... in order of first appearance; `NA` for a sequence left out
#'   under `na = "drop"`) and `cluster_size` (the number of sequences in that cluster). Input
#'   columns with those names are replaced, with a message. The attribute `"sizes"` holds the
#'   size of every cluster, indexed by cluster number, as `table(cluster)` would, and
#'   `"sequence_column"` the name of the column of sequences. [plot()][plot.quorvel_clusters()]
#'   draws the clusters. With `shards`, every shard sends back a spanning forest of its own
#'   components, which are joined here; with `output_dir`, the shards also write the pairs
#'   that [sequence_pairs()] gives with the same arguments, and the attribute `"files"` lists
#'   the files and their row counts as [sequence_pairs()] does. With `file` and `shards`, the
#'   shards read part files of their own input, as they do under [sequence_pairs()].
#' @seealso [sequence_pairs()]
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' cl <- sequence_clusters(cdr3, sequence_column = "cdr3", by = "v_gene", nthreads = 2)
#' head(cl)
#' table(attr(cl, "sizes"))
#' @export
sequence_clusters <- function(x = NULL, y = NULL, max_distance = 1, max_fraction = NULL,
                              metric = c("levenshtein", "hamming", "damerau", "nw", "sw",
                                         "tcrdist", "alignment"),
                              by = NULL, link = c("all", "star"), nthreads = NULL,
                              progress = NULL, sequence_column = NULL,
                              id_column = "sequence_id", na = c("error", "drop"),
                              subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
                              unknown = c("message", "error", "ignore"),
                              file = NULL, y_file = NULL, shards = NULL, output_dir = NULL,
                              output_format = c("tsv", "tsv.gz", "parquet"), overwrite = FALSE,
                              resume = TRUE, retries = 1L, metric_options = NULL,
                              weights = NULL, combine = c("sum", "each")) {
  started <- stage_clock()
  if (length(sequence_column) > 1L) {
    found <- chain_call_search(environment(), give_back = "all")
    return(cluster_table(found$plan, found$pairs))
  }
  if (!is.null(shards) || !is.null(output_dir)) {
    refuse_numeric_metric(metric, "sequence_clusters")
  }
  plan <- search_plan(
    x = x, y = y, max_distance = max_distance, distance_given = !missing(max_distance),
    max_fraction = max_fraction, metric = metric, by = by, link = link, nthreads = nthreads,
    progress = progress, sequence_column = sequence_column, id_column = id_column, na = na,
    subst_matrix = subst_matrix, gap_open = gap_open, gap_extend = gap_extend, unknown = unknown,
    metric_options = metric_options,
    gaps_given = c(!missing(gap_open), !missing(gap_extend)),
    file = file, y_file = y_file, give_back = "all"
  )
  # Unsharded, the engine joins the sequences into clusters as it finds their pairs, and never
  # makes the pairs.
  if (is.null(shards) && is.null(output_dir)) {
    found <- search_components(plan)
    out <- cluster_frame(found$plan, found$components)
    report_profile(found, started)
    return(out)
  }
  # Within one set, where copies of a sequence are linked to each other, a star gives the
  # components of all pairs with far fewer rows; only copies of the empty sequence, never
  # linked to each other, must then join their first copy's partners.
  via_star <- is.null(plan$y) && metric_fact(plan$metric, "links_copies") &&
    plan$link == "all" && is.null(output_dir)
  plan$asked_link <- plan$link # the pictures search again with the link asked for
  if (via_star) plan$link <- "star"
  plan <- read_shard_files(plan)
  pairs <- sharded_search(plan, shards %||% "auto", nthreads, output_dir, output_format,
                          reduce = "forest", fun = "sequence_clusters", overwrite = overwrite,
                          resume = resume, retries = retries)
  if (via_star) pairs <- join_empty_copies(pairs, plan)
  cluster_table(plan, pairs)
}

#' Similarity network as a graph or a sparse matrix
#'
#' The network of [sequence_pairs()] as an igraph graph or as a sparse adjacency matrix of the
#' Matrix package (both packages are optional; install them to use these functions).
#'
#' @inheritParams sequence_pairs
#' @return `sequence_graph()`: an undirected igraph graph with one vertex per input sequence,
#'   in input order (the rows of `x`, then those of `y`), isolated sequences included, and one
#'   edge per pair with the edge attribute `distance`. The vertex names are the identifiers
#'   (`id_column`) when every sequence has a distinct one, else the positions (`"1"`, `"2"`,
#'   ...; with `y`, `"x1"`, ..., `"y1"`, ...). The vertex attributes are the input columns
#'   merged by name, as the columns of [sequence_clusters()] (every column of a data frame or a
#'   file; `sequence` for a character vector, or the other set's column of sequences; label
#'   vectors given as `by`); with `y`, the logical attribute `type` is `TRUE` for the sequences
#'   of `y`, as igraph's bipartite functions expect. A sequence left out under `na = "drop"`
#'   stays an isolated vertex.
#' @seealso [sequence_pairs()], [sequence_clusters()]
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- sequence_graph(cdr3, sequence_column = "cdr3", by = "v_gene", nthreads = 2)
#'   print(g, max.lines = 0)
#' }
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   a <- sequence_adjacency(cdr3, sequence_column = "cdr3", by = "v_gene", nthreads = 2)
#'   summary(Matrix::rowSums(a))
#' }
#' @export
sequence_graph <- function(x = NULL, y = NULL, max_distance = 1, max_fraction = NULL,
                           metric = c("levenshtein", "hamming", "damerau", "nw", "sw",
                                      "tcrdist", "alignment"),
                           by = NULL, link = c("all", "star"), nthreads = NULL,
                           progress = NULL, sequence_column = NULL,
                           id_column = "sequence_id", na = c("error", "drop"),
                           subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
                           unknown = c("message", "error", "ignore"), file = NULL,
                           y_file = NULL, metric_options = NULL, weights = NULL,
                           combine = c("sum", "each")) {
  need_package("igraph", "sequence_graph")
  if (length(sequence_column) > 1L) {
    found <- chain_call_search(environment(), give_back = "all")
    return(network_graph(found$plan, found$pairs))
  }
  plan <- search_plan(
    x = x, y = y, max_distance = max_distance, distance_given = !missing(max_distance),
    max_fraction = max_fraction, metric = metric, by = by, link = link, nthreads = nthreads,
    progress = progress, sequence_column = sequence_column, id_column = id_column, na = na,
    subst_matrix = subst_matrix, gap_open = gap_open, gap_extend = gap_extend, unknown = unknown,
    metric_options = metric_options,
    gaps_given = c(!missing(gap_open), !missing(gap_extend)),
    file = file, y_file = y_file, give_back = "all"
  )
  found <- search_pairs(plan)
  network_graph(found$plan, found$pairs)
}

#' @rdname sequence_graph
#' @param value `"adjacency"` stores 1 for every pair; `"distance"` stores the distance of the
#'   pair (an explicit 0 for identical sequences).
#' @return `sequence_adjacency()`: for one set, a symmetric sparse matrix (`dsCMatrix`) with
#'   one row and column per sequence of `x`; with `y`, a `dgCMatrix` with the sequences of `x`
#'   as rows and those of `y` as columns. The dimnames are the identifiers when present.
#' @export
sequence_adjacency <- function(x = NULL, y = NULL, max_distance = 1, max_fraction = NULL,
                               metric = c("levenshtein", "hamming", "damerau", "nw", "sw",
                                          "tcrdist", "alignment"),
                               by = NULL, link = c("all", "star"), nthreads = NULL,
                               progress = NULL, sequence_column = NULL,
                               id_column = "sequence_id", na = c("error", "drop"),
                               subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
                               unknown = c("message", "error", "ignore"),
                               value = c("adjacency", "distance"), file = NULL, y_file = NULL,
                               metric_options = NULL, weights = NULL,
                               combine = c("sum", "each")) {
  need_package("Matrix", "sequence_adjacency")
  value <- choose_option(value, c("adjacency", "distance"), "value")
  if (length(sequence_column) > 1L) {
    found <- chain_call_search(environment(), give_back = TRUE)
    return(network_matrix(found$plan, found$pairs, value))
  }
  plan <- search_plan(
    x = x, y = y, max_distance = max_distance, distance_given = !missing(max_distance),
    max_fraction = max_fraction, metric = metric, by = by, link = link, nthreads = nthreads,
    progress = progress, sequence_column = sequence_column, id_column = id_column, na = na,
    subst_matrix = subst_matrix, gap_open = gap_open, gap_extend = gap_extend, unknown = unknown,
    metric_options = metric_options,
    gaps_given = c(!missing(gap_open), !missing(gap_extend)),
    file = file, y_file = y_file, give_back = TRUE
  )
  found <- search_pairs(plan)
  network_matrix(found$plan, found$pairs, value)
}

# Repertoire overlap: for a cohort of samples, the number of sequence pairs within a distance
# between every two samples (or the sum of their clone-count products). Copies of a sequence in
# one sample (with its labels) are searched once, with their multiplicity as a weight; the
# search is the one of sequence_pairs(), in this process or sharded on a future backend, and
# every shard sends back only its samples x samples sums.

#' Similar sequences shared between repertoires
#'
#' For a cohort of repertoires, counts the pairs of sequences within a distance between every
#' two samples: the question "which samples share similar receptors". With clone counts, each
#' pair weighs the product of its two counts.
#'
#' @inheritParams sequence_pairs
#' @param x The repertoires: a named list of character vectors (or factors) or of data frames,
#'   one per sample; or one data frame with a `sample_column`.
#' @param sample_column With a data frame: the column naming the sample of each row.
#' @param count_column `NULL` to count pairs, or the column of clone counts (non-negative
#'   numbers) of the data frames: each pair then counts the product of its two counts.
#' @param by `NULL`, or the names of one or two columns of the data frames whose labels the two
#'   sequences of a pair must share.
#' @param shards `NULL` to search in this process, or a number of shards (or `"auto"`) to run
#'   on the future backend, as in [sequence_pairs()]; the matrix is the same. Every shard sends
#'   back only its samples x samples sums.
#' @param file Instead of `x`: the path of a tab-separated file, plain or gzip-compressed (see
#'   [read_sequences()]), with one row per sequence: its columns `sequence_column`,
#'   `sample_column`, `by` and `count_column` (counts: whole numbers) are read natively. With
#'   `shards` or `output_dir`, as in [sequence_pairs()], this process reads the file once and
#'   writes each shard's sequences (and `by` labels) to a part file, `input-NNNNN.tsv`, which
#'   its worker reads alone: no sequence is sent through the backend.
#' @param output_dir `NULL`, or a folder where the shards write their pairs (positions of the
#'   rows of the cohort, copies of a sequence in one sample searched once, at their first
#'   copy) and a manifest, as under [sequence_pairs()]; `shards` is then `"auto"` when not
#'   given. A call stopped part way, run again with the same arguments, redoes only the
#'   shards not finished, their parts kept when still whole. The matrix is the same.
#' @param overwrite,resume,retries As in [sequence_pairs()]: `overwrite` and `resume` with
#'   `output_dir`, `retries` with `shards`.
#' @param na What to do with an `NA` sequence or an `NA` label of a `by` column: `"error"`
#'   (the default) stops and names the first one; `"drop"` leaves those rows out.
#' @param normalize `"none"` for the pair counts (or count-product sums), `"jaccard"` or
#'   `"morisita"` for an index between 0 and 1 (see Details).
#'
#' @details
#' Every sequence of the cohort is a row of its sample, copies included. Cell `[a, b]` (for two
#' samples `a != b`) is the number of pairs of one row of `a` and one row of `b` whose sequences
#' are within the distance (and share the `by` labels), or with counts the sum over those pairs
#' of the product of their counts. The diagonal cell `[a, a]` counts the pairs of two different
#' rows of sample `a` within the distance, each pair once (as [sequence_pairs()] gives them
#' within that sample), so a sequence is not paired with itself; with counts it sums the count
#' products of those pairs. As in [sequence_pairs()], two empty sequences never pair.
#'
#' The indices read "shared" as "within the distance", and are the classical ones at
#' `max_distance = 0`:
#' * `"jaccard"`: over the distinct sequences of each sample (with their `by` labels), `S_ab`
#'   is the number of those of `a` within the distance of one of `b`; cell `[a, b]` is
#'   `m / (n_a + n_b - m)` with `m = (S_ab + S_ba) / 2` and `n` the distinct sequences of each
#'   sample. Counts are not used.
#' * `"morisita"` (Morisita-Horn): with `w` the counts (1 without `count_column`), `W_a` their
#'   sum over sample `a`, `O_ab` the sum of `w_i w_j` over the pairs between `a` and `b` (the
#'   matrix without `normalize`) and `D_a = (sum of w_i^2 + 2 O_aa) / W_a^2`, cell `[a, b]` is
#'   `2 O_ab / ((D_a + D_b) W_a W_b)`.
#'
#' The diagonal of an index is 1; a sample without sequences (all of them left out under
#' `na = "drop"`, or none given) has 0 with every other sample.
#'
#' @return A symmetric numeric matrix with one row and one column per sample (named after the
#'   list elements, the levels of a factor `sample_column`, or its values in sorted order).
#' @seealso [sequence_pairs()], [shard_plan()]
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' cdr3$sample <- rep(c("s1", "s2", "s3"), length.out = nrow(cdr3))
#' repertoire_overlap(cdr3, sequence_column = "cdr3", nthreads = 2)
#' repertoire_overlap(split(cdr3$cdr3, cdr3$sample), max_distance = 0, nthreads = 2)
#' @export
repertoire_overlap <- function(x = NULL, max_distance = 1, max_fraction = NULL,
                               metric = c("levenshtein", "hamming", "damerau", "nw", "sw",
                                          "tcrdist", "alignment"),
                               by = NULL, sample_column = "sample", count_column = NULL,
                               sequence_column = NULL, shards = NULL, nthreads = NULL,
                               na = c("error", "drop"), subst_matrix = NULL, gap_open = -10L,
                               gap_extend = -1L, normalize = c("none", "jaccard", "morisita"),
                               file = NULL, output_dir = NULL, overwrite = FALSE, resume = TRUE,
                               retries = 1L) {
  normalize <- choose_option(normalize, c("none", "jaccard", "morisita"), "normalize")
  refuse_numeric_metric(metric, "repertoire_overlap", "count overlaps")
  na <- choose_na(na)
  check_one_source(x, file)
  if (!is.null(file)) {
    check_column_name(sample_column, "sample_column")
    check_column_name(count_column, "count_column", null_ok = TRUE)
    read <- read_file_frame(file, sequence_column,
                            list(sample_column = sample_column, by = by,
                                 count_column = count_column),
                            counts = count_column, nthreads = nthreads)
    x <- read$frame
    sequence_column <- read$sequence_column
  }
  cohort <- read_cohort(x, sample_column, count_column, sequence_column, by, choose_na(na))
  sequence_column <- cohort$sequence_column
  plan <- search_plan(
    x = cohort$table, y = NULL, max_distance = max_distance,
    distance_given = !missing(max_distance), max_fraction = max_fraction, metric = metric,
    by = by, link = "all", nthreads = nthreads, progress = FALSE,
    sequence_column = sequence_column, id_column = NULL, na = na, subst_matrix = subst_matrix,
    gap_open = gap_open, gap_extend = gap_extend
  )
  if (!is.null(output_dir)) shards <- shards %||% "auto"
  # Shards of a file's rows read parts written from its columns as read, not strings sent.
  plan$parts <- !is.null(file) && !is.null(shards)
  run <- list(shards = shards, nthreads = nthreads, output_dir = output_dir,
              overwrite = overwrite, resume = resume, retries = retries)
  samples <- length(cohort$names)
  sample <- cohort$sample
  count <- cohort$count
  if (!length(plan$x$kept)) {
    # No sequence to pair: no pairs, and the diagonal of an index is still 1.
    out <- matrix(0, samples, samples)
    if (normalize != "none") diag(out) <- 1
    return(named_overlap(out, cohort))
  }
  if (normalize == "jaccard") {
    return(named_overlap(jaccard_overlap(plan, sample, samples, run), cohort))
  }
  kept <- plan$x$kept
  weight <- numeric(length(sample))
  self <- numeric(samples)
  if (metric_fact(plan$metric, "links_copies")) {
    # Copies in one sample are one search entry; pairs among themselves are counted here.
    keys <- set_keys(plan$x, kept, identities = TRUE, nthreads = plan$threads)
    ids <- identity_ids(NULL, c(list(sample[kept]), set_codes(plan, plan$x)), keys$ids)
    first <- which(ids == seq_along(ids))
    entry <- match(ids, first)
    copies <- rowsum(cbind(rep(1, length(kept)), count[kept], count[kept]^2), entry,
                     reorder = TRUE)
    weight[kept[first]] <- if (is.null(count_column)) copies[, 1] else copies[, 2]
    within <- if (is.null(count_column)) copies[, 1] * (copies[, 1] - 1) / 2
              else (copies[, 2]^2 - copies[, 3]) / 2
    within[keys$lengths[first] == 0L] <- 0
    self <- sum_by_sample(within, sample[kept[first]], samples)
    plan$x$kept <- kept[first]
  } else {
    weight[kept] <- if (is.null(count_column)) 1 else count[kept]
  }
  sums <- overlap_search(plan, run, "overlap",
                         list(sample = sample, weight = weight, samples = samples))
  out <- sums + t(sums)
  diag(out) <- diag(sums) + self
  if (!all(is.finite(out))) {
    cli::cli_abort("The overlap sums of {.arg count_column} are too large to hold as numbers.",
                   call = NULL)
  }
  if (normalize == "morisita") {
    # Each sample's sum of weights and of squared weights, over the rows searched.
    w <- numeric(length(sample))
    w[kept] <- count[kept]
    total <- cbind(sum_by_sample(w, sample, samples), sum_by_sample(w^2, sample, samples))
    dominance <- (total[, 2] + 2 * diag(out)) / total[, 1]^2
    out <- 2 * out / (outer(dominance, dominance, `+`) * outer(total[, 1], total[, 1]))
    out[!is.finite(out)] <- 0 # an empty sample shares nothing, as under "jaccard"
    diag(out) <- 1
  }
  named_overlap(out, cohort)
}

# The sums of `v` over each of the samples 1 .. `samples`, 0 for a sample without values.
sum_by_sample <- function(v, sample, samples) {
  as.numeric(vapply(split(v, factor(sample, seq_len(samples))), sum, 0))
}

named_overlap <- function(out, cohort) {
  dimnames(out) <- list(cohort$names, cohort$names)
  out
}

# The search of the overlap's entries: in this process, or sharded as `run` (the call's
# shards, nthreads, output_dir, overwrite, resume and retries) says. `reduce` is "overlap"
# (the sums, with `extra`) or "pairs"; the pairs of shards that wrote files are read back.
overlap_search <- function(plan, run, reduce, extra = NULL) {
  if (is.null(run$shards)) {
    if (reduce == "pairs") return(search_pairs(plan)$pairs)
  }
  found <- sharded_search(plan, run$shards, run$nthreads, run$output_dir, reduce = reduce,
                          extra = extra, fun = "repertoire_overlap", overwrite = run$overwrite,
                          resume = run$resume, retries = run$retries)
  if (reduce == "pairs" && !is.null(run$output_dir)) {
    rows <- lapply(found$file, read_shard_file, format = "tsv")
    found <- do.call(rbind, c(list(data.frame(from = integer(), to = integer())),
                              lapply(rows, `[`, c("from", "to"))))
  }
  found
}

# The Jaccard index of every two samples over their distinct sequences, "shared" meaning
# within the distance of one of the other sample: from the pairs of distinct entries.
jaccard_overlap <- function(plan, sample, samples, run) {
  kept <- plan$x$kept
  keys <- set_keys(plan$x, kept, identities = TRUE, nthreads = plan$threads)
  ids <- identity_ids(NULL, c(list(sample[kept]), set_codes(plan, plan$x)), keys$ids)
  plan$x$kept <- kept[ids == seq_along(ids)]
  pairs <- overlap_search(plan, run, "pairs")
  a <- sample[pairs$from]
  b <- sample[pairs$to]
  cross <- a != b
  # Each distinct entry with a partner in another sample counts once for that sample.
  entry <- c(pairs$from[cross], pairs$to[cross])
  other <- c(b[cross], a[cross])
  found <- !duplicated(cbind(entry, other))
  shared <- matrix(as.numeric(table(factor(sample[entry[found]], seq_len(samples)),
                                    factor(other[found], seq_len(samples)))), samples)
  n <- tabulate(sample[plan$x$kept], samples)
  m <- (shared + t(shared)) / 2
  out <- m / (outer(n, n, `+`) - m)
  out[!is.finite(out)] <- 0
  diag(out) <- 1
  out
}

# The cohort as one table (the sequences under `sequence_column`, the `by` columns), with the
# sample number and count of each row and the sample names.
read_cohort <- function(x, sample_column, count_column, sequence_column, by, na = "error") {
  check_column_name(count_column, "count_column", null_ok = TRUE)
  # The column of sequences: the one named, else the one a data frame of the cohort has.
  first_frame <- if (is.data.frame(x)) x else Find(is.data.frame, if (is.list(x)) x else list())
  sequence_column <- if (is.null(first_frame)) sequence_column %||% "junction_aa"
                     else resolve_sequence_column(names(first_frame), sequence_column,
                                                  cli::format_inline("{.arg x}"))
  check_column_name(sequence_column, "sequence_column")
  named <- list(sequence_column = sequence_column, by = if (is.character(by)) by,
                count_column = count_column)
  columns <- unlist(named, use.names = FALSE)
  if (is.data.frame(x)) {
    check_column_name(sample_column, "sample_column")
    check_columns_present(sample_column, names(x), "sample_column", "{.arg x}")
    if (anyNA(x[[sample_column]])) {
      cli::cli_abort("Column {.code {sample_column}} of {.arg x} has NA samples.", call = NULL)
    }
    groups <- x[[sample_column]]
    sample_names <- if (is.factor(groups)) levels(groups) else sort(unique(as.character(groups)))
    sample <- match(as.character(groups), sample_names)
    table <- x
  } else if (is.list(x)) {
    sample_names <- as.character(names(x))
    if (!length(x)) sample_names <- character()
    else if (is.null(names(x))) sample_names <- as.character(seq_along(x))
    sample_names[!nzchar(sample_names)] <- which(!nzchar(sample_names))
    if (anyDuplicated(sample_names)) {
      cli::cli_abort("The samples of {.arg x} must have distinct names.", call = NULL)
    }
    parts <- lapply(seq_along(x), function(i) {
      part <- x[[i]]
      if (is.data.frame(part)) {
        for (arg in names(named)) {
          check_columns_present(named[[arg]], names(part), arg,
                                "sample {.val {sample_names[i]}} of {.arg x}")
        }
        part <- part[columns]
      } else if (is.character(part) || is.factor(part)) {
        if (!is.null(count_column) || !is.null(by)) {
          cli::cli_abort(paste("Sample {.val {sample_names[i]}} of {.arg x} is a vector of",
                               "sequences: {.arg count_column} and {.arg by} need data frames."),
                         call = NULL)
        }
        part <- data.frame(as.character(part), stringsAsFactors = FALSE)
        names(part) <- sequence_column
      } else {
        cli::cli_abort(paste("Sample {.val {sample_names[i]}} of {.arg x} must be a character",
                             "vector or a data frame, not {.obj_type_friendly {part}}."),
                       call = NULL)
      }
      for (column in names(part)) if (is.factor(part[[column]])) {
        part[[column]] <- as.character(part[[column]])
      }
      if (na == "error") {
        # Named within its sample, as the user gave it, not as a row of the joined table.
        element <- paste0("x[[", encodeString(sample_names[i], quote = '"'), "]]")
        frame <- is.data.frame(x[[i]])
        kept_positions(part[[sequence_column]],
                       if (frame) paste0(element, "$", sequence_column) else element, na,
                       if (frame && is.character(by)) {
                         structure(lapply(by, function(b) part[[b]]),
                                   names = paste0(element, "$", by))
                       })
      }
      part
    })
    sample <- rep(seq_along(parts), vapply(parts, nrow, 0L))
    table <- if (length(parts)) do.call(rbind, parts)
             else structure(list(character()), names = sequence_column, class = "data.frame",
                            row.names = integer())
  } else {
    cli::cli_abort(paste("{.arg x} must be a list of repertoires or a data frame with a sample",
                         "column, not {.obj_type_friendly {x}}."), call = NULL)
  }
  count <- rep(1, nrow(table))
  if (!is.null(count_column)) {
    check_columns_present(count_column, names(table), "count_column", "{.arg x}")
    count <- table[[count_column]]
    if (!is.numeric(count) || anyNA(count) || any(count < 0)) {
      cli::cli_abort("Column {.code {count_column}} must hold counts: numbers, 0 or more, not NA.",
                     call = NULL)
    }
    count <- as.numeric(count)
    # Weights multiply two counts and sums add many: a count whose square is not finite would
    # make cells of Inf or NaN.
    bad <- which(!is.finite(count) | count > sqrt(.Machine$double.xmax / length(count)))
    if (length(bad)) {
      cli::cli_abort(c("Column {.code {count_column}} must hold finite counts small enough to sum.",
                       x = "Row {bad[1]} holds {format(count[bad[1]])}."), call = NULL)
    }
  }
  list(table = table, sample = sample, count = count, names = sample_names,
       sequence_column = sequence_column)
}

# The plan of one search: everything the engine and the shaping of its rows need, checked, and
# built from the arguments each user-facing function passes by name. A plan holds the search
# settings (metric, threshold, link, scoring, threads, progress), one or two sets of sequences
# (in R, or still in their files) and the `by` labels of both sets as values and integer codes.
# Positions in a set are those of its input; a set's `kept` are the positions searched.

# `distance_given` says whether the caller gave `max_distance` (its default does not count
# against `max_fraction`); `give_back` whether the engine hands back the columns of file sets,
# because the result shows their sequences, identifiers or labels (`"all"`: every column of
# the files, as the rows of the result keep them).
search_plan <- function(x, y, max_distance, distance_given, max_fraction, metric, by, link,
                        nthreads, progress, sequence_column, id_column, na, subst_matrix,
                        gap_open, gap_extend, file = NULL, y_file = NULL, give_back = FALSE,
                        unknown = "message", metric_options = NULL, gaps_given = c(TRUE, TRUE),
                        keep_lengths = FALSE, native_texts = FALSE) {
  na <- choose_option(na, c("error", "drop"), "na")
  unknown <- choose_unknown(unknown)
  metric <- resolve_metric(metric)
  options <- read_metric_options(metric, metric_options)
  plan <- list(
    link = choose_option(link, c("all", "star"), "link"),
    metric = metric,
    threshold = if (metric_fact(metric, "numeric_distance"))
                  numeric_threshold(metric, max_distance, distance_given, max_fraction)
                else search_threshold(max_distance, distance_given, max_fraction),
    threads = quorvel_threads(nthreads),
    progress = resolve_progress(progress),
    na = na,
    sequence_column = sequence_column,
    id_column = id_column,
    give_back = give_back
  )
  if (!is.null(file) || !is.null(y_file)) {
    check_file_sources(x, y, file)
    plan$x <- read_file_set(file, "file", sequence_column, id_column)
    # Both files are read under one column name: the one found in the first.
    plan$sequence_column <- plan$x$column
    if (!is.null(y_file)) {
      plan$y <- read_file_set(y_file, "y_file", plan$sequence_column, id_column)
    }
    plan$by_columns <- file_label_columns(by, plan)
    plan$labels <- list(values = list(), codes = list())
  } else {
    if (is.null(x)) cli::cli_abort("Give {.arg x} or {.arg file}.", call = NULL)
    # A string naming a column of x would otherwise search as a one-sequence target.
    if (is.data.frame(x) && is.character(y) && length(y) == 1L && y %in% names(x)) {
      cli::cli_abort(c(
        "{.arg y} is {.val {y}}, a column of {.arg x}, taken as one target sequence.",
        i = "Name the column of sequences with {.code sequence_column = {.val {y}}}."
      ), call = NULL)
    }
    plan$x <- read_set(x, "x", sequence_column, id_column, na, native_texts)
    if (!is.null(y)) {
      plan$y <- read_set(y, "y", sequence_column, id_column, na, native_texts)
      plan$y$offset <- plan$x$n
    }
    plan$labels <- read_labels(by, plan$x, plan$y)
    plan <- leave_out_na_labels(plan, is.character(by) && is.data.frame(x) &&
                                        (is.null(y) || is.data.frame(y)))
  }
  # The alignment distance has gap defaults of its own.
  if (metric == "alignment") {
    if (!gaps_given[1]) gap_open <- -11L
    if (!gaps_given[2]) gap_extend <- -11L
  }
  plan$scoring <- read_scoring(metric, subst_matrix, gap_open, gap_extend)
  plan$scoring$options <- options
  if (is.null(file) && is.null(y_file)) {
    # The edit metrics compare bytes: lowercase never meets uppercase, and a letter of several
    # bytes counts as several edits. The alignments score the residues of their matrix.
    allowed <- if (!metric_fact(metric, "reads_matrix")) LETTERS
               else rownames(plan$scoring$matrix) %||% standard_residues
    effect <- if (!metric_fact(metric, "reads_matrix")) "they are compared byte for byte"
              else if (metric == "tcrdist") "they count 4 against any other residue"
              else "they score -4 against any residue"
    sets <- Filter(Negate(is.null), list(x = plan$x, y = plan$y))
    for (arg in names(sets)) {
      lengths <- check_residues(searched_texts(sets[[arg]]), allowed, unknown, arg, effect,
                                plan$threads)
      # A sharded search plans from the lengths of every position, found here already.
      if (keep_lengths && length(sets[[arg]]$kept) == sets[[arg]]$n) plan[[arg]]$lengths <- lengths
    }
  }
  plan
}

plan_sets <- function(plan) if (is.null(plan$y)) list(plan$x) else list(plan$x, plan$y)

resolve_progress <- function(progress) {
  if (is.null(progress)) return(interactive())
  if (!is_flag(progress)) {
    cli::cli_abort("{.arg progress} must be {.code TRUE}, {.code FALSE} or {.code NULL}.",
                   call = NULL)
  }
  progress
}

# The engine's threshold: 1 or more is an edit count, below 1 a fraction of the longer length
# (0 is then the fraction that allows identical sequences only).
search_threshold <- function(max_distance, distance_given, max_fraction) {
  if (!is.null(max_fraction)) {
    if (distance_given) {
      cli::cli_abort("Give {.arg max_distance} or {.arg max_fraction}, not both.", call = NULL)
    }
    if (!is_number(max_fraction) || max_fraction < 0 || max_fraction >= 1) {
      cli::cli_abort("{.arg max_fraction} must be a number from 0 up to, but not including, 1.",
                     call = NULL)
    }
    return(as.numeric(max_fraction))
  }
  if (!is_whole(max_distance) || !is.finite(max_distance) || max_distance < 0) {
    cli::cli_abort("{.arg max_distance} must be a whole number, 0 or more.", call = NULL)
  }
  as.numeric(max_distance)
}

# The threshold of TCRdist and the alignment distance: a number of 0 or more (Inf keeps every
# pair), which the caller must give; never a fraction of the length.
numeric_threshold <- function(metric, max_distance, distance_given, max_fraction) {
  if (!is.null(max_fraction)) {
    cli::cli_abort(c(
      "{.arg max_fraction} is not offered under {.code metric = {.val {metric}}}.",
      i = "Give the largest distance as {.arg max_distance}."
    ), call = NULL)
  }
  if (!distance_given) {
    cli::cli_abort(c(
      "Give {.arg max_distance} with {.code metric = {.val {metric}}}: it has no default there.",
      i = if (metric == "tcrdist")
        "Typical limits are 12 to 24 on one CDR3, 50 to 120 on paired receptors."
      else "A limit of 20 to 40 keeps a few substitutions or one short gap in a CDR3."
    ), call = NULL)
  }
  if (!is_number(max_distance) || max_distance < 0) {
    cli::cli_abort("{.arg max_distance} must be a number, 0 or more.", call = NULL)
  }
  as.numeric(max_distance)
}

# One set of sequences: the texts (NA kept, so positions stay those of the input), the
# positions searched, the identifiers and the data frame, if any.
read_set <- function(x, arg, sequence_column, id_column, na, native = FALSE) {
  data <- NULL
  ids <- NULL
  what <- arg
  frame <- is.data.frame(x)
  if (frame) {
    sequence_column <- resolve_sequence_column(names(x), sequence_column,
                                               cli::format_inline("{.arg {arg}}"))
    check_column_name(sequence_column, "sequence_column")
    check_columns_present(sequence_column, names(x), "sequence_column", "{.arg {arg}}")
    data <- x
    what <- paste0(arg, "$", sequence_column)
    if (is.character(id_column) && length(id_column) == 1L && id_column %in% names(x)) {
      ids <- as.character(x[[id_column]])
    }
    x <- x[[sequence_column]]
  }
  x <- as_sequence_vector(x, what, frame_ok = !frame)
  if (length(x) > .Machine$integer.max) {
    cli::cli_abort("{.arg {what}} has more than 2147483647 sequences.", call = NULL)
  }
  if (na == "error") {
    check_no_na(x, what, "sequence", "use {.code na = \"drop\"} to leave NA sequences out")
  }
  kept <- if (has_na(x)) which(!is.na(x)) else seq_along(x)
  utf8 <- isTRUE(l10n_info()[["UTF-8"]])
  # A search sharded over other processes packs its shards' texts (shard_run.R): R's strings
  # copied once, as UTF-8, into a text column here are read natively by the residue check, the
  # planner and the packing alike, instead of being copied again by each.
  if (native && utf8 && length(kept) == length(x) && !is_text_column(x)) {
    x <- text_column_cpp(x)
  }
  # A text column of read_sequences() holds the reader's bytes, already UTF-8 in a UTF-8
  # locale; left as it is, the engine and the planner read it without making its strings.
  if (!is_text_column(x) || !utf8) x <- enc2utf8(x)
  list(seq = x, kept = kept, ids = ids, data = data, n = length(x), offset = 0L,
       column = if (frame) sequence_column)
}

# The `by` labels as one vector per label set over the sequences of x and then y (values
# for the columns of the result) and as integer codes, which the engine compares as texts
# (so that NA is a label of its own, distinct from the text "NA").
read_labels <- function(by, set_x, set_y) {
  if (is.null(by)) return(list(values = list(), codes = list()))
  sets <- if (is.null(set_y)) list(x = set_x) else list(x = set_x, y = set_y)
  total <- sum(vapply(sets, `[[`, 0L, "n"))
  all_frames <- all(vapply(sets, function(s) !is.null(s$data), TRUE))
  if (is.character(by) && all_frames) {
    if (length(by) < 1L || length(by) > 2L || anyNA(by)) {
      cli::cli_abort("{.arg by} must name one or two columns, not {length(by)}.", call = NULL)
    }
    values <- lapply(by, function(column) {
      parts <- lapply(names(sets), function(arg) {
        data <- sets[[arg]]$data
        check_columns_present(column, names(data), "by", "{.arg {arg}}")
        label_vector(data[[column]])
      })
      do.call(c, parts)
    })
    names(values) <- by
  } else {
    values <- if (is.list(by) && !is.data.frame(by)) by else list(by)
    if (length(values) < 1L || length(values) > 2L) {
      cli::cli_abort("{.arg by} must hold one or two sets of labels, not {length(values)}.",
                     call = NULL)
    }
    if (is.null(names(values))) names(values) <- paste0("by", seq_along(values))
    names(values)[!nzchar(names(values))] <- paste0("by", which(!nzchar(names(values))))
    values <- lapply(values, function(v) {
      if (!is.atomic(v) && !is.factor(v)) {
        cli::cli_abort("{.arg by} must hold vectors of labels, not {.obj_type_friendly {v}}.",
                       call = NULL)
      }
      if (length(v) != total) {
        cli::cli_abort(paste("{.arg by} must hold one label per sequence ({total}),",
                             "not {length(v)}."), call = NULL)
      }
      label_vector(v)
    })
  }
  list(values = values, codes = lapply(values, function(v) match(v, unique(v))))
}

# An NA label matches no label, not even another NA: under `na = "error"` the first one stops the
# call (named as the user gave it: the column of a data frame, else `by`), under `"drop"` its
# sequence is left out of the search, as an NA sequence is.
leave_out_na_labels <- function(plan, from_columns) {
  values <- plan$labels$values
  if (!length(values) || !any(vapply(values, anyNA, TRUE))) return(plan)
  advice <- "use {.code na = \"drop\"} to leave out the sequences with NA labels"
  if (plan$na == "error") {
    for (i in seq_along(values)) {
      if (from_columns) {
        for (arg in if (is.null(plan$y)) "x" else c("x", "y")) {
          set <- plan[[arg]]
          check_no_na(values[[i]][set$offset + seq_len(set$n)],
                      paste0(arg, "$", names(values)[i]), "label", advice)
        }
      }
      check_no_na(values[[i]], if (length(values) == 1L) "by" else paste0("by[[", i, "]]"),
                  "label", advice)
    }
  }
  for (arg in if (is.null(plan$y)) "x" else c("x", "y")) {
    set <- plan[[arg]]
    missing <- Reduce(`|`, lapply(values, function(v) is.na(v[set$offset + set$kept])))
    plan[[arg]]$kept <- set$kept[!missing]
  }
  plan
}

label_vector <- function(v) if (is.factor(v)) as.character(v) else v

# The scoring of the metrics that read a substitution matrix; the others get the defaults,
# which the engine ignores. TCRdist and the alignment distance read BLOSUM62 unless given one;
# under TCRdist no score of two different residues may exceed 4 (its term would be negative),
# and under the alignment distance the gap values are 0 or less.
read_scoring <- function(metric, subst_matrix, gap_open, gap_extend) {
  if (!metric_fact(metric, "reads_matrix")) {
    return(list(matrix = NULL, gap_open = -10L, gap_extend = -1L))
  }
  if (!is.null(subst_matrix) &&
      (!is.matrix(subst_matrix) || !is.numeric(subst_matrix) || is.null(rownames(subst_matrix)))) {
    cli::cli_abort(paste("{.arg subst_matrix} must be {.code NULL} or a numeric matrix whose",
                         "row names are the residues."), call = NULL)
  }
  if (metric %in% c("tcrdist", "alignment") && is.null(subst_matrix)) {
    subst_matrix <- Quorvel::BLOSUM62
  }
  if (metric %in% c("tcrdist", "alignment")) check_symmetric_matrix(subst_matrix, metric)
  if (metric == "tcrdist") {
    check_tcrdist_matrix(subst_matrix)
    gap_open <- -10L
    gap_extend <- -1L
  }
  if (metric == "alignment") {
    for (arg in c("gap_open", "gap_extend")) {
      v <- if (arg == "gap_open") gap_open else gap_extend
      if (is_number(v) && v > 0) {
        cli::cli_abort(paste("{.arg {arg}} must be 0 or less under {.code metric =",
                             "\"alignment\"}: it is the score of a gap, a penalty."),
                       call = NULL)
      }
    }
  }
  for (arg in c("gap_open", "gap_extend")) {
    v <- if (arg == "gap_open") gap_open else gap_extend
    if (!is_whole(v) || abs(v) > .Machine$integer.max) {
      cli::cli_abort("{.arg {arg}} must be a whole number.", call = NULL)
    }
  }
  list(matrix = subst_matrix, gap_open = as.integer(gap_open), gap_extend = as.integer(gap_extend))
}

# A distance reads the same both ways, so TCRdist and the alignment distance need the score of
# a residue pair to be that of the pair reversed, as the engine reads the matrix (its first
# square of columns, in whole numbers).
check_symmetric_matrix <- function(subst_matrix, metric) {
  n <- nrow(subst_matrix)
  if (ncol(subst_matrix) < n) return(invisible())
  scores <- trunc(subst_matrix[, seq_len(n), drop = FALSE])
  bad <- which(scores != t(scores) & !is.na(scores) & !is.na(t(scores)), arr.ind = TRUE)
  if (nrow(bad) > 0L) {
    residues <- rownames(subst_matrix)
    i <- bad[1, 1]
    j <- bad[1, 2]
    cli::cli_abort(c(
      paste("{.arg subst_matrix} scores {residues[i]}/{residues[j]} {scores[i, j]} but",
            "{residues[j]}/{residues[i]} {scores[j, i]}: under {.val {metric}} the matrix must",
            "be symmetric, since a distance reads the same both ways."),
      i = "Its columns are read in the order of its rows."
    ), call = NULL)
  }
  invisible()
}

# Under TCRdist a residue pair counts min(4, 4 - score): a score above 4 for two different
# residues would count less than a match.
check_tcrdist_matrix <- function(subst_matrix) {
  residues <- substr(rownames(subst_matrix), 1L, 1L)
  n <- nrow(subst_matrix)
  scores <- trunc(subst_matrix[, seq_len(min(n, ncol(subst_matrix))), drop = FALSE])
  if (ncol(scores) < n) return(invisible())
  different <- outer(residues, residues, `!=`)
  bad <- which(different & !is.na(scores) & scores > 4, arr.ind = TRUE)
  if (nrow(bad) > 0L) {
    pair <- paste0(residues[bad[1, 1]], "/", residues[bad[1, 2]])
    cli::cli_abort(paste("{.arg subst_matrix} scores {pair} {scores[bad[1, 1], bad[1, 2]]}:",
                         "under {.val tcrdist} two different residues may score at most 4."),
                   call = NULL)
  }
  invisible()
}

# Sets from files come both from files: labels from a file are compared as their texts, which
# in-memory labels (where NA is a label of its own) cannot match.
check_file_sources <- function(x, y, file) {
  if (!is.null(x) && !is.null(file)) {
    cli::cli_abort("Give {.arg x} or {.arg file}, not both.", call = NULL)
  }
  if (is.null(file)) {
    cli::cli_abort("Give {.arg y_file} together with {.arg file}.", call = NULL)
  }
  if (!is.null(y)) {
    cli::cli_abort("With {.arg file}, give the target set as {.arg y_file}, not {.arg y}.",
                   call = NULL)
  }
}

# A set still in its file: the path and the header, checked; its sequences, identifiers and
# labels come back from the engine only when the result needs them.
read_file_set <- function(file, arg, sequence_column, id_column) {
  path <- check_file_path(file, arg)
  header <- read_tsv_header_cpp(path)
  sequence_column <- resolve_sequence_column(
    header, sequence_column, cli::format_inline("the header of {.arg {arg}} ({.file {file}})")
  )
  check_column_name(sequence_column, "sequence_column")
  check_columns_present(sequence_column, header, "sequence_column",
                        "the header of {.arg {arg}} ({.file {file}})", header)
  has_id <- is.character(id_column) && length(id_column) == 1L && id_column %in% header
  list(file = path, given = file, arg = arg, header = header, has_id = has_id, offset = 0L,
       column = sequence_column)
}

file_label_columns <- function(by, plan) {
  if (is.null(by)) return(character())
  if (!is.character(by) || length(by) < 1L || length(by) > 2L || anyNA(by)) {
    cli::cli_abort("With {.arg file}, {.arg by} must name one or two columns.", call = NULL)
  }
  for (set in plan_sets(plan)) {
    check_columns_present(by, set$header, "by",
                          "the header of {.arg {set$arg}} ({.file {set$given}})", set$header)
  }
  by
}

# Identity of each searched sequence of one set: equal numbers (the position of the first
# copy) for the same sequence with the same labels. `labels` are integer codes of the
# searched positions; each is folded in as one exact double key. `ids`, when given, are the
# sequences' own identities (set_keys()), which stand for match(sequences, sequences).
identity_ids <- function(sequences, labels, ids = match(sequences, sequences)) {
  for (codes in labels) {
    key <- (as.numeric(ids) - 1) * (max(codes, 0L) + 1) + codes
    ids <- match(key, key)
  }
  ids
}

# The labels of the searched positions of one set, as codes.
set_codes <- function(plan, set) {
  lapply(plan$labels$codes, function(codes) codes[set$offset + set$kept])
}

# Whether `x` is a text column of the reader (read_sequences(), read_tsv_columns_cpp()), whose
# texts the routines read from its native store without making its strings.
is_text_column <- function(x) is.character(x) && text_column_made_cpp(x) >= 0

# The searched sequences of a set; when every position is searched, the vector itself, so that
# a text column stays one.
searched_texts <- function(set) if (length(set$kept) == set$n) set$seq else set$seq[set$kept]

# The byte lengths of the sequences of `set` at positions `pos`, and with `identities` the
# sequences' identities there (match(seq[pos], seq[pos])). The lengths come from the native keys
# (found on `nthreads` threads), which read a text column in its store and copy R's strings
# once, so no vector of the set's strings is made; the identities too for a text column, whose
# strings are never made, else from the strings. A set whose residues were checked whole keeps
# the lengths the check found (`lengths`, for a sharded search), which are read instead.
set_keys <- function(set, pos, identities = FALSE, nthreads = NULL) {
  whole <- length(pos) == length(set$seq)
  if (!identities && !is.null(set$lengths)) {
    return(list(lengths = if (whole) set$lengths else set$lengths[pos]))
  }
  column <- is_text_column(set$seq)
  keys <- text_keys_cpp(set$seq, NULL, identities && column, quorvel_threads(nthreads))
  lengths <- if (whole) keys$lengths else keys$lengths[pos]
  if (!identities) return(list(lengths = lengths))
  if (column) {
    first <- keys$first[pos]
    return(list(lengths = lengths, ids = match(first, first)))
  }
  texts <- set$seq[pos]
  list(lengths = lengths, ids = match(texts, texts))
}

# The one call into the search engine (sequence_pairs_cpp) and the size checks around it. The
# engine receives plain character vectors and label codes, or the paths and columns of TSV
# files that it reads itself, and the most rows the result may have; it answers with rows, or
# with an estimate when they would be more. Its rows become sorted 1-based positions of the
# input here, the same whatever the number of threads.

# The pairs as data.frame(from, to, distance), 1-based positions of the input, sorted, and the
# plan, whose file sets now hold the columns the engine gave back.
search_pairs <- function(plan) {
  found <- run_engine(plan)
  clock <- stage_clock()
  rows <- found$pairs
  if (!is.null(rows$estimate)) {
    check_output_size(rows$estimate, rows$reason)
    cli::cli_abort("The result would have at least {rows$estimate} rows.", call = NULL)
  }
  if (!is.null(found$x_columns)) plan <- adopt_file_columns(plan, found)
  # One set's rows come sorted by the lower position, then the higher; query against target
  # rows by query position, then target position. Searched positions map to ascending input
  # positions, so the order holds.
  from <- input_positions(plan$x, rows$from)
  to <- input_positions(if (is.null(plan$y)) plan$x else plan$y, rows$to)
  distance <- rows$distance
  if (!metric_fact(plan$metric, "numeric_distance")) distance <- as.integer(distance)
  list(pairs = data.frame(from = from, to = to, distance = distance), plan = plan,
       profile = found$profile, clock = clock)
}

# The clusters of the searched sequences (x, then y) as list(membership, sizes), found by the
# engine without making the pairs, and the plan as search_pairs() gives it back.
search_components <- function(plan) {
  found <- run_engine(plan, components = TRUE)
  clock <- stage_clock()
  if (!is.null(found$x_columns)) plan <- adopt_file_columns(plan, found)
  list(components = found$components, plan = plan, profile = found$profile, clock = clock)
}

# `progress` reaches the search here, and only here. Sizes beyond `row_limit()` (or the plan's
# own `row_limit`) come back as an estimate instead of rows; `components = TRUE` asks for the
# clusters instead of the rows.
run_engine <- function(plan, components = FALSE) {
  profile <- isTRUE(getOption("Quorvel.profile"))
  clock <- stage_clock()
  sets <- lapply(plan_sets(plan), engine_set, plan = plan)
  input <- stage_clock() - clock
  # The progress bar is cli's, drawn through its C interface: its namespace is loaded only then,
  # so that a call without one never waits for it.
  if (plan$progress) loadNamespace("cli")
  found <- with_threads(plan$threads, sequence_pairs_cpp(
    sets[[1]], if (length(sets) > 1L) sets[[2]], plan$threshold, plan$metric,
    plan$scoring$matrix, plan$scoring$gap_open, plan$scoring$gap_extend, plan$link == "star",
    plan$row_limit %||% row_limit(), plan$progress, plan$threads, plan$scoring$options,
    components, profile
  ))
  if (profile) {
    found$profile <- list(stage = c("R input", found$profile$stage),
                          wall = c(input[["wall"]], found$profile$wall),
                          cpu = c(input[["cpu"]], found$profile$cpu), start = clock)
  }
  found
}

# Wall and CPU seconds of the process so far (CPU: every thread's).
stage_clock <- function() {
  t <- proc.time()
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

# Under options(Quorvel.profile = TRUE), a message with the wall time and the busy cores (CPU
# time over wall time) of each stage of the search of `found` (search_pairs() or
# search_components()): the R checks from `started` (stage_clock() as the call began) to the
# engine's call, the engine's stages, and the R result, everything since the engine returned.
report_profile <- function(found, started) {
  profile <- found$profile
  if (is.null(profile)) return(invisible())
  checks <- profile$start - started
  rest <- stage_clock() - found$clock
  stage <- c("R checks", profile$stage, "R result")
  wall <- c(checks[["wall"]], profile$wall, rest[["wall"]])
  cpu <- c(checks[["cpu"]], profile$cpu, rest[["cpu"]])
  busy <- ifelse(wall > 0, cpu / pmax(wall, 1e-9), NA_real_)
  lines <- sprintf("  %-14s %8.3f s %6.1f", stage, wall, busy)
  message(paste(c(sprintf("Quorvel stage profile (%.3f s in all, %.1f busy cores):", sum(wall),
                          sum(cpu) / max(sum(wall), 1e-9)),
                  sprintf("  %-14s %10s %6s", "stage", "wall", "busy"), lines),
                collapse = "\n"))
  invisible()
}

# A set as the engine reads it: the searched sequences and their label codes (as texts), or
# the file and its columns: the sequences, the labels, then what else the result shows.
engine_set <- function(set, plan) {
  if (is.null(set$file)) {
    codes <- set_codes(plan, set)
    return(list(sequences = searched_texts(set), labels = lapply(codes, as.character)))
  }
  give_back <- isTRUE(plan$give_back) || identical(plan$give_back, "all")
  columns <- c(plan$sequence_column, plan$by_columns)
  if (give_back && set$has_id) columns <- union(columns, plan$id_column)
  if (identical(plan$give_back, "all")) columns <- union(columns, set$header)
  list(path = set$file, columns = columns, labels = length(plan$by_columns),
       give_back = give_back)
}

# Positions of the searched sequences of a set, as positions of its input. A set read from a
# file, or one without NA, searches every row: its positions are those searched.
input_positions <- function(set, searched) {
  if (is.null(set$kept) || length(set$kept) == set$n) searched else set$kept[searched]
}

# File sets given back by the engine become sets as read_set() makes them from data frames.
adopt_file_columns <- function(plan, found) {
  as_frame <- function(columns, set) {
    if (identical(plan$give_back, "all")) {
      # Every column, in the order of the header, the AIRR counts as integers.
      columns <- columns[intersect(set$header, names(columns))]
      for (name in intersect(names(columns), airr_count_columns)) {
        columns[[name]] <- as_counts(columns[[name]], name, set$given)
      }
    }
    structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1]])))
  }
  plan$x <- file_columns_set(as_frame(found$x_columns, plan$x), "file", plan)
  if (!is.null(plan$y)) {
    plan$y <- file_columns_set(as_frame(found$y_columns, plan$y), "y_file", plan)
    plan$y$offset <- plan$x$n
  }
  plan$labels <- read_labels(if (length(plan$by_columns)) plan$by_columns, plan$x, plan$y)
  plan
}

# A set as read_set() makes it from the data frame of a file's columns, whose column of
# sequences the file's header has shown and whose fields are never NA. The columns make their
# strings only when read (read_tsv_columns_cpp()), so none is read here: in a UTF-8 locale the
# sequences are already UTF-8 as enc2utf8() would leave them.
file_columns_set <- function(frame, arg, plan) {
  sequences <- as_sequence_vector(frame[[plan$sequence_column]],
                                  paste0(arg, "$", plan$sequence_column))
  if (!isTRUE(l10n_info()[["UTF-8"]])) sequences <- enc2utf8(sequences)
  id <- plan$id_column
  ids <- if (is.character(id) && length(id) == 1L && id %in% names(frame)) {
    as.character(frame[[id]])
  }
  list(seq = sequences, kept = seq_along(sequences), ids = ids, data = frame,
       n = length(sequences), offset = 0L, column = plan$sequence_column)
}

# The most rows a result may have: what a data frame holds, and the memory limit. R's peak per
# row is the engine's (its native rows in their buffers while the R columns are filled): the
# engine compares its rows with this limit at that moment, and what R holds afterwards (the
# engine's columns and the sorted data frame, or the shards' columns while they are joined) is
# less.
row_limit <- function() {
  min(.Machine$integer.max, floor(memory_limit() / row_bytes()))
}

# Stops before a result that cannot be held: more rows than a data frame has, or more bytes
# than the memory limit.
check_output_size <- function(rows, reason) {
  if (rows <= 0) return(invisible())
  shown <- format(rows, big.mark = ",", scientific = FALSE, trim = TRUE)
  if (rows > .Machine$integer.max) {
    cli::cli_abort(paste("The result would have at least {shown} rows ({reason}), more than",
                         "the 2,147,483,647 a data frame can hold; {.code link = \"star\"}",
                         "links copies of a sequence with far fewer rows."), call = NULL)
  }
  limit <- memory_limit()
  bytes <- rows * row_bytes()
  if (bytes > limit) {
    need <- format_bytes(bytes)
    have <- format_bytes(limit)
    cli::cli_abort(paste("The result would have at least {shown} rows ({reason}), about",
                         "{need}, more than the {have} allowed by",
                         "{.code options(Quorvel.memory_limit)} or the memory available;",
                         "{.code link = \"star\"} links copies of a sequence with far fewer",
                         "rows."), call = NULL)
  }
  invisible()
}

memory_limit <- function() {
  limit <- getOption("Quorvel.memory_limit")
  if (!is.null(limit)) {
    if (!is_number(limit) || limit < 0) {
      cli::cli_abort("{.code options(Quorvel.memory_limit)} must be a number of bytes.",
                     call = NULL)
    }
    return(as.numeric(limit))
  }
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 10L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line)))
  if (length(kb) == 1L && !is.na(kb)) kb * 1024 else Inf
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- min(max(0, floor(log(bytes, 1000))), length(units) - 1)
  paste(format(signif(bytes / 1000^power, 3), scientific = FALSE), units[power + 1])
}

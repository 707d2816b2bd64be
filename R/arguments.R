# Argument checks shared by the user-facing functions, so that the same check says the same
# thing wherever it runs: flags, option strings, column names, file paths, single-byte
# symbols, sequence vectors and their NA values, optional packages. Every message names the
# argument as the user wrote it; all of this runs on R's thread, before any routine is called.

`%||%` <- function(a, b) if (is.null(a)) b else a

is_flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)

is_number <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v)

# One number without a fraction (infinite values pass; callers bound them as they need).
is_whole <- function(v) is_number(v) && v == trunc(v)

# One string, neither NA nor empty: a column name, a path.
is_string <- function(v) is.character(v) && length(v) == 1L && !is.na(v) && nzchar(v)

check_flag <- function(v, arg) {
  if (!is_flag(v)) {
    cli::cli_abort("{.arg {arg}} must be {.code TRUE} or {.code FALSE}.", call = NULL)
  }
  v
}

check_column_name <- function(v, arg, null_ok = FALSE) {
  if (null_ok && is.null(v)) return(v)
  if (!is_string(v)) {
    if (null_ok) {
      cli::cli_abort("{.arg {arg}} must be {.code NULL} or one column name.", call = NULL)
    }
    cli::cli_abort("{.arg {arg}} must be one column name.", call = NULL)
  }
  v
}

# Stops when some of `columns`, named in `arg`, are not among `present`. `where` says what
# holds the columns, as cli text evaluated in `envir` (such as "{.arg x}"), and is formatted
# only then, as formatting costs milliseconds; `header`, when given, is listed as a hint.
check_columns_present <- function(columns, present, arg, where, header = NULL,
                                  envir = parent.frame()) {
  absent <- setdiff(columns, present)
  if (!length(absent)) return(invisible(columns))
  holder <- cli::format_inline(where, .envir = envir)
  cli::cli_abort(c(
    "{cli::qty(absent)}Column{?s} {.code {absent}} named in {.arg {arg}} not found in {holder}.",
    i = if (!is.null(header)) "The header has {.val {header}}."
  ), call = NULL)
}

# The path of an existing file given as `arg`, with `~` expanded.
check_file_path <- function(file, arg) {
  if (!is.character(file) || length(file) != 1L || is.na(file)) {
    cli::cli_abort("{.arg {arg}} must be a single path.", call = NULL)
  }
  path <- path.expand(file)
  if (!file.exists(path) || dir.exists(path)) {
    cli::cli_abort("{.arg {arg}} is {.file {file}}, which is not an existing file.", call = NULL)
  }
  path
}

# One single-byte character, such as a mask or a padding symbol.
check_byte_symbol <- function(v, arg, example) {
  if (!is.character(v) || length(v) != 1L || is.na(v) || nchar(v, type = "bytes") != 1L) {
    cli::cli_abort("{.arg {arg}} must be one single-byte character, such as {.val {example}}.",
                   call = NULL)
  }
  v
}

# match.arg() with a message that names the argument.
choose_option <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[[1]])
  if (is.character(value) && length(value) == 1L && !is.na(value)) {
    hit <- tryCatch(match.arg(value, choices), error = function(e) NULL)
    if (!is.null(hit)) return(hit)
  }
  shown <- if (is.character(value) && length(value) == 1L) encodeString(value, quote = '"')
           else paste(deparse(value), collapse = " ")
  cli::cli_abort("{.arg {arg}} must be one of {.or {.val {choices}}}, not {shown}.",
                 call = NULL)
}

# Sequences as a character vector (a factor becomes its labels). `what` names them: the
# argument, or the argument and its column (`x$junction_aa`); `frame_ok` says whether the
# argument itself may have been a data frame, so that the message offers one.
as_sequence_vector <- function(x, what, frame_ok = FALSE) {
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x)) {
    kinds <- if (frame_ok) "a character vector, a factor or a data frame"
             else "a character vector or a factor"
    cli::cli_abort("{.arg {what}} must be {kinds} of sequences, not {.obj_type_friendly {x}}.",
                   call = NULL)
  }
  x
}

# anyNA(v), without reading the strings of a text column that R has not taken over whole: until
# R changes one of its strings, which makes them all, such a column holds no NA.
has_na <- function(v) {
  if (is_text_column(v) && text_column_made_cpp(v) < length(v)) return(FALSE)
  anyNA(v)
}

# Stops at the first NA of `v`, a vector of `noun`s named `what`; `advice` ends the sentence.
check_no_na <- function(v, what, noun, advice = NULL) {
  if (!has_na(v)) return(invisible(v))
  at <- which(is.na(v))[1]
  cli::cli_abort(paste0("{.arg {what}} has an NA {noun} at position {at}",
                        if (!is.null(advice)) paste0("; ", advice), "."), call = NULL)
}

# Stops when an optional package is missing; `usage` says which use of `fun` needs it.
need_package <- function(package, fun, usage = NULL) {
  if (!requireNamespace(package, quietly = TRUE)) {
    cli::cli_abort(c(paste0("{.fun {fun}}", if (!is.null(usage)) " with {.code {usage}}",
                            " needs the {.pkg {package}} package."),
                     i = "Install it with {.code install.packages(\"{package}\")}."),
                   call = NULL)
  }
}

# The column of sequences among `present` (the columns of a data frame or a file's header,
# described by `where`, formatted text): `sequence_column` when given, else the first of the
# AIRR and common names that is there.
resolve_sequence_column <- function(present, sequence_column, where) {
  if (!is.null(sequence_column)) return(sequence_column)
  found <- intersect(sequence_columns, present)
  if (length(found)) return(found[1])
  where <- gsub("([{}])", "\\1\\1", where) # formatted already: its braces are text
  cli::cli_abort(c(paste(where, "has no column of sequences: none of {.field junction_aa},",
                         "{.field cdr3_aa} or {.field cdr3}."),
                   i = "Its columns are {.val {present}}.",
                   i = "Name the column of sequences with {.arg sequence_column}."),
                 call = NULL)
}

# The names a column of sequences goes by, in the order they are looked for.
sequence_columns <- c("junction_aa", "cdr3_aa", "cdr3")

# The sequences of a motif or encoding call: a character vector, or the column of sequences of
# a data frame (resolve_sequence_column). `labels` are vectors of labels as long as the
# sequences, named as the user wrote them; `na` says whether an NA sequence or label stops the
# call or leaves its sequence out. Gives the sequences kept, `kept` (their positions in the
# input) and the labels of the sequences kept.
input_sequences <- function(x, sequence_column = NULL, na = "error", labels = list()) {
  what <- "x"
  frame <- is.data.frame(x)
  if (frame) {
    column <- resolve_sequence_column(names(x), sequence_column, cli::format_inline("{.arg x}"))
    check_column_name(column, "sequence_column")
    check_columns_present(column, names(x), "sequence_column", "{.arg x}")
    what <- paste0("x$", column)
    x <- x[[column]]
  }
  x <- as_sequence_vector(x, what, frame_ok = !frame)
  names(x) <- NULL
  kept <- kept_positions(x, what, na, labels)
  if (length(kept) < length(x)) {
    x <- x[kept]
    labels <- lapply(labels, `[`, kept)
  }
  list(sequences = x, kept = kept, labels = labels)
}

# The positions of the sequences `x` (named `what`) that a call keeps under `na`: "error" stops
# at the first NA sequence or NA label (`labels`, vectors named as the user wrote them), "drop"
# leaves those sequences out.
kept_positions <- function(x, what, na, labels = list()) {
  if (na == "error") {
    check_no_na(x, what, "sequence", "use {.code na = \"drop\"} to leave NA sequences out")
    for (arg in names(labels)) {
      check_no_na(labels[[arg]], arg, "label",
                  "use {.code na = \"drop\"} to leave out the sequences with NA labels")
    }
    return(seq_along(x))
  }
  missing <- is.na(x)
  for (v in labels) missing <- missing | is.na(v)
  which(!missing)
}

choose_na <- function(na) choose_option(na, c("error", "drop"), "na")

# A function's input: `x`, or the data frame of the columns it reads from `file` (read_file_frame).
check_one_source <- function(x, file) {
  if (!is.null(x) && !is.null(file)) {
    cli::cli_abort("Give {.arg x} or {.arg file}, not both.", call = NULL)
  }
  if (is.null(x) && is.null(file)) cli::cli_abort("Give {.arg x} or {.arg file}.", call = NULL)
}

# Residues outside `allowed` (single-byte symbols), counted over the sequences `x` (named
# `what`): a message (with the first few and whether lowercase letters are the cause), an error,
# or nothing, as `unknown` says. `effect` ends the sentence: what happens to such residues.
# The bytes are tested on `nthreads` threads; the byte lengths of `x` come back invisibly, as
# the test finds them (NULL when nothing was tested).
check_residues <- function(x, allowed, unknown, what, effect, nthreads = NULL) {
  if (unknown == "ignore" || !length(x)) return(invisible(NULL))
  # Natively: a text column's bytes in its store, making no string, R's strings copied once
  # (an NA reads as its two letters there, and is no sequence).
  keys <- text_keys_cpp(x, paste(allowed, collapse = ""), FALSE, quorvel_threads(nthreads))
  bad <- keys$outside
  bad <- bad[!is.na(x[bad])]
  if (!length(bad)) return(invisible(keys$lengths))
  lower <- sum(grepl("[a-z]", x[bad], useBytes = TRUE))
  shown <- utils::head(bad, 3)
  text <- c(
    paste("{length(bad)} sequence{?s} of {.arg {what}} {cli::qty(length(bad))}hold{?s/}",
          "residues outside the alphabet; {effect}."),
    i = "{cli::qty(length(shown))}First{?/ ones}: {.val {x[shown]}} (position{?s} {shown}).",
    if (lower > 0) c(i = paste("{lower} of them hold{?s/} lowercase letters: {.code toupper()}",
                               "them if they are residues.")),
    if (unknown == "message") {
      c(i = paste("{.code unknown = \"error\"} stops here instead, {.code unknown = \"ignore\"}",
                  "is silent."))
    }
  )
  if (unknown == "error") cli::cli_abort(text, call = NULL)
  cli::cli_inform(text, class = "quorvel_unknown_residues")
  invisible(keys$lengths)
}

# The symbols of the edit metrics' residues: ASCII letters.
ascii_letters <- c(LETTERS, letters)

choose_unknown <- function(unknown) {
  choose_option(unknown, c("message", "error", "ignore"), "unknown")
}

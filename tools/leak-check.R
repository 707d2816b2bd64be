# The routines' failure paths, for LeakSanitizer (tools/sanitize.sh runs this under it): for
# every row of the harness table (tests/testthat/helper-routine-table.R), its small call, its
# argument error, a Ctrl-C in its large call and a result R cannot allocate, three times each,
# with two calls of the edge list beyond the table's: copies whose rows could not be held, and
# 4.5 million rows found. Any native object left behind by an R error or long jump is reported
# as a leak when the process ends. A call that does not end as its row says has not walked its
# path, and ends the run with status 1.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- if (length(script) == 1) file.path(dirname(script), "..") else "."
source(file.path(root, "tests", "testthat", "helper-routine-table.R"))
suppressPackageStartupMessages(library(Quorvel))
set.seed(1)
options(Quorvel.team_by_work = FALSE)

outcome <- function(expr) {
  tryCatch({
    expr
    "ok"
  }, error = function(e) conditionMessage(e), interrupt = function(e) "interrupted")
}

# Each call: the routine, its arguments, the outcome it must have (a message, a pattern, "ok"
# or "interrupted"), and whether it runs with R's heap capped.
calls <- list()
add <- function(label, routine, args, expect, pattern = FALSE, capped = FALSE) {
  calls[[label]] <<- list(routine = routine, args = args, expect = expect, pattern = pattern,
                          capped = capped)
}
for (name in names(routine_table)) {
  row <- routine_table[[name]]
  add(paste(name, "small"), name, row$small(1), "ok")
  if (is.function(row$bad)) {
    bad <- row$bad(1)
    add(paste(name, "bad"), name, bad,
        if (is.function(row$bad_message)) row$bad_message(bad) else row$bad_message)
  }
  if (is.function(row$too_big)) {
    add(paste(name, "too_big"), name, row$too_big(1), row$too_big_message, pattern = TRUE,
        capped = TRUE)
  }
  if (is.numeric(row$interrupt)) add(paste(name, "large"), name, row$large(1), "interrupted")
}
add("fast_edge_list copies", "fast_edge_list", edge_args(rep("CASS", 1e5)),
    "^With `link_mode = \"all\"`, identical sequences alone would give", pattern = TRUE)
add("fast_edge_list many rows", "fast_edge_list",
    edge_args(seeded(1, table_sequences(3000, 12, 0, 0)), 0.99, link_mode = "star"), "ok")

run <- function(call) {
  row <- routine_table[[call$routine]]
  if (identical(call$expect, "interrupted")) {
    return(interrupt_after(row$interrupt, table_call(call$routine, call$args, 2L))$outcome)
  }
  outcome(table_call(call$routine, call$args, 2L))
}
matches <- function(call, seen) {
  if (call$pattern) grepl(call$expect, seen) else identical(seen, call$expect)
}

# Each result R cannot allocate is asked for with 20 MB of R's heap left free (cap_heap()), and
# R's heap must not grow from one round to the next: an R object that a routine keeps
# protected after a failed call is in no native leak report.
seen <- character(0)
took <- numeric(0)
wrong <- character(0)
held <- numeric(0)
for (round in 1:3) {
  for (label in names(calls)) {
    call <- calls[[label]]
    cap <- if (call$capped) cap_heap()
    started <- Sys.time()
    seen[[label]] <- run(call)
    took[[label]] <- max(took[label], as.numeric(difftime(Sys.time(), started, units = "secs")),
                         na.rm = TRUE)
    rm(cap)
    invisible(mem.maxVSize(Inf))
    if (!matches(call, seen[[label]])) wrong <- union(wrong, label)
  }
  held[round] <- gc()[2, 2]
}
grown <- held[3] - held[1]
cat(sprintf("%-30s %5.1fs %s\n", names(seen), took[names(seen)], substr(seen, 1, 64)), sep = "")
cat(sprintf("R's heap after each round: %s MB\n", paste(round(held, 1), collapse = ", ")))
if (length(wrong)) {
  cat("\nCalls that did not end as their rows say (their failure paths were not walked):\n")
  for (label in wrong) {
    cat(sprintf("  %s: expected %s, got %s\n", label, calls[[label]]$expect, seen[label]))
  }
}
if (grown > 5) cat("\nR's heap grew: failed calls left R objects protected.\n")
if (length(wrong) || grown > 5) quit(status = 1)

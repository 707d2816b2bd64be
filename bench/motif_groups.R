# Grouped motif counts: motif_counts(by = epitope) over the 1,106 epitope groups of the human
# TRB CDR3s of cdr3.tsv, beside one call on all of those sequences and beside the split() loop
# of single calls an R user would write, k = 3 with and without masked variants, at 1 and 4
# threads. The grouped rows are checked against the loop's. Each case runs in a child Rscript
# (see run.R), which reports its own peak memory.

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

split_loop <- function(x, by, ...) {
  parts <- lapply(split(x, by), Quorvel::motif_counts, ...)
  out <- do.call(rbind, Map(function(g, m) cbind(group = rep(g, nrow(m)), m), names(parts),
                            parts))
  rownames(out) <- NULL
  out
}

group_case <- function(case) {
  loadNamespace("Quorvel")
  input <- readRDS(case$input)
  fun <- switch(case$impl,
    one_call = function() Quorvel::motif_counts(input$cdr3, k = 3, masked = case$masked,
                                                nthreads = case$threads),
    grouped = function() Quorvel::motif_counts(input$cdr3, k = 3, masked = case$masked,
                                               by = input$epitope, nthreads = case$threads),
    split_loop = function() split_loop(input$cdr3, input$epitope, k = 3, masked = case$masked,
                                       nthreads = case$threads)
  )
  rss <- start_measuring()
  timing <- time_reps(fun, case$reps)
  rows <- timing$value
  if (case$impl != "one_call") names(rows)[1] <- "group"
  list(seconds = timing$median, reps = timing$reps, busy = timing$busy, rss_mb = rss,
       rows = rows)
}

main <- function() {
  path <- file.path(data_dir(), "cdr3.tsv")
  if (!file.exists(path)) return(bench_skip("MOTIF COUNTS PER GROUP", paste(path, "not found")))
  tab <- utils::read.delim(path, quote = "", comment.char = "", na.strings = character(),
                           colClasses = "character")
  tab <- tab[tab$species == "HomoSapiens" & tab$chain == "TRB", c("cdr3", "epitope")]
  input <- save_input(tab, "motif-groups")
  reps <- if (bench_quick()) 1L else 9L
  thread_set <- unique(c(1L, min(4L, all_cores())))
  impls <- c("one_call", "grouped", "split_loop")
  bench_header("MOTIF COUNTS PER GROUP: motif_counts(by = )", sprintf(
    "%s human TRB CDR3s of %s in %s epitope groups", format_count(nrow(tab)),
    normalizePath(path), format_count(length(unique(tab$epitope)))), sprintf(paste(
    "k = 3 with and without masked variants; %s at %s threads; median of up to %d runs"),
    paste(impls, collapse = ", "), paste(thread_set, collapse = " and "), reps))
  rows <- list()
  for (masked in c(FALSE, TRUE)) {
    for (threads in thread_set) {
      res <- lapply(impls, function(impl) {
        run_case(list(input = input, impl = impl, masked = masked, threads = threads,
                      reps = reps))
      })
      names(res) <- impls
      secs <- vapply(res, function(x) x$seconds %||% NA_real_, 0)
      same <- if (is.null(res$grouped$error) && is.null(res$split_loop$error)) {
        if (identical(res$grouped$rows, res$split_loop$rows)) "yes" else "NO"
      } else {
        "-"
      }
      rows[[length(rows) + 1]] <- data.frame(
        masked = if (masked) "yes" else "no", threads = threads, impl = impls,
        runs = vapply(res, function(x) x$reps %||% 0L, 0L),
        median_s = format_num(secs),
        x_one_call = format_ratio(secs / secs[["one_call"]]),
        busy_cores = format_num(vapply(res, function(x) x$busy %||% NA_real_, 0), 2),
        rows = format_count(vapply(res, function(x) NROW(x$rows), 0L)),
        peak_MB = format_mb(vapply(res, function(x) x$peak_mb %||% NA_real_, 0)),
        grouped_equals_loop = c("-", same, "-"),
        error = vapply(res, function(x) x$error %||% "", ""))
    }
  }
  out <- do.call(rbind, rows)
  if (all(out$error == "")) out$error <- NULL
  print_table(out, paste(
    "Motif counts per epitope group (x_one_call = time over one call on all sequences; target:",
    "grouped <= 2x; split_loop = lapply(split(x, epitope), motif_counts) and rbind; busy_cores",
    "= CPU time over wall time of the timed runs; peak_MB = the case's child process)"))
  bench_footer()
}

bench_entry(group_case, main)

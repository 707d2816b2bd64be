# Motif counting speed: calculateMotif_cpp at 1 thread and all cores against a plain
# single-threaded std::unordered_map counter (reference_counter.cpp, compiled in this run) and a
# vectorised base-R count, on 10^6 CDR3s, k = 2, 3, 4, with and without masked variants.
# Every implementation's rows are checked against the routine's at 1 thread. Each case runs in
# a child Rscript (see run.R), which reports its own peak memory.

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

mask <- "X" # not a residue of the data, so a variant never equals a window

# What an R user would write: every window by substring, each mask position by `substr<-`,
# one table() per set of strings, and the tables summed by motif.
base_r_count <- function(seqs, k, masked, mask) {
  windows <- pmax(nchar(seqs, type = "bytes") - k + 1L, 0L)
  starts <- sequence(windows)
  motifs <- substring(rep.int(seqs, windows), starts, starts + k - 1L)
  sets <- list(motifs)
  if (masked) {
    for (j in seq_len(k)) {
      variant <- motifs
      substr(variant, j, j) <- mask
      sets[[j + 1L]] <- variant
    }
  }
  counts <- unlist(lapply(sets, function(s) {
    t <- table(s)
    stats::setNames(as.numeric(t), names(t))
  }))
  summed <- rowsum(counts, names(counts), reorder = FALSE)
  list(motif = rownames(summed), frequency = summed[, 1])
}

# Rows in byte order with double counts, so that any two implementations compare with identical().
canonical_rows <- function(res) {
  o <- order(res$motif, method = "radix")
  list(motif = as.character(res$motif)[o], frequency = as.numeric(res$frequency)[o])
}

motif_case <- function(case) {
  loadNamespace("Quorvel")
  seqs <- readRDS(case$input)
  k <- case$k
  fun <- switch(case$impl,
    quorvel = function() Quorvel::calculateMotif_cpp(seqs, k, case$masked, mask, case$threads),
    reference = {
      Rcpp::sourceCpp(file.path(bench_dir, "reference_counter.cpp"), cacheDir = case$cache)
      function() reference_count(seqs, k, case$masked, mask)
    },
    base_r = function() base_r_count(seqs, k, case$masked, mask)
  )
  rss <- start_measuring()
  timing <- time_reps(fun, case$reps)
  list(seconds = timing$median, reps = timing$reps, busy = timing$busy, rss_mb = rss,
       rows = canonical_rows(timing$value))
}

main <- function() {
  quick <- bench_quick()
  n <- if (quick) 20000L else 1000000L
  reps <- if (quick) 1L else 3L
  pool <- load_sequences()
  seqs <- draw_sequences(pool, n, seed = 1L)
  input <- save_input(seqs, "motif-sequences")
  bench_header("MOTIF COUNTING: calculateMotif_cpp", attr(pool, "source"), sprintf(paste(
    "%s sequences, %s; k = 2, 3, 4 with and without masked variants (mask symbol %s); the",
    "routine at %s threads, the reference counter and base R at 1; long motifs on 20,000 at 1",
    "and 8 threads; median of up to %d runs"),
    format_count(n), attr(seqs, "how"), mask, paste(thread_counts(), collapse = " and "), reps))

  cache <- file.path(work_dir(), "rcpp-cache")
  t0 <- proc.time()[["elapsed"]]
  Rcpp::sourceCpp(file.path(bench_dir, "reference_counter.cpp"), cacheDir = cache)
  bench_note(sprintf(paste("reference counter compiled in %.1f s (std::unordered_map<std::string,",
                           "uint64_t>, one thread)"), proc.time()[["elapsed"]] - t0))

  impls <- rbind(data.frame(impl = "quorvel", threads = thread_counts()),
                 data.frame(impl = c("reference", "base_r"), threads = 1L))
  lens <- nchar(seqs, type = "bytes")
  rows <- list()
  targets <- list()
  for (k in 2:4) {
    windows <- sum(pmax(lens - k + 1, 0))
    for (masked in c(FALSE, TRUE)) {
      strings <- windows * (if (masked) k + 1 else 1)
      res <- lapply(seq_len(nrow(impls)), function(r) {
        run_case(list(input = input, k = k, masked = masked, impl = impls$impl[r],
                      threads = impls$threads[r], reps = reps, cache = cache))
      })
      failed <- vapply(res, function(x) !is.null(x$error), TRUE)
      secs <- vapply(res, function(x) if (is.null(x$error)) x$seconds else NA_real_, 0)
      base <- res[[1]]$rows
      agree <- vapply(seq_along(res), function(r) {
        if (failed[r]) return(paste("FAILED:", res[[r]]$error))
        x <- res[[r]]$rows
        total_ok <- isTRUE(all.equal(sum(x$frequency), strings))
        if (identical(x, base) && total_ok) "yes" else "NO"
      }, "")
      ref_s <- secs[impls$impl == "reference"]
      r_s <- secs[impls$impl == "base_r"]
      rows[[length(rows) + 1]] <- data.frame(
        k = k, masked = if (masked) "yes" else "no", impl = impls$impl, threads = impls$threads,
        windows = format_count(windows), strings = format_count(strings),
        runs = vapply(res, function(x) if (is.null(x$error)) x$reps else 0L, 0L),
        median_s = format_num(secs), Mwindows_per_s = format_num(windows / secs / 1e6),
        vs_reference = format_ratio(ref_s / secs), vs_base_r = format_ratio(r_s / secs),
        busy_cores = format_num(vapply(res, function(x) x$busy %||% NA_real_, 0), 2),
        rss_before_MB = format_mb(vapply(res, function(x) x$rss_mb %||% NA_real_, 0)),
        peak_MB = format_mb(vapply(res, function(x) x$peak_mb %||% NA_real_, 0)),
        rows = format_count(length(base$motif)), same_rows = agree)
      one <- secs[impls$impl == "quorvel" & impls$threads == 1L]
      all <- secs[impls$impl == "quorvel" & impls$threads == all_cores()]
      targets[[length(targets) + 1]] <- data.frame(
        k = k, masked = if (masked) "yes" else "no",
        one_thread_vs_reference = format_ratio(ref_s / one),
        target_1 = ">= 3x",
        all_cores_vs_one_thread = format_ratio(one / all),
        target_2 = sprintf(">= %.1fx (0.6 x %d cores)", 0.6 * all_cores(), all_cores()),
        parallel_efficiency = sprintf("%.2f", one / all / all_cores()))
    }
  }
  # A call without any motif length still copies every text out of R and builds an empty
  # result: that part is serial, and it bounds what more threads can gain.
  fixed <- vapply(thread_counts(), function(t) {
    x <- run_case(list(input = input, k = integer(0), masked = TRUE, impl = "quorvel",
                       threads = t, reps = reps))
    x$seconds %||% NA_real_
  }, 0)
  long_motifs <- long_motif_table(pool, reps)
  print_table(do.call(rbind, rows), paste(
    "Motif counting, one row per implementation (windows = k-mer windows; strings = windows plus",
    "masked variants counted; vs_* = speed-up of the row over that peer; busy_cores = CPU time",
    "over wall time of the timed runs; peak_MB = the case's child process, rss_before_MB = its",
    "size with the input loaded)"))
  print_table(do.call(rbind, targets), "Targets")
  print_table(long_motifs, paste(
    "Long motifs (8 bytes or more, counted as byte keys) beside short ones (packed into words):",
    "2 x 10^4 sequences with masked variants, 1 thread against 8; speed_up = 1-thread time over",
    "8-thread time, busy_cores = CPU time over wall time of the 8-thread runs"))
  bench_note(sprintf(paste("\nfixed cost of one call with no motif length (texts copied out of R,",
                           "empty result): %s s at %s threads"),
                     paste(format_num(fixed), collapse = " / "),
                     paste(thread_counts(), collapse = " / ")))
  bench_footer()
}

# k = 1:7 and k = 8:9 with masked variants on 2 x 10^4 sequences at 1 and 8 threads: the long
# motifs must scale with threads as the short ones do.
long_motif_table <- function(pool, reps) {
  seqs <- draw_sequences(pool, 20000L, seed = 2L)
  input <- save_input(seqs, "motif-long-sequences")
  rows <- lapply(list(`1:7` = 1:7, `8:9` = 8:9), function(k) {
    res <- lapply(c(1L, 8L), function(t) {
      run_case(list(input = input, k = k, masked = TRUE, impl = "quorvel", threads = t,
                    reps = reps))
    })
    secs <- vapply(res, function(x) x$seconds %||% NA_real_, 0)
    data.frame(k = paste(range(k), collapse = ":"), masked = "yes",
               seconds_1_thread = format_num(secs[1]), seconds_8_threads = format_num(secs[2]),
               speed_up = format_ratio(secs[1] / secs[2]),
               busy_cores = format_num(res[[2]]$busy %||% NA_real_),
               peak_MB_8_threads = format_mb(res[[2]]$peak_mb %||% NA_real_),
               same_rows = if (identical(res[[1]]$rows, res[[2]]$rows)) "yes" else "NO",
               rows = format_count(length(res[[1]]$rows$motif)))
  })
  do.call(rbind, rows)
}

bench_entry(motif_case, main)

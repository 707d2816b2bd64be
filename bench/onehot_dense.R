# Dense one-hot: encode_onehot(output = "matrix") as integers from its own routine, beside the
# doubles of encodeSequences_cpp(), which the dense outputs of encode_onehot() used to come from
# (the routine fills both the array and the matrix; the function kept one). 2 x 10^5 CDR3s
# (drawn from cdr3.tsv) in 21 positions of 20 residues plus padding: 441 columns. Every case runs
# in a child Rscript under /usr/bin/time -v, which gives its peak resident memory and CPU time;
# the child itself reports the median time of the call. A child that only loads the input gives
# the baseline.

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

encoded_length <- 21L

dense_case <- function(case) {
  loadNamespace("Quorvel")
  seqs <- readRDS(case$input)
  alphabet <- Quorvel::standard_residues
  fun <- switch(case$run,
    none = function() NULL,
    doubles = function() {
      # what encode_onehot() did before: the routine's two arrays, the matrix kept and named
      res <- Quorvel::encodeSequences_cpp(seqs, "onehot", alphabet, NULL, "-", "none",
                                          encoded_length, case$threads)
      m <- res$flattened
      dimnames(m) <- list(NULL, paste0("p", rep(seq_len(encoded_length), each = 21), "_",
                                       c(alphabet, "-")))
      m
    },
    integers = function() {
      Quorvel::encode_onehot(seqs, length = encoded_length, output = "matrix",
                             nthreads = case$threads)
    }
  )
  timing <- suppressMessages(time_reps(fun, case$reps))
  value <- timing$value
  list(seconds = timing$median, reps = timing$reps,
       size_mb = as.numeric(utils::object.size(value)) / 2^20,
       check = if (!is.null(value)) {
         c(type = typeof(value), cols = ncol(value),
           ones_ok = sum(value) == length(seqs) * encoded_length)
       })
}

main <- function() {
  quick <- bench_quick()
  n <- if (quick) 2e4 else 2e5
  reps <- if (quick) 1L else 3L
  pool <- load_sequences()
  threads <- unique(c(1L, min(4L, all_cores())))
  bench_header("DENSE ONE-HOT: integers from their own routine beside the routine's doubles",
               attr(pool, "source"), sprintf(paste(
    "n = %s; length %d, 21 features per position (441 columns); threads %s; median of up to",
    "%d runs; peak = Maximum resident set size of the case's child (/usr/bin/time -v)"),
    format_count(n), encoded_length, paste(threads, collapse = " and "), reps))
  seqs <- draw_sequences(pool, as.integer(n), seed = 5L)
  input <- save_input(seqs, sprintf("dense-%d", as.integer(n)))
  cases <- rbind(data.frame(run = "none", threads = 1L),
                 expand.grid(run = c("doubles", "integers"), threads = threads,
                             stringsAsFactors = FALSE))
  rows <- lapply(seq_len(nrow(cases)), function(r) {
    res <- run_case(list(input = input, run = cases$run[r], threads = cases$threads[r],
                         reps = reps), timed = TRUE)
    data.frame(run = cases$run[r], threads = cases$threads[r],
               median_s = res$seconds %||% NA_real_, result_MB = res$size_mb %||% NA_real_,
               peak_MB = res$peak_mb %||% NA_real_, busy_cores = res$busy_cores %||% NA_real_,
               check = if (is.null(res$check)) res$error %||% "-" else
                 paste(names(res$check), res$check, sep = "=", collapse = " "))
  })
  tab <- do.call(rbind, rows)
  base <- tab$peak_MB[tab$run == "none"]
  ratio <- vapply(seq_len(nrow(tab)), function(r) {
    if (tab$run[r] != "integers") return(NA_real_)
    before <- tab[tab$run == "doubles" & tab$threads == tab$threads[r], ]
    (tab$peak_MB[r] - base) / (before$peak_MB - base)
  }, 0)
  time_ratio <- vapply(seq_len(nrow(tab)), function(r) {
    if (tab$run[r] != "integers") return(NA_real_)
    tab$median_s[r] / tab$median_s[tab$run == "doubles" & tab$threads == tab$threads[r]]
  }, 0)
  shown <- data.frame(run = tab$run, threads = tab$threads, median_s = format_num(tab$median_s),
                      result_MB = format_mb(tab$result_MB), peak_MB = format_mb(tab$peak_MB),
                      added_peak_over_doubles = ifelse(is.na(ratio), "-", sprintf("%.3f", ratio)),
                      time_over_doubles = format_ratio(time_ratio),
                      busy_cores = ifelse(is.na(tab$busy_cores), "-",
                                          sprintf("%.2f", tab$busy_cores)),
                      check = tab$check)
  print_table(shown, paste(
    "Dense one-hot matrices (run none = the child loading its input only; doubles = the",
    "routine behind the previous encode_onehot(); added_peak_over_doubles = peak above the",
    "baseline, integers over doubles at the same threads, expected near 0.25)"))
  bench_footer()
}

bench_entry(dense_case, main)

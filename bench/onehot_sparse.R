# Sparse one-hot: encode_onehot(output = "sparse") on 10^5 and 10^6 CDR3s (drawn from
# cdr3.tsv), length 20, 20 residues plus padding, beside the dense output (output = "matrix",
# which the routine builds together with the array). Every case runs in a child Rscript under
# /usr/bin/time -v, which gives its peak resident memory and CPU time; the child itself reports
# the median time of the call. The dense output at 10^6 needs about 6.7 GB, more than one
# process may take here, so it is measured at 10^5 and 2 x 10^5 and extrapolated linearly.
# A child that only loads the input gives the baseline.

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

encoded_length <- 20L

onehot_case <- function(case) {
  loadNamespace("Quorvel")
  if (case$output == "sparse") loadNamespace("Matrix")
  seqs <- readRDS(case$input)
  fun <- switch(case$output,
    none = function() NULL,
    function() Quorvel::encode_onehot(seqs, length = encoded_length, output = case$output,
                                       nthreads = case$threads)
  )
  timing <- suppressMessages(time_reps(fun, case$reps))
  value <- timing$value
  list(seconds = timing$median, reps = timing$reps,
       size_mb = as.numeric(utils::object.size(value)) / 2^20,
       check = if (case$output == "sparse") {
         c(nnz = length(value@x), rows = nrow(value), cols = ncol(value),
           row_sums_ok = all(Matrix::rowSums(value) == encoded_length))
       })
}

main <- function() {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    return(bench_skip("SPARSE ONE-HOT", "Matrix is not installed"))
  }
  quick <- bench_quick()
  sizes <- if (quick) c(1e4, 2e4, 1e5) else c(1e5, 2e5, 1e6)
  reps <- if (quick) 1L else 3L
  pool <- load_sequences()
  threads <- unique(c(1L, min(4L, all_cores())))
  bench_header("SPARSE ONE-HOT: encode_onehot(output = \"sparse\") beside the dense output",
               attr(pool, "source"), sprintf(paste(
    "n = %s; sparse at every size, dense at the two smaller (extrapolated to the largest);",
    "threads %s; length %d, 21 features per position; median of up to %d runs; peak = Maximum",
    "resident set size of the case's child (/usr/bin/time -v)"),
    paste(format_count(sizes), collapse = ", "), paste(threads, collapse = " and "),
    encoded_length, reps))
  rows <- list()
  for (n in sizes) {
    seqs <- draw_sequences(pool, as.integer(n), seed = 3L)
    input <- save_input(seqs, sprintf("onehot-%d", as.integer(n)))
    dense_fits <- n <= sizes[2]
    cases <- rbind(data.frame(output = "none", threads = 1L),
                   data.frame(output = "sparse", threads = threads),
                   if (dense_fits) data.frame(output = "matrix", threads = threads))
    for (r in seq_len(nrow(cases))) {
      res <- run_case(list(input = input, output = cases$output[r], threads = cases$threads[r],
                           reps = reps), timed = TRUE)
      rows[[length(rows) + 1]] <- data.frame(
        n = as.integer(n), output = cases$output[r], threads = cases$threads[r],
        median_s = res$seconds %||% NA_real_, result_MB = res$size_mb %||% NA_real_,
        peak_MB = res$peak_mb %||% NA_real_, busy_cores = res$busy_cores %||% NA_real_,
        check = if (is.null(res$check)) res$error %||% "-" else
          paste(names(res$check), res$check, sep = "=", collapse = " "))
    }
  }
  tab <- do.call(rbind, rows)
  # Dense at the largest size: a straight line through the two sizes where it was measured.
  extra <- lapply(threads, function(t) {
    d <- tab[tab$output == "matrix" & tab$threads == t, ]
    slope <- function(col) diff(d[[col]]) / diff(d$n)
    at <- function(col) d[[col]][1] + slope(col) * (max(sizes) - d$n[1])
    data.frame(n = as.integer(max(sizes)), output = "matrix (extrapolated)", threads = t,
               median_s = at("median_s"), result_MB = at("result_MB"), peak_MB = at("peak_MB"),
               busy_cores = NA_real_, check = "-")
  })
  tab <- rbind(tab, do.call(rbind, extra))
  tab <- tab[order(tab$n, tab$threads, tab$output), ]
  ratio <- vapply(seq_len(nrow(tab)), function(r) {
    if (tab$output[r] != "sparse") return(NA_real_)
    dense <- tab$peak_MB[tab$n == tab$n[r] & tab$threads == tab$threads[r] &
                           startsWith(tab$output, "matrix")]
    if (length(dense)) tab$peak_MB[r] / dense[1] else NA_real_
  }, 0)
  shown <- data.frame(n = format_count(tab$n), output = tab$output, threads = tab$threads,
                      median_s = format_num(tab$median_s), result_MB = format_mb(tab$result_MB),
                      peak_MB = format_mb(tab$peak_MB),
                      sparse_over_dense_peak = ifelse(is.na(ratio), "-", sprintf("%.3f", ratio)),
                      busy_cores = ifelse(is.na(tab$busy_cores), "-",
                                          sprintf("%.2f", tab$busy_cores)),
                      check = tab$check)
  print_table(shown, paste(
    "One-hot encodings (output none = the child loading its input only; sparse_over_dense_peak",
    "= peak of the sparse case over the dense output's at the same n and threads, target < 0.25;",
    "busy_cores = CPU time over wall time of the whole child)"))
  bench_footer()
}

bench_entry(onehot_case, main)

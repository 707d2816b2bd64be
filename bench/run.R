# Speed benchmarks of the three routines and the network functions. Run as a script (what
# `make bench` does) it runs motif.R, encode.R, edge_list.R, scale.R and networks.R in turn,
# each in a fresh Rscript; sourced by one of them it only defines the harness they share: the
# input sequences, child processes that time one case and report its peak memory, and
# plain-text tables. Every case runs in a child Rscript of its
# own, so a peak is that case's alone. `Rscript bench/run.R motif encode` runs a subset;
# BENCH_QUICK=1 gives a short smoke run with small inputs and one repetition.

bench_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1]))) else normalizePath("bench")
})
repo_root <- dirname(bench_dir)
rscript <- file.path(R.home("bin"), "Rscript")

bench_quick <- function() !Sys.getenv("BENCH_QUICK") %in% c("", "0", "false", "FALSE")
all_cores <- function() max(1L, parallel::detectCores(), na.rm = TRUE)
thread_counts <- function() unique(c(1L, all_cores()))

# Cases stop repeating once their time adds up to this; the table says how many ran.
max_case_seconds <- 30

data_dir <- function() {
  dir <- Sys.getenv("QUORVEL_DATA")
  if (!nzchar(dir)) dir <- file.path(repo_root, "..", "shared", "data")
  dir
}

# The real CDR3s are read where they lie on every run; their licence forbids shipping a changed
# copy, so nothing derived from them is written anywhere but the run's temporary directory.
load_sequences <- function() {
  path <- file.path(data_dir(), "cdr3.tsv")
  if (file.exists(path)) {
    tab <- utils::read.delim(path, quote = "", comment.char = "", na.strings = character(),
                             colClasses = "character")
    seqs <- tab$cdr3
    attr(seqs, "source") <- sprintf("%s CDR3s read from %s", format_count(length(seqs)),
                                    normalizePath(path))
    return(seqs)
  }
  generated_sequences(75280L)
}

# Stand-in with the shape of the real data: C...F, mostly 10 to 19 of the 20 residues, where
# a third of the sequences are copies of earlier ones with one or two edits and some are exact
# repeats, so that the edge list finds neighbours as it does in real repertoires.
generated_sequences <- function(n) {
  set.seed(20240601L)
  aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  len <- sample(8:20, n, replace = TRUE, prob = stats::dnorm(8:20, 14, 1.8))
  seqs <- vapply(len - 2L, function(m) paste(sample(aa, m, replace = TRUE), collapse = ""), "")
  mutate <- function(s) {
    for (e in seq_len(sample(2L, 1L))) {
      at <- sample(nchar(s), 1L)
      piece <- switch(sample(3L, 1L), sample(aa, 1L), "", paste0(sample(aa, 1L), substr(s, at, at)))
      s <- paste0(substr(s, 1L, at - 1L), piece, substr(s, at + 1L, nchar(s)))
    }
    s
  }
  copied <- sort(sample(2:n, n %/% 3))
  for (i in copied) {
    src <- seqs[sample(i - 1L, 1L)]
    seqs[i] <- if (stats::runif(1) < 0.25) src else mutate(src)
  }
  seqs <- paste0("C", seqs, "F")
  attr(seqs, "source") <- sprintf(paste("%s sequences GENERATED with a fixed seed: %s not",
                                        "found (set QUORVEL_DATA to the data folder)"),
                                  format_count(n), file.path(data_dir(), "cdr3.tsv"))
  seqs
}

# n sequences from the pool: a random subset when the pool is large enough, else drawn with
# replacement. The description says which, for the table headers.
draw_sequences <- function(pool, n, seed) {
  set.seed(seed)
  replace <- n > length(pool)
  seqs <- if (n == length(pool)) as.vector(pool) else sample(as.vector(pool), n, replace = replace)
  attr(seqs, "how") <- if (n == length(pool)) {
    "all of them"
  } else if (replace) {
    "drawn with replacement"
  } else {
    "a random subset"
  }
  seqs
}

work_dir <- local({
  dir <- NULL
  function() {
    if (is.null(dir)) {
      dir <<- tempfile("qv-bench-")
      dir.create(dir)
    }
    dir
  }
})

save_input <- function(x, name) {
  attributes(x) <- NULL
  path <- file.path(work_dir(), paste0(name, ".rds"))
  saveRDS(x, path, compress = FALSE)
  path
}

is_child <- function() identical(commandArgs(TRUE)[1], "--case")

# Parent side: runs `script` with one case description and returns what the case reported,
# or list(error = ...) when the child failed. With `timed`, the child runs under
# /usr/bin/time -v and the report starts with the whole process's figures: process_s,
# peak_mb (its maximum resident set) and busy_cores (CPU time over wall time).
run_case <- function(script, case, timed = FALSE) {
  id <- basename(tempfile("case-", work_dir()))
  case_file <- file.path(work_dir(), paste0(id, "-in.rds"))
  out_file <- file.path(work_dir(), paste0(id, "-out.rds"))
  log_file <- file.path(work_dir(), paste0(id, ".log"))
  time_file <- file.path(work_dir(), paste0(id, ".time"))
  saveRDS(case, case_file)
  child <- c(shQuote(script), "--case", shQuote(case_file), shQuote(out_file))
  rc <- if (timed) {
    system2("/usr/bin/time", c("-v", "-o", shQuote(time_file), rscript, child),
            stdout = log_file, stderr = log_file)
  } else {
    system2(rscript, child, stdout = log_file, stderr = log_file)
  }
  if (rc != 0 || !file.exists(out_file)) {
    log <- if (file.exists(log_file)) readLines(log_file, warn = FALSE) else character()
    return(list(error = paste(utils::tail(log, 3), collapse = " | ")))
  }
  report <- readRDS(out_file)
  if (timed) report <- c(time_report(readLines(time_file)), report)
  report
}

# The whole-process figures of a /usr/bin/time -v report.
time_report <- function(lines) {
  field <- function(pattern) sub(".*: ", "", grep(pattern, lines, value = TRUE, fixed = TRUE)[1])
  wall <- as.numeric(rev(strsplit(field("Elapsed (wall clock) time"), ":")[[1]]))
  wall <- sum(wall * c(1, 60, 3600)[seq_along(wall)])
  list(process_s = wall, peak_mb = as.numeric(field("Maximum resident set size")) / 1024,
       busy_cores = (as.numeric(field("User time")) + as.numeric(field("System time"))) / wall)
}

# Child side: runs one case and writes its report, with the process's peak resident memory.
child_main <- function(case_fun) {
  args <- commandArgs(TRUE)
  case <- readRDS(args[2])
  report <- case_fun(case)
  report$peak_mb <- proc_status_mb("VmHWM")
  saveRDS(report, args[3])
  invisible(NULL)
}

proc_status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Called by a case once its inputs are ready: the peak is restarted from the present resident
# size (where the kernel allows it), so the reported peak covers the timed work and the inputs
# it holds, not the reading of them. Returns the resident size at that moment.
start_measuring <- function() {
  gc()
  try(cat("5\n", file = "/proc/self/clear_refs"), silent = TRUE)
  proc_status_mb("VmRSS")
}

# Median of up to `reps` timings of fun(); stops repeating once max_case_seconds have passed.
# The previous value is dropped before each run, so only one result is alive at a time.
time_reps <- function(fun, reps) {
  times <- numeric(0)
  value <- NULL
  for (r in seq_len(reps)) {
    value <- NULL
    gc()
    t0 <- Sys.time()
    value <- fun()
    times <- c(times, as.numeric(difftime(Sys.time(), t0, units = "secs")))
    if (sum(times) > max_case_seconds) break
  }
  list(median = stats::median(times), reps = length(times), value = value)
}

mem_available_mb <- function() {
  line <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
  if (!length(line)) return(Inf)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

`%||%` <- function(a, b) if (is.null(a)) b else a

format_count <- function(x) formatC(x, format = "d", big.mark = ",")

format_num <- function(x, digits = 3) {
  ifelse(is.na(x), "-", formatC(signif(x, digits), format = "fg", digits = digits))
}

format_ratio <- function(x) ifelse(is.na(x), "-", sprintf("%.2fx", x))

format_mb <- function(x) ifelse(is.na(x), "-", sprintf("%.0f", x))

machine_line <- function() {
  load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]
  sprintf("machine: %d cores (detectCores), load average %s (1, 5, 15 min), %.1f GB available, %s",
          all_cores(), paste(load, collapse = " "), mem_available_mb() / 1024,
          format(Sys.time(), "%Y-%m-%d %H:%M:%S"))
}

print_table <- function(df, title) {
  cat("\n", paste(strwrap(title, 100), collapse = "\n"), "\n", sep = "")
  out <- df
  out[] <- lapply(out, as.character)
  old <- options(width = 250)
  on.exit(options(old))
  print(out, row.names = FALSE, right = TRUE)
}

bench_header <- function(title, seqs_source) {
  cat(strrep("=", 100), "\n", title, "\n", sep = "")
  cat(machine_line(), "\n")
  cat("data: ", seqs_source, "\n", sep = "")
  cat("R ", R.version$major, ".", R.version$minor, ", Quorvel ",
      as.character(utils::packageVersion("Quorvel")), ", threads: ",
      paste(thread_counts(), collapse = " and "), if (bench_quick()) ", QUICK smoke run", "\n",
      sep = "")
}

bench_footer <- function() cat("\n", machine_line(), "\n", sep = "")

# What this machine gives a perfectly parallel loop: a pure-arithmetic OpenMP loop timed at 1
# thread and at all cores. No routine can scale better than this, so it is the yardstick for
# the speed-ups below (a shared or virtual machine often has fewer real cores than it shows).
machine_ceiling <- function() {
  code <- '
    #include <Rcpp.h>
    #ifdef _OPENMP
    #include <omp.h>
    #endif
    // [[Rcpp::plugins(openmp)]]
    // [[Rcpp::export]]
    double spin(int threads, double total) {
      double acc = 0;
    #ifdef _OPENMP
      omp_set_num_threads(threads);
    #endif
      const long n = static_cast<long>(total / threads);
    #pragma omp parallel reduction(+ : acc)
      {
        unsigned long x = 88172645463325252UL;
        for (long i = 0; i < n; ++i) {
          x = x * 6364136223846793005UL + 1442695040888963407UL;
          acc += static_cast<double>(x >> 60);
        }
      }
      return acc;
    }'
  Rcpp::sourceCpp(code = code, env = environment())
  work <- if (bench_quick()) 2e8 else 2e9
  one <- stats::median(replicate(3, system.time(spin(1L, work))[["elapsed"]]))
  all <- stats::median(replicate(3, system.time(spin(all_cores(), work))[["elapsed"]]))
  cat(strrep("=", 100), "\n", sprintf(paste(
    "machine ceiling: a pure-arithmetic loop runs %.2fx faster at %d threads than at 1",
    "(%.2f per core); read the routines' speed-ups against this\n"),
    one / all, all_cores(), one / all / all_cores()), sep = "")
}

run_all <- function(which) {
  machine_ceiling()
  scripts <- c(motif = "motif.R", encode = "encode.R", edge_list = "edge_list.R",
               motif_groups = "motif_groups.R", onehot_sparse = "onehot_sparse.R",
               scale = "scale.R", networks = "networks.R", shards = "shards.R")
  if (length(which)) scripts <- scripts[names(scripts) %in% sub("\\.R$", "", which)]
  failed <- character()
  for (name in names(scripts)) {
    t0 <- proc.time()[["elapsed"]]
    rc <- system2(rscript, shQuote(file.path(bench_dir, scripts[[name]])))
    cat(sprintf("\n[%s finished in %.0f s%s]\n\n", scripts[[name]],
                proc.time()[["elapsed"]] - t0, if (rc != 0) ", FAILED" else ""))
    if (rc != 0) failed <- c(failed, name)
  }
  if (length(failed)) {
    cat("failed:", paste(failed, collapse = ", "), "\n")
    quit(status = 1)
  }
}

if (sys.nframe() == 0L) run_all(commandArgs(TRUE))
